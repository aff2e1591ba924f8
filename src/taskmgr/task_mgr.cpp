// The task manager's workers: construction, start, the worker loop, taking
// and giving back tasks, sleeping and waking, the current-task table,
// queries and dumps.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Thread.h>

#include "frame/msg_access_internal.h"
#include "runtime/config_internal.h"
#include "support/spin_wait.h"
#include "sarn/app_mgr.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"
#include "taskmgr/task_index.h"

namespace {

// The semaphore's largest count.
const int kMaxSemaphoreCount = 2147483647;

unsigned long SelfID() { return static_cast<unsigned long>(ACE_Thread::self()); }

// Zero or a negative request gives 1, so there is at least one worker to start; with a limit of 8,
// a request of 20 gives 8.
int ClampMinThreads(int requested, int limit) {
  if (requested <= 0) return 1;
  if (requested > limit) return limit;
  return requested;
}

// The minimum is tested first and takes in a request of 0 or one below it: with minimum 4 and
// limit 16, a request of 2 gives 4, 10 stays 10 and 50 gives 16.
int ClampMaxThreads(int requested, int minThreads, int limit) {
  if (requested <= minThreads) return minThreads;
  if (requested > limit) return limit;
  return requested;
}

}  // namespace

// Builds the manager with no threads; workers start in open(). minThreadNum and maxThreadNum go
// through the clamps above.
SarnTaskMgr::SarnTaskMgr(SarnAppMgr* appMgr, ACE_Thread_Manager* thrMgr, unsigned char taskMgrID,
                         int minThreadNum, int maxThreadNum, bool autoCtrl)
    : ACE_Task<ACE_MT_SYNCH>(thrMgr),
      m_WaitThreadEnterCond(1, nullptr, nullptr, kMaxSemaphoreCount),
      m_iThreadNum(0),
      TaskNum(0),
      m_ucTaskMgrID(taskMgrID),
      m_pAppMgr(appMgr),
      ReadyTask(0),
      WaitingThread(0),
      m_bStaticIDUsed(),
      m_pTaskIDMgr(nullptr),
      m_pAutoCtrlTimer(nullptr),
      m_iMaxThreadNum(0),
      m_iMinThreadNum(0),
      AutoCtrlThread(false),
      ReleaseThreadNum(0),
      m_bOpen(false),
      m_pTaskIndex(new SarnTaskIndex) {
  // Every worker of every task manager runs on the application manager's
  // thread manager.
  if (appMgr != nullptr) thr_mgr(appMgr->getThrdMgr());
  // An ID already in use is only reported. The object then keeps thread limits of 0 and no ID
  // manager, so open() on it starts no worker.
  if (appMgr != nullptr && appMgr->FindTaskMgrByID(taskMgrID) != nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskMgr::SarnTaskMgr fail, Can't create a taskmgr(%d) existed!\n",
                         taskMgrID);
    return;
  }
  // The semaphore is created with a count of 1; taking that one here leaves 0, so the first worker
  // to wait sleeps until something is released.
  m_WaitThreadEnterCond.acquire();
  m_iMinThreadNum = ClampMinThreads(minThreadNum, LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR.load());
  m_iMaxThreadNum =
      ClampMaxThreads(maxThreadNum, m_iMinThreadNum, LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR.load());
  // Needs both the global switch and this manager's own argument; the switch is read at
  // construction, not at each use.
  AutoCtrlThread = g_bEnableAutoTaskThread && autoCtrl;
  m_pTaskIDMgr = new (std::nothrow) SarnTaskIDMgr(65535, SARN_MAX_STATIC_TASK_ID);
}

SarnTaskMgr::~SarnTaskMgr() {
  // The timer goes first, so that no expiry reaches a manager being torn down. It also needs
  // m_pAppMgr to find the reactor, which is why that pointer is cleared only further down.
  if (AutoCtrlThread) UnRegAutoCtrlTimer();
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    while (!m_TaskList.empty()) {
      SarnTask* task = m_TaskList.front();
      SarnOutputFrmtString("SarnTaskMgr::~SarnTaskMgr,SarnTaskMgr(0x%p),SarnTask(0x%p).",
                           static_cast<void*>(this), static_cast<void*>(task));
      delete task;
      m_TaskList.pop_front();
    }
    m_pTaskIndex->Clear();
  }
  m_pAppMgr = nullptr;
  delete m_pTaskIDMgr;
  m_pTaskIDMgr = nullptr;
}

// Brings the pool up to the minimum once; a second call returns 0 and starts nothing. With a
// minimum of 4 and one thread counted, count is 3 and the total becomes 4. The lock is held across
// activate(), so new workers stop in AcquireIdleTask until the start is complete.
int SarnTaskMgr::open(void* args) {
  int started = -1;
  int count = 0;
  int force = 0;
  int groupId = -1;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    if (m_bOpen) return 0;
    m_bOpen = true;
    if (m_iThreadNum == 0) {
      count = m_iMinThreadNum;
      m_iThreadNum = count;
    } else if (m_iThreadNum < m_iMinThreadNum) {
      count = m_iMinThreadNum - m_iThreadNum;
      // ACE's activate() starts nothing on a task that already has threads unless it is forced.
      force = 1;
      groupId = 0;
      m_iThreadNum += count;
    }
    // Workers are detached; the default priority is the platform's form of
    // priority 0.
    if (count > 0) {
      started = activate(THR_DETACHED, count, force, ACE_DEFAULT_THREAD_PRIORITY, groupId);
    }
  }
  SarnOutputFrmtString(
      "SarnTaskMgr::open,TaskMgrID(%d),m_iThreadNum(%d),m_iMinThreadNum(%d),m_iMaxThreadNum(%d),"
      "iRet(%d),nOpenNum(%d),bforceFlag(%d),iGroupId(%d).",
      m_ucTaskMgrID, m_iThreadNum.load(), m_iMinThreadNum, m_iMaxThreadNum, started, count, force,
      groupId);
  // Done after m_TaskMutex is released: registration takes the reactor's lock, and the reactor
  // thread may itself be waiting for m_TaskMutex. An interval below 1 means no timer, while growth
  // and retirement stay possible.
  if (AutoCtrlThread && g_iAutoCtrlThreadInterval >= 1) RegAutoCtrlTimer();
  return 0;
}

int SarnTaskMgr::close(u_long flags) { return 0; }

int SarnTaskMgr::InitEnv() { return 1; }

SarnTask* SarnTaskMgr::SarnCreateTask(CmdMSG* pCmdMsg) { return nullptr; }

bool SarnTaskMgr::IsOpen() const { return m_bOpen; }

unsigned char SarnTaskMgr::GetTaskMgrID() const { return m_ucTaskMgrID; }

// The body of each worker thread. A null task means the worker slept and was woken, not that there
// is no work, so it either retires or goes round and looks again.
int SarnTaskMgr::svc() {
  SarnTraceGuard trace("SarnTaskMgr::svc", SARN_TRACE_FRAME);
  InsertCurThreadTask(nullptr);
  SarnOutputFrmtString("Thread 0x%lx is TaskMgr(%d)'s svc().\n", SelfID(), m_ucTaskMgrID);
  for (;;) {
    if (SarnIsExit()) {
      SarnOutputFrmtString("TaskMgr(%d):Work Thread 0x%08lx  exit.\n", m_ucTaskMgrID, SelfID());
      return 0;
    }
    SarnTask* task = AcquireIdleTask();
    if (task != nullptr) {
      RunTask(task);
    } else if (AutoCtrlThread && RetireIfAsked()) {
      return 0;
    }
  }
}

// True means this thread is already uncounted and must leave svc(). The locks are taken one after
// the other, never nested.
bool SarnTaskMgr::RetireIfAsked() {
  {
    // Retirements and ready tasks wake workers through the same semaphore:
    // the wake-up this worker took may have been a ready task's.  Retiring
    // with it would leave the task to workers that were never woken, so a
    // worker retires only when no task is ready.
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    if (HasReadyTask_i()) return false;
  }
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_AutoCtrlMutex);
    // Test and decrement share one lock hold, so no more workers retire than were asked to: with
    // one request and two woken workers, the first takes it to 0 and the second gets false.
    if (ReleaseThreadNum <= 0) return false;
    --ReleaseThreadNum;
  }
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    --m_iThreadNum;
  }
  {
    // The thread's entry goes with it.
    const ACE_thread_t self = ACE_Thread::self();
    ACE_Guard<ACE_Thread_Mutex> guard(m_CurTaskMutex);
    for (auto it = m_CurTaskList.begin(); it != m_CurTaskList.end(); ++it) {
      if (ACE_OS::thr_equal(it->first, self)) {
        m_CurTaskList.erase(it);
        break;
      }
    }
  }
  SarnOutputFrmtString("taskmgr %d,Thread 0x%08lx exit.\n", m_ucTaskMgrID, SelfID());
  return true;
}

// ReleaseTask calls this with m_TaskMutex held, so the order is m_TaskMutex, then m_StateMutex;
// taking them the other way round elsewhere could deadlock.
bool SarnTaskMgr::IsFinished(SarnTask* pTask) {
  ACE_Guard<ACE_Thread_Mutex> guard(pTask->m_StateMutex);
  return pTask->m_usFinish != 0;
}

void SarnTaskMgr::RunTask(SarnTask* pTask) {
  for (;;) {
    // On exit the task is left TASK_STATE_BUSY.
    if (SarnIsExit()) return;
    if (!pTask->m_pMsgQueue->is_empty()) {
      ACE_Message_Block* block = nullptr;
      if (pTask->m_pMsgQueue->dequeue_head(block) == -1) {
        SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskMgr::TaskMgr(%d) task(%d), dequeue message fail!\n",
                             m_ucTaskMgrID, pTask->m_usTaskID);
      } else if (block == nullptr) {
        SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskMgr::TaskMgr(%d) task(%d), Message is null!\n", m_ucTaskMgrID,
                             pTask->m_usTaskID);
      } else {
        CmdMSG* frame = SarnBlockFrame(block);
        InsertCurThreadTask(pTask);
        pTask->SetMsgTimeFlag(static_cast<long long>(time(nullptr)));
        RecvCaught(pTask, frame);
        pTask->SetMsgTimeFlag(0);
        InsertCurThreadTask(nullptr);
        SarnSetLocalThread(nullptr);
        delete frame;
        block->release();
        if (IsFinished(pTask)) {
          RemoveTask(pTask, true);
          return;
        }
        continue;
      }
    }
    if (ReleaseTask(pTask) == 0) return;
  }
}

void SarnTaskMgr::RecvCaught(SarnTask* pTask, CmdMSG* frame) {
  // The header as it arrived, for the failure line and the answer: a
  // handler may have written into the frame before it threw.
  SarnCmdMSG head;
  if (frame != nullptr) {
    const unsigned int len =
        frame->MsgLen >= 2 ? SARN_CMDMSG_HEADLEN : CMDMSG_HEADLEN + frame->MsgLen;
    std::memcpy(static_cast<void*>(&head), frame, len);
  }
  try {
    pTask->RecvMsg(frame);
    return;
  } catch (const std::exception& e) {
    const char* what = e.what();
    NoteTaskFailure("handler", pTask->m_usTaskID, &head, what != nullptr ? what : "");
  } catch (...) {
    NoteTaskFailure("handler", pTask->m_usTaskID, &head, "an exception of unknown type");
  }
  if (frame == nullptr) return;
  // The answer goes before the task ends: it is sent through the task.
  pTask->AnswerDispatchFail(&head);
  pTask->SarnSetTaskStateInterior(TASK_STATE_FINISH);
}

void SarnTaskMgr::NoteTaskFailure(const char* kind, unsigned short taskId, const CmdMSG* head,
                                  const char* what) {
  SarnOutputLevelFrmt(SARN_LOG_ERROR,
                      "Task failed: taskmgr=%d, task=%d, CMD=%u, SN=%u, MsgType=%d, %s threw: %s",
                      m_ucTaskMgrID, taskId, head->CmdCode,
                      static_cast<unsigned int>(SarnMsgGetSn(const_cast<CmdMSG*>(head))),
                      head->MsgType, kind, what);
  if (m_pAppMgr != nullptr) m_pAppMgr->UpdateCounter(SARN_COUNTER_TASK_FAILURES, 1);
}

// Returns a task already set to TASK_STATE_BUSY, or null after one wait. It does not search again
// after waking; the loop in svc() does that.
SarnTask* SarnTaskMgr::AcquireIdleTask() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  // The first marked task in list order; marks of tasks no longer ready
  // are dropped on the way, so this is the first ready task in the list.
  while (SarnTask* task = m_pTaskIndex->FirstMarked()) {
    // Unmarked before the test: a task that fails it would otherwise come back from FirstMarked()
    // again and the loop would not end.
    m_pTaskIndex->Unmark(task);
    // Dropping the mark loses no work: a busy task's worker keeps it until the queue is empty, and
    // an idle task with an empty queue is marked again by NoteQueued.
    if (task->GetTaskState() != TASK_STATE_IDLE || task->m_pMsgQueue->is_empty()) continue;
    // 1 becomes 2 while a worker has the task, and ReleaseTask turns it back into 1; other values
    // are left alone.
    if (task->m_iInitiative == 1) task->m_iInitiative = 2;
    task->SarnSetTaskStateInterior(TASK_STATE_BUSY);
    --ReadyTask;
    return task;
  }
  // ReadyTask counts wake-ups, not tasks, and can drift: a release of 3 adds 3, while taking one
  // task subtracts 1. With no ready task left it is set right here.
  if (ReadyTask != 0) ReadyTask = 0;
  ACE_Time_Value noLimit(ACE_Time_Value::zero);
  // Deactivating the queues at exit wakes threads blocked on them, which then get an error instead
  // of waiting on.
  if (WaitThreadEnterCond(noLimit) != 0 && SarnIsExit()) DeactivateAllTaskQueue_i();
  return nullptr;
}

// Needs m_TaskMutex. Unlike AcquireIdleTask it leaves the ready task marked, so that the next
// search still finds it.
bool SarnTaskMgr::HasReadyTask_i() {
  while (SarnTask* task = m_pTaskIndex->FirstMarked()) {
    if (task->GetTaskState() == TASK_STATE_IDLE && !task->m_pMsgQueue->is_empty()) return true;
    m_pTaskIndex->Unmark(task);  // a mark of a task no longer ready
  }
  return false;
}

void SarnTaskMgr::DeactivateAllTaskQueue_i() {
  for (SarnTask* task : m_TaskList) {
    if (task != nullptr) task->m_pMsgQueue->deactivate();
  }
}

// Called with m_TaskMutex held; lets it go for the wait and holds it again on return, so the
// caller's guard stays valid. A zero tv waits without limit. Returns 0 when woken, -1 when the
// wait failed and -2 on exit, whatever the wait gave.
int SarnTaskMgr::WaitThreadEnterCond(ACE_Time_Value& tv) {
  int result = 0;
  if (!SarnIsExit()) {
    // Counted before the lock is let go, so IncreaseThread_i sees this worker as available. A
    // release that falls between the unlock and the wait is not lost, because the semaphore keeps
    // it.
    ++WaitingThread;
    m_TaskMutex.release();
    // A frame that follows the last one closely is taken without sleeping.
    int acquired = 0;
    if (!SarnSpinUntil([this] { return m_WaitThreadEnterCond.tryacquire() == 0; })) {
      acquired = (tv == ACE_Time_Value::zero) ? m_WaitThreadEnterCond.acquire()
                                              : m_WaitThreadEnterCond.acquire(tv);
    }
    if (acquired == -1) {
      SarnOutputFrmtString(
          "SarnTaskMgr::WaitThreadEnterCond() m_WaitThreadEnterCond.acquire -1, errno is %d\n",
          errno);
      result = -1;
    }
    m_TaskMutex.acquire();
    --WaitingThread;
  }
  if (SarnIsExit()) return -2;
  return result;
}

// 0 tells the worker it is done with the task, 1 to go on with it. The empty test and the change
// to TASK_STATE_IDLE share the lock with NoteQueued: a frame queued before the test gives 1, and
// the note for a later one finds the task idle and marks it.
unsigned char SarnTaskMgr::ReleaseTask(SarnTask* pTask) {
  if (pTask == nullptr) return 1;
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  if (pTask->m_iInitiative != 0 && IsFinished(pTask)) {
    // An initiative task whose removal was delayed while it ran.
    SarnTaskIndex::ListPos it;
    if (m_pTaskIndex->Locate(pTask, &it)) {
      Unlist_i(it);
      ReleaseTaskID_i(pTask->m_usTaskID);
      SarnOutputFrmtString("SarnTaskMgr::RemoveTask, initative task id(%d) removed.\n",
                           pTask->m_usTaskID);
      --TaskNum;
      // Deleted without the lock: the destructor cancels the task's timers
      // at the reactor, whose thread may itself be waiting for this lock.
      guard.release();
      delete pTask;
    }
    return 0;
  }
  if (pTask->m_pMsgQueue->is_empty()) {
    pTask->SarnSetTaskStateInterior(TASK_STATE_IDLE);
    if (pTask->m_iInitiative == 2) pTask->m_iInitiative = 1;
    return 0;
  }
  return 1;
}

// A busy task is not marked; its own worker finds the new frame before ReleaseTask lets it go.
void SarnTaskMgr::NoteIfReady_i(SarnTask* pTask) {
  if (pTask->GetTaskState() == TASK_STATE_IDLE && !pTask->m_pMsgQueue->is_empty()) {
    m_pTaskIndex->Mark(pTask);
  }
}

// Call this after the frame is in the queue; before that the task still looks empty and gets no
// mark.
void SarnTaskMgr::NoteQueued(SarnTask* pTask) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  NoteIfReady_i(pTask);
}

void SarnTaskMgr::ReleaseWaitingThread(unsigned int count) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  ReleaseWaitingThread_i(count);
}

// Only wakes workers and marks nothing. The task must be marked by the time a woken worker
// searches, or that worker finds nothing and sleeps again.
void SarnTaskMgr::ReleaseWaitingThread_i(unsigned int count) {
  SarnTraceGuard trace("SarnTaskMgr::ReleaseWaitingThread_i", SARN_TRACE_FRAME);
  if (count == 0) return;
  ReadyTask += static_cast<unsigned short>(count);
  m_WaitThreadEnterCond.release(count);
}

// Needs m_TaskMutex. Starts one worker at most per call, and none while a worker is waiting, since
// that one can take the work.
void SarnTaskMgr::IncreaseThread_i(bool fromInsert) {
  if (!AutoCtrlThread || WaitingThread != 0 || m_iThreadNum >= m_iMaxThreadNum || !m_bOpen) {
    return;
  }
  if (activate(THR_DETACHED, 1, 1, ACE_DEFAULT_THREAD_PRIORITY, 0) == -1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "TaskMgr(%d) auto increase threads failed!\n", m_ucTaskMgrID);
    return;
  }
  // Counted only once the thread exists. The new worker cannot retire before this, because
  // RetireIfAsked needs the lock held here.
  ++m_iThreadNum;
  SarnOutputFrmtString(
      fromInsert ? "TaskMgr(%d) auto increase %d threads.\n" : "TaskMgr(%d) increase %d threads.\n",
      m_ucTaskMgrID, 1);
}

// Keeps one entry per thread: a later call overwrites the thread's entry, with null standing for a
// worker between frames.
void SarnTaskMgr::InsertCurThreadTask(SarnTask* pTask) {
  const ACE_thread_t self = ACE_Thread::self();
  ACE_Guard<ACE_Thread_Mutex> guard(m_CurTaskMutex);
  for (auto& entry : m_CurTaskList) {
    if (ACE_OS::thr_equal(entry.first, self)) {
      entry.second = pTask;
      return;
    }
  }
  m_CurTaskList.emplace_back(self, pTask);
}

// Null both for a worker that is handling no frame and for a thread that is not in the table.
SarnTask* SarnTaskMgr::GetCurrentTask() {
  const ACE_thread_t self = ACE_Thread::self();
  ACE_Guard<ACE_Thread_Mutex> guard(m_CurTaskMutex);
  for (const auto& entry : m_CurTaskList) {
    if (ACE_OS::thr_equal(entry.first, self)) return entry.second;
  }
  return nullptr;
}

// Read without the lock, so the number may be out of date by the time the caller uses it.
int SarnTaskMgr::GetIdleThreadNum() const { return WaitingThread; }

int SarnTaskMgr::GetThreadNum() const { return m_iThreadNum; }

TMConnStat SarnTaskMgr::TMMsgCenterConnStat() const {
  return (m_pAppMgr != nullptr && m_pAppMgr->IsConnectedMdp() == 1) ? TM_MSGCENTER_CONNECTED
                                                                    : TM_MSGCENTER_DISCONNECTED;
}

ConnStateType SarnTaskMgr::GetConnState() const {
  return TMMsgCenterConnStat() == TM_MSGCENTER_CONNECTED ? CONN_STATE_OPEN : CONN_STATE_CLOSED;
}

void SarnTaskMgr::DumpInfo() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  DumpInfo_i();
}

// The caller holds m_TaskMutex, which keeps the list still during the walk. A free ID count of -1
// means there is no ID manager.
void SarnTaskMgr::DumpInfo_i() {
  SarnOutputFrmtString("SarnTaskMgr[0x%p] DumpInfo begin:\n", static_cast<void*>(this));
  char line[1024];
  snprintf(line, sizeof(line),
           "TaskmgrID=%d,threadnum=%d,WaitingThread=%d,TaskNum=%d,ReadyTask=%d,"
           "CanAllocDynTaskNum=%d,MaxThreadNum=%d, MinThreadNum=%d, AutoCtrlThread=%d,"
           "ReleaseThreadNum=%d\n",
           m_ucTaskMgrID, m_iThreadNum.load(), WaitingThread.load(), TaskNum.load(),
           ReadyTask.load(), m_pTaskIDMgr != nullptr ? m_pTaskIDMgr->GetFreeTaskIDNum() : -1,
           m_iMaxThreadNum, m_iMinThreadNum, AutoCtrlThread ? 1 : 0, ReleaseThreadNum.load());
  SarnOutputString_i(line);
  for (SarnTask* task : m_TaskList) {
    if (task != nullptr) task->DumpInfo();
  }
  SarnOutputFrmtString("SarnTaskMgr[0x%p] DumpInfo end.\n", static_cast<void*>(this));
}
