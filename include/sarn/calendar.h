#ifndef SARN_CALENDAR_H_
#define SARN_CALENDAR_H_

// SarnTimerTaskImpl, the process's calendar service: schedules that fire by
// the local clock, every day, every week on a weekday, every month on a day,
// or once on a date, always at a local time of day, between a start and an
// end date.  A thread of the service checks the schedules every 5 seconds;
// a schedule that is due sends a frame to a task manager of this process:
//
//   total length 50 (MsgLen 2), every field 0 except SenderProcID and
//   ReceiverProcID (SarnGetProcId()), the schedule's CmdCode, and either
//   MsgType 6 (MSG_REQ, ReceiverCmdHandle 0: the task manager creates a task
//   for the command code) when the schedule's task id is 0, or MsgType 7
//   (MSG_RSP) with ReceiverCmdHandle = the task id.
//
// A schedule fires up to one period late.  A schedule that missed several
// occurrences (process stopped, clock changed) fires once and moves on to the
// next occurrence after now.  On a day the clock skips the execution time, the
// schedule fires at the first existing minute after the gap; on a day the
// time occurs twice, it fires once.  A monthly day beyond the end of a month
// fires on the month's last day.
//
// Use: SarnTimerTaskImpl::Instance()->Init(), then the Set operations, from
// any thread.  SarnAppMgr::Destroy destroys the service (its thread ends at
// once); SarnTimerTaskImpl::Destroy may also be called directly.
//
// Schedules fire on the checking thread while it holds the schedule list, so
// that a cancel waits for a check in progress: the local delivery runs there
// (the before-dispatch hook, the task manager's SarnCreateTask), and these
// must not call back into the calendar.  Tasks handling the frames run on
// their workers and may.
//
// Arguments: dates are exactly 8 digits YYYYMMDD naming a real date, times
// exactly 6 digits HHMMSS (00..23, 00..59, 00..59); anything else is refused
// with -1 and a log line naming the argument.  Each Set operation returns the
// new schedule's timer id, 1..65535 (ids are reused only once free), or -1.

#include <ace/config-lite.h>

#include <atomic>
#include <mutex>

#include "sarn/export.h"

class ACE_Thread_Manager;
class SarnTimeHandler;

class SARN_API SarnTimerTaskImpl {
 public:
  // The service, made on the first call.  Thread-safe.
  static SarnTimerTaskImpl* Instance();
  // Ends the checking thread (without waiting out its period), frees every
  // schedule and deletes the service.  Nothing when there is none.
  static void Destroy();

  // Creates the schedule list and starts the checking thread.  0; -1 when
  // the list cannot be made.  A second call does nothing and returns 0.
  int Init();

  // Every day at executeTime from startDay to endDay (both included).
  // Refused when endDay at executeTime is not after now.
  long SetDayPeriods(const char* startDay, const char* endDay, const char* executeTime,
                     unsigned char taskMgrId, unsigned int cmdCode, unsigned short taskId);
  // Every week on weekDay (0 Sunday .. 6 Saturday; 7 or more counts as 0).
  // Also refused when no such weekday falls between start and end.
  long SetWeekPeriods(const char* startDay, const char* endDay, unsigned short weekDay,
                      const char* executeTime, unsigned char taskMgrId, unsigned int cmdCode,
                      unsigned short taskId);
  // Every month on monthDay (1..31; the month's last day when it is
  // shorter).  Also refused when no such day falls between start and end.
  long SetMonthPeriods(const char* startDay, const char* endDay, unsigned short monthDay,
                       const char* executeTime, unsigned char taskMgrId, unsigned int cmdCode,
                       unsigned short taskId);
  // Once, on date at executeTime.  Refused when that time has passed.  When
  // it is exactly now the frame is sent at once, on the calling thread, and
  // the id of the schedule, already finished, is returned.
  long SetDatePeriods(const char* date, const char* executeTime, unsigned char taskMgrId,
                      unsigned int cmdCode, unsigned short taskId);
  // Removes the schedule with that id: 0; -1 when there is none.  Waits for
  // a check in progress, so a schedule is never removed while it fires.
  // 0 before Init.  Finished schedules stay listed until cancelled.
  int CancelTimerID(unsigned short timerId);

  bool getExitFlag();
  // The schedule list (null before Init).
  SarnTimeHandler* getTimeHandler();
  // The checking thread: every period, until the exit flag of the service or
  // of the process is set, fires the schedules that are due.
  static ACE_THR_FUNC_RETURN LoopThreadFunc(void* arg);

 private:
  SarnTimerTaskImpl();
  ~SarnTimerTaskImpl();
  SarnTimerTaskImpl(const SarnTimerTaskImpl&) = delete;
  SarnTimerTaskImpl& operator=(const SarnTimerTaskImpl&) = delete;

  // The four Set operations: kind 0 day, 1 week, 2 month, 3 date; param is
  // the weekday or the day of month.
  long AddSchedule(const char* op, unsigned short kind, const char* startDay, const char* endDay,
                   unsigned short param, const char* executeTime, unsigned char taskMgrId,
                   unsigned int cmdCode, unsigned short taskId);

  std::atomic<SarnTimeHandler*> m_pTimeHandler;
  std::mutex m_ExitMutex;
  bool m_bExitFlag;
  ACE_Thread_Manager* m_pThrMgr;

  static SarnTimerTaskImpl* m_pTimerTask;
  static std::mutex m_TimerImplMutex;
};

#endif  // SARN_CALENDAR_H_
