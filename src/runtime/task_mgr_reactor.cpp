/*
 * Funnels four event-handling entry points into one overload, so whichever is called, the running
 * flag is set first.
 */
#include "runtime/task_mgr_reactor.h"

#include <ace/Guard_T.h>

#include "runtime/app_mgr_internal.h"

int SarnTaskMgrReactor::handle_events(ACE_Time_Value* max_wait_time) {
  {
    // The inner scope drops the mutex before the wait for events, which may last long.
    ACE_Guard<ACE_Thread_Mutex> guard(g_mutexEventLoop);
    if (!g_bEventLoopRunning) g_bEventLoopRunning = true;
  }
  return ACE_Select_Reactor::handle_events(max_wait_time);
}

int SarnTaskMgrReactor::handle_events(ACE_Time_Value& max_wait_time) {
  return handle_events(&max_wait_time);
}

int SarnTaskMgrReactor::alertable_handle_events(ACE_Time_Value* max_wait_time) {
  return handle_events(max_wait_time);
}

int SarnTaskMgrReactor::alertable_handle_events(ACE_Time_Value& max_wait_time) {
  return handle_events(&max_wait_time);
}
