// The application manager's life: construction, process initialisation, the
// event loop, shutdown and destruction, the counters and the exported process
// functions.

#include "runtime/app_mgr_internal.h"

#include <ace/Date_Time.h>
#include <ace/Guard_T.h>
#include <ace/High_Res_Timer.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Timer_Queue.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "frame/frame_pool.h"
#include "link/app_handler.h"
#include "link/sys_task.h"
#include "runtime/app_mgr_link_host.h"
#include "runtime/config_internal.h"
#include "runtime/registry.h"
#include "runtime/task_mgr_reactor.h"
#include "sarn/config.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "support/trace_internal.h"
#include "frame/frame_block.h"

// Builds the process's application manager, brings up its reactor, connection handler and sender
// task, runs the event loop until the exit flag is seen, and then takes everything down. The calls
// go Instance, InitProcessEnv, SarnRunEventLoop, Destroy; the loop function itself asks the
// threads to stop and joins them before it returns. The process-wide exit flag is the common stop
// signal: setting it is not enough for a thread asleep on a queue or in the reactor, so each place
// that sets it for shutdown also wakes sleepers. SarnAppMgr::m_Mutex guards the instance pointers,
// while the counters and the task manager list have locks of their own.
SarnAppMgr* g_pAppMgrInst = nullptr;
std::string g_SarnCfgFileName;
bool g_bNMSSSLMode = false;
std::atomic<bool> g_bEventLoopRunning{false};
ACE_Thread_Mutex g_mutexEventLoop;
SarnAppMgr* SarnAppMgr::m_pInstance = nullptr;
ACE_Thread_Mutex SarnAppMgr::m_Mutex;
bool g_bSarnCounterEnable = false;
SarnHandleMsgFunc g_pfunHandleMsgBefTaskWork = nullptr;
ACE_RW_Thread_Mutex g_HandleMsgBefTaskWorkLock;

namespace {

// Consecutive reactor errors between two log lines of Run.
const int kRunErrorLogEvery = 300;
// Interval of the connection handler's timer.
const int kHandlerTimerSeconds = 5;
// Process handles an application may choose.
const unsigned short kMaxProcHandle = 10000;

// Writes to plain stdio because construction runs before InitProcessEnv sets up the debug manager.
// The exit value -1 reaches a POSIX parent as status 255.
void FailConstruction(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
  std::exit(-1);
}

// How the calendar service stops (SarnSetCalendarStop).
std::atomic<SarnServiceStopFunc> g_pfnCalendarStop{nullptr};

// Taking the mutex makes the change wait for a direct exchange with MDP that holds it, so the flag
// never flips in the middle of one.
void SetEventLoopRunning(bool running) {
  ACE_Guard<ACE_Thread_Mutex> guard(g_mutexEventLoop);
  g_bEventLoopRunning = running;
}

}  // namespace

// ---- Exported process functions ----

unsigned short SarnGetProcHandle() { return g_AppInstProcHandle; }
unsigned short SarnGetDeskId() { return g_AppInstDeskID; }
unsigned short SarnGetProcId() { return g_AppInstProcID; }
bool SarnIsExit() { return SarnAppIsExit(); }

void SarnSetExitFlag() {
  SetSarnAppExit(true);
  // The event loop waits for events without limit: wake it so that it sees
  // the flag now rather than at the next timer.
  ACE_Guard<ACE_Thread_Mutex> guard(SarnAppMgr::m_Mutex);
  // Never blocks: when the notification pipe is full the loop wakes anyway.
  ACE_Time_Value noWait(ACE_Time_Value::zero);
  // The lock held here keeps Destroy from clearing the pointer and deleting the manager between
  // this test and the notify.
  if (g_pAppMgrInst != nullptr && g_pAppMgrInst->m_pReactor != nullptr)
    g_pAppMgrInst->m_pReactor->notify(nullptr, ACE_Event_Handler::EXCEPT_MASK, &noWait);
}

SarnAppMgr* SarnGetAppMgr() { return g_pAppMgrInst; }

unsigned char SarnGetLangType() {
  SarnOutputLevelString(SARN_LOG_WARNING, "error, this interface has been delete!!!");
  return 255;
}

const char* SarnGetCfgFileName() { return g_SarnCfgFileName.c_str(); }

ACE_Thread_Manager* SarnGetThrMgr() {
  return g_pAppMgrInst != nullptr ? g_pAppMgrInst->getThrdMgr() : nullptr;
}

// Blocks the calling thread until the exit flag or the reactor's own stop ends Run. ExitThreads
// must come before the wait, since threads asleep on their queues would otherwise never return to
// be joined.
int SarnRunEventLoop() {
  SarnAppMgr* appMgr = g_pAppMgrInst;
  if (appMgr == nullptr) return SarnGetExitCode();
  SarnOutputString_i("App has called run event loop!");
  SetEventLoopRunning(true);
  appMgr->Run();
  appMgr->ExitThreads();
  SarnWaitThreadExit();
  SetEventLoopRunning(false);
  return SarnGetExitCode();
}

// Translates the registration result into the process's exit code. The constructor resets that
// result to 0, so a run without a refusal gives SARN_EXIT_OK; a non-zero value without a case of
// its own counts as a failed registration.
int SarnGetExitCode() {
  switch (g_iRegStopResult.load()) {
    case 0:
      return SARN_EXIT_OK;
    case SARN_ANOTHER_INSTANCE_IS_RUNNING:
      return SARN_EXIT_ANOTHER_INSTANCE;
    case SARN_STATIC_RROCHANDLE_IS_REPEAT:
      return SARN_EXIT_HANDLE_HELD;
    default:
      return SARN_EXIT_REG_FAILED;
  }
}

void SarnWaitThreadExit() {
  if (g_pAppMgrInst != nullptr) g_pAppMgrInst->getThrdMgr()->wait();
}

bool GetReceiveSIGINTFlag() { return g_bReceiveSIGINT; }

SarnTask* SarnGetCurrentTask(unsigned char taskMgrId) {
  if (g_pAppMgrInst == nullptr) return nullptr;
  SarnTaskMgr* taskMgr = g_pAppMgrInst->FindTaskMgrByID(taskMgrId);
  return taskMgr != nullptr ? taskMgr->GetCurrentTask() : nullptr;
}

SarnTask* SarnGetCurrentTask() {
  return g_pAppMgrInst != nullptr ? g_pAppMgrInst->GetCurrentTask() : nullptr;
}

// Zero is also the answer when there is no manager or no task manager with this id, so it does not
// prove that all threads are busy.
int SarnGetIdleThreadNum(unsigned char taskMgrId) {
  if (g_pAppMgrInst == nullptr) return 0;
  SarnTaskMgr* taskMgr = g_pAppMgrInst->FindTaskMgrByID(taskMgrId);
  return taskMgr != nullptr ? taskMgr->GetIdleThreadNum() : 0;
}

// ---- Instance and Destroy ----

void SarnSetCalendarStop(SarnServiceStopFunc func) { g_pfnCalendarStop.store(func); }

// The lock covers the whole construction, so two first callers get the same object. After Destroy
// has cleared the pointers, the next call makes a new manager.
SarnAppMgr* SarnAppMgr::Instance() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
  if (m_pInstance == nullptr) {
    m_pInstance = new SarnAppMgr;
    g_pAppMgrInst = m_pInstance;
  }
  return m_pInstance;
}

// Does nothing to the manager when none exists, but still stops the calendar and frees the reply
// queues. ExitThreads may have run already at the end of SarnRunEventLoop; it runs again here for
// a process that never entered the loop.
void SarnAppMgr::Destroy() {
  if (g_bReceiveSIGINT) SarnOutputString_i("Receive SIGINT signal.\n");
  SarnOutputString_i("Receive SarnAppMgr::Destroy.\n");
  if (SarnServiceStopFunc stopCalendar = g_pfnCalendarStop.load()) stopCalendar();
  SarnAppMgr* instance = nullptr;
  {
    // Held only to copy the pointer: a thread joined below may need m_Mutex in Instance or
    // SarnSetExitFlag, and keeping it over the wait would deadlock.
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    instance = m_pInstance;
  }
  if (instance != nullptr) {
    instance->ExitThreads();
    instance->m_pThdMgr->wait();
    {
      // Both pointers go null before the delete, so that SarnSetExitFlag, under the same lock,
      // finds either a live manager or none.
      ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
      g_pAppMgrInst = nullptr;
      m_pInstance = nullptr;
    }
    delete instance;
  }
  // These queues belong to the process and not to the manager. Their frames are separate
  // allocations from the message blocks, so the queued blocks are freed explicitly before each
  // queue is deleted.
  for (int i = 0; i < SARN_NOT_BASE_TASK_QUEUE_NUM; ++i) {
    if (g_NotBaseTaskMsgQueue[i] == nullptr) continue;
    SarnFreeQueuedBlocks(g_NotBaseTaskMsgQueue[i]);
    delete g_NotBaseTaskMsgQueue[i];
    g_NotBaseTaskMsgQueue[i] = nullptr;
  }
}

// ---- Construction and destruction ----

SarnAppMgr::SarnAppMgr()
    : m_pReactor(nullptr),
      m_pLinkHost(nullptr),
      m_pSysTask(nullptr),
      m_pHandler(nullptr),
      m_pThdMgr(nullptr),
      m_lTimerId(-1),
      m_ulCounter(),
      m_bMultiProcess(false),
      m_pMsgMonTask(nullptr),
      m_pMdpConnMon(nullptr),
      m_pfunHandleMsgBefDisp(nullptr),
      m_pProcInFunc(nullptr),
      m_pProcBtwFunc(nullptr),
      m_pProcInFactoryFunc(nullptr),
      m_pProcBtwFactoryFunc(nullptr),
      m_bInit(false),
      m_bOwnTaskMgrQueue(),
      m_bPoolInit(false),
      m_bDebugInit(false) {
  SarnTaskMgrReactor* impl = new (std::nothrow) SarnTaskMgrReactor;
  // With true the reactor owns impl, and deleting m_pReactor later deletes both.
  if (impl != nullptr) m_pReactor = new (std::nothrow) ACE_Reactor(impl, true);
  if (m_pReactor == nullptr) {
    // No reactor took ownership on this path, so impl is still ours to delete; it may be null.
    delete impl;
    FailConstruction("SarnAppMgr::SarnAppMgr(), failed to new ACE_Reactor\n");
  }
  // A constructor cannot return an error, so a reactor that failed to open shows only here.
  if (!impl->initialized()) {
    FailConstruction(
        "SarnAppMgr::SarnAppMgr(), failed to initialize ACE_Reactor\nThe process will exit so that "
        "you can check the network.\nYou need to check whether there is any socket handle causing "
        "initialization failure of the socket.");
  }
  // The sender task is given the link host and the thread manager, so both have to exist first;
  // the destructor deletes them after it.
  m_pThdMgr = new ACE_Thread_Manager;
  m_pLinkHost = new LinkHost(this);
  m_pSysTask = new (std::nothrow) SarnSysTask(m_pLinkHost, m_pThdMgr);
  if (m_pSysTask == nullptr)
    FailConstruction("SarnAppMgr::SarnAppMgr(), failed to new SarnSysTask\n");
  // A manager made after an earlier Destroy must not inherit the old exit flag or registration
  // result. The process id is cleared too, so it has to be set after construction.
  g_AppInstProcID = 0;
  g_bReceiveSIGINT = false;
  g_iRegStopResult = 0;
  SetSarnAppExit(false);
}

// Expects the threads to have ended, as Destroy ensures. Objects go before the things they point
// to: the handler before the reactor, the sender task before the link host and the thread manager.
SarnAppMgr::~SarnAppMgr() {
  m_pReactor->end_reactor_event_loop();
  // The handler exists only if InitProcessEnv got that far. The reactor must forget its timer,
  // signals and socket before the delete, and DONT_CALL keeps it from calling handle_close on the
  // way.
  if (m_pHandler != nullptr) {
    m_pReactor->cancel_timer(m_lTimerId, nullptr, 1);
    m_pReactor->remove_handler(SIGINT, nullptr);
    m_pReactor->remove_handler(SIGTERM, nullptr);
    m_pReactor->remove_handler(SIGHUP, nullptr);
    m_pReactor->remove_handler(m_pHandler,
                               ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    delete m_pHandler;
    m_pHandler = nullptr;
  }
  delete m_pSysTask;
  m_pSysTask = nullptr;

  for (SarnTaskMgr* taskMgr : m_lstTaskMgr) delete taskMgr;
  for (SarnTaskMgr* taskMgr : m_lstHaltTaskMgr) delete taskMgr;
  m_lstTaskMgr.clear();
  m_lstHaltTaskMgr.clear();
  // The inbound queues this manager made; their dispatch threads have ended.
  for (int id = 0; id < SARN_MAX_TASKMGR_COUNT; ++id) {
    // A queue that someone else put into the global table has no ownership mark and is left to its
    // maker.
    if (!m_bOwnTaskMgrQueue[id] || g_TaskmgrMsgQueue[id] == nullptr) continue;
    SarnFreeQueuedBlocks(g_TaskmgrMsgQueue[id]);
    delete g_TaskmgrMsgQueue[id];
    g_TaskmgrMsgQueue[id] = nullptr;
    m_bOwnTaskMgrQueue[id] = false;
  }

  delete m_pReactor;
  m_pReactor = nullptr;
  delete m_pLinkHost;
  m_pLinkHost = nullptr;
  // The monitors and hooks are borrowed from the application, so they are cleared and not deleted.
  m_pMsgMonTask = nullptr;
  m_pMdpConnMon = nullptr;
  m_pfunHandleMsgBefDisp = nullptr;
  m_pProcInFunc = nullptr;
  m_pProcBtwFunc = nullptr;
  m_pProcInFactoryFunc = nullptr;
  m_pProcBtwFactoryFunc = nullptr;
  delete m_pThdMgr;
  m_pThdMgr = nullptr;

  // The two flags limit this to what InitProcessEnv really started. The pool ends after the queued
  // frames above were freed, and the debug manager ends last.
  if (m_bPoolInit) SarnMsgPoolFini();
  if (m_bDebugInit) ReleaseSarnDebugMgr();
}

// ---- Initialisation ----

int SarnAppMgr::InitProcessEnv(unsigned short procId, const char* moduleName, bool bMultiProcess,
                               unsigned short procHandle, tagMdpAddrInfo* pMdpAddrInfo) {
  // Returns 1 on success and 0 at the first failure. Nothing is undone here on failure:
  // m_bDebugInit, m_bPoolInit and m_pHandler record how far it got, and the destructor cleans up
  // from them.
  if (m_pReactor == nullptr || m_pThdMgr == nullptr || m_pSysTask == nullptr) {
    std::puts(m_pReactor == nullptr  ? "SarnAppMgr.m_pReactor is NULL"
              : m_pThdMgr == nullptr ? "SarnAppMgr.m_pThdMgr is NULL"
                                     : "SarnAppMgr.m_pSysTask is NULL");
    return 0;
  }
  // 10000 is accepted and 10001 refused; 0 passes and leaves the current handle as it is.
  if (procHandle > kMaxProcHandle) {
    SarnOutputLevelString(SARN_LOG_WARNING, "Input ProcHandle is invalid;");
    return 0;
  }
  if (procHandle != 0) g_AppInstProcHandle = procHandle;
  g_AppInstProcID = procId;
  m_bMultiProcess = bMultiProcess;

  std::string root = SarnGetRootPath();
  if (root.empty()) {
    std::fputs("Getting the envionment variable SARN failed.\n", stdout);
    return 0;
  }
  // A failure is only logged, and start-up goes on in the current directory.
  if (ACE_OS::chdir(root.c_str()) != 0)
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnAppMgr::InitProcessEnv chdir %s fail, errno=%d", root.c_str(), errno);
  g_SarnCfgFileName = SarnGetDefaultCfgFile();
  const char* cfgFile = g_SarnCfgFileName.c_str();

  SarnLoadProcessConfig(cfgFile);

  if (!InitSarnDebugMgr(moduleName, g_AppInstProcID)) return 0;
  m_bDebugInit = true;
  // Kept apart from the loading above, which runs before the debug manager exists; from here on
  // the configuration can be checked with logging available.
  SarnCheckProcessConfig(cfgFile);

  SarnMsgPoolInit();
  m_bPoolInit = true;

  // The timer queue takes its time from the monotonic high-resolution clock,
  // so that a change of the wall clock does not move timers.
  m_pReactor->timer_queue()->gettimeofday(&ACE_High_Res_Timer::gettimeofday_hr);

  g_bSSLMode = false;
  g_bNMSSSLMode = g_bMdpTls;

  // Addresses come either from the caller's list or from the configuration, never from both, and
  // start-up fails without a usable result.
  if (pMdpAddrInfo != nullptr) {
    if (SarnLoadIpAddrFromList(cfgFile, pMdpAddrInfo->strMdpAddrList) != 1) return 0;
  } else {
    std::string firstAddr;
    if (LoadIpAddrFromCfg(0, firstAddr) != 1) {
      SarnOutputLevelString(SARN_LOG_ERROR, "Read MDPIP and Port fail.");
      SarnReportNoMdpAddress(cfgFile);
      return 0;
    }
  }
  SarnOutputString_i(g_bNMSSSLMode ? "NMS is security mode now." : "NMS is normal mode now.");

  m_pHandler = new (std::nothrow) SarnAppHandler(m_pLinkHost, ACE_INET_Addr("127.0.0.1:9800"), false);
  if (m_pHandler == nullptr) {
    SarnOutputLevelString(SARN_LOG_ERROR, "SarnAppMgr.m_pHandler is NULL!");
    return 0;
  }
  // The result is not checked, because a link that is down now is tried again at the handler's
  // timer ticks. A refused registration raises the exit flag instead, so Run then returns at once.
  m_pHandler->ConnectMdpList();

  m_pReactor->register_handler(m_pHandler, ACE_Event_Handler::READ_MASK);
  m_pReactor->register_handler(SIGINT, m_pHandler);
  m_pReactor->register_handler(SIGTERM, m_pHandler);
  m_pReactor->register_handler(SIGHUP, m_pHandler);
  // The zero delay makes the first tick due immediately, then one follows every 5 seconds. The
  // handler counts in ticks: a heartbeat every 18 ticks is 90 seconds, and 360 silent ticks are 30
  // minutes.
  m_lTimerId = m_pReactor->schedule_timer(m_pHandler, nullptr, ACE_Time_Value::zero,
                                          ACE_Time_Value(kHandlerTimerSeconds));

  // Both marks are set before open starts the sender thread. As they are equal, producers held
  // back by a full queue may go on as soon as it has drained to that same level.
  m_pSysTask->msg_queue()->high_water_mark(SARN_TASK_QUEUE_WATERMARK);
  m_pSysTask->msg_queue()->low_water_mark(SARN_TASK_QUEUE_WATERMARK);
  m_pReactor->owner(ACE_Thread::self());
  m_pSysTask->open(0);

  SarnReadCounterEnable(cfgFile, g_bSarnCounterEnable);
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
    for (unsigned int& counter : m_ulCounter) counter = 0;
  }
  SarnLoadAsnTraceFlags(cfgFile);

  SarnOutputString_i("Application start successful!");
  // Set last, so IsInit is true only after every step above has passed.
  m_bInit = true;
  return 1;
}

bool SarnAppMgr::IsInit() const { return m_bInit; }
bool SarnAppMgr::IsMultiprocess() const { return m_bMultiProcess; }

int SarnAppMgr::LoadIpAddrFromCfg(int, std::string& firstAddr) {
  return SarnLoadIpAddrFromCfg(SarnGetDefaultCfgFile().c_str(), firstAddr);
}

bool SarnAppMgr::setTaskmgrMaxThreadNum(unsigned int n) { return SarnSetTaskmgrMaxThreadNum(n); }

// Before initialisation this logs a warning and still returns the current value; GetRunSslMode
// does the same for its own flag.
bool SarnAppMgr::GetCfgSslMode() const {
  if (!IsInit()) SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::GetCfgSslMode() SarnAppMgr is not init.\n");
  return g_bNMSSSLMode;
}

bool SarnAppMgr::GetRunSslMode() const {
  if (!IsInit()) SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::GetRunSslMode() SarnAppMgr is not init.\n");
  return g_bSSLMode;
}

// ---- Event loop and shutdown ----

void SarnAppMgr::Run() {
  {
    // Task managers created before the loop are opened here; those already open are skipped, so
    // their threads are not started twice.
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
    for (SarnTaskMgr* taskMgr : m_lstTaskMgr) {
      if (taskMgr != nullptr && !taskMgr->IsOpen()) taskMgr->open(0);
    }
  }
  // The loop may run on another thread than InitProcessEnv did, so ownership of the reactor moves
  // to the caller.
  m_pReactor->owner(ACE_Thread::self());
  int errors = 0;
  const ACE_Time_Value pause(1);
  for (;;) {
    // Tested before each wait. SarnSetExitFlag sets the flag first and notifies second, so a flag
    // raised just after this test still ends the wait below through the pending notification.
    if (SarnAppIsExit()) return;
    if (m_pReactor->reactor_event_loop_done()) {
      SarnOutputString_i("SarnAppMgr::Run, exit");
      return;
    }
    // The one-second pause keeps a lasting error from spinning the thread. The first failure is
    // logged at once, the next 298 are silent, and the 300th logs again and restarts the count. A
    // successful pass does not clear the count.
    if (m_pReactor->handle_events() == -1) {
      if (errors == 0)
        SarnOutputLevelFrmt(SARN_LOG_WARNING,
            "SarnAppMgr::Run, a error in the Reactor,handle_events return -1,errno=%d", errno);
      ACE_OS::sleep(pause);
      ++errors;
    }
    if (errors >= kRunErrorLogEvery) {
      errors = 0;
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnAppMgr::Run, a error in the Reactor,handle_events return -1,errno=%d", errno);
    }
  }
}

// Only requests the stop and returns without waiting. The threads are ended and joined by
// SarnRunEventLoop once Run has returned, and the manager is freed by Destroy.
void SarnAppMgr::Shutdown() {
  SarnAppMgr* instance = m_pInstance;
  if (instance == nullptr) return;
  SarnOutputString_i("SarnAppMgr::Shutdown,Set Exit Flag!");
  // The woken event loop sees the flag and returns.  The reactor's own stop
  // flag is not set from here: the loop's thread reads it without a lock.
  SarnSetExitFlag();
}

// Asks the threads to stop but does not join them; the callers wait afterwards. The flag is set
// before the wake-ups, since a thread woken earlier would find it clear and go back to sleep.
void SarnAppMgr::ExitThreads() {
  SarnOutputString_i("enter SarnAppMgr::ExitThreads!");
  SetSarnAppExit(true);

  // A heartbeat-type frame at the head of the sender queue wakes the sender
  // thread, which then sees the exit flag.  It never waits for room: a full
  // queue has frames for the sender thread anyway, and waiting could block
  // shutdown for good while MDP is gone.
  ACE_Time_Value now = ACE_OS::gettimeofday();
  CmdMSG* wake = new (CMDMSG_HEADLEN) CmdMSG;
  if (wake == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::ExitThreads new failed!");
  } else {
    wake->MsgType = MSG_HEARTBEAT;
    ACE_Message_Block* block = SarnNewFrameBlock(wake);
    if (block == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::ExitThreads new failed!");
      delete wake;
    } else if (m_pSysTask == nullptr || m_pSysTask->ungetq(block, &now) == -1) {
      // Releasing the block does not free the frame it refers to, so a refused wake-up needs both
      // calls. Once queued, both belong to the sender queue.
      delete wake;
      block->release();
    }
  }

  // Covers every possible id, in use or not. A failed wake-up is logged and the remaining ids
  // still get theirs.
  for (int id = 0; id < SARN_MAX_TASKMGR_COUNT; ++id) {
    if (SarnPostDispWakeUp(id) == -1)
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnAppMgr::ExitThreads ExitThreadMsg [TMGRID=%d] Timer enqueue_tail fail.", id);
  }

  ReleaseAllThread();
  // The monitor this returns is dropped without being deleted, as the manager does not own it.
  StopMsgMontor();
  StopMdpConnMonitor();
}

ACE_Thread_Manager* SarnAppMgr::getThrdMgr() { return m_pThdMgr; }

// Seconds from t to now by time of day alone; dates are ignored, so 25 hours count as 3600. Across
// midnight, 23:59:50 to 00:00:10 gives 1 hour, -59 minutes and -40 seconds: 3600 - 3540 - 40 = 20.
int SarnAppMgr::GetElapseTime(const ACE_Date_Time& t) const {
  ACE_Date_Time now;
  long hours = now.hour() - t.hour();
  if (hours < 0) hours += 24;
  long total = hours * 3600;
  long minutes = now.minute() - t.minute();
  // With an hour already in the total, a negative difference simply subtracts: 10:50 to 11:05 is
  // 3600 - 2700 = 900.
  if (total == 0 && minutes < 0) minutes += 60;
  total += minutes * 60;
  long seconds = now.second() - t.second();
  if (total == 0 && seconds < 0) seconds += 60;
  total += seconds;
  return static_cast<int>(total);
}

// ---- Counters ----

void SarnAppMgr::UpdateCounter(int index, long delta) {
  // Disabled counters and indexes out of range are ignored without a log line, before the lock is
  // taken.
  if (!g_bSarnCounterEnable || index < 0 || index >= SARN_COUNTER_NUM || delta == 0) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
  unsigned int& counter = m_ulCounter[index];
  // Decrements stop at zero: 5 with delta -8 becomes 0. With delta -3 the else branch adds
  // 4294967293, which wraps in 32 bits to 2.
  if (delta < 0 && static_cast<unsigned long>(-delta) >= counter) {
    counter = 0;
  } else {
    counter += static_cast<unsigned int>(delta);
  }
}

void SarnAppMgr::SetCounter(int index, long value) {
  if (!g_bSarnCounterEnable || index < 0 || index >= SARN_COUNTER_NUM) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
  m_ulCounter[index] = static_cast<unsigned int>(value);
}

// Reading and clearing happen under one lock, so no update falls between them and gets lost. Zero
// is also returned for disabled counters and bad indexes.
unsigned long SarnAppMgr::GetCounterValue(int index, int reset) {
  if (!g_bSarnCounterEnable || index < 0 || index >= SARN_COUNTER_NUM) return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
  unsigned long value = m_ulCounter[index];
  if (reset != 0) m_ulCounter[index] = 0;
  return value;
}
