#ifndef SARN_TASK_H_
#define SARN_TASK_H_

// SarnTask, the base class of every task: a small state machine that lives in
// exactly one task manager and owns a queue of frames.  The task manager puts
// frames addressed to the task at the tail of the queue; one worker thread at
// a time takes the task and hands its frames, one by one, to RecvMsg, which
// calls the request, response or timer operation that the application
// overrides.  A task is never run by two threads at once.

#include <atomic>
#include <list>
#include <set>

#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/types.h"

class SarnTask;
class SarnTaskMgr;

// Task states.  BUSY and IDLE are stored in the state byte; FINISH and
// TIMEOUT are requests that only raise the finish flag.
const int TASK_STATE_BUSY = 1;     // a worker holds the task, or it waits synchronously
const int TASK_STATE_IDLE = 2;     // waits for frames; a worker may take it
const int TASK_STATE_FINISH = 3;   // finished, to be removed
const int TASK_STATE_TIMEOUT = 4;  // timed out, to be removed

// A task's queue is full when the blocks it holds reach this many bytes (a
// frame counts CMDMSG_HEADLEN + MsgLen).
const size_t SARN_TASK_QUEUE_WATERMARK = 102400000;

// The queue type of tasks and of the task managers' inbound queues.
typedef ACE_Message_Queue<ACE_MT_SYNCH> SarnMsgQueue;

// A member operation of a task run when a time-out timer expires.
typedef void (SarnTask::*SarnTaskCallBack)();

enum TimerType { TIMER_TYPE_TIMEOUT = 0, TIMER_TYPE_INTERVAL = 1 };

// One armed timer, created and owned by its task and listed in its timer
// list.  The reactor gets the record's address as the timer argument; the
// task manager routes the expiry to the task by m_usTaskID.
struct SarnTimer {
  SarnTaskCallBack m_pCallBack;  // time-out timers; null for interval timers
  TimerType m_eTimerType;
  long m_lTimerID;            // id returned by the reactor's schedule_timer
  unsigned short m_usTaskID;  // task id when armed or last refreshed
};

class SARN_API SarnTask {
 public:
  // Starts in TASK_STATE_IDLE with finish flag 0 and id 0, a copy of taskName
  // (null stays null) and an empty queue whose water marks are
  // SARN_TASK_QUEUE_WATERMARK.  The task is not inserted into taskMgr; that is
  // done by the task manager's insert operations or by a factory.
  SarnTask(SarnTaskMgr* taskMgr, const char* taskName);
  // Frees every frame still queued, cancels and frees all timers.
  virtual ~SarnTask();

  SarnTask(const SarnTask&) = delete;
  SarnTask& operator=(const SarnTask&) = delete;

  // Application operations; all empty here.  InitTaskCmdReqProcess is never
  // called by the runtime.  SarnTaskCmdRecv receives requests,
  // SarnTaskCmdResp responses with the frame's ErrCode, SarnTaskTimeInterval
  // the expiry of an interval timer.  None of them may delete the frame.
  virtual void InitTaskCmdReqProcess(CmdMSG* pCmdMsg);
  virtual void SarnTaskCmdRecv(CmdMSG* pCmdMsg);
  virtual void SarnTaskCmdResp(SarnErrorCode errCode, CmdMSG* pCmdMsg);
  virtual void SarnTaskTimeInterval(long timerId);

  unsigned short GetTaskID() const;
  // Replaces the task's name (despite its name, not the id).
  void SetTaskID(const char* taskName);

  // No lock.  3 or 4 raises the finish flag, 1 or 2 is stored, anything else
  // changes nothing.  Returns 1.
  int SetTaskState_i(int state);
  // The public setter: TASK_STATE_IDLE is refused (logged, 0).  FINISH or
  // TIMEOUT on an initiative task removes it from its task manager at once,
  // or after the current frame when a worker is running it.
  int SarnSetTaskState(int state);
  // SarnSetTaskState(TASK_STATE_TIMEOUT) without the IDLE check.
  int SarnTaskTimeOut();
  // The state byte, under the state lock / without it.
  unsigned char GetTaskState();
  unsigned char GetTaskState_i() const;

  // Entry for every frame a worker takes from the queue: strips the frame's
  // appendix, records it as the thread's current frame, runs the pre-work
  // hook, then calls the request, response or timer operation.  Neither keeps
  // nor deletes the frame.
  void RecvMsg(CmdMSG* pCmdMsg);
  // Puts a frame (as RecvMsg left it) back at the head of the queue, so it is
  // the next one delivered; the queue then owns it.  false when refused (the
  // caller keeps the frame).
  bool EnqueueHead(CmdMSG* pCmdMsg);

  // Seconds since the epoch at which handling of the current frame began; 0
  // while the task handles nothing.
  long long GetMsgTimeFlag();

  // One dump line; no lock.  DumpInfo adds the timers.
  void DumpInfo_i();
  void DumpInfo();

  // Timer records (the arming operations are in the timer module).  The _i
  // forms are for callers holding m_TimerMutex.
  SarnTimer* FindTimerByID(long timerId);
  SarnTimer* FindTimerByID_i(long timerId);
  SarnTimer* FindTimerByType(TimerType type);
  SarnTimer* FindTimerByType_i(TimerType type);
  // Cancels every listed timer of that type at the reactor and frees it.
  void CancelAllTimerByType(TimerType type);
  // Writes the task's current id into every listed timer record.
  void FreshTaskIDForTimer();

 protected:
  // The branches of RecvMsg.
  void RecvRequMsg(CmdMSG* pCmdMsg);
  void RecvRespMsg(CmdMSG* pCmdMsg);
  void RecvTimerMsg(CmdMSG* pCmdMsg);

  // Zeroes the header and the MsgLen body bytes, then fills the sender half
  // with the process's and this task's identity; MsgLen is 0 afterwards.
  void FillCmdMsgHead(CmdMSG* pMsg) const;
  // Hands a complete frame of totalLen bytes to the send path; the frame
  // belongs to the send path (or is deleted here) whatever the result.
  // 0 sent, -1 refused.
  int SarnSendCmdMsg(CmdMSG* pCmdMsg, int totalLen) const;

  ACE_Thread_Mutex m_StateMutex;  // guards m_ucTaskState and m_usFinish
  SarnMsgQueue* m_pMsgQueue;      // owned
  char* m_pTaskName;              // owned, may be null
  unsigned short m_usFinish;      // 1: to be removed
  unsigned short m_usTaskID;      // 0 until assigned
  SarnTaskMgr* m_pTaskMgrInst;    // not owned
  // 0 ordinary, 1 initiative not running, 2 initiative running; changed by
  // the task manager under its main lock, read elsewhere without it.
  std::atomic<int> m_iInitiative;
  std::list<SarnTimer*> m_TimerList;  // records owned
  ACE_Thread_Mutex m_TimerMutex;      // guards m_TimerList
  unsigned char m_ucTaskState;
  long long m_llMsgTimeFlag;
  ACE_Thread_Mutex m_MsgTimeFlagMutex;
  std::set<unsigned short> m_SyncMsgSnSet;  // serials of outstanding synchronous requests
  unsigned short m_usLastMsgSn;
  ACE_Thread_Mutex m_MsgSnMutex;  // guards m_SyncMsgSnSet and m_usLastMsgSn

 private:
  friend class SarnTaskMgr;

  int SarnSetTaskStateInterior(int state);
  void SetMsgTimeFlag(long long flag);
};

// Holder of the process-wide task-exit callback, called by RecvMsg with the
// CmdCode of every frame a task handled.
class SARN_API TEMITProxy {
 public:
  typedef void (*OnTaskExitFunc)(int cmdCode);

  // The singleton, made on first use; null only when ACE's static object
  // lock cannot be taken.
  static TEMITProxy* Instance();
  static void Destroy();

  // A null function is ignored and keeps the stored one.
  void SetOnTaskExitProxy(OnTaskExitFunc func);
  // Calls the stored function, if any, with cmdCode.
  void OnTaskExitProxy(int cmdCode) const;

 private:
  TEMITProxy();
  ~TEMITProxy() = default;

  std::atomic<OnTaskExitFunc> m_pfnOnTaskExit;
  static std::atomic<TEMITProxy*> m_pInstance;
};

#endif  // SARN_TASK_H_
