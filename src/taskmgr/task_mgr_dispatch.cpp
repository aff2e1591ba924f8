// Dispatch and enqueue: how a frame reaches a task's queue.

#include <exception>
#include <new>

#include <ace/Guard_T.h>

#include "sarn/app_mgr.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"
#include "taskmgr/in_task.h"
#include "taskmgr/task_index.h"

int SarnTaskMgr::Dispatch(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTaskMgr::Dispatch", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) return -1;
  if (m_pAppMgr != nullptr) {
    const long frameLen = static_cast<long>(CMDMSG_HEADLEN) + pCmdMsg->MsgLen;
    m_pAppMgr->UpdateCounter(1, frameLen);
    m_pAppMgr->UpdateCounter(4, frameLen);
    m_pAppMgr->UpdateCounter(3, 1);
    m_pAppMgr->UpdateCounter(5, 1);
  }
  switch (pCmdMsg->MsgType) {
    case MSG_BC_REQ:
    case MSG_REQ:
    case MSG_INTERNAL_REQ:
      break;
    case MSG_BC_RSP:
    case MSG_RSP:
    case MSG_DISPFAIL_RSP:
    case MSG_TIMER:
      return EnqueueMsg(pCmdMsg) == 0 ? 0 : -1;
    default:
      return -1;
  }

  // A request: to an existing static task, or to a new task.
  SarnTask* task = nullptr;
  if (SarnIsStaticTaskID(pCmdMsg->ReceiverCmdHandle)) {
    const int result = EnqueueMsg(pCmdMsg);
    if (result == 0 || result == -1) return result;
  } else if (pCmdMsg->MsgType != MSG_INTERNAL_REQ) {
    task = CreateTaskCaught(pCmdMsg);
  } else {
    task = new (std::nothrow) SarnInTask(this);
    if (task == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskMgr::Dispatch, allocate memory fail\n");
      return -1;
    }
  }
  if (task == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "Dispatch cmd=%d,taskmgr=%d,cmdhandle=%d,not found task\n",
                        pCmdMsg->CmdCode, m_ucTaskMgrID, pCmdMsg->ReceiverCmdHandle);
    return -1;
  }
  ACE_Message_Block* block = SarnNewFrameBlock(pCmdMsg);
  if (block == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnTaskMgr::EnqueueMsg, new memory failed, pMb=null, task=%d, taskmgr=%d, \n",
        pCmdMsg->ReceiverCmdHandle, m_ucTaskMgrID);
    delete task;
    return -1;
  }
  // The task is still private: its queue is empty and nobody else sees it.
  if (task->m_pMsgQueue->enqueue(block, nullptr) == -1) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskMgr::Dispatch, enqueue fail!\n");
    block->release();
    delete task;
    return -1;
  }
  // From here the frame belongs to the task, even when the insertion fails
  // and deletes the task with its queue.
  TMInsertTask(task);
  ReleaseWaitingThread(1);
  return 0;
}

SarnTask* SarnTaskMgr::CreateTaskCaught(CmdMSG* pCmdMsg) {
  try {
    return SarnCreateTask(pCmdMsg);
  } catch (const std::exception& e) {
    const char* what = e.what();
    NoteTaskFailure("factory", pCmdMsg->ReceiverCmdHandle, pCmdMsg, what != nullptr ? what : "");
  } catch (...) {
    NoteTaskFailure("factory", pCmdMsg->ReceiverCmdHandle, pCmdMsg, "an exception of unknown type");
  }
  return nullptr;
}

int SarnTaskMgr::EnqueueMsg(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTaskMgr::EnqueueMsg", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) return -1;
  const unsigned short taskId = pCmdMsg->ReceiverCmdHandle;
  if (taskId == SARN_ONDEMAND_TASK_ID && pCmdMsg->CmdCode == SARN_ONDEMAND_TASK_CMD &&
      FindTaskByID(taskId) == nullptr) {
    SarnTask* created = CreateTaskCaught(pCmdMsg);
    if (created == nullptr) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "New task return null taskmgrid = %d, taskid = %d.", m_ucTaskMgrID,
                           SARN_ONDEMAND_TASK_ID);
      return -2;
    }
    if (TMInsertStaticTask(created, SARN_ONDEMAND_TASK_ID) == 0) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "TMInsertStaticTask() failed! taskmgrid = %d, taskid = %d.",
                           m_ucTaskMgrID, SARN_ONDEMAND_TASK_ID);
      delete created;
      return -2;
    }
  }

  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  SarnTask* task = FindTaskByID_i(taskId);
  if (task == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskMgr::EnqueueMsg fail, No task[%d] in taskmgr[%d], msg[0x%p]\n",
                         taskId, m_ucTaskMgrID, static_cast<void*>(pCmdMsg));
    return -2;
  }
  if (task->GetTaskState() == TASK_STATE_IDLE) IncreaseThread_i(false);
  ACE_Message_Block* block = SarnNewFrameBlock(pCmdMsg);
  if (block == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnTaskMgr::EnqueueMsg, new memory failed, pMb=null, task=%d, taskmgr=%d, msg[0x%p]\n",
        taskId, m_ucTaskMgrID, static_cast<void*>(pCmdMsg));
    return -1;
  }
  if (task->m_pMsgQueue->is_full()) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnTaskMgr::EnqueueMsg fail.Task Queue is full.Queuebytes=%d,task=%d,taskmgr=%d,"
        "msg[0x%p]\n",
        static_cast<int>(task->m_pMsgQueue->message_bytes()), taskId, m_ucTaskMgrID,
        static_cast<void*>(pCmdMsg));
    block->release();
    return -1;
  }
  const int queued = task->m_pMsgQueue->enqueue_tail(block, nullptr);
  if (queued == -1) {
    block->release();
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskMgr::EnqueueMsg, enqueue_tail fail!\n");
    return -1;
  }
  // Only an idle task whose queue went from empty to one frame needs a
  // signal; a busy task is re-checked by ReleaseTask under this lock.
  if (task->GetTaskState() == TASK_STATE_IDLE) {
    m_pTaskIndex->Mark(task);
    if (queued == 1) ReleaseWaitingThread_i(1);
  }
  return 0;
}

// Each path ends in TASK_STATE_FINISH, even for a null frame or a failed allocation, so that the
// task does not linger.
void SarnInTask::SarnTaskCmdRecv(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "_SarnINTask::SarnTaskCmdRecv fail, input para pCmdMsg=NULL!\n");
    SarnSetTaskState(TASK_STATE_FINISH);
    return;
  }
  if (pCmdMsg->MsgType == MSG_INTERNAL_REQ) {
    SarnCmdMSG* rsp = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    if (rsp == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnTaskCmdRecv, new memory failed, pRspMsg=null\n");
      SarnSetTaskState(TASK_STATE_FINISH);
      return;
    }
    FillCmdMsgHead(rsp);
    rsp->Version = SARN_MSG_VERSION;
    rsp->ReceiverProcID = pCmdMsg->SenderProcID;
    rsp->ReceiverProcHandle = pCmdMsg->SenderProcHandle;
    rsp->ReceiverDeskID = pCmdMsg->SenderDeskID;
    // The module to answer is the first body byte of the request; with an empty body there is none
    // to read and 0 is used.
    rsp->ReceiverModule = pCmdMsg->MsgLen >= 1 ? pCmdMsg->Body()[0] : 0;
    rsp->ReceiverCmdHandle = pCmdMsg->SenderCmdHandle;
    rsp->CmdCode = pCmdMsg->CmdCode;
    rsp->MsgType = MSG_RSP;
    // MsgLen counts the bytes behind CMDMSG_HEADLEN, so an answer without payload still has a
    // nonzero length.
    rsp->MsgLen = SARN_CMDMSG_HEADLEN - CMDMSG_HEADLEN;
    // The send entry takes over rsp and frees it when it refuses it, so it is not deleted here.
    SarnSendCmdMsg(rsp, SARN_CMDMSG_HEADLEN);
  }
  SarnSetTaskState(TASK_STATE_FINISH);
}
