#ifndef SARN_RUNTIME_APP_MGR_INTERNAL_H_
#define SARN_RUNTIME_APP_MGR_INTERNAL_H_

// Process-wide state kept beside the application manager (see
// sarn/app_mgr.h for the class itself).

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <string>

#include "sarn/app_mgr.h"
#include "frame/identity.h"
#include "link/app_handler.h"
#include "sarn/frame.h"

// The instance made by SarnAppMgr::Instance; null after Destroy.
extern SarnAppMgr* g_pAppMgrInst;

// Full path of sarn.cfg, set by InitProcessEnv.
extern std::string g_SarnCfgFileName;
// The platform security mode (always false).
extern bool g_bNMSSSLMode;
// True while the reactor's event loop runs; written under g_mutexEventLoop,
// which also serialises the direct synchronous exchanges with MDP.
extern std::atomic<bool> g_bEventLoopRunning;
extern ACE_Thread_Mutex g_mutexEventLoop;

// Counters work only while this is set (key SarnCounterEnable).
extern bool g_bSarnCounterEnable;

// The pre-work hook (SetPreWorkTaskMsgFunc), read under the read side of its
// lock and replaced under the write side.
extern SarnHandleMsgFunc g_pfunHandleMsgBefTaskWork;
extern ACE_RW_Thread_Mutex g_HandleMsgBefTaskWorkLock;

// The calendar service sits above the runtime: it registers here how it
// stops (null: nothing), and SarnAppMgr::Destroy calls that first, before the
// runtime's threads stop, so that no schedule fires into a runtime going away.
typedef void (*SarnServiceStopFunc)();
void SarnSetCalendarStop(SarnServiceStopFunc func);

#endif  // SARN_RUNTIME_APP_MGR_INTERNAL_H_
