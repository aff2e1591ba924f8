// The dispatch failure response of the connection handler.

#include "link/app_handler.h"
#include "runtime/app_mgr_internal.h"
#include "baseutil/baseutil.h"

int SarnAppHandler::SendDispatchFailMsg(const SarnCmdMSG* pMsg) {
  if (pMsg == nullptr) return -1;
  switch (pMsg->MsgType) {
    case MSG_BC_REQ:
    case MSG_BC_RSP:
    case MSG_REQ:
    case MSG_RSP:
      break;
    default:
      return 0;
  }
  SarnCmdMSG* rsp = SarnBuildFailResponse(pMsg, MSG_DISPFAIL_RSP, SARN_ERR_DISPFAIL);
  if (rsp == nullptr) {
    SarnOutputString_i("SarnAppHandler::SendDispatchFailMsg new SarnCmdMSG return NULL;");
    return -1;
  }
  // The process's instance; none (being destroyed) means the answer cannot go.
  SarnAppMgr* appMgr = g_pAppMgrInst;
  if (appMgr == nullptr) {
    delete rsp;
    SarnOutputString_i("SarnAppHandler::SendDispatchFailMsg invoke SendMSG return FALSE;");
    return -1;
  }
  if (appMgr->SendMSG(rsp) == 0) {
    SarnOutputString_i("SarnAppHandler::SendDispatchFailMsg invoke SendMSG return FALSE;");
    return -1;
  }
  return 0;
}
