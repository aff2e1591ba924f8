#ifndef SARN_APP_MGR_H_
#define SARN_APP_MGR_H_

// SarnAppMgr, the one per-process object that owns the runtime: the reactor
// on which socket input and timers are dispatched, the sender task that
// writes frames to MDP, the connection handler, the thread manager every
// runtime thread runs on, the registry of task managers with their inbound
// queues and dispatch threads, the hooks, the counters and the monitors.
//
// A server process uses it in this order: SarnAppMgr::Instance(),
// InitProcessEnv, TMInsertTaskMgr for each task manager, SarnRunEventLoop
// (or Run), SarnAppMgr::Destroy().  The exit flag (SarnSetExitFlag) is the
// one shutdown signal.

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <list>
#include <map>
#include <string>

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/link.h"
#include "sarn/types.h"

class ACE_Date_Time;
class ACE_Reactor;
class ACE_Thread_Manager;
class SarnAppHandler;
class SarnGnlTask;
class SarnGnlTaskMgr;
class SarnMdpConnMon;
class SarnMsgMonTask;
class SarnSysTask;
class SarnTask;
class SarnTaskMgr;
struct RegReqFrame;
struct RespToRegFrame;

/// Number of counters: 0..5 count the traffic, 6..128 are the
/// application's, SARN_COUNTER_TASK_FAILURES is the runtime's.
const int SARN_COUNTER_NUM = 130;
/// Counter of task failures: exceptions that escaped a task's handler or a
/// task manager's factory and were caught by the runtime (see SarnTask).
const int SARN_COUNTER_TASK_FAILURES = 129;
// Task manager ids 0..255, one inbound queue each.
const int SARN_MAX_TASKMGR_COUNT = 256;

// The MDP addresses an application gives to InitProcessEnv instead of the
// MDPAddress key: host names or addresses separated by ",", each given the
// port of the MDPTrustPort key.  usPort only appears in log lines.
struct SARN_API tagMdpAddrInfo {
  std::string strMdpAddrList;
  unsigned short usPort = 0;
};

// The pre-dispatch and pre-work hooks: shown every frame before it is
// dispatched (or worked on by a task); a result of 0 drops the frame.
typedef int (*SarnHandleMsgFunc)(SarnCmdMSG*);
// Event handlers for the event command codes 0xC001 (type 0) and 0xC002
// (type 1); their result is ignored.
typedef int (*SarnEventMsgFunc)(CmdMSG*);
// Task factories for the same two command codes.
typedef SarnGnlTask* (*SarnGnlTaskFactory)(SarnTaskMgr*);

class SARN_API SarnAppMgr {
 public:
  // The process's application manager, made on the first call.  Thread-safe.
  static SarnAppMgr* Instance();
  // Stops the runtime's threads (ExitThreads, then waits for them), deletes
  // the instance and the reply queues of non-task synchronous callers.
  static void Destroy();

  // Builds the reactor, the thread manager and the sender task and clears the
  // exit flag.  Ends the process (exit code -1) when the reactor or the sender
  // task cannot be made.
  SarnAppMgr();
  // Cancels the connection handler's registrations and deletes it, the sender
  // task, every task manager (their workers must have ended), the reactor and
  // the thread manager; releases the frame pool and the logging manager when
  // InitProcessEnv set them up.
  ~SarnAppMgr();

  SarnAppMgr(const SarnAppMgr&) = delete;
  SarnAppMgr& operator=(const SarnAppMgr&) = delete;

  // Sets the process identity (procHandle 1..10000; 0 keeps the current one),
  // enters $SARN, reads sarn.cfg, starts logging and the frame pool, builds the
  // MDP address list (from pMdpAddrInfo when given, else from MDPAddress),
  // connects and registers, registers the handler and its 5-second timer with
  // the reactor and starts the sender thread.  1 on success; 0 on failure,
  // with the steps already done left in place (the caller then Destroys).  A
  // failed connection is no failure: the handler's timer retries.
  int InitProcessEnv(unsigned short procId, const char* moduleName, bool bMultiProcess,
                     unsigned short procHandle = 0, tagMdpAddrInfo* pMdpAddrInfo = nullptr);
  bool IsInit() const;
  bool IsMultiprocess() const;

  // The event loop on the calling thread (which becomes the reactor owner):
  // opens the task managers not yet open, then handles events until the exit
  // flag is set or the reactor's loop is ended.  Reactor errors never end it.
  void Run();
  // Sets the exit flag and wakes the event loop, which then returns.
  void Shutdown();
  // Sets the exit flag and wakes every runtime thread that blocks on a queue
  // (sender, dispatch threads, idle workers); stops the monitors.
  void ExitThreads();
  // Gives every task manager (running and halted) as many ready signals as it
  // has workers, so that idle workers wake, and wakes the dispatch threads
  // this manager started (used at shutdown, after the exit flag).
  void ReleaseAllThread();

  ACE_Thread_Manager* getThrdMgr();

  // Platform security mode (always false) and the SSL mode of the connected
  // address.  Log when asked before InitProcessEnv succeeded.
  bool GetCfgSslMode() const;
  bool GetRunSslMode() const;

  // Process-wide limits: both task manager thread limits := n clamped to
  // 50..100 (for task managers made afterwards); always true.  The
  // process-wide compression threshold in KiB.
  static bool setTaskmgrMaxThreadNum(unsigned int n);
  static void SetCompressThreshold(int kib);
  // Compresses the payload of a host-order frame (MsgLen >= 2) when that at
  // least halves it.  0 compressed (frame is a new frame, the old one freed)
  // or already compressed; -1 frame unchanged.
  static int CompressMSG_manual(CmdMSG*& frame);

  // ---- Registry of task managers ----
  // Registers a task manager (null is ignored): the first insertion of an id
  // creates its inbound queue and dispatch thread; opens it when openNow.  The
  // application manager owns it from then on.
  void TMInsertTaskMgr(SarnTaskMgr* pTaskMgr, bool openNow);
  void TMDynInsertTaskMgr(SarnTaskMgr* pTaskMgr);
  // Move every occurrence between the running and the halted list.  A halted
  // task manager keeps working on frames from MDP but is not found by
  // FindTaskMgrByID (local delivery), GetCurrentTask, Run or Check.
  void TMHaltTaskMgr(SarnTaskMgr* pTaskMgr);
  void TMRerunTaskMgr(SarnTaskMgr* pTaskMgr);
  // The first running (halted) task manager with that id, or null.
  SarnTaskMgr* FindTaskMgrByID(unsigned char taskMgrID);
  SarnTaskMgr* FindHaltTaskMgrByID(unsigned char taskMgrID);
  // The task the calling thread runs in any running task manager, or null.
  SarnTask* GetCurrentTask();
  // Opens every running task manager that is not open.
  void Check();

  // The pre-dispatch hook (null removes it).  Set always returns 0.
  int SetPreHandleMsgFunc(SarnHandleMsgFunc func);
  SarnHandleMsgFunc GetPreHandleMsgFunc();

  // ---- Counters and monitors ----
  // Counters 0..SARN_COUNTER_NUM - 1, active only while counters are enabled.
  // UpdateCounter adds delta (a negative delta at least the value clears it).
  void UpdateCounter(int index, long delta);
  void SetCounter(int index, long value);
  // The value, reset to 0 when reset is not 0; 0 when disabled or out of range.
  unsigned long GetCounterValue(int index, int reset);
  // Installs a monitor of MDP connection loss and recovery when none is
  // installed (true).  The monitor stays the application's.
  bool StartMdpConnMonitor(SarnMdpConnMon* pMon);
  void StopMdpConnMonitor();
  // Installs the message monitor and opens its threads when pTask is not
  // null and none is installed (true).
  bool StartMsgMonitor(SarnMsgMonTask* pTask);
  // Uninstalls the message monitor once every one of its threads has ended;
  // the monitor (the caller's to delete), or null when none was installed.
  SarnMsgMonTask* StopMsgMontor();
  // Writes the runtime's state to the log: thread limits, the MDP peer and
  // every running task manager with its tasks.
  void DumpInfo();

  // ---- Sending ----
  // 1 when the frame was delivered locally or queued for MDP, 0 otherwise.
  // The frame belongs to the send path whatever the result.  A frame to the
  // own process (ReceiverProcID and ReceiverProcHandle the own, own handle
  // not 0, MsgType neither 1 nor 2) is dispatched to the task manager named by
  // its ReceiverModule; a frame that cannot be sent for want of a connection
  // is answered to the sending task with a MsgType 7 frame, ErrCode 5.
  int SendMSG(CmdMSG* pCmdMsg);
  void SarnSendAsynMsgToMDP(CmdMSG* pCmdMsg);
  // Local delivery to task manager taskMgrId of this process whatever the
  // frame's addresses say.  1 dispatched, 0 otherwise; the frame is taken.
  int SarnOutSendMsg(CmdMSG* pMsg, unsigned char taskMgrId);
  // Sends the exit notice (MsgType 9) to MDP; the SendMSG result.
  int SendExitMsgToMDP();
  // 1 when the connection handler exists and its connection is open.
  int IsConnectedMdp() const;

  // ---- Synchronous exchanges with MDP (callers other than tasks) ----
  // req (host order) is always taken over.  1 with resp set (host order; the
  // caller frees it), 0 otherwise.  timeout in seconds.  Not on the reactor
  // thread while the event loop runs.
  int SarnSendSynMsgToMDP(CmdMSG* req, CmdMSG*& resp, int timeout);
  // The process handles registered for procId, by address: the reply's
  // payload length, -1 on failure.
  int GetProcHandleByProcId(unsigned short procId,
                            std::map<std::string, std::list<unsigned short>>& handles);
  // The connections of MDP: the sum of the records' numbers, -1 on failure
  // (also when the sum does not fit in an int).
  int GetMdpConInfo(unsigned short procId, std::list<_MDPCONINFO>& conns);
  // A registration exchange with MDP of MsgType msgType; 1 with pResp set
  // (the caller frees it), 0 otherwise.
  int SarnSendRegReqMsgToMDP(unsigned char msgType, RegReqFrame* pReq, RespToRegFrame*& pResp,
                             int timeout);

 private:
  // The manager's side of the link: what the connection handler and the
  // sender thread ask of their process.
  class LinkHost;

  friend class SarnTask;
  friend class SarnTaskMgr;
  friend class SarnGnlTask;
  friend class SarnGnlTaskMgr;
  friend class SarnAppMgrTestPeer;
  friend ACE_THR_FUNC_RETURN SarnTaskmgrMsgDisp_svc(void* arg);
  friend void SarnSetExitFlag();

  // The link host of the process's instance, null without an instance.
  static LinkHost* InstanceLinkHost();

  // A copy of pMsg (header converted back to host order when
  // inNetworkOrder) for the message monitor, if one is installed; pMsg is
  // never changed.
  void NotifyMsgMonTask(const CmdMSG* pMsg, bool inNetworkOrder);

  // The send path behind SendMSG and the tasks' send operations.
  int SendOneMsg_i(CmdMSG* pCmdMsg);
  // Local delivery: pre-dispatch hook, then Dispatch of the task manager.
  int SendOneMsgInside_i(CmdMSG* pCmdMsg, unsigned char taskMgrId);
  // Answers the sender of a frame that could not be sent with a MsgType 7
  // frame carrying errCode.  0 answered, -1 otherwise.  The frame stays the
  // caller's.
  int HandleSendMsgFail(const SarnCmdMSG* pMsg, SarnErrorCode errCode);
  bool IsNeedCompress(CmdMSG* pMsg);
  int CompressMSG(CmdMSG*& pMsg);

  // Event handlers (type 0, 1) and task factories; 0 set, 1 refused.
  int RegEventMsgHandler(int type, SarnEventMsgFunc func);
  int RegTaskFactory(int type, SarnGnlTaskFactory func);

  // Rebuilds the MDP address list from sarn.cfg (the int is unused).
  int LoadIpAddrFromCfg(int unused, std::string& firstAddr);
  // Seconds from the time of day t to now (dates are not compared).
  int GetElapseTime(const ACE_Date_Time& t) const;

  ACE_Reactor* m_pReactor;
  LinkHost* m_pLinkHost;
  SarnSysTask* m_pSysTask;
  SarnAppHandler* m_pHandler;
  std::list<SarnTaskMgr*> m_lstTaskMgr;
  std::list<SarnTaskMgr*> m_lstHaltTaskMgr;
  ACE_Thread_Mutex m_TaskMgrListMutex;
  ACE_Thread_Manager* m_pThdMgr;
  long m_lTimerId;
  unsigned int m_ulCounter[SARN_COUNTER_NUM];
  ACE_Thread_Mutex m_CounterMutex;
  bool m_bMultiProcess;
  std::atomic<SarnMsgMonTask*> m_pMsgMonTask;  // changed under m_MsgMonMutex
  ACE_Thread_Mutex m_MsgMonMutex;
  SarnMdpConnMon* m_pMdpConnMon;
  ACE_Thread_Mutex m_MdpConnMonMutex;
  SarnHandleMsgFunc m_pfunHandleMsgBefDisp;
  ACE_RW_Thread_Mutex m_HandleMsgBefDispLock;
  SarnEventMsgFunc m_pProcInFunc;
  SarnEventMsgFunc m_pProcBtwFunc;
  ACE_RW_Thread_Mutex m_ProcInFuncLock;
  ACE_RW_Thread_Mutex m_ProcBtwFuncLock;
  SarnGnlTaskFactory m_pProcInFactoryFunc;
  SarnGnlTaskFactory m_pProcBtwFactoryFunc;
  ACE_RW_Thread_Mutex m_ProcInFactoryLock;
  ACE_RW_Thread_Mutex m_ProcBtwFactoryLock;
  bool m_bInit;
  // Ids whose inbound queue this manager made (it deletes them).
  bool m_bOwnTaskMgrQueue[SARN_MAX_TASKMGR_COUNT];
  bool m_bPoolInit;   // InitProcessEnv set up the frame pool
  bool m_bDebugInit;  // InitProcessEnv set up the logging manager

  static SarnAppMgr* m_pInstance;
  static ACE_Thread_Mutex m_Mutex;
};

// Installs (null: removes) the pre-work hook; it is never replaced while a
// task runs it.  Always 0.
SARN_API int SetPreWorkTaskMsgFunc(SarnHandleMsgFunc func);

// The own process's identity.
SARN_API unsigned short SarnGetProcHandle();
SARN_API unsigned short SarnGetDeskId();
SARN_API unsigned short SarnGetProcId();
// The process exit flag, the one shutdown signal of the runtime.
SARN_API bool SarnIsExit();
SARN_API void SarnSetExitFlag();
// The instance made by SarnAppMgr::Instance, null after Destroy.
SARN_API SarnAppMgr* SarnGetAppMgr();
// Withdrawn; logs and returns 255.
SARN_API unsigned char SarnGetLangType();
// Full path of sarn.cfg, known after InitProcessEnv.
SARN_API const char* SarnGetCfgFileName();
// The thread manager of the instance, or null.
SARN_API ACE_Thread_Manager* SarnGetThrMgr();
/// @name Exit codes
/// What SarnRunEventLoop and SarnGetExitCode return, for main to return: a
/// supervisor then tells an orderly stop from a refused registration.
/// @{
/// Stopped in order: SIGINT or SIGTERM, an exit notice from MDP, or
/// SarnSetExitFlag / SarnAppMgr::Shutdown.
const int SARN_EXIT_OK = 0;
/// The registration with MDP failed and stopped the process: MDP closed the
/// connection or gave an unusable answer ("Register To MDP %s:%d Failure").
const int SARN_EXIT_REG_FAILED = 3;
/// MDP has another instance of this single-instance process id
/// ("Another instance is running!").
const int SARN_EXIT_ANOTHER_INSTANCE = 4;
/// Another process holds the static process handle asked for
/// ("Static ProcHandle is repeat!").
const int SARN_EXIT_HANDLE_HELD = 5;
/// @}

/// Runs the event loop on the calling thread, then stops and waits for every
/// runtime thread.  Returns SarnGetExitCode(), which main should return:
/// @code
///   return SarnRunEventLoop();  // after SarnAppMgr::Destroy() as needed
/// @endcode
/// Without an instance it returns at once.
SARN_API int SarnRunEventLoop();
/// Why the process stops: SARN_EXIT_OK, or the SARN_EXIT_* of the
/// registration that stopped it (the first one, when several did).
SARN_API int SarnGetExitCode();
// Waits without limit for every thread of the instance's thread manager.
SARN_API void SarnWaitThreadExit();
// True once SIGINT or an exit notice from MDP arrived.
SARN_API bool GetReceiveSIGINTFlag();
// The task the calling thread runs in the running task manager taskMgrId
// (or, without an id, in any running task manager); null when none.
SARN_API SarnTask* SarnGetCurrentTask(unsigned char taskMgrId);
SARN_API SarnTask* SarnGetCurrentTask();
// Idle workers of the running task manager taskMgrId; 0 when none.
SARN_API int SarnGetIdleThreadNum(unsigned char taskMgrId);

#endif  // SARN_APP_MGR_H_
