// Schedule records: their first and later executions and their frame.

#include "calendar/timer_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "baseutil/baseutil.h"
#include "calendar/calendar_time.h"
#include "sarn/app_mgr.h"
#include "sarn/frame.h"

namespace {

// Reads up to four, two and two digits, so "20270101" gives 2027, 1 and 1. A character that is not
// a digit stops the reading for good, and the fields after it stay 0: "2027" gives month 0 and day
// 0. Nothing checks that the date exists.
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

// struct tm counts years from 1900 and months from 0, while the day count takes calendar numbers.
long DaysOf(const struct tm& fields) {
  return SarnDaysFromCivil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

// Days of the occurrence in month `months` months after year-month, on day
// monthDay or the month's last day when it is shorter.
long MonthOccurrence(int year, int month, long months, int monthDay) {
  // Counting months from year 0 turns a year change into plain division. November 2027 plus 3
  // months is 2027 * 12 + 10 + 3 = 24337, which divides into year 2028 and remainder 1, so
  // February; monthDay 31 then becomes the 29th.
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

const char* SarnTimerKindName(unsigned short kind) {
  // Indexed by the kind itself, so the order has to follow the values SARN_TIMER_DAY 0 to
  // SARN_TIMER_DATE 3.
  static const char* const kKindName[4] = {"Day", "Week", "Month", "Date"};
  return kind <= SARN_TIMER_DATE ? kKindName[kind] : "?";
}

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
    SarnOutputLevelString(SARN_LOG_WARNING,
        "InitTimerTaskInfo, input para pTimerTask=null or endDay=null or executetime=null\n");
    return -1;
  }
  // Has to come before the copies: each strncpy leaves out the last byte of its array, and this
  // zero ends a string that fills the rest.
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
  // Parses the stored copy, so at most six characters count. Missing fields stay 0: "0630" gives
  // 6, 30 and 0.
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

// Works in two steps: the switch picks the local date of the first occurrence and the state, then
// that date and the execution time become seconds. The date is kept as the anchor from which
// SarnTimerAdvance counts. The result is only returned; m_llNextExecTime is not written here.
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
        // Today's time has been reached, so the next one is tomorrow. If it is reached in this
        // very second, the flag reports today's execution separately, because the returned time no
        // longer covers it.
        days = today + 1;
        *pbFireNow = ahead == 0;
      }
      break;
    case SARN_TIMER_WEEK: {
      const long ref = beforeStart ? startDays : today;
      const int refWeekDay = SarnWeekdayOfDays(ref);
      // Both weekdays run from 0 to 6. From Wednesday (3) to Friday (5) d is -2 and the date is
      // ref + 2; from Friday (5) to Monday (1) d is 4 and the date is ref + 3.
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
        // With the start on 10 February 2027, day 31 becomes 28 February and is taken, while day 5
        // lies before the start and moves to 5 March.
        days = thisMonth >= startDays ? thisMonth
                                      : MonthOccurrence(startYear, startMonth, 1, monthDay);
      } else {
        const int year = nowFields.tm_year + 1900;
        const int month = nowFields.tm_mon + 1;
        // Compared with today as the day it falls on this month.
        long thisMonth = MonthOccurrence(year, month, 0, monthDay);
        // On 30 April a schedule for day 31 is due today, because both sides use the clamped day.
        // Once its time is reached the next date is 31 May, not the 30th.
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
      // A date schedule has a single occurrence. From its start time on it counts as finished, and
      // it is reported as due only in the exact second of the start.
      days = startDays;
      if (!beforeStart) {
        task.m_usState = SARN_TIMER_FINISHED;
        *pbFireNow = now == task.m_llStartTime;
      }
      break;
  }
  // The date kind is kept apart so that the finished state set in the switch is not overwritten by
  // the started one.
  if (task.m_usKind != SARN_TIMER_DATE)
    task.m_usState = beforeStart ? SARN_TIMER_WAITING : SARN_TIMER_STARTED;
  else if (beforeStart)
    task.m_usState = SARN_TIMER_WAITING;

  bool skipped = false;
  // On the day the clock is set back the execution time may occur twice;
  // the one still ahead counts.
  time_t first = SarnInstanceNotBefore(ExecTimeOn(task, days, &skipped), now);
  // The date is stored besides the time because the time may be shifted by a clock change, and
  // counting on from a shifted time could carry the shift into later occurrences.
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
    // A negative value leaves it to mktime to decide whether daylight saving applies. The result
    // replaces only the anchor time; the time returned is still the one found through ExecTimeOn.
    regular.tm_isdst = -1;
    task.m_llAnchorTime = mktime(&regular);
    SarnOutputFrmtString("Base Exec Time : %04d-%02d-%02d %02d:%02d:%02d", y, m, d, task.m_iHour,
                         task.m_iMinute, task.m_iSecond);
  }
  if (task.m_usKind == SARN_TIMER_DATE && *pbFireNow) return now;
  return first;
}

// Counts from the anchor instead of the last execution, so a clamped month does not stick: a
// schedule for day 31 goes from 28 February to 31 March. Occurrences missed before now are passed
// over, so a late check leads to one delivery and not to one for each of them.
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
  // With the anchor 10 days back k starts at 9, and the loop tries yesterday, today and tomorrow
  // as needed. The lower bound of 1 keeps the anchor itself from being chosen again. The start
  // value counts single periods and so relies on the multiplier of 1 that InitTimerTaskInfo sets.
  if (task.m_usKind == SARN_TIMER_DAY) {
    k = std::max(1L, today - task.m_lAnchorDays - 1);
  } else if (task.m_usKind == SARN_TIMER_WEEK) {
    k = std::max(1L, (today - task.m_lAnchorDays) / 7 - 1);
  } else {
    // Only the month numbers count here, not the days. From 31 January to 28 February this is 1,
    // so k starts at 1 and the loop checks 28 February before 31 March.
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
    // Strictly later, by the same field comparison that CheckTimerTasks uses, so the schedule is
    // not due again for the same now.
    if (SarnCompareFields(nextFields, nowFields) > 0) break;
  }
  task.m_llNextExecTime = next;
  char text[32];
  SarnOutputFrmtString("Next Exec Time(%s)  : %s", SarnTimerKindName(task.m_usKind),
                       SarnFormatLocalTime(next, text, sizeof(text)));
  // An occurrence exactly at the end time still fires. With the end on 10 January at 06:00 the one
  // on the 10th is kept, and the one on the 11th finishes the schedule.
  if (next > task.m_llEndTime) task.m_usState = SARN_TIMER_FINISHED;
}

void SarnTimerDeliver(const SARNTimerTask& task) {
  SarnCmdMSG* msg = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  if (msg == nullptr) return;
  msg->SenderProcID = SarnGetProcId();
  msg->ReceiverProcID = SarnGetProcId();
  // There is no payload: the 2 counts the header bytes that SarnCmdMSG has beyond the 48 of
  // CmdMSG.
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
    // The frame has not been handed over yet, so this exit has to free it.
    delete msg;
    return;
  }
  app->SarnOutSendMsg(msg, task.m_ucTaskMgrID);
}
