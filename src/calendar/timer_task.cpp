// The calendar service: schedule records, their first and later executions,
// the schedule list, the checking thread and the service's life.

#include "calendar/timer_task.h"

#include <ace/Thread_Manager.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>

#include "calendar/calendar_time.h"
#include "runtime/app_mgr_internal.h"
#include "sarn/app_mgr.h"
#include "sarn/frame.h"
#include "baseutil/baseutil.h"

SarnTimerTaskImpl* SarnTimerTaskImpl::m_pTimerTask = nullptr;
std::mutex SarnTimerTaskImpl::m_TimerImplMutex;

namespace {

// The checking thread waits here for its period; Destroy wakes it.
std::mutex g_CalendarWaitMutex;
std::condition_variable g_CalendarWaitCond;

const char* const kSetOpName[4] = {"SetDayPeriods", "SetWeekPeriods", "SetMonthPeriods",
                                   "SetDatePeriods"};
const char* const kKindName[4] = {"Day", "Week", "Month", "Date"};

void DateOfString(const char* date, int& year, int& month, int& day) {
  int value[3] = {0, 0, 0};
  const int width[3] = {4, 2, 2};
  const char* p = date;
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < width[f] && *p >= '0' && *p <= '9'; ++i, ++p)
      value[f] = value[f] * 10 + (*p - '0');
  }
  year = value[0];
  month = value[1];
  day = value[2];
}

long DaysOf(const struct tm& fields) {
  return SarnDaysFromCivil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

// Days of the occurrence in month `months` months after year-month, on day
// monthDay or the month's last day when it is shorter.
long MonthOccurrence(int year, int month, long months, int monthDay) {
  long index = static_cast<long>(year) * 12 + (month - 1) + months;
  int y = static_cast<int>(index / 12);
  int m = static_cast<int>(index % 12) + 1;
  return SarnDaysFromCivil(y, m, std::min(monthDay, SarnDaysInMonth(y, m)));
}

// The schedule's execution on the local date `days`, in seconds.
time_t ExecTimeOn(const SARNTimerTask& task, long days, bool* pbSkipped) {
  int y, m, d;
  SarnCivilFromDays(days, y, m, d);
  return SarnLocalExecTime(y, m, d, task.m_iHour, task.m_iMinute, task.m_iSecond, pbSkipped);
}

}  // namespace

// ---- Records and their executions ----

const char* SarnFormatLocalTime(time_t t, char* buf, size_t len) {
  struct tm fields;
  SarnLocalFields(t, fields);
  snprintf(buf, len, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
           fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return buf;
}

int InitTimerTaskInfo(SARNTimerTask* pTimerTask, const char* startDay, const char* endDay,
                      const char* executeTime, unsigned short kind, unsigned short param,
                      unsigned char taskMgrId, unsigned int cmdCode, unsigned short taskId,
                      time_t startTime, time_t endTime) {
  if (pTimerTask == nullptr || startDay == nullptr || endDay == nullptr ||
      executeTime == nullptr) {
    SarnOutputString_i(
        "InitTimerTaskInfo, input para pTimerTask=null or endDay=null or executetime=null\n");
    return -1;
  }
  std::memset(static_cast<void*>(pTimerTask), 0, sizeof(*pTimerTask));
  std::strncpy(pTimerTask->m_szStartDay, startDay, sizeof(pTimerTask->m_szStartDay) - 1);
  std::strncpy(pTimerTask->m_szEndDay, endDay, sizeof(pTimerTask->m_szEndDay) - 1);
  std::strncpy(pTimerTask->m_szExecuteTime, executeTime, sizeof(pTimerTask->m_szExecuteTime) - 1);
  pTimerTask->m_ucTaskMgrID = taskMgrId;
  pTimerTask->m_ulCmdCode = cmdCode;
  pTimerTask->m_usTaskID = taskId;
  pTimerTask->m_usKind = kind;
  if (kind == SARN_TIMER_WEEK) pTimerTask->m_usWeekDay = param >= 7 ? 0 : param;
  if (kind == SARN_TIMER_MONTH) pTimerTask->m_usMonthDay = param;
  int hms[3] = {0, 0, 0};
  const char* p = pTimerTask->m_szExecuteTime;
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 2 && *p >= '0' && *p <= '9'; ++i, ++p) hms[f] = hms[f] * 10 + (*p - '0');
  }
  pTimerTask->m_iHour = hms[0];
  pTimerTask->m_iMinute = hms[1];
  pTimerTask->m_iSecond = hms[2];
  pTimerTask->m_iMultiplier = 1;
  pTimerTask->m_llStartTime = startTime;
  pTimerTask->m_llEndTime = endTime;
  return 0;
}

time_t GetFirstExecTime(SARNTimerTask* pTimerTask, time_t now, bool* pbFireNow) {
  SARNTimerTask& task = *pTimerTask;
  *pbFireNow = false;
  struct tm nowFields;
  SarnLocalFields(now, nowFields);
  const long today = DaysOf(nowFields);
  int startYear, startMonth, startDay;
  DateOfString(task.m_szStartDay, startYear, startMonth, startDay);
  const long startDays = SarnDaysFromCivil(startYear, startMonth, startDay);
  const bool beforeStart = now < task.m_llStartTime;
  // Where today's execution time stands: 1 ahead, 0 this very second, -1 passed.
  const long execSod = task.m_iHour * 3600L + task.m_iMinute * 60L + task.m_iSecond;
  const long nowSod = nowFields.tm_hour * 3600L + nowFields.tm_min * 60L + nowFields.tm_sec;
  const int ahead = execSod > nowSod ? 1 : (execSod < nowSod ? -1 : 0);

  long days = today;
  switch (task.m_usKind) {
    case SARN_TIMER_DAY:
      if (beforeStart) {
        days = startDays;
      } else if (ahead > 0) {
        days = today;
      } else {
        days = today + 1;
        *pbFireNow = ahead == 0;
      }
      break;
    case SARN_TIMER_WEEK: {
      const long ref = beforeStart ? startDays : today;
      const int refWeekDay = SarnWeekdayOfDays(ref);
      const int d = refWeekDay - task.m_usWeekDay;
      if (d < 0) {
        days = ref - d;
      } else if (d > 0) {
        days = ref + (7 - d);
      } else if (beforeStart || ahead > 0) {
        days = ref;
      } else {
        days = today + 7;
        *pbFireNow = ahead == 0;
      }
      break;
    }
    case SARN_TIMER_MONTH: {
      const int monthDay = task.m_usMonthDay;
      if (beforeStart) {
        // The start month when its (clamped) day is not before the start day.
        long thisMonth = MonthOccurrence(startYear, startMonth, 0, monthDay);
        days = thisMonth >= startDays ? thisMonth
                                      : MonthOccurrence(startYear, startMonth, 1, monthDay);
      } else {
        const int year = nowFields.tm_year + 1900;
        const int month = nowFields.tm_mon + 1;
        // Compared with today as the day it falls on this month.
        long thisMonth = MonthOccurrence(year, month, 0, monthDay);
        if (thisMonth > today || (thisMonth == today && ahead > 0)) {
          days = thisMonth;
        } else {
          days = MonthOccurrence(year, month, 1, monthDay);
          *pbFireNow = thisMonth == today && ahead == 0;
        }
      }
      break;
    }
    default:  // SARN_TIMER_DATE
      days = startDays;
      if (!beforeStart) {
        task.m_usState = SARN_TIMER_FINISHED;
        *pbFireNow = now == task.m_llStartTime;
      }
      break;
  }
  if (task.m_usKind != SARN_TIMER_DATE)
    task.m_usState = beforeStart ? SARN_TIMER_WAITING : SARN_TIMER_STARTED;
  else if (beforeStart)
    task.m_usState = SARN_TIMER_WAITING;

  bool skipped = false;
  time_t first = ExecTimeOn(task, days, &skipped);
  task.m_lAnchorDays = days;
  task.m_llAnchorTime = first;
  if (skipped) {
    int y, m, d;
    SarnCivilFromDays(days, y, m, d);
    struct tm regular;
    std::memset(&regular, 0, sizeof(regular));
    regular.tm_year = y - 1900;
    regular.tm_mon = m - 1;
    regular.tm_mday = d;
    regular.tm_hour = task.m_iHour;
    regular.tm_min = task.m_iMinute;
    regular.tm_sec = task.m_iSecond;
    regular.tm_isdst = -1;
    task.m_llAnchorTime = mktime(&regular);
    SarnOutputFrmtString("Base Exec Time : %04d-%02d-%02d %02d:%02d:%02d", y, m, d, task.m_iHour,
                         task.m_iMinute, task.m_iSecond);
  }
  if (task.m_usKind == SARN_TIMER_DATE && *pbFireNow) return now;
  return first;
}

void SarnTimerAdvance(SARNTimerTask* pTimerTask, time_t now) {
  SARNTimerTask& task = *pTimerTask;
  if (task.m_usKind == SARN_TIMER_DATE) {
    task.m_usState = SARN_TIMER_FINISHED;
    return;
  }
  if (task.m_usState == SARN_TIMER_WAITING) task.m_usState = SARN_TIMER_STARTED;
  struct tm nowFields;
  SarnLocalFields(now, nowFields);
  const long today = DaysOf(nowFields);
  int anchorYear, anchorMonth, anchorDay;
  SarnCivilFromDays(task.m_lAnchorDays, anchorYear, anchorMonth, anchorDay);
  // Start a step before today's occurrence: every earlier one lies before
  // now, and one step back keeps a gap around midnight harmless.
  long k = 1;
  if (task.m_usKind == SARN_TIMER_DAY) {
    k = std::max(1L, today - task.m_lAnchorDays - 1);
  } else if (task.m_usKind == SARN_TIMER_WEEK) {
    k = std::max(1L, (today - task.m_lAnchorDays) / 7 - 1);
  } else {
    long months = (nowFields.tm_year + 1900L - anchorYear) * 12 + (nowFields.tm_mon + 1 - anchorMonth);
    k = std::max(1L, months - 1);
  }
  time_t next = 0;
  for (;; ++k) {
    long days;
    if (task.m_usKind == SARN_TIMER_DAY)
      days = task.m_lAnchorDays + k * task.m_iMultiplier;
    else if (task.m_usKind == SARN_TIMER_WEEK)
      days = task.m_lAnchorDays + 7 * k * task.m_iMultiplier;
    else
      days = MonthOccurrence(anchorYear, anchorMonth, k * task.m_iMultiplier, task.m_usMonthDay);
    next = ExecTimeOn(task, days, nullptr);
    struct tm nextFields;
    SarnLocalFields(next, nextFields);
    if (SarnCompareFields(nextFields, nowFields) > 0) break;
  }
  task.m_llNextExecTime = next;
  char text[32];
  SarnOutputFrmtString("Next Exec Time(%s)  : %s", kKindName[task.m_usKind],
                       SarnFormatLocalTime(next, text, sizeof(text)));
  if (next > task.m_llEndTime) task.m_usState = SARN_TIMER_FINISHED;
}

void SarnTimerDeliver(const SARNTimerTask& task) {
  SarnCmdMSG* msg = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  if (msg == nullptr) return;
  msg->SenderProcID = SarnGetProcId();
  msg->ReceiverProcID = SarnGetProcId();
  msg->MsgLen = 2;
  msg->CmdCode = task.m_ulCmdCode;
  if (task.m_usTaskID == 0) {
    msg->MsgType = MSG_REQ;
    msg->ReceiverCmdHandle = 0;
  } else {
    msg->MsgType = MSG_RSP;
    msg->ReceiverCmdHandle = task.m_usTaskID;
  }
  SarnAppMgr* app = SarnGetAppMgr();
  if (app == nullptr) {
    delete msg;
    return;
  }
  app->SarnOutSendMsg(msg, task.m_ucTaskMgrID);
}

// ---- The schedule list ----

SarnTimeHandler::~SarnTimeHandler() {
  std::lock_guard<std::mutex> lock(m_ListMutex);
  for (SARNTimerTask* task : m_lstTimerTask) delete task;
  m_lstTimerTask.clear();
}

long SarnTimeHandler::AddTimerTask(SARNTimerTask* pTimerTask) {
  std::lock_guard<std::mutex> lock(m_ListMutex);
  int id = 0;
  {
    std::lock_guard<std::mutex> idLock(m_TimerIDMutex);
    for (int tries = 0; tries < SARN_MAX_TIMER_ID; ++tries) {
      m_iLastTimerID = m_iLastTimerID >= SARN_MAX_TIMER_ID ? 1 : m_iLastTimerID + 1;
      if (!m_UsedTimerID.test(m_iLastTimerID)) {
        id = m_iLastTimerID;
        break;
      }
    }
  }
  if (id == 0) return -1;
  m_UsedTimerID.set(id);
  pTimerTask->m_ulTimerID = static_cast<unsigned int>(id);
  m_lstTimerTask.push_back(pTimerTask);
  return id;
}

int SarnTimeHandler::CancelTimerTask(unsigned short timerId) {
  std::lock_guard<std::mutex> lock(m_ListMutex);
  for (auto it = m_lstTimerTask.begin(); it != m_lstTimerTask.end(); ++it) {
    if ((*it)->m_ulTimerID != timerId) continue;
    m_UsedTimerID.reset(timerId);
    delete *it;
    m_lstTimerTask.erase(it);
    return 0;
  }
  return -1;
}

void SarnTimeHandler::CheckTimerTasks(time_t now) {
  std::lock_guard<std::mutex> lock(m_ListMutex);
  struct tm nowFields;
  SarnLocalFields(now, nowFields);
  for (SARNTimerTask* task : m_lstTimerTask) {
    if (task->m_usState == SARN_TIMER_FINISHED) continue;
    struct tm nextFields;
    SarnLocalFields(task->m_llNextExecTime, nextFields);
    if (SarnCompareFields(nextFields, nowFields) > 0) continue;
    SarnTimerDeliver(*task);
    SarnTimerAdvance(task, now);
  }
}

size_t SarnTimeHandler::Size() {
  std::lock_guard<std::mutex> lock(m_ListMutex);
  return m_lstTimerTask.size();
}

// ---- The service ----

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

void SarnTimerTaskImpl::Destroy() {
  std::lock_guard<std::mutex> lock(m_TimerImplMutex);
  delete m_pTimerTask;
  m_pTimerTask = nullptr;
}

SarnTimerTaskImpl::SarnTimerTaskImpl()
    : m_pTimeHandler(nullptr), m_bExitFlag(false), m_pThrMgr(new ACE_Thread_Manager) {}

SarnTimerTaskImpl::~SarnTimerTaskImpl() {
  {
    std::lock_guard<std::mutex> lock(m_ExitMutex);
    m_bExitFlag = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_CalendarWaitMutex);
    g_CalendarWaitCond.notify_all();
  }
  m_pThrMgr->wait();
  delete m_pThrMgr;
  delete m_pTimeHandler.load();
}

int SarnTimerTaskImpl::Init() {
  std::lock_guard<std::mutex> lock(m_ExitMutex);
  if (m_pTimeHandler.load() != nullptr) return 0;
  SarnTimeHandler* handler = new (std::nothrow) SarnTimeHandler;
  if (handler == nullptr) {
    SarnOutputString_i("SarnTimerTaskImpl::Init() failed to new m_pTimeHandler!\n");
    return -1;
  }
  m_pTimeHandler.store(handler);
  m_bExitFlag = false;
  if (m_pThrMgr->spawn(&SarnTimerTaskImpl::LoopThreadFunc, this,
                       THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED) == -1) {
    SarnOutputString_i("SarnTimerTaskImpl::Init() failed to start the checking thread!\n");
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
    SarnOutputString_i("SarnTimerTaskImpl::LoopThreadFunc thread fail,TimeHandler is null.");
    return 0;
  }
  SarnOutputString_i("SarnTimerTaskImpl::LoopThreadFunc thread start.");
  for (;;) {
    if (self->getExitFlag() || SarnIsExit()) break;
    {
      std::unique_lock<std::mutex> lock(g_CalendarWaitMutex);
      g_CalendarWaitCond.wait_for(lock, SarnCalendarPeriod(), [self] { return self->getExitFlag(); });
    }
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
  return AddSchedule(kSetOpName[SARN_TIMER_DATE], SARN_TIMER_DATE, date, date, 0, executeTime,
                     taskMgrId, cmdCode, taskId);
}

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
  const time_t startTime = getTime_t(startDay, executeTime, isDate);
  const time_t endTime = isDate ? startTime : getTime_t(endDay, executeTime, false);
  // A one-off schedule for this very second still runs (it fires below).
  if (endTime < now || (endTime == now && !isDate)) {
    SarnOutputFrmtString("%s: You have set the wrong end time for the timer!!\n", op);
    return -1;
  }
  SARNTimerTask* task = new (std::nothrow) SARNTimerTask;
  if (task == nullptr) {
    SarnOutputFrmtString("%s,failed to new SARNTimerTask\n", qualified);
    return -1;
  }
  if (InitTimerTaskInfo(task, startDay, endDay, executeTime, kind, param, taskMgrId, cmdCode,
                        taskId, startTime, endTime) != 0) {
    delete task;
    return -1;
  }
  bool fireNow = false;
  const time_t first = GetFirstExecTime(task, now, &fireNow);
  char text[32];
  SarnOutputFrmtString("First Exec Time(%s) : %s", kKindName[kind],
                       SarnFormatLocalTime(first, text, sizeof(text)));
  if (fireNow) SarnTimerDeliver(*task);
  if (first < now) {
    SarnOutputString_i("Caculate the First ExecTime Error!!\n");
    delete task;
    return -1;
  }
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
  task->m_llNextExecTime = first;
  long id = handler->AddTimerTask(task);
  if (id < 0) {
    SarnOutputFrmtString("%s, every timer id 1..%d is in use\n", qualified, SARN_MAX_TIMER_ID);
    delete task;
    return -1;
  }
  return id;
}
