/*
 * Defines the process-wide state and the application manager's lifetime, task manager list,
 * counters and send entry points. The manager owns its reactor, its thread manager and the task
 * managers inserted into it, and its destructor frees them all. List access during operation goes
 * through one mutex and counter access through another. Outgoing frames pass from SendMSG to
 * SendOneMsg_i, which takes ownership of them.
 */
#include "runtime/sarn_app_mgr.h"

#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread_Manager.h>

#include "sarn/task_mgr.h"
#include "support/sarn_baseutil.h"

SarnAppMgr* g_pAppMgrInst = nullptr;
bool g_bReceiveSIGINT = false;
std::string g_SarnCfgFileName;
bool g_bMdpRegisteredOnce = false;
bool g_bSSLMode = false;
bool g_bNMSSSLMode = false;
bool g_bEventLoopRunning = false;
// Guards g_bEventLoopRunning, which the reactor sets before handling events.
ACE_Thread_Mutex g_mutexEventLoop;
SarnAppMgr* SarnAppMgr::m_pInstance = nullptr;
ACE_Thread_Mutex SarnAppMgr::m_Mutex;
unsigned short g_AppInstProcID = 0;
unsigned short g_AppInstProcHandle = 0;
unsigned short g_AppInstDeskID = 0;
bool g_bSarnCounterEnable = false;
SarnHandleMsgFunc g_pfunHandleMsgBefTaskWork = nullptr;
ACE_RW_Thread_Mutex g_HandleMsgBefTaskWorkLock;

bool SarnIsExit() { return SarnAppIsExit(); }

void SarnSetExitFlag() { SetSarnAppExit(true); }

int SetPreWorkTaskMsgFunc(SarnHandleMsgFunc func) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(g_HandleMsgBefTaskWorkLock);
  g_pfunHandleMsgBefTaskWork = func;
  return 0;
}

// The true argument gives the select reactor to the ACE_Reactor, so deleting m_pReactor frees
// both.
SarnAppMgr::SarnAppMgr()
    : m_pReactor(new ACE_Reactor(new ACE_Select_Reactor, true)),
      m_pSysTask(nullptr),
      m_pHandler(nullptr),
      m_pThdMgr(new ACE_Thread_Manager),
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
      m_bPoolInit(false),
      m_bDebugInit(false) {
  // The flag is process-wide, so one left set by an earlier shutdown would stop new loops at once.
  SetSarnAppExit(false);
}

// Takes no lock, so other threads must be done with the lists. Task managers are deleted while the
// reactor and thread manager still exist.
SarnAppMgr::~SarnAppMgr() {
  for (SarnTaskMgr* taskMgr : m_lstTaskMgr) delete taskMgr;
  for (SarnTaskMgr* taskMgr : m_lstHaltTaskMgr) delete taskMgr;
  m_lstTaskMgr.clear();
  m_lstHaltTaskMgr.clear();
  delete m_pReactor;
  delete m_pThdMgr;
}

// Listing hands over ownership: the manager must come from new and be inserted once, since a
// second entry would be deleted twice.
void SarnAppMgr::TMInsertTaskMgr(SarnTaskMgr* pTaskMgr, bool openNow) {
  if (pTaskMgr == nullptr) return;
  if (openNow) pTaskMgr->open(0);
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  m_lstTaskMgr.push_back(pTaskMgr);
}

SarnTaskMgr* SarnAppMgr::FindTaskMgrByID(unsigned char taskMgrID) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  for (SarnTaskMgr* taskMgr : m_lstTaskMgr) {
    if (taskMgr != nullptr && taskMgr->GetTaskMgrID() == taskMgrID) return taskMgr;
  }
  return nullptr;
}

SarnTask* SarnAppMgr::GetCurrentTask() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  for (SarnTaskMgr* taskMgr : m_lstTaskMgr) {
    if (taskMgr == nullptr) continue;
    SarnTask* task = taskMgr->GetCurrentTask();
    if (task != nullptr) return task;
  }
  return nullptr;
}

void SarnAppMgr::ReleaseAllThread() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  for (const std::list<SarnTaskMgr*>* list : {&m_lstTaskMgr, &m_lstHaltTaskMgr}) {
    for (SarnTaskMgr* taskMgr : *list) {
      // Called under the list mutex, so it must not re-enter the list methods.
      if (taskMgr != nullptr) taskMgr->ReleaseWaitingThread(taskMgr->GetThreadNum());
    }
  }
}

ACE_Thread_Manager* SarnAppMgr::getThrdMgr() { return m_pThdMgr; }

void SarnAppMgr::UpdateCounter(int index, long delta) {
  if (!g_bSarnCounterEnable || index < 0 || index >= SARN_COUNTER_NUM || delta == 0) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
  unsigned int& counter = m_ulCounter[index];
  // A decrease stops at zero: 3 with delta -5 gives 0. A smaller one relies on unsigned
  // wrap-around, so 5 with delta -2 adds 4294967294 and ends at 3.
  if (delta < 0 && static_cast<unsigned long>(-delta) >= counter) {
    counter = 0;
  } else {
    counter += static_cast<unsigned int>(delta);
  }
}

// Stores the value converted to unsigned without the floor at zero that UpdateCounter applies.
void SarnAppMgr::SetCounter(int index, long value) {
  if (!g_bSarnCounterEnable || index < 0 || index >= SARN_COUNTER_NUM) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
  m_ulCounter[index] = static_cast<unsigned int>(value);
}

// Reading and resetting under one lock loses no update in between. A result of 0 can also mean
// that counting is off or the index is out of range.
unsigned long SarnAppMgr::GetCounterValue(int index, int reset) {
  if (!g_bSarnCounterEnable || index < 0 || index >= SARN_COUNTER_NUM) return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(m_CounterMutex);
  unsigned long value = m_ulCounter[index];
  if (reset != 0) m_ulCounter[index] = 0;
  return value;
}

// A non-null frame must be made with new and not be touched after the call.
int SarnAppMgr::SendMSG(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputString_i("SarnAppMgr::SendMSG pCmdMsg is null.");
    return 0;
  }
  return SendOneMsg_i(pCmdMsg);
}

// The connection handler does not exist yet in this process: there is no
// connection to MDP.
int SarnAppMgr::IsConnectedMdp() const { return 0; }

// Neither local delivery nor the sender thread exists yet: every frame is
// refused, logged and freed, so that no caller takes it for sent.
int SarnAppMgr::SendOneMsg_i(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputString_i("SarnAppMgr::SendOneMsg_i pCmdMsg is null.");
    return 0;
  }
  // Logged before the delete because it reads the frame.
  SarnOutputFrmtString("SarnAppMgr::SendOneMsg_i, no send path, msg CmdCode=%u discard",
                       pCmdMsg->CmdCode);
  delete pCmdMsg;
  return 0;
}
