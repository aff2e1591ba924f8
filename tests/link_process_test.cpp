// The link between real processes through a real sarn-mdpd: each Sarn
// process is a child forked from the test (a process holds one application
// manager), the test itself is the orchestrator and, where a frame must be
// looked at byte by byte, a raw wire client registered with the daemon.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <ace/OS_NS_stdlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/mdpd_fixture.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/config_internal.h"
#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/link_peer.h"
#include "support/pki.h"
#include "support/testutil.h"
#include "support/threads.h"

namespace {

using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

const unsigned char kEchoTaskMgr = 10;
const unsigned char kClientTaskMgr = 20;
const unsigned int kCmdEcho = 0x1001;

// ---- the Sarn processes --------------------------------------------------------

// What the requesting tasks of a child saw.
struct Tally {
  std::atomic<long> next{0}, answered{0}, failed{0};
  std::atomic<int> errCode3{0};
  long total = 0;
  unsigned short target = 0;
} g_tally;

// Keeps one request in flight to g_tally.target until total are sent.
class RequestTask : public SarnTask {
 public:
  explicit RequestTask(SarnTaskMgr* mgr) : SarnTask(mgr, "RequestTask") {}
  void SarnTaskTimeInterval(long) override { SendNext(); }
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    long seq = -1;
    if (rsp->MsgLen >= 2 + sizeof(seq)) std::memcpy(&seq, rsp->Body() + 2, sizeof(seq));
    if (err == SARN_ERR_OK && seq != m_lSeq) return;
    (err == SARN_ERR_OK ? g_tally.answered : g_tally.failed)++;
    SendNext();
  }
  void OnTimeout() {
    ++g_tally.failed;
    SendNext();
  }

 private:
  void SendNext() {
    m_lSeq = g_tally.next++;
    if (m_lSeq >= g_tally.total) return;
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(10));
    body[0] = kClientTaskMgr;
    body[1] = kEchoTaskMgr;
    std::memcpy(body + 2, &m_lSeq, sizeof(m_lSeq));
    SarnCmdSendNBC(g_tally.target, 0, 0, kCmdEcho, body, 10, 10,
                   static_cast<SarnTaskCallBack>(&RequestTask::OnTimeout));
  }
  long m_lSeq = -1;
};

// Sends one request to a process nobody registered; MDP answers it.
class NowhereTask : public SarnTask {
 public:
  explicit NowhereTask(SarnTaskMgr* mgr) : SarnTask(mgr, "NowhereTask") {}
  void SarnTaskTimeInterval(long) override {
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(2));
    body[0] = kClientTaskMgr;
    body[1] = kEchoTaskMgr;
    SarnCmdSendNBC(1999, 0, 0, kCmdEcho, body, 2, 10,
                   static_cast<SarnTaskCallBack>(&NowhereTask::OnTimeout));
  }
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    if (err == SARN_ERR_MDP_DISPFAIL && rsp->MsgType == MSG_DISPFAIL_RSP) ++g_tally.errCode3;
  }
  void OnTimeout() {}
};

using sarn_test::Say;

// Brings up this process's runtime with an echo task manager; false (said)
// when InitProcessEnv fails.
bool StartRuntime(unsigned short procId, bool multi = false) {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(procId, "linktest", multi) != 1) {
    Say("InitProcessEnv failed");
    return false;
  }
  app->TMInsertTaskMgr(new sarn_test::EchoTaskMgr(app, kEchoTaskMgr, 2), true);
  return true;
}

// Stops the runtime and reports frames left alive: the child's exit code.
int StopRuntime(bool ok) {
  SarnAppMgr::Destroy();
  const long live = SarnGetLiveFrameCount();
  Say("stopped ok=%d live=%ld", ok ? 1 : 0, live);
  return ok && live == 0 ? 0 : 1;
}

// ---- the orchestrator -----------------------------------------------------------

using sarn_test::Child;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LinkProcessTest : public ::testing::Test {
 protected:
  void StartMdpd(const std::vector<std::string>& extra = {}, size_t endpoints = 1) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(m_iPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/mdpd.log", endpoints)) << m_Mdpd.Log();
  }
  void WriteCfg(int port, const std::string& extra = "") {
    m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(port) +
                    "\nSarnCounterEnable = 1\nLogFileSize = 500000000\n" + extra);
  }
  std::string ChildLog(unsigned short procId) const {
    return sarn_test::ReadFile(m_Root.path() + "/log/linktest_p" + std::to_string(procId) +
                               "_.log");
  }
  bool WaitChildLog(unsigned short procId, const std::string& text,
                    std::chrono::seconds t = std::chrono::seconds(30)) const {
    return sarn_test::WaitUntil([&] { return ChildLog(procId).find(text) != std::string::npos; },
                                t);
  }
  std::string OutPath(const std::string& name) const { return m_Root.path() + "/" + name + ".out"; }

  sarn_test::TempSarnRoot m_Root;
  int m_iPort = sarn_test::FreeLoopbackPort();
  MdpdProcess m_Mdpd;
};

// Two processes, each a server for the other and a client of it, plus a
// request to a process nobody registered (answered by MDP, ErrCode 3).
TEST_F(LinkProcessTest, RequestsAndResponsesBothWays) {
  StartMdpd();
  WriteCfg(m_iPort);
  auto peer = [](unsigned short self, unsigned short other) {
    return [self, other] {
      if (!StartRuntime(self)) return 2;
      SarnAppMgr* app = SarnAppMgr::Instance();
      SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 2, 8, false);
      app->TMInsertTaskMgr(mgr, true);
      g_tally.total = 300;
      g_tally.target = other;
      std::vector<SarnTask*> tasks;
      for (int i = 0; i < 4; ++i) tasks.push_back(new RequestTask(mgr));
      tasks.push_back(new NowhereTask(mgr));
      for (SarnTask* t : tasks) mgr->TMInitInsertTask(t);
      Say("ready");
      // Requests go out once the test saw both processes registered.
      std::thread starter([tasks] {
        sarn_test::WaitUntil([] { return access("go", F_OK) == 0; }, std::chrono::seconds(30));
        for (SarnTask* t : tasks) t->SetTaskTimeInterval(0xFFFFFFFF);
      });
      std::thread reporter([] {
        sarn_test::WaitUntil(
            [] {
              return g_tally.answered + g_tally.failed >= g_tally.total && g_tally.errCode3 > 0;
            },
            std::chrono::seconds(60));
        Say("done answered=%ld failed=%ld errcode3=%d", g_tally.answered.load(),
            g_tally.failed.load(), g_tally.errCode3.load());
      });
      SarnRunEventLoop();  // until the test's SIGINT
      starter.join();
      reporter.join();
      return StopRuntime(g_tally.answered == g_tally.total && g_tally.failed == 0 &&
                         g_tally.errCode3 == 1);
    };
  };
  Child a, b;
  a.Start(OutPath("a"), peer(1101, 1102));
  b.Start(OutPath("b"), peer(1102, 1101));
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1101")) << m_Mdpd.Log();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1102")) << m_Mdpd.Log();
  ASSERT_TRUE(a.WaitOut("ready") && b.WaitOut("ready"));
  m_Root.WriteFile("go", "");
  ASSERT_TRUE(a.WaitOut("done")) << a.Out();
  ASSERT_TRUE(b.WaitOut("done")) << b.Out();
  EXPECT_NE(std::string::npos, a.Out().find("done answered=300 failed=0 errcode3=1")) << a.Out();
  EXPECT_NE(std::string::npos, b.Out().find("done answered=300 failed=0 errcode3=1")) << b.Out();
  a.Signal(SIGINT);
  b.Signal(SIGINT);
  EXPECT_EQ(0, a.Wait()) << a.Out();
  EXPECT_EQ(0, b.Wait()) << b.Out();
  EXPECT_NE(std::string::npos, ChildLog(1101).find("Receive SIGINT signal."));
}

// ---- per-sender order ---------------------------------------------------------

const unsigned char kOrderTaskMgr = 30;
const unsigned short kOrderTask = 7;
const unsigned int kCmdOrder = 0x1002;
const int kOrderThreads = 4;
const int kOrderFrames = 500;

// Static task 7 of a one-worker task manager: checks that the frames of each
// sending thread of the other process arrive in the order they were sent.
class OrderTask : public SarnTask {
 public:
  explicit OrderTask(SarnTaskMgr* mgr) : SarnTask(mgr, "OrderTask") {}
  void SarnTaskCmdRecv(CmdMSG* msg) override { Check(msg); }
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override { Check(msg); }
  std::atomic<int> received{0}, outOfOrder{0};

 private:
  void Check(CmdMSG* msg) {
    if (msg->CmdCode != kCmdOrder || msg->MsgLen != 2 + 2 * sizeof(int)) return;
    int sender = 0, seq = 0;
    std::memcpy(&sender, msg->Body() + 2, sizeof(sender));
    std::memcpy(&seq, msg->Body() + 2 + sizeof(sender), sizeof(seq));
    if (sender < 0 || sender >= kOrderThreads || seq != m_aNext[sender]) ++outOfOrder;
    else ++m_aNext[sender];
    ++received;
  }
  int m_aNext[kOrderThreads] = {};
};

// A process whose threads all send numbered frames at once to the other
// process's order task, while its own order task checks what comes back.
int OrderPeer(unsigned short self, unsigned short other) {
  if (!StartRuntime(self)) return 2;
  SarnAppMgr* app = SarnAppMgr::Instance();
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kOrderTaskMgr, 1, 1, false);
  app->TMInsertTaskMgr(mgr, true);
  OrderTask* task = new OrderTask(mgr);
  if (mgr->TMInsertStaticTask(task, kOrderTask) != 1) return 3;
  Say("ready");
  std::thread driver([app, task, other] {
    sarn_test::WaitUntil([] { return access("go", F_OK) == 0; }, std::chrono::seconds(30));
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < kOrderThreads; ++t) {
      senders.emplace_back([app, other, t, &refused] {
        for (int seq = 0; seq < kOrderFrames; ++seq) {
          SarnCmdMSG* f = new (SARN_CMDMSG_HEADLEN + 2 * sizeof(int)) SarnCmdMSG;
          f->Version = SARN_MSG_VERSION;
          f->MsgType = MSG_RSP;
          f->CmdCode = kCmdOrder;
          f->ReceiverProcID = other;
          f->ReceiverCmdHandle = kOrderTask;
          f->SenderModule = kOrderTaskMgr;
          f->ReceiverModule = kOrderTaskMgr;
          f->MsgLen = 2 + 2 * sizeof(int);
          std::memcpy(f->Payload(), &t, sizeof(t));
          std::memcpy(f->Payload() + sizeof(t), &seq, sizeof(seq));
          if (app->SendMSG(f) != 1) ++refused;
        }
      });
    }
    for (std::thread& s : senders) s.join();
    sarn_test::WaitUntil([task] { return task->received >= kOrderThreads * kOrderFrames; },
                         std::chrono::seconds(60));
    Say("order refused=%d received=%d outoforder=%d", refused.load(), task->received.load(),
        task->outOfOrder.load());
  });
  SarnRunEventLoop();  // until the test's SIGINT
  driver.join();
  return StopRuntime(true);
}

// Several threads of each process send at once; across sarn-mdpd, each
// thread's frames reach the other process in the order it sent them, in
// both directions.
TEST_F(LinkProcessTest, EachSendersFramesKeepTheirOrderAcrossMdp) {
  StartMdpd();
  WriteCfg(m_iPort);
  Child a, b;
  a.Start(OutPath("a"), [] { return OrderPeer(1151, 1152); });
  b.Start(OutPath("b"), [] { return OrderPeer(1152, 1151); });
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1151")) << m_Mdpd.Log();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1152")) << m_Mdpd.Log();
  ASSERT_TRUE(a.WaitOut("ready") && b.WaitOut("ready"));
  m_Root.WriteFile("go", "");
  const std::string all = "order refused=0 received=" +
                          std::to_string(kOrderThreads * kOrderFrames) + " outoforder=0";
  ASSERT_TRUE(a.WaitOut("order ", std::chrono::seconds(90))) << a.Out();
  ASSERT_TRUE(b.WaitOut("order ", std::chrono::seconds(90))) << b.Out();
  EXPECT_NE(std::string::npos, a.Out().find(all)) << a.Out();
  EXPECT_NE(std::string::npos, b.Out().find(all)) << b.Out();
  a.Signal(SIGINT);
  b.Signal(SIGINT);
  EXPECT_EQ(0, a.Wait()) << a.Out();
  EXPECT_EQ(0, b.Wait()) << b.Out();
}

// What the process answers by itself, looked at from a raw client: the
// server state (also for a query without body bytes), counters, dispatch
// failure, version check, the dump request and the exit notice.
TEST_F(LinkProcessTest, FramesTheProcessServesItself) {
  StartMdpd({"--stop-processes-on-exit"});
  WriteCfg(m_iPort);
  const unsigned short kProc = 1201;
  Child p;
  p.Start(OutPath("p"), [] {
    if (!StartRuntime(1201)) return 2;
    Say("ready");
    SarnRunEventLoop();
    return StopRuntime(GetReceiveSIGINTFlag());
  });
  ASSERT_TRUE(p.WaitOut("ready")) << p.Out();

  WireClient raw;
  ASSERT_TRUE(raw.Connect(m_Mdpd.Port()));
  Received reg;
  ASSERT_TRUE(raw.Register(1200, 0, &reg));
  const unsigned short rawHandle = reg.head.ReceiverProcHandle;
  auto to = [&](unsigned char type, unsigned short sch) {
    Head h = mdpd_test::Request(1200, rawHandle, kProc, 0, 0x2100 + sch);
    h.type = type;
    h.sch = sch;
    h.sn = static_cast<unsigned short>(0x5000 + sch);
    return h;
  };
  auto module = [](const Received& r) {
    return r.head.MsgLen >= 2 ? static_cast<unsigned char>(r.body()[1]) : 0xFF;
  };
  Received r;

  // Server state without any body byte: the answer goes to module 0.
  ASSERT_TRUE(raw.Send(WireFrame(to(MSG_SVRSTATE_REQ, 7), "")));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(MSG_RSP, r.head.MsgType);
  EXPECT_EQ(0, r.head.ErrCode);
  EXPECT_EQ(2u, r.head.MsgLen);
  EXPECT_EQ(7, r.head.ReceiverCmdHandle);
  EXPECT_EQ(0x2107u, r.head.CmdCode);
  EXPECT_EQ(kProc, r.head.SenderProcID);
  EXPECT_EQ(0x5007u, r.sn());
  EXPECT_EQ(0, module(r));

  // A counter query of the wrong length gets no answer: the next frame is
  // the answer to the server state query behind it.
  ASSERT_TRUE(raw.Send(WireFrame(to(MSG_COUNTER_REQ, 8), std::string(7, '\0'))));
  ASSERT_TRUE(raw.Send(WireFrame(to(MSG_SVRSTATE_REQ, 9), std::string("\x21\x00", 2))));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(9, r.head.ReceiverCmdHandle);
  EXPECT_EQ(0x21, module(r));

  // Counter 2 (frames written to MDP) counts the two answers so far; the
  // counter answer leaves as MsgType 7 and is not counted itself.  The
  // sender thread counts a frame after writing it, so the first queries may
  // still see 1: ask until it reads 2 (bounded), then once more to show that
  // the counter answers did not count themselves.
  auto queryCounter = [&](unsigned int* value) {
    const std::string q =
        std::string("\x22\x00", 2) + std::string(4, '\x7f') + std::string("\x02\x00", 2);
    if (!raw.Send(WireFrame(to(MSG_COUNTER_REQ, 10), q)) || !raw.Recv(&r)) return false;
    EXPECT_EQ(MSG_RSP, r.head.MsgType);
    EXPECT_EQ(8u, r.head.MsgLen);
    EXPECT_EQ(10, r.head.ReceiverCmdHandle);
    EXPECT_EQ(0x22, module(r));
    EXPECT_EQ(std::string("\x02\x00", 2), r.body().substr(6, 2));
    *value = mdpd_test::GetBe32(r.body(), 2);
    return true;
  };
  unsigned int written = 0;
  bool answered = true;
  EXPECT_TRUE(sarn_test::WaitUntil([&] {
    answered = queryCounter(&written);
    return !answered || written >= 2;
  }));
  ASSERT_TRUE(answered);
  EXPECT_EQ(2u, written);
  ASSERT_TRUE(queryCounter(&written));
  EXPECT_EQ(2u, written);

  // A request for a task manager the process does not have.
  ASSERT_TRUE(raw.Send(WireFrame(to(MSG_REQ, 11), std::string("\x23\x63", 2))));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(MSG_DISPFAIL_RSP, r.head.MsgType);
  EXPECT_EQ(SARN_ERR_DISPFAIL, r.head.ErrCode);
  EXPECT_EQ(11, r.head.ReceiverCmdHandle);
  EXPECT_EQ(0x500Bu, r.sn());
  EXPECT_EQ(0x23, module(r));

  // A request for the echo task manager is answered by its task.
  ASSERT_TRUE(raw.Send(WireFrame(to(MSG_REQ, 13), std::string("\x24\x0a"
                                                              "echo",
                                                              6))));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(MSG_RSP, r.head.MsgType);
  EXPECT_EQ(13, r.head.ReceiverCmdHandle);
  EXPECT_EQ("echo", r.body().substr(2));

  // A dump request is taken by a thread of its own, never by a task manager.
  ASSERT_TRUE(raw.Send(WireFrame(to(MSG_DUMP_REQ, 14), std::string("\x24\x0a", 2))));
  EXPECT_TRUE(WaitChildLog(kProc, "dump request CMD=" + std::to_string(0x2100 + 14)));

  // The exit notice MDP sends when it stops ends the process.
  EXPECT_EQ(0, m_Mdpd.Stop());
  EXPECT_EQ(0, p.Wait()) << p.Out();
  const std::string log = ChildLog(kProc);
  EXPECT_NE(std::string::npos, log.find("Receive EXIT MSG."));
  EXPECT_NE(std::string::npos, log.find("SarnAppHandler::HandleGetCounter Msg length is error."));
}

// Exchanges of code that is not a task: on the socket before the event loop,
// through the sender thread after it; 255 at a time.
TEST_F(LinkProcessTest, SynchronousExchangesWithMdp) {
  StartMdpd();
  WriteCfg(m_iPort);
  const unsigned short kProc = 1301;
  Child c;
  c.Start(OutPath("c"), [] {
    if (!StartRuntime(1301)) return 2;
    SarnAppMgr* app = SarnAppMgr::Instance();
    bool ok = true;
    auto check = [&](bool cond, const char* what) {
      Say("%s %s", cond ? "ok" : "FAILED", what);
      ok = ok && cond;
    };
    // An MDP query nobody answers (unknown command).
    auto silentQuery = [] {
      SarnCmdMSG* q = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
      q->Version = SARN_MSG_VERSION_QUERY;
      q->MsgType = MSG_MDP_QUERY;
      q->CmdCode = 4242;
      q->MsgLen = 2;
      return q;
    };

    std::list<_MDPCONINFO> conns;
    check(app->GetMdpConInfo(SarnGetProcId(), conns) == 1 && conns.size() == 1, "direct conn info");
    std::map<std::string, std::list<unsigned short>> handles;
    const int len = app->GetProcHandleByProcId(SarnGetProcId(), handles);
    check(len > 0 && handles.size() == 1 && handles.begin()->second.size() == 1 &&
              handles.begin()->second.front() == SarnGetProcHandle(),
          "direct proc handles");
    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    req->Version = SARN_MSG_VERSION;
    req->MsgType = MSG_REQ;
    req->CmdCode = 0x3001;
    req->ReceiverProcID = 1999;
    req->MsgLen = 2;
    CmdMSG* rsp = nullptr;
    check(app->SarnSendSynMsgToMDP(req, rsp, 30) == 0 && rsp == nullptr, "direct dispfail");
    check(app->SarnSendSynMsgToMDP(silentQuery(), rsp, 0) == 0, "direct timeout 0");

    std::thread worker([&] {
      sarn_test::WaitUntil([] { return g_bEventLoopRunning.load(); });
      std::list<_MDPCONINFO> queued;
      check(app->GetMdpConInfo(SarnGetProcId(), queued) == 1, "queued conn info");
      const unsigned long written = app->GetCounterValue(2, 0);
      std::vector<std::thread> waiters;
      std::atomic<int> answered{0};
      // The silent queries only have to stay in flight until the 256th is
      // refused; their time-out is not what is measured.
      for (int i = 0; i < 255; ++i) {
        waiters.emplace_back([&] {
          CmdMSG* out = nullptr;
          if (app->SarnSendSynMsgToMDP(silentQuery(), out, 4) != 0) ++answered;
          delete out;
        });
      }
      // Each frame is written after its exchange took a queue id.
      check(sarn_test::WaitUntil([&] { return app->GetCounterValue(2, 0) >= written + 255; },
                                 std::chrono::seconds(4)),
            "255 exchanges in flight");
      CmdMSG* out = nullptr;
      check(app->SarnSendSynMsgToMDP(silentQuery(), out, 8) == 0, "256th refused");
      for (std::thread& t : waiters) t.join();
      check(answered == 0, "silent queries time out");
      std::list<_MDPCONINFO> again;
      check(app->GetMdpConInfo(SarnGetProcId(), again) == 1, "queue ids come back");
      app->Shutdown();
    });
    SarnRunEventLoop();
    worker.join();
    return StopRuntime(ok);
  });
  EXPECT_EQ(0, c.Wait(std::chrono::seconds(120))) << c.Out();
  const std::string log = ChildLog(kProc);
  EXPECT_NE(std::string::npos,
            log.find("SarnAppMgr::SarnSendSynMsgToMDP get dispatch failure message , SARN message "
                     "ErrCode = 3"));
  EXPECT_EQ(1u, Count(log, "SendNotBaseTaskSyncMsg alloc id failed"));
  EXPECT_NE(std::string::npos, log.find("coming a msg-not-base-task"));
}

// A direct exchange writes on the socket while the sender thread writes
// queued frames: the two never interleave on the wire.
TEST_F(LinkProcessTest, DirectExchangesBesideTheSenderThread) {
  StartMdpd();
  WriteCfg(m_iPort);
  Child c;
  c.Start(OutPath("c"), [] {
    if (!StartRuntime(1311)) return 2;
    SarnAppMgr* app = SarnAppMgr::Instance();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      // Large frames MDP absorbs, each answered with a notice.
      while (!stop) {
        CmdMSG* f = new (CMDMSG_HEADLEN + 60000) CmdMSG;
        f->MsgType = MSG_HEARTBEAT;
        f->ReceiverProcID = SARN_MDP_PROC_ID;
        f->MsgLen = 60000;
        if (app->SendMSG(f) == 0) break;
      }
    });
    int answered = 0;
    for (int i = 0; i < 200 && app->IsConnectedMdp() == 1; ++i) {
      std::list<_MDPCONINFO> conns;
      if (app->GetMdpConInfo(SarnGetProcId(), conns) == 1) ++answered;
    }
    stop = true;
    flood.join();
    Say("answered %d connected %d", answered, app->IsConnectedMdp());
    return StopRuntime(answered == 200);
  });
  EXPECT_EQ(0, c.Wait(std::chrono::seconds(120))) << c.Out();
  EXPECT_NE(std::string::npos, c.Out().find("answered 200 connected 1")) << c.Out();
}

// sarn-mdpd killed while frames are stuck behind it, then restarted: the
// process hears the loss, re-registers (MsgType 17), hears the recovery and
// writes the frames it still held, in the order they were sent.
class ConnMonitor : public SarnMdpConnMon {
 public:
  void OnMdpConnBroken() override { Say("monitor: broken"); }
  void OnMdpConnResume() override { Say("monitor: resume"); }
};

TEST_F(LinkProcessTest, MdpRestartWhileFramesAreQueued) {
  StartMdpd();
  WriteCfg(m_iPort);
  const int kFrames = 1000;
  const unsigned short kSink = 1402;
  Child c;
  c.Start(OutPath("c"), [] {
    if (!StartRuntime(1401)) return 2;
    ConnMonitor mon;
    SarnAppMgr* app = SarnAppMgr::Instance();
    app->StartMdpConnMonitor(&mon);
    Say("ready");
    std::thread flood([app] {
      // Wait for the test to stop the daemon, then queue numbered 60 KB
      // frames for the sink process.
      sarn_test::WaitUntil([] { return access("go", F_OK) == 0; }, std::chrono::seconds(30));
      int queued = 0;
      for (unsigned int i = 0; i < 1000; ++i) {
        CmdMSG* f = new (CMDMSG_HEADLEN + 60000) CmdMSG;
        f->MsgType = MSG_REQ;
        f->CmdCode = 0x7001;
        f->ReceiverProcID = 1402;
        f->MsgLen = 60000;
        std::memcpy(f->Body(), &i, sizeof(i));
        queued += app->SendMSG(f);
      }
      Say("queued %d", queued);
    });
    SarnRunEventLoop();
    flood.join();
    app->StopMdpConnMonitor();
    return StopRuntime(true);
  });
  ASSERT_TRUE(c.WaitOut("ready")) << c.Out();
  m_Mdpd.Signal(SIGSTOP);
  m_Root.WriteFile("go", "");
  ASSERT_TRUE(c.WaitOut("queued " + std::to_string(kFrames))) << c.Out();
  m_Mdpd.Kill();
  ASSERT_TRUE(c.WaitOut("monitor: broken")) << c.Out();
  StartMdpd();
  // The sink registers with the new daemon before the process's 5-second
  // tick reconnects it.
  WireClient sink;
  ASSERT_TRUE(sink.Connect(m_Mdpd.Port()));
  Received reg;
  // A handle of its own: the first one the daemon hands out belongs to the
  // process, which asks for it back.
  ASSERT_TRUE(sink.Register(kSink, 20000, &reg));
  // Frames the process wrote into the stopped daemon's socket died with it;
  // every frame it still held arrives after the reconnection: one
  // unbroken, ordered run up to the last frame sent.  The sink reads from
  // the start, so that the daemon never has to hold the run back.
  std::vector<unsigned int> seqs;
  unsigned int badLen = 0;
  sarn_test::BoundedThread reader([&] {
    Received r;
    while ((seqs.empty() || seqs.back() + 1 < static_cast<unsigned int>(kFrames)) &&
           sink.Recv(&r, 30000)) {
      if (r.head.MsgType != MSG_REQ || r.head.CmdCode != 0x7001) continue;
      if (r.head.MsgLen != 60000u) ++badLen;
      unsigned int seq = 0;
      std::memcpy(&seq, r.body().data(), sizeof(seq));
      seqs.push_back(seq);
    }
  });
  ASSERT_TRUE(c.WaitOut("monitor: resume")) << c.Out();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1401")) << m_Mdpd.Log();
  EXPECT_TRUE(m_Mdpd.LogHas("(MsgType 17, requested")) << m_Mdpd.Log();
  ASSERT_TRUE(reader.JoinWithin(std::chrono::seconds(90))) << "the sink is still reading";
  EXPECT_EQ(0u, badLen);
  ASSERT_FALSE(seqs.empty()) << "no queued frame arrived after the restart";
  for (size_t i = 1; i < seqs.size(); ++i)
    ASSERT_EQ(seqs[i - 1] + 1, seqs[i]) << "frame " << seqs[i - 1] << " was followed by " << seqs[i];
  EXPECT_EQ(static_cast<unsigned int>(kFrames - 1), seqs.back());
  // Only what the kernel's socket buffers held can have died with the daemon.
  EXPECT_GE(seqs.size(), static_cast<size_t>(kFrames / 2)) << "first frame after restart " << seqs[0];
  c.Signal(SIGINT);
  EXPECT_EQ(0, c.Wait()) << c.Out();
}

// ---- synchronous waits across the loss of MDP ----------------------------------

const unsigned char kSynTaskMgr = 40;
const unsigned short kSynTask = 8;
const unsigned int kCmdSyn = 0x1003;
const unsigned short kSynSink = 1502;
std::atomic<int> g_iSynRound{0};

// Static task 8: on each interval tick, one synchronous request with a
// serial number to the sink process through MDP.
class SynTask : public SarnTask {
 public:
  explicit SynTask(SarnTaskMgr* mgr) : SarnTask(mgr, "SynTask") {}
  void SarnTaskTimeInterval(long) override {
    const int round = g_iSynRound.load();
    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN + sizeof(round)) SarnCmdMSG;
    req->MsgLen = 2 + sizeof(round);  // the extent FillCmdMsgHead clears
    FillCmdMsgHead(req);
    req->MsgType = MSG_REQ;
    req->CmdCode = kCmdSyn;
    req->ReceiverProcID = kSynSink;
    req->SenderModule = kSynTaskMgr;
    req->ReceiverModule = kSynTaskMgr;
    req->MsgLen = 2 + sizeof(round);
    std::memcpy(req->Payload(), &round, sizeof(round));
    CmdMSG* rsp = nullptr;
    Say("task asking %d", round);
    const auto start = std::chrono::steady_clock::now();
    const int rc = SarnCmdSynSendCBEx(req, &rsp, 3);
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    Say("task round=%d rc=%d answered=%d ms=%ld", round, rc, rsp != nullptr ? 1 : 0, ms);
    delete rsp;
  }
};

// An MDP query nobody answers (unknown command).
SarnCmdMSG* SilentQuery() {
  SarnCmdMSG* q = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  q->Version = SARN_MSG_VERSION_QUERY;
  q->MsgType = MSG_MDP_QUERY;
  q->CmdCode = 4242;
  q->MsgLen = 2;
  return q;
}

// A task's synchronous request and a queued exchange with MDP both wait
// when sarn-mdpd is killed: each ends at its deadline with no answer, and
// after the reconnection both kinds work again with every queue id back and
// no frame left behind.
TEST_F(LinkProcessTest, SynchronousWaitsEndWhenMdpIsLost) {
  StartMdpd();
  WriteCfg(m_iPort);
  const unsigned short kProc = 1501;
  Child c;
  c.Start(OutPath("c"), [] {
    if (!StartRuntime(1501)) return 2;
    ConnMonitor mon;
    SarnAppMgr* app = SarnAppMgr::Instance();
    app->StartMdpConnMonitor(&mon);
    SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kSynTaskMgr, 1, 2, false);
    app->TMInsertTaskMgr(mgr, true);
    SynTask* task = new SynTask(mgr);
    if (mgr->TMInsertStaticTask(task, kSynTask) != 1) return 3;
    Say("ready");
    std::thread driver([app, task] {
      // Once the event loop runs, exchanges with MDP go through the sender
      // thread and the reply queues (before, they read the socket directly).
      sarn_test::WaitUntil([] { return g_bEventLoopRunning.load(); });
      Say("loop running");
      for (int round = 1; round <= 2; ++round) {
        const std::string go = "go" + std::to_string(round);
        sarn_test::WaitUntil([&] { return access(go.c_str(), F_OK) == 0; }, std::chrono::seconds(60));
        g_iSynRound = round;
        task->SetTaskTimeInterval(0xFFFFFFFF);
        Say("mdp asking %d", round);
        const auto start = std::chrono::steady_clock::now();
        int rc = 0;
        if (round == 1) {
          CmdMSG* out = nullptr;
          rc = app->SarnSendSynMsgToMDP(SilentQuery(), out, 3);
          delete out;
        } else {
          std::list<_MDPCONINFO> conns;
          rc = app->GetMdpConInfo(SarnGetProcId(), conns);
        }
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        Say("mdp round=%d rc=%d ms=%ld", round, rc, ms);
      }
      // Every queue id is free again: 255 exchanges at once all get one.
      std::vector<std::thread> burst;
      for (int i = 0; i < 255; ++i) {
        burst.emplace_back([app] {
          CmdMSG* out = nullptr;
          app->SarnSendSynMsgToMDP(SilentQuery(), out, 1);
          delete out;
        });
      }
      for (std::thread& t : burst) t.join();
      Say("burst done");
    });
    SarnRunEventLoop();  // until the test's SIGINT
    driver.join();
    app->StopMdpConnMonitor();
    return StopRuntime(true);
  });
  ASSERT_TRUE(c.WaitOut("ready")) << c.Out();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1501")) << m_Mdpd.Log();
  ASSERT_TRUE(c.WaitOut("loop running")) << c.Out();

  // Round 1: both wait for answers that never come; MDP goes away meanwhile.
  m_Root.WriteFile("go1", "");
  ASSERT_TRUE(c.WaitOut("task asking 1") && c.WaitOut("mdp asking 1")) << c.Out();
  m_Mdpd.Kill();
  ASSERT_TRUE(c.WaitOut("task round=1 ", std::chrono::seconds(20))) << c.Out();
  ASSERT_TRUE(c.WaitOut("mdp round=1 ", std::chrono::seconds(20))) << c.Out();
  EXPECT_NE(std::string::npos, c.Out().find("task round=1 rc=0 answered=0")) << c.Out();
  EXPECT_NE(std::string::npos, c.Out().find("mdp round=1 rc=0")) << c.Out();

  // Round 2: a new daemon, a sink that answers, the process reconnected.
  StartMdpd();
  WireClient sink;
  ASSERT_TRUE(sink.Connect(m_Mdpd.Port()));
  Received reg;
  ASSERT_TRUE(sink.Register(kSynSink, 20000, &reg));
  const unsigned short sinkHandle = reg.head.ReceiverProcHandle;
  std::atomic<bool> stop{false};
  sarn_test::BoundedThread answerer([&] {
    Received r;
    while (!stop) {
      if (!sink.Recv(&r, 200)) continue;
      if (r.head.MsgType != MSG_REQ || r.head.CmdCode != kCmdSyn) continue;
      Head h = mdpd_test::Request(kSynSink, sinkHandle, r.head.SenderProcID, r.head.SenderProcHandle,
                                  kCmdSyn);
      h.type = MSG_RSP;
      h.sn = static_cast<unsigned short>(r.sn());
      h.rch = r.head.SenderCmdHandle;
      std::string body = r.body();
      if (body.size() >= 2) std::swap(body[0], body[1]);
      sink.Send(WireFrame(h, body));
    }
  });
  ASSERT_TRUE(c.WaitOut("monitor: resume")) << c.Out();
  m_Root.WriteFile("go2", "");
  ASSERT_TRUE(c.WaitOut("task round=2 ")) << c.Out();
  ASSERT_TRUE(c.WaitOut("mdp round=2 ")) << c.Out();
  EXPECT_NE(std::string::npos, c.Out().find("task round=2 rc=1 answered=1")) << c.Out();
  EXPECT_NE(std::string::npos, c.Out().find("mdp round=2 rc=")) << c.Out();
  EXPECT_EQ(std::string::npos, c.Out().find("mdp round=2 rc=0")) << c.Out();
  ASSERT_TRUE(c.WaitOut("burst done")) << c.Out();
  stop = true;
  EXPECT_TRUE(answerer.JoinWithin(std::chrono::seconds(5)));
  EXPECT_EQ(0u, Count(ChildLog(kProc), "SendNotBaseTaskSyncMsg alloc id failed"))
      << "a queue id of the exchange cut off by the loss was never given back";
  c.Signal(SIGINT);
  EXPECT_EQ(0, c.Wait()) << c.Out();  // and no frame left alive
}

// ---- ending with frames queued --------------------------------------------------

// Frames pile up for a connected MDP that has stopped reading (SIGSTOP);
// the process then ends by SIGINT or by Shutdown from one of its threads.
// Ending must not hang, and every frame is written or freed: the child's
// exit code is 0 only with no frame left alive.
class LinkEndWithQueuedFrames : public LinkProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkEndWithQueuedFrames, EveryFrameIsSentOrFreed) {
  const bool bySigint = GetParam();
  StartMdpd();
  WriteCfg(m_iPort);
  Child c;
  c.Start(OutPath("c"), [bySigint] {
    if (!StartRuntime(1601)) return 2;
    SarnAppMgr* app = SarnAppMgr::Instance();
    Say("ready");
    std::thread flood([app, bySigint] {
      sarn_test::WaitUntil([] { return access("go", F_OK) == 0; }, std::chrono::seconds(30));
      int queued = 0;
      for (int i = 0; i < 300; ++i) {
        CmdMSG* f = new (CMDMSG_HEADLEN + 60000) CmdMSG;
        f->MsgType = MSG_HEARTBEAT;
        f->ReceiverProcID = SARN_MDP_PROC_ID;
        f->MsgLen = 60000;
        queued += app->SendMSG(f);
      }
      Say("queued %d connected %d", queued, app->IsConnectedMdp());
      if (!bySigint) {
        sarn_test::WaitUntil([] { return access("end", F_OK) == 0; }, std::chrono::seconds(30));
        app->Shutdown();
      }
    });
    SarnRunEventLoop();
    flood.join();
    return StopRuntime(true);
  });
  ASSERT_TRUE(c.WaitOut("ready")) << c.Out();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1601")) << m_Mdpd.Log();
  m_Mdpd.Signal(SIGSTOP);
  m_Root.WriteFile("go", "");
  ASSERT_TRUE(c.WaitOut("queued 300 connected 1")) << c.Out();
  if (bySigint) c.Signal(SIGINT);
  else m_Root.WriteFile("end", "");
  EXPECT_EQ(0, c.Wait(std::chrono::seconds(60))) << c.Out();
  m_Mdpd.Signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(LinkProcessTest, LinkEndWithQueuedFrames, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Sigint" : "Shutdown");
                         });

// The same echo over TLS with certificate verification; a process that does
// not trust the daemon's certificate never registers.
TEST_F(LinkProcessTest, TlsLinkWithVerification) {
  const std::string pkiDir = m_Root.path() + "/pki";
  m_Root.WriteFile("pki/.keep", "");
  sarn_test::TestPki pki(pkiDir, "good");
  sarn_test::TestPki rogue(pkiDir, "rogue");
  ASSERT_TRUE(pki.ok() && rogue.ok());
  sarn_test::TestCert server, client;
  ASSERT_TRUE(pki.Issue("mdpd", "IP:127.0.0.1", &server));
  ASSERT_TRUE(pki.Issue("client", "IP:127.0.0.1", &client));
  auto option = [](const std::string& ca, const sarn_test::TestCert& own) {
    return "<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" auth_peer=\"true\">\n  <ca_file>" +
           ca + "</ca_file>\n  <cert_file>" + own.cert + "</cert_file>\n  <key_file>" + own.key +
           "</key_file>\n</sslOption>\n";
  };
  m_Root.WriteFile("mdpd-tls/option.xml", option(pki.caFile(), server));
  const int tlsPort = sarn_test::FreeLoopbackPort();
  StartMdpd({"--tls-listen", "127.0.0.1:" + std::to_string(tlsPort), "--tls-dir",
             m_Root.path() + "/mdpd-tls"},
            2);
  // The configured address refuses, so start-up stays unconnected; the
  // child then lists the TLS endpoint and the first tick connects.
  WriteCfg(sarn_test::ClosedLoopbackPort(), "SarnSslCfgPath = tls\n");
  auto tlsProcess = [tlsPort](unsigned short procId) {
    return [tlsPort, procId] {
      if (!StartRuntime(procId)) return 2;
      g_lstMdpAddr.clear();
      MdpAddr_SSL entry;
      entry.MdpAddr.set(static_cast<unsigned short>(tlsPort), "127.0.0.1");
      entry.bSSL = 1;
      g_lstMdpAddr.push_back(entry);
      Say("ready");
      SarnRunEventLoop();
      return StopRuntime(true);
    };
  };

  m_Root.WriteFile("etc/tls/option.xml", option(pki.caFile(), client));
  Child trusted;
  trusted.Start(OutPath("trusted"), tlsProcess(1501));
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1501")) << m_Mdpd.Log();
  EXPECT_TRUE(sarn_test::WaitUntil([&] {
    return ChildLog(1501).find("current process is security mode.") != std::string::npos;
  }));

  WireClient raw;
  ASSERT_TRUE(raw.Connect(m_iPort));
  Received r;
  ASSERT_TRUE(raw.Register(1500, 0, &r));
  Head h = mdpd_test::Request(1500, r.head.ReceiverProcHandle, 1501, 0, kCmdEcho);
  h.sch = 5;
  ASSERT_TRUE(raw.Send(WireFrame(h, std::string("\x01\x0a"
                                                "over tls",
                                                10))));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(MSG_RSP, r.head.MsgType);
  EXPECT_EQ(5, r.head.ReceiverCmdHandle);
  EXPECT_EQ("over tls", r.body().substr(2));

  // The option file is read at each connect: the second process has a
  // certificate the daemon accepts but trusts only another CA.
  m_Root.WriteFile("etc/tls/option.xml", option(rogue.caFile(), client));
  Child untrusted;
  untrusted.Start(OutPath("untrusted"), tlsProcess(1502));
  EXPECT_TRUE(WaitChildLog(1502, "ReConnect 127.0.0.1:" + std::to_string(tlsPort) + " Failure"))
      << ChildLog(1502);
  untrusted.Signal(SIGINT);
  EXPECT_EQ(0, untrusted.Wait()) << untrusted.Out();
  EXPECT_EQ(std::string::npos, ChildLog(1502).find("to MDP Success"));
  EXPECT_FALSE(m_Mdpd.LogHas("registered procid=1502"));

  trusted.Signal(SIGINT);
  EXPECT_EQ(0, trusted.Wait()) << trusted.Out();
}

}  // namespace
