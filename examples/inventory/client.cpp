// The inventory client: looks items up at the inventory server through MDP
// and prints what it got.  Several tasks keep one request each in flight
// (SarnCmdSendNBC with a time-out callback); every 100th request asks for an
// item that is not in stock, whose answer must carry kStatusNotFound.  One
// more task asks once synchronously (SarnCmdSynSendCBEx).
//
//   SARN=<root> sarn-example-inventory-client [requests] [serverProcId] [window]
//
// Exit code 0 when every request got the answer it should, 1 otherwise.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inventory.h"

namespace {

const int kTimeoutSec = 10;
const char* const kInStock[] = {"bolt", "nut", "washer", "gear", "spring"};
const char kMissing[] = "unobtainium";

struct Stats {
  long total = 0;
  std::atomic<long> next{0};
  std::atomic<long> found{0}, notFound{0}, wrong{0}, failed{0};
  std::atomic<int> running{0};
} g_stats;

unsigned short g_usServer = 1101;

void TaskDone() {
  if (--g_stats.running == 0) SarnAppMgr::Instance()->Shutdown();  // ends the event loop
}

// Request n asks for the missing item when n % 100 == 99.
std::string ItemFor(long n) {
  return n % 100 == 99 ? kMissing : kInStock[n % (sizeof(kInStock) / sizeof(kInStock[0]))];
}

class LookupClientTask : public SarnTask {
 public:
  explicit LookupClientTask(SarnTaskMgr* mgr) : SarnTask(mgr, "LookupClientTask") {}

  void SarnTaskTimeInterval(long) override { SendNext(); }  // the one-shot start timer

  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    InventoryResult result;
    if (err != SARN_ERR_OK) {
      // Not delivered: MDP away (5), no such receiver (3), refused (4).
      SarnLogWarn("inventory client: request %ld failed, ErrCode %d", m_lCurrent,
                  static_cast<int>(err));
      ++g_stats.failed;
    } else if (!ReadInventoryAnswer(rsp, &result)) {
      ++g_stats.wrong;
    } else {
      const bool missing = ItemFor(m_lCurrent) == kMissing;
      if (result.status != (missing ? kStatusNotFound : kStatusOk)) {
        ++g_stats.wrong;
      } else if (missing) {
        ++g_stats.notFound;
      } else {
        ++g_stats.found;
      }
    }
    SendNext();
  }

  void OnTimeout() {
    SarnLogWarn("inventory client: request %ld timed out", m_lCurrent);
    ++g_stats.failed;
    SendNext();
  }

 private:
  void SendNext() {
    m_lCurrent = g_stats.next++;
    if (m_lCurrent >= g_stats.total) {
      TaskDone();
      return;
    }
    int len = 0;
    void* body = NewLookupBody(ItemFor(m_lCurrent), &len);
    SarnCmdSendNBC(g_usServer, 0, 0, kCmdLookup, body, len, kTimeoutSec,
                   static_cast<SarnTaskCallBack>(&LookupClientTask::OnTimeout));
  }

  long m_lCurrent = -1;
};

// One synchronous lookup: the worker waits in the handler for the answer.
class SyncLookupTask : public SarnTask {
 public:
  explicit SyncLookupTask(SarnTaskMgr* mgr) : SarnTask(mgr, "SyncLookupTask") {}

  void SarnTaskTimeInterval(long) override {
    int len = 0;
    void* body = NewLookupBody("gear", &len);
    CmdMSG* req = new (CMDMSG_HEADLEN + len) CmdMSG;
    FillCmdMsgHead(req);
    req->MsgType = MSG_REQ;
    req->CmdCode = kCmdLookup;
    req->ReceiverProcID = g_usServer;
    req->MsgLen = len;
    std::memcpy(req->Body(), body, len);
    ACE_OS::free(body);
    CmdMSG* rsp = nullptr;
    InventoryResult result;
    if (SarnCmdSynSendCBEx(req, &rsp, kTimeoutSec) == 1 && ReadInventoryAnswer(rsp, &result)) {
      std::printf("synchronous lookup: gear status %u quantity %u\n", result.status,
                  result.quantity);
    } else {
      std::printf("synchronous lookup: no answer\n");
      ++g_stats.failed;
    }
    delete rsp;
    TaskDone();
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_stats.total = argc > 1 ? std::atol(argv[1]) : 1000;
  g_usServer = argc > 2 ? static_cast<unsigned short>(std::atoi(argv[2])) : 1101;
  const int window = argc > 3 ? std::atoi(argv[3]) : 8;

  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(1102, "inventory_client", true) != 1 || app->IsConnectedMdp() != 1) {
    std::fprintf(stderr, "inventory client: no connection to MDP\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 2, 8, false);
  app->TMInsertTaskMgr(mgr, true);

  g_stats.running = window + 1;
  for (int i = 0; i < window; ++i) {
    LookupClientTask* task = new LookupClientTask(mgr);
    mgr->TMInitInsertTask(task);
    task->SetTaskTimeInterval(0xFFFFFFFFu);  // fires once, at once
  }
  SyncLookupTask* sync = new SyncLookupTask(mgr);
  mgr->TMInitInsertTask(sync);
  sync->SetTaskTimeInterval(0xFFFFFFFFu);

  SarnRunEventLoop();

  const long answered = g_stats.found + g_stats.notFound;
  std::printf("requests %ld answered %ld in stock %ld not in stock %ld wrong %ld failed %ld\n",
              g_stats.total, answered, g_stats.found.load(), g_stats.notFound.load(),
              g_stats.wrong.load(), g_stats.failed.load());
  SarnLogInfo("inventory client: %ld of %ld requests answered", answered, g_stats.total);
  const bool complete = answered == g_stats.total && g_stats.wrong == 0 && g_stats.failed == 0;
  SarnAppMgr::Destroy();
  std::printf("inventory client: %ld frames alive\n", SarnGetLiveFrameCount());
  return complete ? 0 : 1;
}
