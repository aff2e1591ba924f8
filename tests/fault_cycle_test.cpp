// sarn-mdpd killed with SIGKILL and restarted, again and again, while a
// client process keeps requests in flight to a server process through it.
// Each cycle both processes register again (MsgType 17) and requests flow
// again; at the end every request sent was answered or failed back to its
// task exactly once, no frame is left alive, and (without sanitizers) the
// processes did not grow across the cycles.
//
// SARN_FAULT_CYCLES sets the number of cycles (default 3); every cycle
// prints its accounting (scripts/fault_cycles.sh runs 100).

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <ace/OS_NS_stdlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>

#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/link_peer.h"
#include "support/mdpd_fixture.h"
#include "support/testutil.h"

namespace {

const unsigned short kServer = 1701;
const unsigned short kClient = 1702;
const unsigned char kEchoTaskMgr = 10;
const unsigned char kClientTaskMgr = 20;
const unsigned int kCmdCycle = 0x1701;
const int kRequestTasks = 8;
// Long enough that a request held across a reconnection (5-second tick) is
// answered before it times out: a late answer would count twice.
const int kRequestTimeoutSec = 20;

// The client's accounting, in memory shared with the test.
struct Accounting {
  std::atomic<long> sent{0};
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};  // timed out or answered with an error
  std::atomic<long> twice{0};   // an outcome for a request already settled
  std::atomic<bool> stop{false};
  std::atomic<int> liveFramesAtStop{-1};
};
Accounting* g_pAcct = nullptr;

// The requests not yet settled.
std::mutex g_openLock;
std::unordered_set<long> g_open;

// True once, for the first outcome of seq.
bool Settle(long seq) {
  std::lock_guard<std::mutex> lock(g_openLock);
  return g_open.erase(seq) == 1;
}

// Keeps one request at a time in flight to the server, each with its own
// sequence number, until told to stop.
class CycleRequestTask : public SarnTask {
 public:
  explicit CycleRequestTask(SarnTaskMgr* mgr) : SarnTask(mgr, "CycleRequestTask") {}
  void SarnTaskTimeInterval(long) override { SendNext(); }
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    long seq = -1;
    if (err == SARN_ERR_OK && rsp->MsgLen >= 2 + sizeof(seq))
      std::memcpy(&seq, rsp->Body() + 2, sizeof(seq));
    else
      seq = m_lSeq;  // an error answer carries no copy of the request
    if (!Settle(seq)) {
      ++g_pAcct->twice;
      return;
    }
    if (err == SARN_ERR_OK) {
      ++g_pAcct->answered;
      SendNext();
    } else {
      Failed();
    }
  }
  void OnTimeout() {
    if (!Settle(m_lSeq)) {
      ++g_pAcct->twice;
      return;
    }
    Failed();
  }
  void OnPause() { SendNext(); }

 private:
  void SendNext() {
    if (g_pAcct->stop) return;
    static std::atomic<long> next{0};
    m_lSeq = next++;
    {
      std::lock_guard<std::mutex> lock(g_openLock);
      g_open.insert(m_lSeq);
    }
    ++g_pAcct->sent;
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(2 + sizeof(m_lSeq)));
    body[0] = kClientTaskMgr;
    body[1] = kEchoTaskMgr;
    std::memcpy(body + 2, &m_lSeq, sizeof(m_lSeq));
    SarnCmdSendNBC(kServer, 0, 0, kCmdCycle, body, 2 + sizeof(m_lSeq), kRequestTimeoutSec,
                   static_cast<SarnTaskCallBack>(&CycleRequestTask::OnTimeout));
  }
  // A failed request (the server not registered yet, say) is followed by
  // the next one a second later rather than at once.
  void Failed() {
    ++g_pAcct->failed;
    SetTaskTimeOut(1, static_cast<SarnTaskCallBack>(&CycleRequestTask::OnPause));
  }
  long m_lSeq = -1;
};

bool StartRuntime(unsigned short procId) {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(procId, "cycle", false) != 1) return false;
  app->TMInsertTaskMgr(new sarn_test::EchoTaskMgr(app, kEchoTaskMgr, 2), true);
  return true;
}

int StopRuntime() {
  SarnAppMgr::Destroy();
  return SarnGetLiveFrameCount() == 0 ? 0 : 1;
}

int ServerMain() {
  if (!StartRuntime(kServer)) return 2;
  SarnRunEventLoop();  // until the test's SIGINT
  return StopRuntime();
}

int ClientMain() {
  if (!StartRuntime(kClient)) return 2;
  SarnAppMgr* app = SarnAppMgr::Instance();
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 2, 8, false);
  app->TMInsertTaskMgr(mgr, true);
  for (int i = 0; i < kRequestTasks; ++i) {
    SarnTask* t = new CycleRequestTask(mgr);
    mgr->TMInitInsertTask(t);
    t->SetTaskTimeInterval(0xFFFFFFFF);  // the first request, at once
  }
  SarnRunEventLoop();  // until the test's SIGINT
  return StopRuntime();
}

// Resident memory of pid in kB, or -1.
long RssKb(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

int Cycles() {
  const char* text = std::getenv("SARN_FAULT_CYCLES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

class FaultCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(Accounting), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_pAcct = new (shared) Accounting();
    m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_iPort) + "\n");
  }
  void TearDown() override {
    g_pAcct->~Accounting();
    munmap(g_pAcct, sizeof(Accounting));
    g_pAcct = nullptr;
  }

  // A new daemon on the same port.
  bool StartMdpd(int cycle) {
    const std::string log = m_Root.path() + "/mdpd" + std::to_string(cycle) + ".log";
    return m_Mdpd.Start({"--listen", "127.0.0.1:" + std::to_string(m_iPort)}, log);
  }
  // True once both processes registered with the daemon, with MsgType type.
  bool WaitForBoth(unsigned type) const {
    const std::string how = "(MsgType " + std::to_string(type) + ",";
    return sarn_test::WaitUntil(
        [&] {
          const std::string text = m_Mdpd.Log();
          size_t n = 0;
          for (unsigned short p : {kServer, kClient}) {
            const size_t at = text.find("registered procid=" + std::to_string(p) + " ");
            if (at != std::string::npos && text.find(how, at) < text.find('\n', at)) ++n;
          }
          return n == 2;
        },
        std::chrono::seconds(30));
  }

  // True once more requests were answered than answered now.
  static bool WaitForFlow() {
    const long before = g_pAcct->answered.load();
    return sarn_test::WaitUntil([&] { return g_pAcct->answered.load() > before + kRequestTasks; },
                                std::chrono::seconds(30));
  }

  static std::string Tally() {
    char line[200];
    std::snprintf(line, sizeof(line), "sent=%ld answered=%ld failed=%ld twice=%ld open=%ld",
                  g_pAcct->sent.load(), g_pAcct->answered.load(), g_pAcct->failed.load(),
                  g_pAcct->twice.load(),
                  g_pAcct->sent.load() - g_pAcct->answered.load() - g_pAcct->failed.load());
    return line;
  }

  sarn_test::TempSarnRoot m_Root;
  int m_iPort = sarn_test::FreeLoopbackPort();
  mdpd_test::MdpdProcess m_Mdpd;
};

TEST_F(FaultCycleTest, MdpKilledAndRestartedUnderLoad) {
  const int cycles = Cycles();
  ASSERT_TRUE(StartMdpd(0)) << m_Mdpd.Log();
  sarn_test::Child server, client;
  server.Start(m_Root.path() + "/server.out", ServerMain);
  client.Start(m_Root.path() + "/client.out", ClientMain);
  ASSERT_TRUE(WaitForBoth(MSG_REG_REQ)) << m_Mdpd.Log();
  ASSERT_TRUE(WaitForFlow()) << Tally() << "\n" << client.Out();
  long rssFirstServer = -1, rssFirstClient = -1;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    m_Mdpd.Kill();
    ASSERT_TRUE(StartMdpd(cycle)) << m_Mdpd.Log();
    ASSERT_TRUE(WaitForBoth(MSG_REREG_REQ))
        << "cycle " << cycle << ": not both registered again\n"
        << m_Mdpd.Log();
    ASSERT_TRUE(WaitForFlow()) << "cycle " << cycle << ": no answers after the restart, "
                               << Tally();
    const long rssServer = RssKb(server.Pid());
    const long rssClient = RssKb(client.Pid());
    if (cycle == 1) {
      rssFirstServer = rssServer;
      rssFirstClient = rssClient;
    }
    std::printf("cycle %d: both registered again (MsgType 17); %s; rss server=%ld kB client=%ld kB\n",
                cycle, Tally().c_str(), rssServer, rssClient);
    std::fflush(stdout);
    EXPECT_EQ(g_pAcct->twice.load(), 0) << Tally();
  }
  // Load stops; every request still open ends, answered or timed out.
  g_pAcct->stop = true;
  EXPECT_TRUE(sarn_test::WaitUntil(
      [] { return g_pAcct->sent.load() == g_pAcct->answered.load() + g_pAcct->failed.load(); },
      std::chrono::seconds(kRequestTimeoutSec + 15)))
      << "requests neither answered nor failed back: " << Tally();
  std::printf("after %d cycles: %s\n", cycles, Tally().c_str());
  EXPECT_EQ(g_pAcct->twice.load(), 0) << Tally();
  EXPECT_GT(g_pAcct->answered.load(), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Growth past the first cycle's footprint would be a leak per cycle.
  if (cycles > 1) {
    const long slackKb = 4096;
    EXPECT_LE(RssKb(server.Pid()), rssFirstServer + slackKb);
    EXPECT_LE(RssKb(client.Pid()), rssFirstClient + slackKb);
  }
#endif
  server.Signal(SIGINT);
  client.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.Out();
  EXPECT_EQ(client.Wait(), 0) << client.Out();
}

}  // namespace
