// The send path of the application manager: local delivery to the own
// process's task managers, queueing for the sender thread, and the local
// failure responses.

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_time.h>
#include <arpa/inet.h>

#include <new>

#include "frame/codec.h"
#include "frame/compress.h"
#include "frame/msg_access_internal.h"
#include "link/app_handler.h"
#include "link/sys_task.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/app_mgr_link_host.h"
#include "sarn/config.h"
#include "sarn/msg_access.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"

namespace {

// MsgLen counts the bytes after the header and must still be in host order here, so this is called
// before SarnMsgHeaderToNetwork converts the frame.
unsigned int FrameLen(const CmdMSG* frame) { return CMDMSG_HEADLEN + frame->MsgLen; }

// A frame to the own process: same process id and handle, a known own handle,
// and not a type that always goes through MDP.
bool IsForOwnProcess(const CmdMSG* frame) {
  // The own handle must also be nonzero: while it is still 0, a frame carrying handle 0 would
  // otherwise compare equal and be delivered locally.
  return frame->ReceiverProcID == g_AppInstProcID &&
         frame->ReceiverProcHandle == g_AppInstProcHandle && g_AppInstProcHandle != 0 &&
         frame->MsgType != MSG_BC_REQ && frame->MsgType != MSG_BC_RSP;
}

}  // namespace

// Takes over a non-null frame whatever the result: on 0 it has been deleted, on 1 it has gone to
// the sender queue or to a task manager. The caller must not touch it again.
int SarnAppMgr::SendMSG(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::SendMSG pCmdMsg is null.");
    return 0;
  }
  return SendOneMsg_i(pCmdMsg);
}

void SarnAppMgr::SarnSendAsynMsgToMDP(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::SarnSendAsynMsgToMDP pCmdMsg is null.");
    return;
  }
  SendOneMsg_i(pCmdMsg);
}

// Goes straight to local dispatch under the given task manager id, without the length limit and
// the receiver test of SendOneMsg_i.
int SarnAppMgr::SarnOutSendMsg(CmdMSG* pMsg, unsigned char taskMgrId) {
  if (pMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::SarnOutSendMsg pMsg is null.");
    return 0;
  }
  return SendOneMsgInside_i(pMsg, taskMgrId);
}

int SarnAppMgr::IsConnectedMdp() const {
  return (m_pHandler != nullptr && m_pHandler->GetConnCloseFlag() == 0) ? 1 : 0;
}

bool SarnAppMgr::IsNeedCompress(CmdMSG* pMsg) { return SarnNeedCompressMsg(pMsg); }

int SarnAppMgr::CompressMSG(CmdMSG*& pMsg) { return SarnCompressMsgIfNeeded(pMsg); }

int SarnAppMgr::CompressMSG_manual(CmdMSG*& frame) { return SarnCompressMsg(frame); }

void SarnAppMgr::SetCompressThreshold(int kib) { SarnSetCompressThreshold(kib); }

int SarnAppMgr::SendOneMsg_i(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::SendOneMsg_i pCmdMsg is null.");
    return 0;
  }
  SarnMsgDropShell(pCmdMsg);
  if (SarnAppIsExit()) {
    delete pCmdMsg;
    return 0;
  }
  // The limit is tested before the local branch, so it also binds frames for the own process. A
  // frame of exactly the maximum length passes.
  if (FrameLen(pCmdMsg) > SarnGetMsgMaxLen()) {
    SarnOutputString_i("SarnTask::SendOneMsg_i message length is more than max length.");
    delete pCmdMsg;
    return 0;
  }
  if (IsForOwnProcess(pCmdMsg)) {
    // A frame too short to carry ReceiverModule names task manager 0.
    unsigned char taskMgrId =
        pCmdMsg->MsgLen >= 2 ? static_cast<SarnCmdMSG*>(pCmdMsg)->ReceiverModule : 0;
    return SendOneMsgInside_i(pCmdMsg, taskMgrId);
  }
  // Without a usable link nothing is queued. A failure response is delivered locally instead, and
  // the frame is deleted only afterwards because HandleSendMsgFail reads it.
  if (IsConnectedMdp() == 0 || m_pSysTask == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SendOneMsg_i send msg fail, IsConnectedMdp return false.");
    SarnDebugFrame(pCmdMsg, 0, SARN_LOOPBACK_IP, true, false);
    HandleSendMsgFail(static_cast<SarnCmdMSG*>(pCmdMsg), SARN_ERR_NOT_CONNECTED);
    delete pCmdMsg;
    return 0;
  }
  // The pointer goes in by reference and may name another frame afterwards, so no copy of the old
  // address may be used past this call.
  CompressMSG(pCmdMsg);

  ACE_Message_Block* block = SarnNewFrameBlock(pCmdMsg);
  if (block == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnAppMgr::SendOneMsg_i, new pMb return null, msg CmdCode=%u discard",
                         pCmdMsg->CmdCode);
    delete pCmdMsg;
    return 0;
  }
  // From here on the header is in network order, which is why the enqueue failure below logs
  // ntohl(CmdCode) while the block failure above logs the field as it is.
  SarnMsgHeaderToNetwork(pCmdMsg);
  // An absolute point in time five seconds ahead, not a duration.
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(5);
  if (m_pSysTask->Send(block, &deadline) == -1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnAppMgr::SendOneMsg_i, Enqueue msg in SarnSysTask fail. msg CmdCode=%u discard",
        ntohl(pCmdMsg->CmdCode));
    delete pCmdMsg;
    block->release();
    return 0;
  }
  return 1;
}

// Shows the frame to the monitor, then to the optional callback, which may drop it or change its
// target, and last to the task manager found by id. Returns 1 only when Dispatch takes the frame;
// on the other paths a non-null frame is deleted here.
int SarnAppMgr::SendOneMsgInside_i(CmdMSG* pCmdMsg, unsigned char taskMgrId) {
  if (pCmdMsg == nullptr) return 0;
  if (SarnAppIsExit()) {
    delete pCmdMsg;
    return 0;
  }
  NotifyMsgMonTask(pCmdMsg, false);
  SarnCmdMSG* msg = static_cast<SarnCmdMSG*>(pCmdMsg);
  // Below 2 bytes of payload there is no module field, so it is neither written nor read back, and
  // the callback cannot redirect such a frame.
  const bool hasModules = pCmdMsg->MsgLen >= 2;
  if (hasModules) msg->ReceiverModule = taskMgrId;
  SarnMsgDropShell(pCmdMsg);
  SarnDebugFrame(pCmdMsg, 0, SARN_LOOPBACK_IP, false, false);

  {
    // The read lock is held while the callback runs, so the callback must not ask for the write
    // side of this lock. It is released before Dispatch.
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_HandleMsgBefDispLock);
    if (m_pfunHandleMsgBefDisp != nullptr) {
      if (m_pfunHandleMsgBefDisp(msg) == 0) {
        SarnOutputFrmtString("SarnAppMgr::SendOneMsgInside_i Not need dispatch,SPID=%d,CMD=%u",
                             static_cast<int>(pCmdMsg->SenderProcID), pCmdMsg->CmdCode);
        delete pCmdMsg;
        return 0;
      }
      if (hasModules && msg->ReceiverModule != taskMgrId) {
        taskMgrId = msg->ReceiverModule;
        SarnOutputFrmtString("SarnAppMgr::SendOneMsgInside_i change taskmgrid to %d.",
                             static_cast<int>(taskMgrId));
      }
    }
  }

  SarnTaskMgr* taskMgr = FindTaskMgrByID(taskMgrId);
  if (taskMgr != nullptr) {
    if (taskMgr->Dispatch(pCmdMsg) >= 0) return 1;
    // After a negative Dispatch result the frame still belongs to this method, so msg can serve
    // for the failure message and the log before the delete.
    if (m_pHandler != nullptr && SarnAppHandler::SendDispatchFailMsg(InstanceLinkHost(), msg) == -1)
      SarnOutputLevelString(SARN_LOG_WARNING,
          "SarnAppMgr::SendOneMsgInside_i invoke SendDispatchFailMsg return TMGR_FAIL");
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnAppMgr::SendOneMsgInside_i taskmgr dispatch msg fail. CmdCode=%u, TaskmgrID=%d ,msg "
        "discard.",
        pCmdMsg->CmdCode, static_cast<int>(taskMgrId));
    delete pCmdMsg;
    return 0;
  }
  SarnOutputLevelFrmt(SARN_LOG_WARNING,
      "SarnAppMgr::SendOneMsgInside_i, get taskmgr fail. CmdCode = %u, TaskmgrID=%d, msg discard.",
      pCmdMsg->CmdCode, static_cast<int>(taskMgrId));
  if (m_pHandler != nullptr && SarnAppHandler::SendDispatchFailMsg(InstanceLinkHost(), msg) == -1)
    SarnOutputLevelString(SARN_LOG_WARNING,
        "SarnAppMgr::SendOneMsgInside_i invoke SendDispatchFailMsg return TMGR_FAIL");
  delete pCmdMsg;
  return 0;
}

int SarnAppMgr::HandleSendMsgFail(const SarnCmdMSG* pMsg, SarnErrorCode errCode) {
  if (pMsg == nullptr) return -1;
  // A dispatch failure response that cannot be sent gets no answer of its own, which keeps one
  // failure from producing another.
  if (pMsg->MsgType == MSG_DISPFAIL_RSP) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::HandleSendMsgFail MSG_DISPFAIL_RSP msg discard;");
    return -1;
  }
  SarnCmdMSG* rsp = SarnBuildFailResponse(pMsg, MSG_RSP, errCode);
  if (rsp == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::HandleSendMsgFail new SarnCmdMSG return NULL;");
    return -1;
  }
  // SendOneMsgInside_i owns rsp from here and deletes it when delivery fails, so the error path
  // below has no delete.
  if (SendOneMsgInside_i(rsp, rsp->ReceiverModule) == 0) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::HandleSendMsgFail invoke SendOneMsgInside_i return FALSE;");
    return -1;
  }
  return 0;
}

int SarnAppMgr::SendExitMsgToMDP() {
  SarnCmdMSG* msg = SarnNewOwnFrame(SARN_MSG_VERSION, MSG_EXIT, SARN_CMDMSG_HEADLEN);
  if (msg == nullptr) return 0;
  return SendMSG(msg);
}
