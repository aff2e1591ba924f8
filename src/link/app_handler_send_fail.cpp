// The dispatch failure response of the connection handler.

#include "baseutil/baseutil.h"
#include "frame/identity.h"
#include "link/app_handler.h"
#include "link/link_host.h"

int SarnAppHandler::SendDispatchFailMsg(SarnLinkHost* host, const SarnCmdMSG* pMsg) {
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
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::SendDispatchFailMsg new SarnCmdMSG return NULL;");
    return -1;
  }
  // No host (the process is being destroyed) means the answer cannot go.
  if (host == nullptr) {
    delete rsp;
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::SendDispatchFailMsg invoke SendMSG return FALSE;");
    return -1;
  }
  if (host->SendFrame(rsp) == 0) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::SendDispatchFailMsg invoke SendMSG return FALSE;");
    return -1;
  }
  return 0;
}
