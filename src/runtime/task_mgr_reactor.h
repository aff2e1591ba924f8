#ifndef SARN_RUNTIME_TASK_MGR_REACTOR_H_
#define SARN_RUNTIME_TASK_MGR_REACTOR_H_

// The reactor implementation behind the application manager's ACE_Reactor:
// ACE's select reactor that marks the event loop as running
// (g_bEventLoopRunning, under g_mutexEventLoop) before it handles events, so
// that synchronous exchanges with MDP stop reading the socket themselves.

#include <ace/Select_Reactor.h>

class SarnTaskMgrReactor : public ACE_Select_Reactor {
 public:
  SarnTaskMgrReactor() = default;

  int handle_events(ACE_Time_Value* max_wait_time = nullptr) override;
  int handle_events(ACE_Time_Value& max_wait_time) override;
  int alertable_handle_events(ACE_Time_Value* max_wait_time = nullptr) override;
  int alertable_handle_events(ACE_Time_Value& max_wait_time) override;
};

#endif  // SARN_RUNTIME_TASK_MGR_REACTOR_H_
