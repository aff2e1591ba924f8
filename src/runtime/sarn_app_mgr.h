#ifndef SARN_RUNTIME_SARN_APP_MGR_H_
#define SARN_RUNTIME_SARN_APP_MGR_H_

// Process-wide state kept beside the application manager (see
// sarn/app_mgr.h for the class itself).

#include <ace/RW_Thread_Mutex.h>

#include "sarn/app_mgr.h"
#include "sarn/frame.h"

// The process's own identity, written at start-up and by registration with
// MDP, read by every frame a task builds.
extern unsigned short g_AppInstProcID;
extern unsigned short g_AppInstProcHandle;
extern unsigned short g_AppInstDeskID;

// Counters work only while this is set (key SarnCounterEnable).
extern bool g_bSarnCounterEnable;

// The pre-work hook (SetPreWorkTaskMsgFunc), read under the read side of its
// lock and replaced under the write side.
extern SarnHandleMsgFunc g_pfunHandleMsgBefTaskWork;
extern ACE_RW_Thread_Mutex g_HandleMsgBefTaskWorkLock;

#endif  // SARN_RUNTIME_SARN_APP_MGR_H_
