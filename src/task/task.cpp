/*
 * Handles the frames addressed to one task, from queueing to the application's handler.
 * EnqueueHead wraps a frame in a block, puts it at the front of the task's queue and tells the
 * task manager; RecvMsg later prepares the frame, sends it to a handler by message type and then
 * calls the exit callback held by TEMITProxy. Progress is kept in two fields under m_StateMutex, a
 * busy/idle state and a finish flag, and finishing can make the manager delete the task. The queue
 * owns the frames in it, and the destructor frees those left over.
 */
#include "sarn/task.h"

#include <cerrno>
#include <new>

#include <ace/Guard_T.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>

#include "frame/msg_access_internal.h"
#include "runtime/app_mgr_internal.h"
#include "sarn/msg_access.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"

namespace {

// Heap copy made with ACE's malloc wrapper; null for a null text.
char* CopyName(const char* name) {
  if (name == nullptr) return nullptr;
  // The extra byte holds the terminator, so "abc" takes 4 bytes. The copy must go back through
  // ACE_OS::free; a failed allocation looks the same as having no name.
  char* copy = static_cast<char*>(ACE_OS::malloc(ACE_OS::strlen(name) + 1));
  if (copy != nullptr) ACE_OS::strcpy(copy, name);
  return copy;
}

// The pre-work hook, for request and response types only; false when it
// refused the frame.
bool RunPreWorkHook(CmdMSG* pCmdMsg) {
  const unsigned char type = pCmdMsg->MsgType;
  // Timer frames, internal requests and dispatch-failure answers pass here without the lock being
  // taken or the hook consulted.
  if (type != MSG_BC_REQ && type != MSG_REQ && type != MSG_BC_RSP && type != MSG_RSP) return true;
  // Held for reading until the hook returns, so a writer cannot swap the pointer between the test
  // and the call. The hook must not take this lock for writing.
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_HandleMsgBefTaskWorkLock);
  if (g_pfunHandleMsgBefTaskWork == nullptr) return true;
  SarnOutputFrmtString("g_pfunHandleMsgBefTaskWork[0x%p]",
                       reinterpret_cast<void*>(g_pfunHandleMsgBefTaskWork));
  if (g_pfunHandleMsgBefTaskWork(static_cast<SarnCmdMSG*>(pCmdMsg)) == 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "g_pfunHandleMsgBefTaskWork fail,SPID=%d,CMD=%u", pCmdMsg->SenderProcID,
                         pCmdMsg->CmdCode);
    return false;
  }
  return true;
}

// What the pre-work made of a frame.
enum PreWorkResult {
  kPreWorkDone,
  kRefusedByRuntime,  // a shell or appendix that does not fit the frame
  kRefusedByHook,     // the application's pre-work hook refused it
};

// Strips the shell, records the thread's current frame and runs the
// pre-work hook.
PreWorkResult PreWork(CmdMSG* pCmdMsg) {
  // Undoes the SarnMsgAddShell of EnqueueHead. It comes first so that the current-frame record and
  // the hook both work on the stripped frame.
  if (SarnMsgClearShell(pCmdMsg) == 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnMsgClearShell fail,SPID=%d,CMD=%u", pCmdMsg->SenderProcID,
                         pCmdMsg->CmdCode);
    return kRefusedByRuntime;
  }
  if (SarnSetLocalThread(pCmdMsg) == 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnSetLocalThread fail,SPID=%d,CMD=%u", pCmdMsg->SenderProcID,
                         pCmdMsg->CmdCode);
    return kRefusedByRuntime;
  }
  return RunPreWorkHook(pCmdMsg) ? kPreWorkDone : kRefusedByHook;
}

}  // namespace

SarnTask::SarnTask(SarnTaskMgr* taskMgr, const char* taskName)
    : m_pMsgQueue(new SarnMsgQueue(16384, 16384)),
      m_pTaskName(CopyName(taskName)),
      m_usFinish(0),
      m_usTaskID(0),
      m_pTaskMgrInst(taskMgr),
      m_iInitiative(0),
      m_ucTaskState(TASK_STATE_IDLE),
      m_llMsgTimeFlag(0),
      m_usLastMsgSn(0) {
  // With both marks equal, a sender blocked on a full queue can go on as soon as the queue drains
  // to that same level. These values replace the ones given to the queue's constructor.
  m_pMsgQueue->high_water_mark(SARN_TASK_QUEUE_WATERMARK);
  m_pMsgQueue->low_water_mark(SARN_TASK_QUEUE_WATERMARK);
}

// No other thread may still use the task here. Blocks and frames are separate allocations, so each
// queued frame is deleted on its own, before its block is released.
SarnTask::~SarnTask() {
  ACE_OS::free(m_pTaskName);
  m_pTaskName = nullptr;
  // A queue deactivated at shutdown refuses dequeues; open it again so that
  // the frames still queued are freed.
  if (m_pMsgQueue->deactivated()) m_pMsgQueue->activate();
  // ACE takes the timeout as an absolute time, so zero lies in the past: dequeue_head returns -1
  // at once on an empty queue, which ends the loop. A null timeout would wait for ever.
  ACE_Time_Value noWait(ACE_Time_Value::zero);
  ACE_Message_Block* block = nullptr;
  while (m_pMsgQueue->dequeue_head(block, &noWait) != -1) {
    delete SarnBlockFrame(block);
    block->release();
  }
  delete m_pMsgQueue;
  m_pMsgQueue = nullptr;
  // Both timer kinds are cancelled before the timer objects are deleted below.
  CancelAllTimerByType(TIMER_TYPE_TIMEOUT);
  CancelAllTimerByType(TIMER_TYPE_INTERVAL);
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    for (SarnTimer* timer : m_TimerList) delete timer;
    m_TimerList.clear();
    for (SarnTimer* timer : m_SpareTimers) delete timer;
    m_SpareTimers.clear();
  }
  m_pTaskMgrInst = nullptr;
}

void SarnTask::InitTaskCmdReqProcess(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::InitTaskCmdReqProcess");
}

// This version only traces: a request that ends up here is neither processed nor answered.
void SarnTask::SarnTaskCmdRecv(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::SarnTaskCmdRecv");
}

void SarnTask::SarnTaskCmdResp(SarnErrorCode errCode, CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::SarnTaskCmdResp");
}

void SarnTask::SarnTaskTimeInterval(long timerId) {
  SarnTraceGuard trace("SarnTask::SarnTaskTimeInterval");
}

unsigned short SarnTask::GetTaskID() const { return m_usTaskID; }

// Replaces the task's name and leaves m_usTaskID alone. The old name is freed before the copy is
// made, so taskName must not point into it; null leaves the task nameless.
void SarnTask::SetTaskID(const char* taskName) {
  ACE_OS::free(m_pTaskName);
  m_pTaskName = CopyName(taskName);
}

// The caller holds m_StateMutex. Finish and time-out set only the flag, so a busy task that
// finishes still reads TASK_STATE_BUSY, with m_usFinish at 1. Other values change nothing, yet the
// result is 1 as well.
int SarnTask::SetTaskState_i(int state) {
  if (state == TASK_STATE_FINISH || state == TASK_STATE_TIMEOUT) {
    m_usFinish = 1;
  } else if (state == TASK_STATE_BUSY || state == TASK_STATE_IDLE) {
    m_ucTaskState = static_cast<unsigned char>(state);
  }
  return 1;
}

// The guard's scope ends before RemoveTask, because the task may be deleted there and the guard
// would then unlock a destroyed mutex. With m_iInitiative at 0 the finish flag is set and the task
// stays in place.
int SarnTask::SarnSetTaskStateInterior(int state) {
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_StateMutex);
    SetTaskState_i(state);
  }
  if (m_iInitiative != 0 && (state == TASK_STATE_FINISH || state == TASK_STATE_TIMEOUT)) {
    if (m_pTaskMgrInst == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnSetTaskStateInterior error: m_pTaskMgrInst is NULL.\n");
    } else {
      // May delete this task; nothing of it is touched afterwards.
      m_pTaskMgrInst->RemoveTask(this);
    }
  }
  return 1;
}

// Callers may not make a task idle through this entry; SarnSetTaskStateInterior accepts that
// state. After a finish or time-out on a task with m_iInitiative set, the caller must treat the
// object as gone.
int SarnTask::SarnSetTaskState(int state) {
  if (state == TASK_STATE_IDLE) {
    SarnOutputLevelString(SARN_LOG_WARNING, "The state of task can't be set with TASK_STATE_IDLE!!\n");
    return 0;
  }
  return SarnSetTaskStateInterior(state);
}

int SarnTask::SarnTaskTimeOut() { return SarnSetTaskStateInterior(TASK_STATE_TIMEOUT); }

unsigned char SarnTask::GetTaskState() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_StateMutex);
  return m_ucTaskState;
}

// Takes no lock, unlike GetTaskState, so the caller has to provide the synchronisation.
unsigned char SarnTask::GetTaskState_i() const { return m_ucTaskState; }

void SarnTask::RecvMsg(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::RecvMsg", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::RecvMsg fail, input para pCmdMsg=NULL\n");
    return;
  }
  const PreWorkResult prepared = PreWork(pCmdMsg);
  if (prepared != kPreWorkDone) {
    // The sender of a request the runtime refused hears of it at once; what
    // the application's hook refuses is the application's to answer.
    if (prepared == kRefusedByRuntime) AnswerDispatchFail(pCmdMsg);
    // A dynamic task whose frame was refused is marked finished, while a static one stays for its
    // next frame. As m_iInitiative is 0 here, the call sets the flag without removing the task.
    if (m_usTaskID > SARN_MAX_STATIC_TASK_ID && m_iInitiative == 0) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTask::RecvMsg PreProcess Failed, dynamic task  %d will exit.",
                           m_usTaskID);
      SarnSetTaskState(TASK_STATE_FINISH);
    }
    return;
  }
  // Copied before the handlers run: one of them may finish the task and have it deleted, and the
  // callback at the end must then need neither the task nor the frame.
  const unsigned int cmdCode = pCmdMsg->CmdCode;
  switch (pCmdMsg->MsgType) {
    case MSG_TIMER:
      RecvTimerMsg(pCmdMsg);
      break;
    case MSG_BC_REQ:
    case MSG_REQ:
    case MSG_INTERNAL_REQ:
      // A request sent to a static task id is the static task's input.
      if (pCmdMsg->MsgType != MSG_INTERNAL_REQ && SarnIsStaticTaskID(pCmdMsg->ReceiverCmdHandle)) {
        // So a MSG_REQ whose ReceiverCmdHandle is a static id reaches SarnTaskCmdResp, not
        // SarnTaskCmdRecv, and cancels the time-out timers on its way. MSG_INTERNAL_REQ takes the
        // other branch whatever its handle.
        RecvRespMsg(pCmdMsg);
      } else {
        RecvRequMsg(pCmdMsg);
      }
      break;
    case MSG_BC_RSP:
    case MSG_RSP:
    case MSG_DISPFAIL_RSP:
      RecvRespMsg(pCmdMsg);
      break;
    default:
      break;
  }
  // Reached for timers and unknown types too, but not for frames refused in the pre-work.
  TEMITProxy* proxy = TEMITProxy::Instance();
  if (proxy != nullptr) proxy->OnTaskExitProxy(static_cast<int>(cmdCode));
}

void SarnTask::RecvRequMsg(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::RecvRequMsg", SARN_TRACE_FRAME);
  trace.PrintAppend("task[0x%p], msg[0x%p]", static_cast<void*>(this), static_cast<void*>(pCmdMsg));
  SarnTaskCmdRecv(pCmdMsg);
}

void SarnTask::RecvRespMsg(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::RecvRespMsg", SARN_TRACE_FRAME);
  trace.PrintAppend("task[0x%p], msg[0x%p],msgtype[%s]", static_cast<void*>(this),
                    static_cast<void*>(pCmdMsg), SarnGetMsgTypeString(pCmdMsg->MsgType));
  // Cancelled before the handler runs, because the handler may send another request and start a
  // new time-out timer, which a later cancel would remove. Interval timers keep running.
  CancelAllTimerByType(TIMER_TYPE_TIMEOUT);
  SarnTaskCmdResp(SarnMsgGetErrorCode(pCmdMsg), pCmdMsg);
}

// On true the queue owns the frame; on false it still belongs to the caller. Frames go in at the
// head, so with A queued before B, B is dequeued first.
bool SarnTask::EnqueueHead(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) return false;
  if (CMDMSG_HEADLEN + pCmdMsg->MsgLen > SarnGetMsgMaxLen()) {
    SarnOutputString_i("SarnTask::EnqueueHead message length is more than max length.");
    return false;
  }
  if (SarnMsgAddShell(pCmdMsg) == 0) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::EnqueueHead SarnMsgAddShell fail.");
    return false;
  }
  ACE_Message_Block* block = SarnNewFrameBlock(pCmdMsg);
  if (block == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::EnqueueHead new ACE_Message_Block failure.");
    return false;
  }
  // An absolute time, as ACE expects: a full queue holds the caller for up to five seconds before
  // the enqueue fails.
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(5);
  if (m_pMsgQueue->enqueue_head(block, &deadline) == -1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTask::EnqueueHead enqueue_head failure, errno is %d.", errno);
    // Gives back the block alone; the frame remains the caller's.
    block->release();
    return false;
  }
  // An idle task is ready now: its task manager finds it on the next pick.
  if (m_pTaskMgrInst != nullptr) m_pTaskMgrInst->NoteQueued(this);
  return true;
}

long long SarnTask::GetMsgTimeFlag() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgTimeFlagMutex);
  return m_llMsgTimeFlag;
}

void SarnTask::SetMsgTimeFlag(long long flag) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgTimeFlagMutex);
  m_llMsgTimeFlag = flag;
}

void SarnTask::DumpInfo_i() {
  unsigned short finish;
  unsigned char state;
  {
    // Both fields are copied under one lock so that they belong together, and the lock is dropped
    // before the output is written.
    ACE_Guard<ACE_Thread_Mutex> guard(m_StateMutex);
    finish = m_usFinish;
    state = m_ucTaskState;
  }
  SarnOutputFrmtString(
      "Dump Task:TaskName=%s,ID=%d,finish=%d,State=%d,MsgCount=%d\n",
      m_pTaskName != nullptr ? m_pTaskName : "", m_usTaskID, finish, state,
      m_pMsgQueue != nullptr ? static_cast<int>(m_pMsgQueue->message_count()) : -1);
}

void SarnTask::DumpInfo() {
  DumpInfo_i();
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  for (const SarnTimer* timer : m_TimerList) {
    if (timer == nullptr) {
      SarnOutputFrmtString("TimerID=%d,TimerType=%d", -1, -1);
    } else {
      SarnOutputFrmtString("TimerID=%d,TimerType=%d", static_cast<int>(timer->m_lTimerID),
                           static_cast<int>(timer->m_eTimerType));
    }
  }
}

std::atomic<TEMITProxy*> TEMITProxy::m_pInstance(nullptr);

TEMITProxy::TEMITProxy() : m_pfnOnTaskExit(nullptr) {}

// Creates the instance on first use with double-checked locking; the acquire load pairs with the
// release store, so a thread that sees the pointer also sees the constructed object. It returns
// null when the lock or the memory cannot be had, and a later call tries again.
TEMITProxy* TEMITProxy::Instance() {
  TEMITProxy* instance = m_pInstance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  ACE_Recursive_Thread_Mutex* lock = ACE_Static_Object_Lock::instance();
  if (lock == nullptr) return nullptr;
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*lock);
  if (!guard.locked()) return nullptr;
  instance = m_pInstance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new (std::nothrow) TEMITProxy;
    m_pInstance.store(instance, std::memory_order_release);
  }
  return instance;
}

// Pointers obtained from Instance earlier dangle after this, so their users must have stopped. A
// later Instance call builds a new object without a callback.
void TEMITProxy::Destroy() {
  ACE_Recursive_Thread_Mutex* lock = ACE_Static_Object_Lock::instance();
  if (lock == nullptr) return;
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*lock);
  delete m_pInstance.exchange(nullptr);
}

// Null is ignored: a callback can be replaced but not cleared.
void TEMITProxy::SetOnTaskExitProxy(OnTaskExitFunc func) {
  if (func != nullptr) m_pfnOnTaskExit.store(func);
}

void TEMITProxy::OnTaskExitProxy(int cmdCode) const {
  // Loaded once, so that the null test and the call use the same pointer.
  OnTaskExitFunc func = m_pfnOnTaskExit.load();
  if (func != nullptr) func(cmdCode);
}
