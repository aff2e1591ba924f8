#ifndef SARN_TASK_MGR_H_
#define SARN_TASK_MGR_H_

// SarnTaskMgr, a pool of worker threads that runs the tasks of one task
// manager id, and SarnTaskIDMgr, its allocator of dynamic task ids.
//
// Every frame for a task goes through Dispatch into that task's own queue.  A
// task is ready when it is TASK_STATE_IDLE and its queue is not empty.  A
// worker takes the first ready task in list order (dynamic tasks stand before
// static ones), marks it busy, runs every frame queued for it in queue order
// and gives it back under the main lock once the queue is empty.  A task is
// therefore never run by two workers at once.  Idle workers sleep on a
// counting semaphore that receives one permit per ready signal.
//
// Lock order: m_TaskMutex before a task's state lock and before
// m_AutoCtrlMutex; m_CurTaskMutex is never held with another lock of the task
// manager.  No lock is held while a task runs or a worker sleeps.

#include <atomic>
#include <bitset>
#include <list>
#include <memory>
#include <utility>

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>
#include <ace/Thread_Mutex.h>
#include <ace/Thread_Semaphore.h>
#include <ace/Time_Value.h>

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/task.h"

class SarnAppMgr;
class SarnTaskIndex;

// Task ids: 0 none, 1..30 static (chosen by the application), 31..65535
// dynamic (handed out by the task manager).
const unsigned short SARN_MAX_STATIC_TASK_ID = 30;
inline bool SarnIsStaticTaskID(unsigned short id) {
  return id >= 1 && id <= SARN_MAX_STATIC_TASK_ID;
}
// Static task created on demand for CmdCode SARN_ONDEMAND_TASK_CMD.
const unsigned short SARN_ONDEMAND_TASK_ID = 30;
const unsigned int SARN_ONDEMAND_TASK_CMD = 0xC002;
// errno value that reports a failed TMInsertTask.
const int SARN_INSERT_TASK_ERRNO = 9999;

// Connection state of MDP as a task manager reports it.
enum TMConnStat { TM_MSGCENTER_DISCONNECTED = 0, TM_MSGCENTER_CONNECTED = 1 };
enum ConnStateType { CONN_STATE_OPEN = 0, CONN_STATE_CLOSED = 1 };

// Next-fit allocator of task ids lowWater + 1 .. highWater.  Thread-safe.
class SARN_API SarnTaskIDMgr {
 public:
  // Bit positions available; ids lowWater + 1 .. lowWater + this.
  static constexpr unsigned int kBitCount = 65506;

  // An allocator whose high water is not above its low water hands out no
  // id; a range wider than kBitCount is cut to kBitCount ids.
  SarnTaskIDMgr(unsigned short highWater = 65535, unsigned short lowWater = 30);
  virtual ~SarnTaskIDMgr();

  SarnTaskIDMgr(const SarnTaskIDMgr&) = delete;
  SarnTaskIDMgr& operator=(const SarnTaskIDMgr&) = delete;

  // The next free id at or after the cursor, wrapping after the highest; 0
  // when none is free.  An id just revoked is not reused before the cursor
  // passes it again.
  unsigned short AllocID();
  // Frees an allocated id; anything else is logged and ignored.
  void RevokeID(unsigned short id);
  unsigned short GetFreeTaskIDNum();
  // 1 when id is in range and allocated; no lock.
  int isUsed(unsigned short id) const;

 private:
  unsigned short m_usCursor;        // next bit position to try
  std::bitset<kBitCount> m_Bitmap;  // position p set: id p + low + 1 in use
  unsigned short m_usUsed;
  unsigned short m_usTotal;  // ids it can hand out
  [[maybe_unused]] unsigned short m_usHighWater;
  unsigned short m_usLowWater;
  ACE_Thread_Mutex m_Mutex;
};

class SARN_API SarnTaskMgr : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // minThreadNum is clamped to 1 .. the process's minimum limit, maxThreadNum
  // to minThreadNum .. the maximum limit.  Automatic thread control is on
  // when the process setting and autoCtrl both are.  When appMgr already
  // holds a task manager with this id the object is left unusable (no id
  // allocator: every insertion fails).  thrMgr has no lasting effect: the
  // workers run on the application manager's thread manager.
  SarnTaskMgr(SarnAppMgr* appMgr, ACE_Thread_Manager* thrMgr, unsigned char taskMgrID,
              int minThreadNum, int maxThreadNum, bool autoCtrl);
  // Deletes every task still listed and the id allocator.  Neither stops nor
  // waits for workers: end them first (exit flag, then ReleaseWaitingThread
  // with the thread count, then wait on the thread manager).
  virtual ~SarnTaskMgr();

  SarnTaskMgr(const SarnTaskMgr&) = delete;
  SarnTaskMgr& operator=(const SarnTaskMgr&) = delete;

  // Starts the minimum number of detached workers the first time; later calls
  // do nothing.  Always 0.
  int open(void* args = 0) override;
  // Called when a worker leaves svc; does nothing.
  int close(u_long flags = 0) override;
  // The worker loop.
  int svc() override;
  // Hooks for subclasses: environment set-up (1 here) and the factory of a
  // task for a new request (null here: a plain task manager serves static
  // tasks, responses, timers and MsgType 22 only).  A factory that returns
  // null or throws refuses the request, which is answered with
  // MSG_DISPFAIL_RSP (see SarnTask for what a caught exception leads to).
  virtual int InitEnv();
  virtual SarnTask* SarnCreateTask(CmdMSG* pCmdMsg);

  bool IsOpen() const;
  unsigned char GetTaskMgrID() const;

  // The single entry of a frame into a task of this task manager.  0: the
  // frame belongs to a task's queue now.  -1: refused, the caller still owns
  // the frame and answers it as a dispatch failure.
  int Dispatch(CmdMSG* pCmdMsg);

  // Inserts a task, giving it a dynamic id if it has none.  On failure the
  // task is deleted (with its queued frames) and errno is 9999; the caller
  // must not use the task afterwards.
  void TMInsertTask(SarnTask* pInstance);
  // TMInsertTask of a task the application made itself (initiative task): it
  // may be ended from another thread.
  void TMInitInsertTask(SarnTask* pTaskInst);
  // Inserts a task under static id 1..30.  1 inserted; 0 refused (id out of
  // range or taken), the caller keeps the task.
  int TMInsertStaticTask(SarnTask* pInstance, unsigned short id);

  // Lookups return a pointer without any claim on the task: the caller must
  // know the task cannot be removed meanwhile.
  SarnTask* FindTaskByID(unsigned short id);
  SarnTask* FindTaskByName(const char* name);

  // The task's id, allocating a dynamic one if it has none; 0 on failure.
  unsigned short AllocReqID(SarnTask* pInstance);
  // Free dynamic ids; 0 without an allocator.
  unsigned short GetFreeTaskIDNum();

  // Gives count ready signals: adds count to ReadyTask and releases that many
  // semaphore permits.  The _i form is for callers holding m_TaskMutex.
  void ReleaseWaitingThread(unsigned int count);
  void ReleaseWaitingThread_i(unsigned int count);

  // The task the calling thread is running in this task manager, or null.
  SarnTask* GetCurrentTask();
  // Workers waiting for work (advisory, no lock).
  int GetIdleThreadNum() const;
  // Workers started and not retired (advisory, no lock).
  int GetThreadNum() const;

  // MDP connection state: connected / closed flag.
  TMConnStat TMMsgCenterConnStat() const;
  ConnStateType GetConnState() const;

  // Diagnostic dump of the counters and every task; DumpInfo takes
  // m_TaskMutex.
  void DumpInfo();
  void DumpInfo_i();

  // Reactor hook for every timer scheduled with this task manager as
  // handler, on the reactor thread.  A task timer's expiry becomes a timer
  // frame (MsgType 8, ReceiverCmdHandle the record's task id, body the
  // record's address) at the tail of this id's inbound queue; the automatic
  // thread-control timer becomes a one-byte control block there.  Nothing is
  // produced for a record without a task id, a full or missing queue or a
  // null argument.  Always 0, so interval timers keep running.
  int handle_timeout(const ACE_Time_Value& current_time, const void* act) override;

 protected:
  SarnTask* AcquireIdleTask();
  // 0: the task was given back (or removed); 1: frames arrived meanwhile, the
  // caller keeps running it.
  unsigned char ReleaseTask(SarnTask* pTask);
  // Called with m_TaskMutex held; returns with it held.  A zero time value
  // waits without limit.  0 woken, -1 wait failed, -2 exit flag set.
  int WaitThreadEnterCond(ACE_Time_Value& tv);
  void InsertCurThreadTask(SarnTask* pTask);

  // Delivers to an existing task.  0 queued; -1 refused (frame missing, no
  // memory, queue full, enqueue failure); -2 no such task.
  int EnqueueMsg(CmdMSG* pCmdMsg);

  // Removes and deletes a task, or marks a running initiative task for
  // removal by its worker.
  void RemoveTask(SarnTask* pInstance);
  // Takes a task out of the list without deleting it; m_TaskMutex held.
  void RemoveTask_i(SarnTask* pInstance);
  SarnTask* FindTaskByID_i(unsigned short id);

  // The counters are changed under m_TaskMutex (ReleaseThreadNum under
  // m_AutoCtrlMutex); they are atomic so that the advisory reads made without
  // the lock (queries, dumps, automatic control) are well defined.
  ACE_Thread_Semaphore m_WaitThreadEnterCond;
  std::atomic<int> m_iThreadNum;
  std::list<SarnTask*> m_TaskList;
  std::atomic<unsigned short> TaskNum;
  ACE_Thread_Mutex m_TaskMutex;
  unsigned char m_ucTaskMgrID;
  SarnAppMgr* m_pAppMgr;
  std::atomic<unsigned short> ReadyTask;
  std::atomic<unsigned short> WaitingThread;
  unsigned char m_bStaticIDUsed[SARN_MAX_STATIC_TASK_ID + 1];
  SarnTaskIDMgr* m_pTaskIDMgr;
  SarnTimer* m_pAutoCtrlTimer;
  int m_iMaxThreadNum;
  int m_iMinThreadNum;
  bool AutoCtrlThread;
  std::atomic<int> ReleaseThreadNum;
  ACE_Thread_Mutex m_AutoCtrlMutex;
  std::list<std::pair<ACE_thread_t, SarnTask*> > m_CurTaskList;
  ACE_Thread_Mutex m_CurTaskMutex;
  std::atomic<bool> m_bOpen;

 private:
  friend class SarnTask;

  // The inbound queue's dispatch thread runs ThreadsAutoCtrl for each
  // automatic-control tick.
  friend ACE_THR_FUNC_RETURN SarnTaskmgrMsgDisp_svc(void* arg);

  // Beside m_TaskList, under m_TaskMutex: list positions, ready marks and
  // tasks by id (taskmgr/task_index.h).
  std::unique_ptr<SarnTaskIndex> m_pTaskIndex;

  // Marks pTask as ready when it is idle with frames queued; m_TaskMutex
  // held.  Every change that can make a listed task ready calls it.
  void NoteIfReady_i(SarnTask* pTask);
  // NoteIfReady_i under the lock, for a task that queued a frame itself.
  void NoteQueued(SarnTask* pTask);
  // Takes a task out of m_TaskList and the index; m_TaskMutex held.
  void Unlist_i(std::list<SarnTask*>::iterator it);

  // The automatic growth check, m_TaskMutex held: starts one more worker
  // when automatic control is on, the task manager is open, no worker waits
  // and fewer than the maximum run.  fromInsert selects the log line.
  void IncreaseThread_i(bool fromInsert);
  // The automatic-control timer on the application manager's reactor, every
  // AutoctrlThreadInterval seconds, this task manager its handler (each
  // expiry becomes a tick on the inbound queue).  Reg: 0 scheduled, -1
  // already registered, no memory, no reactor or refused by it.  UnReg
  // cancels and frees it; always 0.
  int RegAutoCtrlTimer();
  int UnRegAutoCtrlTimer();
  // One automatic-control tick, on the dispatch thread: when no retirement
  // is pending, more than the minimum run, few ready signals and most
  // workers wait (SarnAutoCtrlRetireCount), asks that many idle workers to
  // retire and wakes them.  Always 0.
  int ThreadsAutoCtrl();
  // Worker loop pieces.  RetireIfAsked takes one pending retirement, if any
  // and if no task is ready; HasReadyTask_i (m_TaskMutex held) tells whether
  // one is, dropping the marks of tasks that no longer are.
  bool RetireIfAsked();
  bool HasReadyTask_i();
  // Runs the queued frames of a task the worker holds until the task is
  // given back, removed, or the exit flag is seen.
  void RunTask(SarnTask* pTask);
  // pTask->RecvMsg(frame), with an exception that escapes it caught: the
  // failure is logged and counted, a request answered as a dispatch failure
  // and the task finished.  The frame stays the caller's.
  void RecvCaught(SarnTask* pTask, CmdMSG* frame);
  // SarnCreateTask with an exception that escapes it caught, logged and
  // counted: null then, as for a factory that made no task.
  SarnTask* CreateTaskCaught(CmdMSG* pCmdMsg);
  // The error line and the counter of a caught failure; head is the frame's
  // header as it arrived, kind "handler" or "factory".
  void NoteTaskFailure(const char* kind, unsigned short taskId, const CmdMSG* head,
                       const char* what);
  // RemoveTask; workerDone: called by the worker that ran the task after the
  // frame in which it finished, which clears the running mark under the same
  // lock hold as the removal.
  void RemoveTask(SarnTask* pInstance, bool workerDone);
  void DeactivateAllTaskQueue_i();
  // Frees a removed task's id (static flag or dynamic id); m_TaskMutex held.
  void ReleaseTaskID_i(unsigned short id);
  // The finish flag, read under the task's state lock.
  static bool IsFinished(SarnTask* pTask);
};

#endif  // SARN_TASK_MGR_H_
