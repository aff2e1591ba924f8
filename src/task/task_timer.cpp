// The timer records of a task: lookup, cancellation, id refresh and the
// delivery of timer frames.

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Lock.h>
#include <ace/Reactor.h>

#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"

namespace {

// Schedules record on reactor with the task manager as handler and stores
// the id in it.  The reactor's own lock is held across both, so that the
// reactor thread, which reads the record when the timer expires, never sees
// it before its id was stored.
long ScheduleRecord(ACE_Reactor* reactor, SarnTaskMgr* handler, SarnTimer* record,
                    const ACE_Time_Value& delay, const ACE_Time_Value& interval) {
  // Both callers already hold m_TimerMutex, so the order in this file is timer mutex first,
  // reactor lock second.
  ACE_Guard<ACE_Lock> guard(reactor->lock());
  const long timerId = reactor->schedule_timer(handler, record, delay, interval);
  record->m_lTimerID = timerId;
  return timerId;
}

// Records of ended time-out timers a task keeps for reuse.
const size_t kSpareTimers = 4;

}  // namespace

// Null means the task has no manager or no application manager. The setters then return -1, while
// the cancelling methods skip the reactor and still drop their records.
ACE_Reactor* SarnTask::TimerReactor() const {
  if (m_pTaskMgrInst == nullptr || m_pTaskMgrInst->m_pAppMgr == nullptr) return nullptr;
  return m_pTaskMgrInst->m_pAppMgr->m_pReactor;
}

// Arranges a single call of callBack on this task. The reactor expiry comes back as a timer frame,
// and RecvTimerMsg makes the call and ends the record. A zero time, a null callback or a missing
// reactor gives -1.
long SarnTask::SetTaskTimeOut(unsigned short seconds, SarnTaskCallBack callBack) {
  if (seconds == 0 || callBack == nullptr) return -1;
  ACE_Reactor* reactor = TimerReactor();
  if (reactor == nullptr) return -1;
  long timerId;
  {
    // Held until the timer is scheduled. RecvTimerMsg takes the same mutex, so even an immediate
    // expiry finds a record that is listed and has its id.
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    SarnTimer* record = NewTimeOutRecord_i(callBack);
    if (record == nullptr) return -1;
    // The zero interval makes the reactor expire this timer once.
    timerId = ScheduleRecord(reactor, m_pTaskMgrInst, record, ACE_Time_Value(seconds),
                             ACE_Time_Value::zero);
  }
  // Logged after the timer list is released: the write may block.
  SarnOutputLevelFrmt(SARN_LOG_DEBUG, "SarnTaskMgr(%d)-SarnTask(%d)::SetTaskTimeOut() schedule_timer %d\n",
                      m_pTaskMgrInst->GetTaskMgrID(), m_usTaskID, static_cast<int>(timerId));
  return timerId;
}

// Calls SarnTaskTimeInterval again and again until the timer is cancelled. The record is always
// newly allocated; the spare ones serve time-outs only.
long SarnTask::SetTaskTimeInterval(unsigned int seconds) {
  if (seconds == 0) return -1;
  ACE_Reactor* reactor = TimerReactor();
  if (reactor == nullptr) return -1;
  SarnTimer* record = new (std::nothrow) SarnTimer{nullptr, TIMER_TYPE_INTERVAL, 0, m_usTaskID};
  if (record == nullptr) return -1;
  // All ones asks for one immediate expiry; any other count beyond the
  // signed range would become a negative delay.
  long period;
  if (seconds == 0xFFFFFFFFu) {
    period = 0;
  } else if (seconds > 0x7FFFFFFFu) {
    // For example, 0x80000000 seconds is cut to 0x7FFFFFFF and stays a positive delay.
    period = 0x7FFFFFFF;
  } else {
    period = static_cast<long>(seconds);
  }
  // The record is listed only after it has been scheduled, so the mutex must span both steps.
  // Otherwise a quick expiry would be rejected as an invalid timer.
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  const long timerId = ScheduleRecord(reactor, m_pTaskMgrInst, record, ACE_Time_Value(period),
                                      ACE_Time_Value(period));
  m_TimerList.push_back(record);
  return timerId;
}

// Works for both timer types, since only the id is compared. An id that is not listed changes
// nothing and leads to a dump of the task.
void SarnTask::CancelTaskTimeOut(long timerId) {
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    for (auto it = m_TimerList.begin(); it != m_TimerList.end(); ++it) {
      if (*it == nullptr || (*it)->m_lTimerID != timerId) continue;
      ACE_Reactor* reactor = TimerReactor();
      // The null argument means the stored record pointer is not wanted back, and the 1 keeps the
      // reactor from calling handle_close on the task manager.
      if (reactor != nullptr) reactor->cancel_timer((*it)->m_lTimerID, nullptr, 1);
      // This takes the list node away, so the iterator must not be advanced afterwards and the
      // method returns.
      EndTimer_i(it);
      return;
    }
  }
  DumpInfo_i();
}

void SarnTask::DelTaskTimeInterval(long timerId) { CancelTaskTimeOut(timerId); }

// The mutex covers the search but not later use of the result. The record can end as soon as
// another thread cancels it.
SarnTimer* SarnTask::FindTimerByID(long timerId) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  return FindTimerByID_i(timerId);
}

// For callers that already hold m_TimerMutex.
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

// Returns the first match in list order; the caller holds m_TimerMutex.
SarnTimer* SarnTask::FindTimerByType_i(TimerType type) {
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr && timer->m_eTimerType == type) return timer;
  }
  return nullptr;
}

void SarnTask::CancelAllTimerByType(TimerType type) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  // The matches are collected first, because removing nodes inside the range loop would invalidate
  // its iterator.
  std::vector<SarnTimer*> matching;
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr && timer->m_eTimerType == type) matching.push_back(timer);
  }
  ACE_Reactor* reactor = TimerReactor();
  for (SarnTimer* timer : matching) {
    if (reactor != nullptr) reactor->cancel_timer(timer->m_lTimerID, nullptr, 1);
    // Unlisted before it is released, because the release may delete the record.
    m_TimerList.remove(timer);
    ReleaseTimer_i(timer);
  }
}

// m_iFramesOut counts timer frames that carry this record's address and are not yet handled. While
// there are any, the record is parked in m_RetiredTimers. If it were freed, a new record could get
// the same address and an old frame would be taken for its expiry.
void SarnTask::ReleaseTimer_i(SarnTimer* record) {
  if (record->m_iFramesOut > 0) {
    m_RetiredTimers.emplace_back(record);
  } else {
    delete record;
  }
}

// Takes a record off the list and keeps it for reuse if no frame still points to it and fewer than
// 4 spares exist. A fifth is deleted, and one with frames outstanding is retired. The caller holds
// m_TimerMutex.
void SarnTask::EndTimer_i(std::list<SarnTimer*>::iterator it) {
  SarnTimer* record = *it;
  if (record != nullptr && record->m_iFramesOut <= 0 && m_SpareTimers.size() < kSpareTimers) {
    m_SpareTimers.splice(m_SpareTimers.end(), m_TimerList, it);
    return;
  }
  m_TimerList.erase(it);
  if (record != nullptr) ReleaseTimer_i(record);
}

// Returns a record that is already in m_TimerList, or null when memory runs out. The caller holds
// m_TimerMutex and still has to schedule it.
SarnTimer* SarnTask::NewTimeOutRecord_i(SarnTaskCallBack callBack) {
  if (m_SpareTimers.empty()) {
    SarnTimer* record = new (std::nothrow) SarnTimer{callBack, TIMER_TYPE_TIMEOUT, 0, m_usTaskID};
    if (record == nullptr) return nullptr;
    try {
      m_TimerList.push_back(record);
    } catch (const std::bad_alloc&) {
      delete record;
      return nullptr;
    }
    return record;
  }
  // Moves the existing node, so this path allocates nothing. The spare still holds the values of
  // its last use, which is why each field is set again below.
  m_TimerList.splice(m_TimerList.end(), m_SpareTimers, m_SpareTimers.begin());
  SarnTimer* record = m_TimerList.back();
  record->m_pCallBack = callBack;
  record->m_eTimerType = TIMER_TYPE_TIMEOUT;
  record->m_lTimerID = 0;
  record->m_usTaskID = m_usTaskID;
  record->m_iFramesOut = 0;
  return record;
}

// Records copy the task id when they are made. This brings them up to date after the id has
// changed, for example from 0 to 44.
void SarnTask::FreshTaskIDForTimer() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  for (SarnTimer* timer : m_TimerList) {
    if (timer != nullptr) timer->m_usTaskID = m_usTaskID;
  }
}

// Checks that the record named by a timer frame is still listed, copies what it needs under the
// mutex, then runs the handler without it. A time-out record is ended after its callback, while an
// interval record stays.
void SarnTask::RecvTimerMsg(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnTask::RecvTimerMsg", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::RecvTimerMsg fail, input para pCmdMsg=NULL\n");
    return;
  }
  // The body holds the address of the record, in native pointer width.
  SarnTimer* record = nullptr;
  // A body shorter than a pointer leaves record null, which matches no entry and ends in the
  // warning below.
  if (pCmdMsg->MsgLen >= sizeof(record)) std::memcpy(&record, pCmdMsg->Body(), sizeof(record));
  long timerId;
  TimerType type;
  SarnTaskCallBack callBack;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    bool listed = false;
    for (SarnTimer* timer : m_TimerList) {
      // The address from the frame is compared and not followed, since its record may already be
      // gone.
      if (record != nullptr && timer == record) listed = true;
    }
    if (!listed) {
      // A frame of a record retired meanwhile: the record may go once its
      // last frame is handled.
      for (auto it = m_RetiredTimers.begin(); it != m_RetiredTimers.end(); ++it) {
        if (it->get() != record) continue;
        // With two frames outstanding, the first lowers the count to 1 and the record stays; the
        // second brings it to 0 and erases it.
        if (--record->m_iFramesOut <= 0) m_RetiredTimers.erase(it);
        break;
      }
      guard.release();
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Receive a invalid Timer(0x%p).", static_cast<void*>(record));
      return;
    }
    --record->m_iFramesOut;
    // Once the mutex is released another thread may end the record, so the rest of the method
    // works on these copies.
    timerId = record->m_lTimerID;
    type = record->m_eTimerType;
    callBack = record->m_pCallBack;
  }
  if (type == TIMER_TYPE_INTERVAL) {
    trace.PrintAppend("task[0x%p], msg[0x%p], timer[0x%p]", static_cast<void*>(this),
                      static_cast<void*>(pCmdMsg), static_cast<void*>(record));
    // Called without the mutex, so the handler may itself set or cancel timers of this task.
    SarnTaskTimeInterval(timerId);
    return;
  }
  if (type != TIMER_TYPE_TIMEOUT) {
    SarnOutputLevelString(SARN_LOG_WARNING, "Receive a invalid Timer.\n");
    return;
  }
  if (callBack != nullptr) {
    long callBackValue = 0;
    // A member pointer can be wider than a long. Only its leading bytes are copied, for the log
    // line.
    std::memcpy(&callBackValue, &callBack, sizeof(callBackValue));
    SarnOutputFrmtString("SarnTask::RecvTimerMsg() TaskID %d timeout,callback %d\n", m_usTaskID,
                         static_cast<int>(callBackValue));
    (this->*callBack)();
  }
  ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
  // Searched again by id, because the callback may have changed the list. If it cancelled its own
  // timer, nothing is found and only the warning follows.
  for (auto it = m_TimerList.begin(); it != m_TimerList.end(); ++it) {
    if (*it != nullptr && (*it)->m_lTimerID == timerId) {
      EndTimer_i(it);
      return;
    }
  }
  SarnOutputLevelString(SARN_LOG_WARNING, "Find the timeout timer failed, so can't delete it.\n");
}
