#ifndef SARN_CALENDAR_TIME_HANDLER_H_
#define SARN_CALENDAR_TIME_HANDLER_H_

// The schedule list of the calendar service.

#include <bitset>
#include <ctime>
#include <list>
#include <mutex>

#include "calendar/timer_task.h"

// The schedule list.  Thread-safe.
class SarnTimeHandler {
 public:
  SarnTimeHandler() = default;
  // Frees every schedule.
  ~SarnTimeHandler();
  SarnTimeHandler(const SarnTimeHandler&) = delete;
  SarnTimeHandler& operator=(const SarnTimeHandler&) = delete;

  // Appends a filled record and gives it the next free timer id: the id
  // counter counts up from 1, wraps after SARN_MAX_TIMER_ID and skips ids of
  // listed schedules.  The id (the list owns the record); -1 when every id is
  // in use (the record stays the caller's).
  long AddTimerTask(SARNTimerTask* pTimerTask);
  // Removes and frees the schedule with that id: 0; -1 when none has it.
  int CancelTimerTask(unsigned short timerId);
  // Fires, in list order, every schedule not finished whose next execution
  // (as local calendar fields) is not later than now's, and moves each on.
  // Holds the list lock throughout: a schedule is never cancelled while it
  // fires.
  void CheckTimerTasks(time_t now);
  // Schedules listed.
  size_t Size();

 private:
  friend class SarnTimeHandlerTestPeer;

  std::mutex m_ListMutex;
  std::list<SARNTimerTask*> m_lstTimerTask;
  std::bitset<SARN_MAX_TIMER_ID + 1> m_UsedTimerID;  // under m_ListMutex
  std::mutex m_TimerIDMutex;
  int m_iLastTimerID = 0;
};

#endif  // SARN_CALENDAR_TIME_HANDLER_H_
