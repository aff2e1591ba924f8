#ifndef SARN_CALENDAR_TIMER_TASK_H_
#define SARN_CALENDAR_TIMER_TASK_H_

// One schedule of the calendar service (sarn/calendar.h) and the rules for
// its executions.

#include <cstddef>
#include <cstdint>
#include <ctime>

// Kinds of schedule.
const unsigned short SARN_TIMER_DAY = 0;
const unsigned short SARN_TIMER_WEEK = 1;
const unsigned short SARN_TIMER_MONTH = 2;
const unsigned short SARN_TIMER_DATE = 3;
// States of a schedule.
const unsigned short SARN_TIMER_WAITING = 0;   // before its start
const unsigned short SARN_TIMER_STARTED = 1;   // started
const unsigned short SARN_TIMER_FINISHED = 2;  // never fires again
// Timer ids handed out: 1..SARN_MAX_TIMER_ID, as CancelTimerID takes them.
const int SARN_MAX_TIMER_ID = 65535;

// One schedule.
struct SARNTimerTask {
  unsigned char m_ucTaskMgrID;   // destination task manager
  unsigned short m_usTaskID;     // destination task; 0 has a new task created
  unsigned short m_usState;      // SARN_TIMER_WAITING, _STARTED or _FINISHED
  unsigned int m_ulCmdCode;      // CmdCode of the frame it sends
  unsigned int m_ulTimerID;      // id handed out when it was added
  char m_szStartDay[15];         // YYYYMMDD as passed
  char m_szEndDay[15];           // YYYYMMDD as passed
  char m_szExecuteTime[7];       // HHMMSS as passed
  unsigned short m_usKind;       // SARN_TIMER_DAY .. SARN_TIMER_DATE
  unsigned short m_usMonthDay;   // month kind: 1..31
  unsigned short m_usWeekDay;    // week kind: 0 Sunday .. 6 Saturday
  int m_iHour;
  int m_iMinute;
  int m_iSecond;
  int m_iMultiplier;             // always 1: every day, week or month
  int64_t m_llStartTime;         // start date at the execution time
  int64_t m_llEndTime;           // end date at the execution time
  int64_t m_llAnchorTime;        // first regular occurrence
  int64_t m_llNextExecTime;      // when it fires next
  // The anchor's local date, days since 1970-01-01: later occurrences are
  // counted from it (m_llAnchorTime may name a local time the clock skips).
  long m_lAnchorDays;
};

// Fills a record: zeroes it, copies the strings (at most 14, 14 and 6
// characters), destination, command code, kind, weekday (week kind, 7 or more
// counts as 0) or day of month (month kind), execution hour, minute and
// second, multiplier 1, start and end time.  -1 (logged) for a null record,
// end day or execution time; 0 otherwise.
int InitTimerTaskInfo(SARNTimerTask* pTimerTask, const char* startDay, const char* endDay,
                      const char* executeTime, unsigned short kind, unsigned short param,
                      unsigned char taskMgrId, unsigned int cmdCode, unsigned short taskId,
                      time_t startTime, time_t endTime);

// The first execution of a filled record at now: sets its state, anchor
// (time and date) and returns the first execution in seconds.  *pbFireNow
// tells whether the schedule is due this very second (the caller fires it
// at once; the result is then the following occurrence, or now for the date
// kind).  Writes "Base Exec Time : ..." when the occurrence falls in a gap of
// the local clock.
time_t GetFirstExecTime(SARNTimerTask* pTimerTask, time_t now, bool* pbFireNow);

// After the schedule fired at now: its next execution is the first regular
// occurrence after now (anchor plus whole days, weeks or months), logged as
// "Next Exec Time(...)  : ..."; past the end time the schedule finishes.
// Date schedules just finish.
void SarnTimerAdvance(SARNTimerTask* pTimerTask, time_t now);

// Sends the schedule's frame to its task manager through the application
// manager's local delivery.  Nothing is sent without an application manager
// or when no frame can be allocated.
void SarnTimerDeliver(const SARNTimerTask& task);

// "Day", "Week", "Month" or "Date", as the log lines name the kinds.
const char* SarnTimerKindName(unsigned short kind);

// "YYYY-MM-DD hh:mm:ss" of the local time t into buf (at least 20 bytes).
const char* SarnFormatLocalTime(time_t t, char* buf, size_t len);

#endif  // SARN_CALENDAR_TIMER_TASK_H_
