#ifndef SARN_RUNTIME_APP_MGR_LINK_HOST_H_
#define SARN_RUNTIME_APP_MGR_LINK_HOST_H_

// The application manager as the link's host: what the connection handler
// and the sender thread ask of their process, answered from the manager's
// hooks, queues, counters and monitor.  One per manager, made and deleted
// with it.

#include "link/link_host.h"
#include "sarn/app_mgr.h"

class SarnAppMgr::LinkHost : public SarnLinkHost {
 public:
  explicit LinkHost(SarnAppMgr* appMgr) : m_pAppMgr(appMgr) {}

  bool PassPreDispatchHook(SarnCmdMSG* frame, SarnTraceGuard& trace) override;
  ACE_Message_Queue<ACE_MT_SYNCH>* InboundQueue(unsigned char taskMgrId) override;
  int SendFrame(CmdMSG* frame) override;
  bool CountersEnabled() override;
  void UpdateCounter(int index, long delta) override;
  unsigned long GetCounterValue(int index, int reset) override;
  void NotifyMonitor(const CmdMSG* frame, bool inNetworkOrder) override;
  bool StartDump(CmdMSG* frame) override;
  void OnExitNotice() override;
  void OnConnectionChange(bool broken) override;
  int ReloadAddresses(std::string& firstAddr) override;
  void LoadTraceLevel(const char* cfgFile) override;
  std::string SslCfgDir(const char* cfgFile) override;
  bool IsMultiprocess() override;
  ACE_Reactor* Reactor() override;
  ACE_Thread_Manager* ThreadManager() override;
  SarnAppHandler* Handler() override;
  SarnSysTask* Sender() override;

 private:
  SarnAppMgr* m_pAppMgr;
};

#endif  // SARN_RUNTIME_APP_MGR_LINK_HOST_H_
