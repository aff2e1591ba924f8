// Filling and sending frames from a task.

#include <cstring>

#include "runtime/sarn_app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "support/sarn_baseutil.h"

namespace {

const unsigned int kLoopbackIP = 0x7F000001;

}  // namespace

// MsgLen must hold the body length before the call, since it decides how many bytes are cleared.
// The clearing covers head and body, MsgLen included, so the caller sets the length, type, code
// and receiver afterwards.
void SarnTask::FillCmdMsgHead(CmdMSG* pMsg) const {
  if (pMsg == nullptr) {
    SarnOutputString_i("SarnTask::FillCmdMsgHead fail, input para pMsg=NULL!\n");
    return;
  }
  std::memset(static_cast<void*>(pMsg), 0, CMDMSG_HEADLEN + pMsg->MsgLen);
  pMsg->Version = SARN_MSG_VERSION;
  pMsg->SenderProcIP = kLoopbackIP;
  pMsg->SenderDeskID = g_AppInstDeskID;
  pMsg->SenderProcHandle = g_AppInstProcHandle;
  pMsg->SenderProcID = g_AppInstProcID;
  pMsg->SenderCmdHandle = GetTaskID();
}

// Takes over the frame: a refused one is deleted here, and one that is passed on is not touched
// again. totalLen must be head plus body, so a MsgLen of 100 needs CMDMSG_HEADLEN + 100. A
// negative totalLen is tested before the cast, which would turn it into a huge number.
int SarnTask::SarnSendCmdMsg(CmdMSG* pCmdMsg, int totalLen) const {
  if (pCmdMsg == nullptr) {
    SarnOutputString_i("SarnTask::SarnSendCmdMsg fail, input para pCmdMsg=NULL\n");
    return -1;
  }
  const unsigned long frameLen = static_cast<unsigned long>(pCmdMsg->MsgLen) + CMDMSG_HEADLEN;
  if (frameLen > SarnGetMsgMaxLen() || totalLen < 0 ||
      static_cast<unsigned long>(totalLen) != frameLen) {
    char buf[128];
    snprintf(buf, sizeof(buf),
             "SarnTask::SarnSendCmdMsg fail, invalid length! iLen=%d,msgLen=%d,CmdCode=%u\n",
             totalLen, static_cast<int>(frameLen), pCmdMsg->CmdCode);
    SarnOutputString_i(buf);
    delete pCmdMsg;
    return -1;
  }
  SarnAppMgr* appMgr = m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->m_pAppMgr : nullptr;
  if (appMgr == nullptr) {
    SarnOutputFrmtString("SarnTask::SarnSendCmdMsg fail, no application manager, CmdCode=%u\n",
                         pCmdMsg->CmdCode);
    delete pCmdMsg;
    return -1;
  }
  return appMgr->SendOneMsg_i(pCmdMsg) == 1 ? 0 : -1;
}
