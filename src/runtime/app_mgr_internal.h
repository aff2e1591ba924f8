#ifndef SARN_RUNTIME_APP_MGR_INTERNAL_H_
#define SARN_RUNTIME_APP_MGR_INTERNAL_H_

// Process-wide state kept beside the application manager (see
// sarn/app_mgr.h for the class itself).

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <string>

#include "sarn/app_mgr.h"
#include "sarn/frame.h"

// The instance made by SarnAppMgr::Instance; null after Destroy.
extern SarnAppMgr* g_pAppMgrInst;

// The process's own identity, written at start-up and by registration with
// MDP, read by every frame a task builds.
extern unsigned short g_AppInstProcID;
extern unsigned short g_AppInstProcHandle;
extern unsigned short g_AppInstDeskID;

// True once SIGINT or an exit notice from MDP arrived.
extern bool g_bReceiveSIGINT;
// Full path of sarn.cfg, set by InitProcessEnv.
extern std::string g_SarnCfgFileName;
// Set by the first successful registration with MDP.
extern bool g_bMdpRegisteredOnce;
// The connected MDP address runs SSL; the platform security mode (always
// false).
extern bool g_bSSLMode;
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

// The local answer to the sender of pMsg (a MsgType 7 or MSG_DISPFAIL_RSP
// frame of MsgLen 2): from the own identity to pMsg's sender desk, handle,
// process, task and module, same Version, CmdCode and SN, ErrCode errCode.
// Null when no frame can be allocated.
SarnCmdMSG* SarnBuildFailResponse(const SarnCmdMSG* pMsg, unsigned char msgType,
                                  SarnErrorCode errCode);

// Loopback address as a host-order integer, the receiver address shown in
// the trace of frames that do not leave the process.
const unsigned int SARN_LOOPBACK_IP = 0x7F000001;

#endif  // SARN_RUNTIME_APP_MGR_INTERNAL_H_
