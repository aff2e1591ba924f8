#ifndef SARN_TESTS_SUPPORT_LINK_TEST_HOST_H_
#define SARN_TESTS_SUPPORT_LINK_TEST_HOST_H_

// A host for the link's own tests: the link runs against it without the
// runtime.  It has its own reactor and thread manager, inbound queues only
// for the ids a test opens, and records what the link asks of it.  Frames
// the link sends through it are kept until the test takes them; the host
// frees what is left when it goes.

#include <ace/Message_Block.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/frame_block.h"
#include "link/link_host.h"

namespace sarn_test {

class LinkTestHost : public SarnLinkHost {
 public:
  LinkTestHost() = default;
  ~LinkTestHost() override {
    for (auto& entry : m_mapQueues) {
      ACE_Message_Block* mb = nullptr;
      ACE_Time_Value now(ACE_Time_Value::zero);
      while (entry.second->dequeue_head(mb, &now) >= 0) {
        delete SarnBlockFrame(mb);
        mb->release();
      }
      delete entry.second;
    }
    for (CmdMSG* frame : m_vecSent) delete frame;
  }
  LinkTestHost(const LinkTestHost&) = delete;
  LinkTestHost& operator=(const LinkTestHost&) = delete;

  // Gives id an inbound queue.
  ACE_Message_Queue<ACE_MT_SYNCH>* OpenQueue(unsigned char id) {
    ACE_Message_Queue<ACE_MT_SYNCH>*& queue = m_mapQueues[id];
    if (queue == nullptr) queue = new ACE_Message_Queue<ACE_MT_SYNCH>;
    return queue;
  }
  // The oldest frame in id's queue (the caller frees it), null when none.
  CmdMSG* TakeInbound(unsigned char id) {
    ACE_Message_Block* mb = nullptr;
    ACE_Time_Value now(ACE_Time_Value::zero);
    if (OpenQueue(id)->dequeue_head(mb, &now) < 0) return nullptr;
    CmdMSG* frame = SarnBlockFrame(mb);
    mb->release();
    return frame;
  }
  // The frames sent through the host so far (the caller frees them).
  std::vector<CmdMSG*> TakeSent() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<CmdMSG*> sent;
    sent.swap(m_vecSent);
    return sent;
  }

  bool PassPreDispatchHook(SarnCmdMSG* frame, SarnTraceGuard&) override {
    ++hookCalls;
    return passHook;
  }
  ACE_Message_Queue<ACE_MT_SYNCH>* InboundQueue(unsigned char taskMgrId) override {
    auto it = m_mapQueues.find(taskMgrId);
    return it != m_mapQueues.end() ? it->second : nullptr;
  }
  int SendFrame(CmdMSG* frame) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_vecSent.push_back(frame);
    return 1;
  }
  bool CountersEnabled() override { return countersEnabled; }
  void UpdateCounter(int index, long delta) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_mapCounters[index] += delta;
  }
  unsigned long GetCounterValue(int index, int reset) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    counterQueries.push_back({index, reset});
    return static_cast<unsigned long>(m_mapCounters[index]);
  }
  long Counter(int index) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_mapCounters[index];
  }
  void NotifyMonitor(const CmdMSG* frame, bool inNetworkOrder) override {
    ++(inNetworkOrder ? monitoredOut : monitoredIn);
  }
  bool StartDump(CmdMSG*) override { return false; }
  void OnExitNotice() override { ++exitNotices; }
  void OnConnectionChange(bool broken) override { ++(broken ? losses : resumes); }
  int ReloadAddresses(std::string&) override {
    ++reloads;
    return 1;
  }
  void LoadTraceLevel(const char*) override {}
  std::string SslCfgDir(const char*) override { return std::string(); }
  bool IsMultiprocess() override { return multiProcess; }
  ACE_Reactor* Reactor() override { return &m_Reactor; }
  ACE_Thread_Manager* ThreadManager() override { return &m_ThrMgr; }
  SarnAppHandler* Handler() override { return handler; }
  SarnSysTask* Sender() override { return sender; }

  std::atomic<bool> passHook{true};
  std::atomic<int> hookCalls{0};
  std::atomic<bool> countersEnabled{false};
  std::vector<std::pair<int, int>> counterQueries;
  std::atomic<int> exitNotices{0};
  // Frames shown to the monitor: from the sender thread (network order) and inbound.
  std::atomic<int> monitoredOut{0}, monitoredIn{0};
  std::atomic<int> losses{0};
  std::atomic<int> resumes{0};
  std::atomic<int> reloads{0};
  bool multiProcess = false;
  SarnAppHandler* handler = nullptr;
  SarnSysTask* sender = nullptr;

 private:
  ACE_Reactor m_Reactor;
  ACE_Thread_Manager m_ThrMgr;
  std::mutex m_Mutex;
  std::map<unsigned char, ACE_Message_Queue<ACE_MT_SYNCH>*> m_mapQueues;
  std::vector<CmdMSG*> m_vecSent;
  std::map<int, long> m_mapCounters;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_LINK_TEST_HOST_H_
