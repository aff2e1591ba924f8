// The inventory server: task manager 40 answers every lookup from a map of
// items, one task per request; a heartbeat task logs what was served.
//
//   SARN=<root with etc/sarn.cfg> sarn-example-inventory-server [procId] [heartbeatSeconds]
//
// sarn.cfg names the MDP (MDPAddress, MDPTrustPort; MDPTls = 1 for TLS).
// SIGINT or SIGTERM stops it.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "inventory.h"

namespace {

// Filled before the event loop runs and only read afterwards, so the tasks
// of every worker thread may read it without a lock.
std::map<std::string, unsigned int> g_mapStock;

std::atomic<unsigned long> g_ulServed{0};
std::atomic<unsigned long> g_ulNotFound{0};

// One task per request: made by the task manager's factory when the request
// arrives, finished once it has answered.
class LookupTask : public SarnTask {
 public:
  explicit LookupTask(SarnTaskMgr* mgr) : SarnTask(mgr, "LookupTask") {}

  void SarnTaskCmdRecv(CmdMSG* req) override {
    const std::string name = RequestedItem(req);
    std::string answer;
    if (name.empty() || name.size() > kMaxItemName) {
      answer = InventoryAnswer(kStatusBadRequest, 0, "an item name has 1 to 64 bytes");
    } else if (auto it = g_mapStock.find(name); it != g_mapStock.end()) {
      answer = InventoryAnswer(kStatusOk, it->second, "");
    } else {
      answer = InventoryAnswer(kStatusNotFound, 0, "no item \"" + name + "\"");
      ++g_ulNotFound;
      SarnLogWarn("inventory: process %u asked for \"%s\", which is not in stock",
                  req->SenderProcID, name.c_str());
    }
    SarnLogDebug("inventory: lookup \"%s\" from process %u task %u", name.c_str(),
                 req->SenderProcID, req->SenderCmdHandle);
    // Header, module bytes, CmdCode, serial number and MsgLen are filled in
    // by SarnCmdReply, for asynchronous and synchronous callers alike.
    if (SarnCmdReply(answer.data(), static_cast<unsigned int>(answer.size())) != 1)
      SarnLogWarn("inventory: the answer to process %u was not sent", req->SenderProcID);
    ++g_ulServed;
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

// Lives as long as the process: a one-shot timer at start, then a periodic
// heartbeat.
class HeartbeatTask : public SarnTask {
 public:
  explicit HeartbeatTask(SarnTaskMgr* mgr) : SarnTask(mgr, "HeartbeatTask") {}

  void Start(unsigned int seconds) {
    m_lBeat = SetTaskTimeInterval(seconds);  // every `seconds`
    SetTaskTimeInterval(0xFFFFFFFFu);        // once, at once
  }

  void SarnTaskTimeInterval(long timerId) override {
    if (timerId != m_lBeat) {
      SarnLogInfo("inventory: serving %zu items", g_mapStock.size());
      return;
    }
    SarnLogInfo("inventory: heartbeat, %lu requests served, %lu for items not in stock",
                g_ulServed.load(), g_ulNotFound.load());
  }

 private:
  long m_lBeat = -1;
};

class InventoryTaskMgr : public SarnTaskMgr {
 public:
  // Task manager 40 with 2 to 8 worker threads, no automatic control.
  explicit InventoryTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kInventoryTaskMgr, 2, 8, false) {}

  // The factory: a task for each lookup.  Null refuses the frame; a request
  // refused here is answered with MSG_DISPFAIL_RSP (ErrCode 4).
  SarnTask* SarnCreateTask(CmdMSG* req) override {
    if (req->CmdCode != kCmdLookup) {
      SarnLogWarn("inventory: unknown CmdCode 0x%x from process %u", req->CmdCode,
                  req->SenderProcID);
      return nullptr;
    }
    return new LookupTask(this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned short procId = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 1101;
  const unsigned int heartbeat = argc > 2 ? static_cast<unsigned int>(std::atoi(argv[2])) : 10;

  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(procId, "inventory_server", false) != 1) {
    std::fprintf(stderr, "inventory server: InitProcessEnv failed (is SARN set?)\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  g_mapStock = {{"bolt", 1200}, {"nut", 3400}, {"washer", 560}, {"gear", 42}, {"spring", 0}};

  InventoryTaskMgr* mgr = new InventoryTaskMgr(app);
  app->TMInsertTaskMgr(mgr, true);  // the runtime owns it from here
  HeartbeatTask* heartbeatTask = new HeartbeatTask(mgr);
  mgr->TMInitInsertTask(heartbeatTask);
  heartbeatTask->Start(heartbeat > 0 ? heartbeat : 10);

  // Handle 0: MDP was not reachable yet; the runtime tries again every 5 s
  // and a client started before that finds no process to ask.
  std::printf("inventory server: process %u ready, handle %u%s\n", SarnGetProcId(),
              SarnGetProcHandle(),
              SarnGetProcHandle() == 0 ? " (not registered with MDP yet, trying every 5 s)" : "");
  std::fflush(stdout);
  SarnRunEventLoop();  // until SIGINT/SIGTERM or an exit notice from MDP
  const unsigned long served = g_ulServed.load();
  SarnAppMgr::Destroy();
  // Every frame the runtime allocated has been freed once it is destroyed.
  std::printf("inventory server: stopped after %lu requests, %ld frames alive\n", served,
              SarnGetLiveFrameCount());
  return 0;
}
