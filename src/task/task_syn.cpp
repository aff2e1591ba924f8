// Synchronous requests of a task: serial numbers, the wait for a response on
// the task's own queue, and the send-and-wait operations.

#include <ctime>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Message_Queue_T.h>
#include <ace/OS_NS_sys_time.h>

#include "frame/msg_access_internal.h"
#include "sarn/app_mgr.h"
#include "sarn/msg_access.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"
#include "frame/identity.h"

namespace {

// Frames set aside during one wait; only the waiting thread touches it.
typedef ACE_Message_Queue<ACE_NULL_SYNCH> SarnHoldQueue;

// How long a set-aside frame may wait for room in a queue.
const int kRequeueSeconds = 5;
// The largest value of an unsigned short. Usable numbers are 1 to 65535, because 0 means no
// number, both as a result of AllocMsgSn and as a match argument.
const size_t kMaxMsgSn = 65535;

bool IsResponseType(unsigned char type) {
  return type == MSG_BC_RSP || type == MSG_RSP || type == MSG_DISPFAIL_RSP;
}

// A matching response that reports that the request failed.
bool IsFailureResponse(const CmdMSG* frame) {
  const unsigned short err = frame->ErrCode;
  // These two codes count as failure in a response of any type, the dispatch codes below only in
  // MSG_DISPFAIL_RSP. A MSG_RSP with another error code still reaches the caller as a response,
  // with the code in errCode.
  if (err == SARN_ERR_NO_WAIT || err == SARN_ERR_NOT_CONNECTED) return true;
  return frame->MsgType == MSG_DISPFAIL_RSP &&
         (err == SARN_ERR_MDP_DISPFAIL || err == SARN_ERR_DISPFAIL);
}

ACE_Time_Value RequeueDeadline() {
  // ACE queues take an absolute time, so the deadline is computed anew for each operation and not
  // shared by a whole loop.
  return ACE_OS::gettimeofday() + ACE_Time_Value(kRequeueSeconds);
}

// Traces, frees and releases a frame that could not be queued.
void Discard(ACE_Message_Block* block) {
  CmdMSG* frame = SarnBlockFrame(block);
  SarnDebugFrame(frame, 0, SARN_LOOPBACK_IP, true, false);
  // Releasing the block does not free the frame, so both are given up here, the frame pointer
  // having been read from the block first.
  delete frame;
  block->release();
}

void SetErr(SarnErrorCode* errCode, unsigned short value) {
  if (errCode != nullptr) *errCode = static_cast<SarnErrorCode>(value);
}

}  // namespace

unsigned short SarnTask::AllocMsgSn() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgSnMutex);
  // This check also makes the search below finite: with fewer than 65535 numbers in use, at least
  // one is free.
  if (m_SyncMsgSnSet.size() >= kMaxMsgSn) {
    SarnOutputString_i("SarnTask::AllocMsgSn m_SyncMsgSnSet is full.");
    return 0;
  }
  unsigned short sn = m_usLastMsgSn;
  do {
    // Goes on from the last number instead of taking the lowest free one, so a number just revoked
    // is not reused at once and a late response to it is unlikely to match. After 65535 comes 1;
    // if 1 is in use, 2 is tried.
    sn = (sn == kMaxMsgSn) ? 1 : static_cast<unsigned short>(sn + 1);
  } while (m_SyncMsgSnSet.count(sn) != 0);
  m_usLastMsgSn = sn;
  m_SyncMsgSnSet.insert(sn);
  return sn;
}

void SarnTask::RevokeMsgSn(unsigned short sn) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgSnMutex);
  if (m_SyncMsgSnSet.erase(sn) == 0) {
    SarnOutputFrmtString("SarnTask::RevokeMsgSn not found %d in m_SyncMsgSnSet", sn);
  }
}

int SarnTask::SarnSynRecv(CmdMSG** ppOutMsg, int timeOut, SarnErrorCode& errCode,
                          unsigned int cmdCode, unsigned short sn) {
  // Nothing is taken from the queue in this case. The callers that send first rely on it: with a
  // time-out of 0 the request goes out and the call returns at once with SARN_ERR_NO_WAIT.
  if (m_pMsgQueue == nullptr || timeOut < 1) {
    SarnSetTaskStateInterior(TASK_STATE_BUSY);
    if (ppOutMsg != nullptr) *ppOutMsg = nullptr;
    errCode = SARN_ERR_NO_WAIT;
    SetMsgTimeFlag(0);
    return 0;
  }
  return SarnSynRecvBySn(cmdCode, ppOutMsg, sn, timeOut, errCode);
}

int SarnTask::SarnSynRecv(CmdMSG** ppOutMsg, int timeOut, unsigned int cmdCode, unsigned short sn) {
  SarnErrorCode ignored = SARN_ERR_OK;
  return SarnSynRecv(ppOutMsg, timeOut, ignored, cmdCode, sn);
}

int SarnTask::SarnSynRecvBySn(unsigned int cmdCode, CmdMSG** ppOutMsg, unsigned short sn,
                              int timeOut, SarnErrorCode& errCode) {
  errCode = SARN_ERR_OK;
  return WaitForResponse("SarnTask::SarnSynRecvBySn", cmdCode, sn, timeOut, ppOutMsg, &errCode);
}

int SarnTask::SarnSynRecvEx(CmdMSG** ppOutMsg, int timeOut) {
  if (timeOut < 0) return 0;
  // The null error code switches the matching off, so the first response of any command is taken.
  // Unlike SarnSynRecv, a time-out of 0 is let through, with a deadline of now.
  return WaitForResponse("SarnTask::SarnSynRecvEx", 0, 0, timeOut, ppOutMsg, nullptr);
}

int SarnTask::WaitForResponse(const char* name, unsigned int cmdCode, unsigned short sn,
                              int timeOut, CmdMSG** ppOutMsg, SarnErrorCode* errCode) {
  // Takes frames off the task's queue until one matches or the deadline passes, and holds the
  // others back so that the task can handle them later. Returns 1 for a response and 0 otherwise.
  // After a time-out *ppOutMsg is left as it was, so callers must go by the result.
  SarnSetTaskStateInterior(TASK_STATE_BUSY);
  SarnHoldQueue* held = new (std::nothrow) SarnHoldQueue(16384, 16384);
  if (held == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s new pTempQueue return NULL.", name);
    SetMsgTimeFlag(0);
    SetErr(errCode, SARN_ERR_NO_WAIT);
    return 0;
  }
  held->high_water_mark(SARN_TASK_QUEUE_WATERMARK);
  held->low_water_mark(SARN_TASK_QUEUE_WATERMARK);

  CmdMSG* response = nullptr;
  // Fixed once for the whole wait. With a time-out of 10 seconds, unrelated frames arriving after
  // 3 and 8 seconds do not extend it.
  const ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(timeOut);
  for (;;) {
    ACE_Message_Block* block = nullptr;
    // The queue gets a pointer it could write through, so each round passes a fresh copy.
    ACE_Time_Value until = deadline;
    if (m_pMsgQueue == nullptr || m_pMsgQueue->dequeue_head(block, &until) == -1) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s synrecv Timeout Exit!\n", name);
      SetErr(errCode, SARN_ERR_TIMEOUT);
      break;
    }
    CmdMSG* frame = SarnBlockFrame(block);
    // Without an error code (SarnSynRecvEx) any response matches.
    const bool matches = frame != nullptr && IsResponseType(frame->MsgType) &&
                         (errCode == nullptr || ((cmdCode == 0 || frame->CmdCode == cmdCode) &&
                                                 (sn == 0 || SarnMsgGetSn(frame) == sn)));
    if (matches) {
      // Only the block is released; the frame lives on and now belongs to this method.
      block->release();
      if (errCode != nullptr) {
        *errCode = static_cast<SarnErrorCode>(frame->ErrCode);
        if (IsFailureResponse(frame)) {
          SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s get message failure, SARN message ErrCode = %d", name,
                               frame->ErrCode);
          // A failure is reported through errCode alone; the caller does not get the frame.
          delete frame;
          break;
        }
      }
      response = frame;
      SetMsgTimeFlag(static_cast<long long>(time(nullptr)));
      break;
    }
    ACE_Time_Value holdUntil = RequeueDeadline();
    // Example: A, B and C arrive and are held as C, B, A. Taken from the head and put back at the
    // head, they leave the task's queue starting with A, B, C, ahead of anything that came later.
    if (held->enqueue_head(block, &holdUntil) == -1) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s pTempQueue->enqueue_head fail, this msg discard!\n", name);
      Discard(block);
    }
  }

  // Head to head: the frame set aside last goes back first, so the queue
  // ends up with the set-aside frames in arrival order, in front.
  while (!held->is_empty()) {
    ACE_Message_Block* block = nullptr;
    if (held->dequeue_head(block) == -1) break;
    ACE_Time_Value until = RequeueDeadline();
    if (m_pMsgQueue == nullptr || m_pMsgQueue->enqueue_head(block, &until) == -1) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s m_pMsgQueue->enqueue_head fail, this msg discard!\n", name);
      Discard(block);
    }
  }
  delete held;

  // Runs after the held frames are back, so a failure here cannot strand them. It turns a received
  // response into result 0, and the time flag set above goes back to 0.
  if (response != nullptr && SarnMsgClearShell(response) == 0) {
    delete response;
    response = nullptr;
    if (ppOutMsg != nullptr) *ppOutMsg = nullptr;
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s SarnMsgClearShell faied.Discard the msg!\n", name);
  }
  if (response == nullptr) {
    SetMsgTimeFlag(0);
    return 0;
  }
  if (ppOutMsg != nullptr) {
    *ppOutMsg = response;
  } else {
    // A caller without an output pointer still gets 1, but the response is freed here as nobody
    // else would own it.
    delete response;
  }
  SarnOutputFrmtString("%s synrecv success!\n", name);
  return 1;
}

int SarnTask::SarnCmdSynSendCB(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut,
                               SarnErrorCode& errCode) {
  if (pInMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnCmdSynSendCB pInMsg is null.");
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  if (timeOut < 0) {
    SarnOutputString_i("SarnTask::SarnCmdSynSendCB iTimeOut < 0.");
    delete pInMsg;
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  // Read now because SendFrame takes over the frame, on failure too, which is why the error branch
  // below does not delete it.
  const unsigned int cmdCode = pInMsg->CmdCode;
  SarnSetTaskStateInterior(TASK_STATE_BUSY);
  if (!SendFrame(pInMsg)) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnCmdSynSendCB send msg fail.\n\n");
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  // Serial number 0 means that the command code alone decides: the first response with this code
  // ends the wait, whichever request it answers.
  return SarnSynRecv(ppOutMsg, timeOut, errCode, cmdCode, 0);
}

int SarnTask::SarnCmdSynSendCB(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut) {
  SarnErrorCode ignored = SARN_ERR_OK;
  return SarnCmdSynSendCB(pInMsg, ppOutMsg, timeOut, ignored);
}

int SarnTask::SarnCmdSynSendCBEx(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut) {
  SarnErrorCode ignored = SARN_ERR_OK;
  return SynSendWithSn("SarnTask::SarnCmdSynSendCBEx", pInMsg, ppOutMsg, timeOut, ignored);
}

int SarnTask::SarnCmdSynSendCBExRet(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut,
                                    SarnErrorCode& errCode) {
  return SynSendWithSn("SarnTask::SarnCmdSynSendCBExRet", pInMsg, ppOutMsg, timeOut, errCode);
}

// The serial number is allocated, written into the frame, matched against the response and then
// revoked. Every exit after a successful allocation must revoke it, or the set of numbers in use
// fills up. The frame is consumed on all paths.
int SarnTask::SynSendWithSn(const char* name, CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut,
                            SarnErrorCode& errCode) {
  if (pInMsg == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s pInMsg is null.", name);
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  // Checked before a number is allocated, so this exit has nothing to revoke.
  if (timeOut < 1) {
    SarnOutputFrmtString("%s TimeOut <=0.", name);
    delete pInMsg;
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  const unsigned short sn = AllocMsgSn();
  if (sn == 0) {
    SarnOutputFrmtString("%s AllocMsgSn return 0.", name);
    delete pInMsg;
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  SarnMsgSetSn(pInMsg, sn);
  const unsigned int cmdCode = pInMsg->CmdCode;
  SarnSetTaskStateInterior(TASK_STATE_BUSY);
  if (!SendFrame(pInMsg)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s send msg fail.\n\n", name);
    RevokeMsgSn(sn);
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  const int result = SarnSynRecvBySn(cmdCode, ppOutMsg, sn, timeOut, errCode);
  // Revoked only after the wait, so that no other request can be given the same number while this
  // one is pending.
  RevokeMsgSn(sn);
  return result;
}

int SarnTask::SarnOutSynSendMsg(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut,
                                SarnErrorCode& errCode) {
  if (pInMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnOutSynSendMsg fail, input para pInMsg=NULL\n");
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  // The task manager is named by the second body byte.
  if (pInMsg->MsgLen < SARN_CMDMSG_HEADLEN - CMDMSG_HEADLEN) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTask::SarnOutSynSendMsg fail, no ReceiverModule, MsgLen=%u\n",
                         pInMsg->MsgLen);
    delete pInMsg;
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  const unsigned int cmdCode = pInMsg->CmdCode;
  // Read before the call below, which takes over the frame. The length check above ensures that
  // the module bytes are present.
  const unsigned char taskMgrId = static_cast<SarnCmdMSG*>(pInMsg)->ReceiverModule;
  SarnSetTaskStateInterior(TASK_STATE_BUSY);
  SarnAppMgr* appMgr = m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->m_pAppMgr : nullptr;
  if (appMgr == nullptr || appMgr->SarnOutSendMsg(pInMsg, taskMgrId) != 1) {
    // SarnOutSendMsg owns the frame once it is called, whatever it returns. Only without an
    // application manager is the frame still ours to delete.
    if (appMgr == nullptr) delete pInMsg;
    errCode = SARN_ERR_NO_WAIT;
    return 0;
  }
  return SarnSynRecv(ppOutMsg, timeOut, errCode, cmdCode, 0);
}

int SarnTask::SarnOutSynSendMsg(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut) {
  SarnErrorCode ignored = SARN_ERR_OK;
  return SarnOutSynSendMsg(pInMsg, ppOutMsg, timeOut, ignored);
}
