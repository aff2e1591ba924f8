#ifndef SARN_APP_MGR_H_
#define SARN_APP_MGR_H_

// SarnAppMgr, the one per-process object that owns the runtime.  This is the
// part task managers and tasks rely on: the thread manager all runtime
// threads run on, the reactor timers are scheduled on, the registry of task
// managers with their lookup by id, the traffic counters and the send entry.
// Process start-up and shutdown (Instance/Destroy, InitProcessEnv, the event
// loop), the inbound queues with their dispatcher threads, the hooks and the
// send path itself are added to this class by the process runtime.

#include <list>

#include <ace/Thread_Mutex.h>

#include "sarn/export.h"
#include "sarn/frame.h"

class ACE_Reactor;
class ACE_Thread_Manager;
class SarnTask;
class SarnTaskMgr;

// Number of traffic counters; 0..5 are the runtime's own.
const int SARN_COUNTER_NUM = 129;

class SARN_API SarnAppMgr {
 public:
  SarnAppMgr();
  // Deletes every registered task manager (their workers must have ended),
  // the reactor and the thread manager.
  ~SarnAppMgr();

  SarnAppMgr(const SarnAppMgr&) = delete;
  SarnAppMgr& operator=(const SarnAppMgr&) = delete;

  // Registers a task manager (null is ignored); opens it when openNow.  The
  // application manager owns it from then on.
  void TMInsertTaskMgr(SarnTaskMgr* pTaskMgr, bool openNow);
  // The first registered task manager with that id, or null.
  SarnTaskMgr* FindTaskMgrByID(unsigned char taskMgrID);
  // The task the calling thread runs in any registered task manager, or null.
  SarnTask* GetCurrentTask();
  // Gives every registered task manager as many ready signals as it has
  // workers, so that idle workers wake (used at shutdown, after the exit flag).
  void ReleaseAllThread();

  ACE_Thread_Manager* getThrdMgr();

  // Traffic counters 0..128, active only while counters are enabled.
  // UpdateCounter adds delta (a negative delta at least the value clears it).
  void UpdateCounter(int index, long delta);
  void SetCounter(int index, long value);
  // The value, reset to 0 when reset is not 0; 0 when disabled or out of range.
  unsigned long GetCounterValue(int index, int reset);

  // Send entry: 1 when the frame was delivered locally or queued for MDP, 0
  // otherwise.  The frame belongs to the send path whatever the result.
  int SendMSG(CmdMSG* pCmdMsg);
  // 1 when connected and registered with MDP.
  int IsConnectedMdp() const;

 private:
  friend class SarnTask;
  friend class SarnTaskMgr;

  // The send path behind SendMSG and the tasks' send operations.
  int SendOneMsg_i(CmdMSG* pCmdMsg);

  ACE_Reactor* m_pReactor;
  std::list<SarnTaskMgr*> m_lstTaskMgr;
  std::list<SarnTaskMgr*> m_lstHaltTaskMgr;
  ACE_Thread_Mutex m_TaskMgrListMutex;
  ACE_Thread_Manager* m_pThdMgr;
  unsigned int m_ulCounter[SARN_COUNTER_NUM];
  ACE_Thread_Mutex m_CounterMutex;
};

// The pre-work hook: called by a task with every request or response frame
// before it works on it; a result of 0 makes the task skip the frame.
typedef int (*SarnHandleMsgFunc)(SarnCmdMSG*);
// Installs (null: removes) the pre-work hook; it is never replaced while a
// task runs it.  Always 0.
SARN_API int SetPreWorkTaskMsgFunc(SarnHandleMsgFunc func);

// The process exit flag, the one shutdown signal of the runtime.
SARN_API bool SarnIsExit();
SARN_API void SarnSetExitFlag();

#endif  // SARN_APP_MGR_H_
