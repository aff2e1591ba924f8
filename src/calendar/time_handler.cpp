/*
 * Keeps the schedule records that callers hand over and drives them by time. A record enters under
 * a free id, each check pass delivers it while it is due and then moves it to its next execution,
 * and cancelling or destroying the list frees it. The list lock covers each of these steps, and
 * the id lock is only taken inside it.
 */
#include "calendar/time_handler.h"

#include "calendar/calendar_time.h"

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
      // 0 is never tried, so an id still at 0 after the loop means that none was free.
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
    // A record that finishes here stays listed and keeps its id until it is cancelled.
    SarnTimerAdvance(task, now);
  }
}

size_t SarnTimeHandler::Size() {
  std::lock_guard<std::mutex> lock(m_ListMutex);
  return m_lstTimerTask.size();
}

