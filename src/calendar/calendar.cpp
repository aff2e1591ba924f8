// The calendar service: its life, its checking thread and the four ways of
// adding a schedule.

#include "sarn/calendar.h"

#include <ace/Thread_Manager.h>

#include <condition_variable>
#include <cstdio>
#include <new>

#include "baseutil/baseutil.h"
#include "calendar/calendar_time.h"
#include "calendar/time_handler.h"
#include "calendar/timer_task.h"
#include "runtime/app_mgr_internal.h"
#include "sarn/app_mgr.h"

// Guarded by m_TimerImplMutex. Null before the first Instance and again after Destroy, so a later
// Instance builds a fresh service that needs its own Init.
SarnTimerTaskImpl* SarnTimerTaskImpl::m_pTimerTask = nullptr;
std::mutex SarnTimerTaskImpl::m_TimerImplMutex;

namespace {

// The checking thread waits here for its period; Destroy wakes it.
std::mutex g_CalendarWaitMutex;
// The wait's predicate reads the exit flag, which m_ExitMutex guards, not the mutex of this
// condition. The destructor therefore locks the wait mutex before notifying.
std::condition_variable g_CalendarWaitCond;

// Indexed by the SARN_TIMER_* kinds, so the order of the names must match the values of those
// constants.
const char* const kSetOpName[4] = {"SetDayPeriods", "SetWeekPeriods", "SetMonthPeriods",
                                   "SetDatePeriods"};

}  // namespace

// Creates the service on first use but starts no thread; that is left to Init.
SarnTimerTaskImpl* SarnTimerTaskImpl::Instance() {
  std::lock_guard<std::mutex> lock(m_TimerImplMutex);
  if (m_pTimerTask == nullptr) {
    m_pTimerTask = new SarnTimerTaskImpl;
    // The application manager's shutdown ends the service before its own
    // threads stop.
    SarnSetCalendarStop(&SarnTimerTaskImpl::Destroy);
  }
  return m_pTimerTask;
}

// The lock is held while the destructor joins the checking thread, so code run by that thread must
// not call Instance or Destroy: it would wait for itself. A second call deletes null and does
// nothing. Pointers obtained from Instance end here.
void SarnTimerTaskImpl::Destroy() {
  std::lock_guard<std::mutex> lock(m_TimerImplMutex);
  delete m_pTimerTask;
  m_pTimerTask = nullptr;
}

SarnTimerTaskImpl::SarnTimerTaskImpl()
    : m_pTimeHandler(nullptr), m_bExitFlag(false), m_pThrMgr(new ACE_Thread_Manager) {}

// The order matters: raise the flag, wake the thread, join it, and only then delete the handler,
// which the thread uses until its last check.
SarnTimerTaskImpl::~SarnTimerTaskImpl() {
  {
    std::lock_guard<std::mutex> lock(m_ExitMutex);
    m_bExitFlag = true;
  }
  {
    // Taking the wait mutex means the thread is either before its predicate test and will see the
    // flag, or already waiting and gets the notification. Without the lock the wake-up could fall
    // between the two and the join would last a whole period.
    std::lock_guard<std::mutex> lock(g_CalendarWaitMutex);
    g_CalendarWaitCond.notify_all();
  }
  m_pThrMgr->wait();
  delete m_pThrMgr;
  delete m_pTimeHandler.load();
}

// Returns 0 at once when a handler exists, so repeated calls never start a second thread. The lock
// makes concurrent calls agree on who creates it.
int SarnTimerTaskImpl::Init() {
  std::lock_guard<std::mutex> lock(m_ExitMutex);
  if (m_pTimeHandler.load() != nullptr) return 0;
  SarnTimeHandler* handler = new (std::nothrow) SarnTimeHandler;
  if (handler == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTimerTaskImpl::Init() failed to new m_pTimeHandler!\n");
    return -1;
  }
  // Stored before the spawn because the new thread reads it first and ends when it is null.
  m_pTimeHandler.store(handler);
  m_bExitFlag = false;
  if (m_pThrMgr->spawn(&SarnTimerTaskImpl::LoopThreadFunc, this,
                       THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED) == -1) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTimerTaskImpl::Init() failed to start the checking thread!\n");
    // Back to null, so that a later Init can try again and the Set operations report a missing
    // list.
    m_pTimeHandler.store(nullptr);
    delete handler;
    return -1;
  }
  return 0;
}

bool SarnTimerTaskImpl::getExitFlag() {
  std::lock_guard<std::mutex> lock(m_ExitMutex);
  return m_bExitFlag;
}

SarnTimeHandler* SarnTimerTaskImpl::getTimeHandler() { return m_pTimeHandler.load(); }

ACE_THR_FUNC_RETURN SarnTimerTaskImpl::LoopThreadFunc(void* arg) {
  SarnTimerTaskImpl* self = static_cast<SarnTimerTaskImpl*>(arg);
  SarnTimeHandler* handler = self->getTimeHandler();
  if (handler == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTimerTaskImpl::LoopThreadFunc thread fail,TimeHandler is null.");
    return 0;
  }
  SarnOutputString_i("SarnTimerTaskImpl::LoopThreadFunc thread start.");
  for (;;) {
    if (self->getExitFlag() || SarnIsExit()) break;
    {
      std::unique_lock<std::mutex> lock(g_CalendarWaitMutex);
      // Only the exit flag ends the wait early; a spurious wake-up goes on waiting. SarnIsExit is
      // consulted before and after the wait, not during it.
      g_CalendarWaitCond.wait_for(lock, SarnCalendarPeriod(), [self] { return self->getExitFlag(); });
    }
    // Tested again because the wait may have ended through Destroy, in which case no further
    // schedule may fire.
    if (self->getExitFlag() || SarnIsExit()) break;
    handler->CheckTimerTasks(SarnCalendarNow());
  }
  return 0;
}

int SarnTimerTaskImpl::CancelTimerID(unsigned short timerId) {
  SarnTimeHandler* handler = getTimeHandler();
  if (handler == nullptr) return 0;
  return handler->CancelTimerTask(timerId);
}

long SarnTimerTaskImpl::SetDayPeriods(const char* startDay, const char* endDay,
                                      const char* executeTime, unsigned char taskMgrId,
                                      unsigned int cmdCode, unsigned short taskId) {
  return AddSchedule(kSetOpName[SARN_TIMER_DAY], SARN_TIMER_DAY, startDay, endDay, 0, executeTime,
                     taskMgrId, cmdCode, taskId);
}

long SarnTimerTaskImpl::SetWeekPeriods(const char* startDay, const char* endDay,
                                       unsigned short weekDay, const char* executeTime,
                                       unsigned char taskMgrId, unsigned int cmdCode,
                                       unsigned short taskId) {
  return AddSchedule(kSetOpName[SARN_TIMER_WEEK], SARN_TIMER_WEEK, startDay, endDay, weekDay,
                     executeTime, taskMgrId, cmdCode, taskId);
}

long SarnTimerTaskImpl::SetMonthPeriods(const char* startDay, const char* endDay,
                                        unsigned short monthDay, const char* executeTime,
                                        unsigned char taskMgrId, unsigned int cmdCode,
                                        unsigned short taskId) {
  return AddSchedule(kSetOpName[SARN_TIMER_MONTH], SARN_TIMER_MONTH, startDay, endDay, monthDay,
                     executeTime, taskMgrId, cmdCode, taskId);
}

long SarnTimerTaskImpl::SetDatePeriods(const char* date, const char* executeTime,
                                       unsigned char taskMgrId, unsigned int cmdCode,
                                       unsigned short taskId) {
  // The one date serves as start and end, which lets AddSchedule treat a one-off as a range of a
  // single second.
  return AddSchedule(kSetOpName[SARN_TIMER_DATE], SARN_TIMER_DATE, date, date, 0, executeTime,
                     taskMgrId, cmdCode, taskId);
}

// Validates the arguments, works out the first execution, fires at once if that is this very
// second, then lists the task. Returns the id, or -1 after logging why. The task belongs to this
// method until AddTimerTask accepts it, so each earlier failure deletes it.
long SarnTimerTaskImpl::AddSchedule(const char* op, unsigned short kind, const char* startDay,
                                    const char* endDay, unsigned short param,
                                    const char* executeTime, unsigned char taskMgrId,
                                    unsigned int cmdCode, unsigned short taskId) {
  char qualified[64];
  snprintf(qualified, sizeof(qualified), "SarnTimerTaskImpl::%s", op);
  SarnTimeHandler* handler = getTimeHandler();
  if (handler == nullptr) {
    SarnOutputFrmtString("%s, the service has no schedule list: call Init first\n", qualified);
    return -1;
  }
  const bool isDate = kind == SARN_TIMER_DATE;
  if (!SarnCheckDateArg(qualified, isDate ? "date" : "startDay", startDay)) return -1;
  if (!isDate && !SarnCheckDateArg(qualified, "endDay", endDay)) return -1;
  if (!SarnCheckTimeArg(qualified, "executeTime", executeTime)) return -1;
  if (kind == SARN_TIMER_MONTH && (param < 1 || param > 31)) {
    SarnOutputFrmtString("%s, bad monthDay %u: not in 1..31\n", qualified, param);
    return -1;
  }

  // One "now" for the whole operation, so that its steps agree.
  const time_t now = SarnCalendarNow();
  // A wall time that occurs twice (the hour the clock is set back) counts as
  // the instance still ahead.
  const time_t startTime =
      isDate ? SarnInstanceNotBefore(getTime_t(startDay, executeTime, true), now)
             : getTime_t(startDay, executeTime, false);
  const time_t endTime =
      isDate ? startTime : SarnInstanceNotBefore(getTime_t(endDay, executeTime, false), now);
  // A one-off schedule for this very second still runs (it fires below).
  if (endTime < now || (endTime == now && !isDate)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s: You have set the wrong end time for the timer!!\n", op);
    return -1;
  }
  SARNTimerTask* task = new (std::nothrow) SARNTimerTask;
  if (task == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s,failed to new SARNTimerTask\n", qualified);
    return -1;
  }
  if (InitTimerTaskInfo(task, startDay, endDay, executeTime, kind, param, taskMgrId, cmdCode,
                        taskId, startTime, endTime) != 0) {
    delete task;
    return -1;
  }
  bool fireNow = false;
  // For a daily schedule at 110000 added at exactly 11:00:00, fireNow becomes true and the result
  // is 11:00:00 tomorrow; for a date it stays the present second.
  const time_t first = GetFirstExecTime(task, now, &fireNow);
  char text[32];
  SarnOutputFrmtString("First Exec Time(%s) : %s", SarnTimerKindName(kind),
                       SarnFormatLocalTime(first, text, sizeof(text)));
  // The task is not listed yet, so the checking thread cannot fire or remove it during this
  // delivery.
  if (fireNow) SarnTimerDeliver(*task);
  if (first < now) {
    SarnOutputLevelString(SARN_LOG_WARNING, "Caculate the First ExecTime Error!!\n");
    delete task;
    return -1;
  }
  // A date's first time equals its end time, so only repeating kinds can run past the end here.
  if (!isDate && first > endTime) {
    if (fireNow) {
      // It just ran for the last time: listed as finished, like a date.
      task->m_usState = SARN_TIMER_FINISHED;
    } else {
      SarnOutputFrmtString("%s, no execution falls between the start and the end time\n",
                           qualified);
      delete task;
      return -1;
    }
  }
  // Must be set before the task is listed: from then on the checking thread may read it. After a
  // successful add, another thread may also cancel the task, so it is not touched again here.
  task->m_llNextExecTime = first;
  long id = handler->AddTimerTask(task);
  if (id < 0) {
    SarnOutputFrmtString("%s, every timer id 1..%d is in use\n", qualified, SARN_MAX_TIMER_ID);
    delete task;
    return -1;
  }
  return id;
}
