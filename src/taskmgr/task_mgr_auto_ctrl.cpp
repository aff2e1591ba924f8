// Automatic thread control of a task manager: the timer whose ticks reach
// the dispatch thread, and the decrease computed there.  Growth is the
// check IncreaseThread_i on the paths that bring work; retirement happens
// in the worker loop.

#include <new>

#include <ace/Guard_T.h>
#include <ace/Lock.h>
#include <ace/Reactor.h>

#include "baseutil/baseutil.h"
#include "runtime/config_internal.h"
#include "sarn/app_mgr.h"
#include "sarn/task_mgr.h"
#include "taskmgr/auto_ctrl.h"

// Starts and stops one task manager's periodic timer and turns a tick into requests for workers to
// retire. The timer's record is both its argument and, through m_pAutoCtrlTimer, the sign that a
// timer is registered, so a second registration fails until the first is cancelled.
// ThreadsAutoCtrl ends no thread itself: it raises ReleaseThreadNum and releases the semaphore,
// and woken workers leave through RetireIfAsked.
int SarnTaskMgr::RegAutoCtrlTimer() {
  if (m_pAutoCtrlTimer != nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "RegAutoCtrlTimer fail, TaskMgr %d already registered an auto threads controlling "
        "timer!\n",
        m_ucTaskMgrID);
    return -1;
  }
  SarnTimer* record = new (std::nothrow) SarnTimer{nullptr, TIMER_TYPE_INTERVAL, -1, 0};
  if (record == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "TaskMgr %d, RegAutoCtrlTimer fail, alloc mem fail!\n", m_ucTaskMgrID);
    return -1;
  }
  const int interval = g_iAutoCtrlThreadInterval;
  ACE_Reactor* reactor = m_pAppMgr != nullptr ? m_pAppMgr->m_pReactor : nullptr;
  long timerId = -1;
  if (reactor != nullptr) {
    // Under the reactor's lock, so that the reactor thread never sees the
    // record before its id is stored.
    ACE_Guard<ACE_Lock> guard(reactor->lock());
    m_pAutoCtrlTimer = record;
    timerId = reactor->schedule_timer(this, record, ACE_Time_Value(interval),
                                      ACE_Time_Value(interval));
    record->m_lTimerID = timerId;
    if (timerId == -1) m_pAutoCtrlTimer = nullptr;
  }
  if (timerId == -1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "TaskMgr %d register an auto threads controlling timer failed!\n",
                         m_ucTaskMgrID);
    delete record;
    return -1;
  }
  SarnOutputFrmtString(
      "TaskMgr %d register an auto threads controlling timer succeed! AUTOCTRL_THREAD_INTERVAL = "
      "%d\n",
      m_ucTaskMgrID, interval);
  return 0;
}

int SarnTaskMgr::UnRegAutoCtrlTimer() {
  SarnTimer* record = m_pAutoCtrlTimer;
  if (record == nullptr) return 0;
  ACE_Reactor* reactor = m_pAppMgr != nullptr ? m_pAppMgr->m_pReactor : nullptr;
  if (reactor != nullptr) {
    ACE_Guard<ACE_Lock> guard(reactor->lock());
    // The last argument stops the reactor from calling handle_close on this object. The record is
    // deleted only after the cancel, as the timer still points to it until then.
    reactor->cancel_timer(record->m_lTimerID, nullptr, 1);
    m_pAutoCtrlTimer = nullptr;
  } else {
    m_pAutoCtrlTimer = nullptr;
  }
  SarnOutputFrmtString("TaskMgr %d unregister an auto threads controlling timer succeed!\n",
                       m_ucTaskMgrID);
  delete record;
  return 0;
}

// The counters are read one by one without a lock, so the snapshot is approximate. Retirements
// still pending are part of it.
int SarnTaskMgr::ThreadsAutoCtrl() {
  SarnAutoCtrlSnapshot now;
  now.m_iReady = ReadyTask;
  now.m_iWaiting = WaitingThread;
  now.m_iThreads = m_iThreadNum;
  now.m_iPending = ReleaseThreadNum;
  now.m_iMinThreads = m_iMinThreadNum;
  const SarnAutoCtrlLimits limits = {g_fTskReadyVThrTotalOnDec, g_fThrWaitVThrTotalOnDec,
                                     g_iMaxDecThrNum};
  const int n = SarnAutoCtrlRetireCount(now, limits);
  if (n <= 0) return 0;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_AutoCtrlMutex);
    // Raised before the release below; a worker woken earlier would find no request and go back to
    // sleep, its wake-up spent.
    ReleaseThreadNum += n;
  }
  SarnOutputFrmtString("TaskMgr(%d) decrease %d threads.\n", m_ucTaskMgrID, n);
  // Released directly, not through ReleaseWaitingThread, which would also add n to ReadyTask
  // although no task became ready.
  m_WaitThreadEnterCond.release(static_cast<unsigned int>(n));
  return 0;
}
