// The timer records of a task: lookup, cancellation, id refresh and the
// delivery of timer frames.

#include <cstring>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Reactor.h>

#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "support/sarn_baseutil.h"

// The lock ends with the call, so the returned record stays valid only as long as nobody cancels
// it.
SarnTimer* SarnTask::FindTimerByID(long timerId) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  return FindTimerByID_i(timerId);
}

// For callers that already hold m_TimerMutex, as RecvTimerMsg does. The mutex is not recursive, so
// calling the locking variant there would block.
SarnTimer* SarnTask::FindTimerByID_i(long timerId) {
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr && timer->m_lTimerID == timerId) return timer;
  }
  return nullptr;
}

SarnTimer* SarnTask::FindTimerByType(TimerType type) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  return FindTimerByType_i(type);
}

SarnTimer* SarnTask::FindTimerByType_i(TimerType type) {
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr && timer->m_eTimerType == type) return timer;
  }
  return nullptr;
}

// Matches are collected first, because removing a record from the list while walking it would
// invalidate the loop. Each one is cancelled at the reactor before it is deleted; without a
// reactor the record is just removed and deleted.
void SarnTask::CancelAllTimerByType(TimerType type) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  std::vector<SarnTimer*> matching;
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr && timer->m_eTimerType == type) matching.push_back(timer);
  }
  ACE_Reactor* reactor = nullptr;
  if (m_pTaskMgrInst != nullptr && m_pTaskMgrInst->m_pAppMgr != nullptr) {
    reactor = m_pTaskMgrInst->m_pAppMgr->m_pReactor;
  }
  for (SarnTimer* timer : matching) {
    if (reactor != nullptr) reactor->cancel_timer(timer->m_lTimerID, nullptr, 0);
    m_TimerList.remove(timer);
    delete timer;
  }
}

void SarnTask::FreshTaskIDForTimer() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr) timer->m_usTaskID = m_usTaskID;
  }
}

void SarnTask::RecvTimerMsg(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::RecvTimerMsg", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) {
    SarnOutputString_i("SarnTask::RecvTimerMsg fail, input para pCmdMsg=NULL\n");
    return;
  }
  // The body holds the address of the record, in native pointer width.
  SarnTimer* record = nullptr;
  if (pCmdMsg->MsgLen >= sizeof(record)) std::memcpy(&record, pCmdMsg->Body(), sizeof(record));
  long timerId;
  TimerType type;
  SarnTaskCallBack callBack;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    bool listed = false;
    for (SarnTimer* timer : m_TimerList) {
      if (record != nullptr && timer == record) listed = true;
    }
    // A frame may still be queued when its timer has been cancelled and the record deleted. The
    // address is therefore only compared with the list and not followed until it is found there. A
    // body too short for a pointer leaves record null and ends here too.
    if (!listed) {
      guard.release();
      SarnOutputFrmtString("Receive a invalid Timer(0x%p).", static_cast<void*>(record));
      return;
    }
    // Copied under the lock, because the handlers run without it: they may cancel timers
    // themselves, which takes the same mutex and may delete this record.
    timerId = record->m_lTimerID;
    type = record->m_eTimerType;
    callBack = record->m_pCallBack;
  }
  if (type == TIMER_TYPE_INTERVAL) {
    trace.PrintAppend("task[0x%p], msg[0x%p], timer[0x%p]", static_cast<void*>(this),
                      static_cast<void*>(pCmdMsg), static_cast<void*>(record));
    SarnTaskTimeInterval(timerId);
    return;
  }
  if (type != TIMER_TYPE_TIMEOUT) {
    SarnOutputString_i("Receive a invalid Timer.\n");
    return;
  }
  if (callBack != nullptr) {
    long callBackValue = 0;
    // A pointer to a member function cannot be cast to an integer, so its leading bytes are copied
    // for the log line.
    std::memcpy(&callBackValue, &callBack, sizeof(callBackValue));
    char buf[128];
    snprintf(buf, sizeof(buf), "SarnTask::RecvTimerMsg() TaskID %d timeout,callback %d\n",
             m_usTaskID, static_cast<int>(callBackValue));
    SarnOutputString_i(buf);
    (this->*callBack)();
  }
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  // The record is looked up again by id since the callback may have removed it. An interval timer
  // returned earlier and stays listed for its next round.
  SarnTimer* timer = FindTimerByID_i(timerId);
  if (timer == nullptr) {
    SarnOutputString_i("Find the timeout timer failed, so can't delete it.\n");
    return;
  }
  m_TimerList.remove(timer);
  delete timer;
}
