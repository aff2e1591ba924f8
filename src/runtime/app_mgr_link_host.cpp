// SarnAppMgr: the link's host (runtime/app_mgr_link_host.h).

#include "runtime/app_mgr_link_host.h"

#include <ace/Guard_T.h>

#include "baseutil/baseutil.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/config_internal.h"
#include "runtime/dump.h"
#include "runtime/registry.h"
#include "sarn/link.h"
#include "sarn/trace.h"

// Answers the link layer's requests by forwarding them to the manager, its members or process-wide
// state. The link reaches this object through InstanceLinkHost. Two calls do more than forward:
// the pre-dispatch hook and the connection monitor run here under the locks that guard their
// pointers, so neither can be replaced in the middle of a call. This hook lets a frame through
// when none is set or when it returns non-zero.
bool SarnAppMgr::LinkHost::PassPreDispatchHook(SarnCmdMSG* frame, SarnTraceGuard& trace) {
  // A read lock lets several threads run the hook at once, while a writer waits for them to
  // finish.
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_pAppMgr->m_HandleMsgBefDispLock);
  SarnHandleMsgFunc hook = m_pAppMgr->m_pfunHandleMsgBefDisp;
  if (hook == nullptr) return true;
  trace.PrintAppend("m_pfunHandleMsgBefDisp[0x%p]", reinterpret_cast<void*>(hook));
  return hook(frame) != 0;
}

ACE_Message_Queue<ACE_MT_SYNCH>* SarnAppMgr::LinkHost::InboundQueue(unsigned char taskMgrId) {
  // The id is used directly as an index, so the table must have an entry for whatever id the link
  // passes.
  return g_TaskmgrMsgQueue[taskMgrId];
}

int SarnAppMgr::LinkHost::SendFrame(CmdMSG* frame) { return m_pAppMgr->SendMSG(frame); }

bool SarnAppMgr::LinkHost::CountersEnabled() { return g_bSarnCounterEnable; }

void SarnAppMgr::LinkHost::UpdateCounter(int index, long delta) {
  m_pAppMgr->UpdateCounter(index, delta);
}

unsigned long SarnAppMgr::LinkHost::GetCounterValue(int index, int reset) {
  return m_pAppMgr->GetCounterValue(index, reset);
}

void SarnAppMgr::LinkHost::NotifyMonitor(const CmdMSG* frame, bool inNetworkOrder) {
  // The manager queues its own copy, so the frame stays with the caller.
  m_pAppMgr->NotifyMsgMonTask(frame, inNetworkOrder);
}

bool SarnAppMgr::LinkHost::StartDump(CmdMSG* frame) { return SarnStartDumpThread(frame); }

void SarnAppMgr::LinkHost::OnExitNotice() { m_pAppMgr->ExitThreads(); }

void SarnAppMgr::LinkHost::OnConnectionChange(bool broken) {
  // Held through the callback, so StopMdpConnMonitor waits for it to end. The callback itself must
  // not start or stop the monitor: the mutex is not recursive and the thread would block on
  // itself.
  ACE_Guard<ACE_Thread_Mutex> guard(m_pAppMgr->m_MdpConnMonMutex);
  SarnMdpConnMon* mon = m_pAppMgr->m_pMdpConnMon;
  if (mon == nullptr) return;
  if (broken) {
    SarnOutputLevelString(SARN_LOG_WARNING, "Begin processing the mdp connection broken ! ");
    mon->OnMdpConnBroken();
    SarnOutputLevelString(SARN_LOG_WARNING, "End processing the mdp connection broken ! ");
  } else {
    SarnOutputString_i("Begin processing the mdp connection resume ! ");
    mon->OnMdpConnResume();
    SarnOutputString_i("End processing the mdp connection resume ! ");
  }
}

int SarnAppMgr::LinkHost::ReloadAddresses(std::string& firstAddr) {
  return m_pAppMgr->LoadIpAddrFromCfg(0, firstAddr);
}

void SarnAppMgr::LinkHost::LoadTraceLevel(const char* cfgFile) { SarnLoadRunTimePrintFlag(cfgFile); }

std::string SarnAppMgr::LinkHost::SslCfgDir(const char* cfgFile) {
  return SarnReadSslCfgPath(cfgFile);
}

bool SarnAppMgr::LinkHost::IsMultiprocess() { return m_pAppMgr->IsMultiprocess(); }

ACE_Reactor* SarnAppMgr::LinkHost::Reactor() { return m_pAppMgr->m_pReactor; }

ACE_Thread_Manager* SarnAppMgr::LinkHost::ThreadManager() { return m_pAppMgr->getThrdMgr(); }

// Hands out the manager's current pointer without a lock and without ownership.
SarnAppHandler* SarnAppMgr::LinkHost::Handler() { return m_pAppMgr->m_pHandler; }

SarnSysTask* SarnAppMgr::LinkHost::Sender() { return m_pAppMgr->m_pSysTask; }

SarnAppMgr::LinkHost* SarnAppMgr::InstanceLinkHost() {
  // Read once, so the null test and the access use the same pointer; after Destroy the result is
  // null.
  SarnAppMgr* appMgr = g_pAppMgrInst;
  return appMgr != nullptr ? appMgr->m_pLinkHost : nullptr;
}
