// The message monitor in a real process linked to a real sarn-mdpd: every
// frame dispatched from MDP, written to MDP and delivered locally reaches it
// once, header in host order; frames from MDP that look like the monitor's
// stop marker are monitored like any other and stop no monitor thread; a
// second monitor is refused; the monitor's threads have all ended once the
// process stopped it.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/link_peer.h"
#include "support/mdpd_fixture.h"
#include "support/testutil.h"

namespace {

const unsigned short kProc = 1801;
const unsigned char kEchoMgr = 10;
const unsigned char kSinkMgr = 30;

std::mutex g_outMutex;

// Called from the main thread, the local sender and the monitor's threads. The lock keeps lines
// whole, and the flush lets the waiting parent see each one at once.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Prints each copy of the test's own frames (CmdCode 0x58xx, or MsgType 255).
class PrintMonitor : public SarnMsgMonTask {
 public:
  PrintMonitor() : SarnMsgMonTask(2) {}
  void ProcessMonMsg(CmdMSG* m) override {
    if ((m->CmdCode & 0xFF00) != 0x5800 && m->MsgType != MSG_MONITOR_STOP) return;
    char line[160];
    std::snprintf(line, sizeof(line), "mon type=%u cmd=%x len=%u sn=%u spid=%u rpid=%u rch=%u",
                  m->MsgType, m->CmdCode, m->MsgLen, SarnMsgGetSn(m), m->SenderProcID,
                  m->ReceiverProcID, m->ReceiverCmdHandle);
    Say(line);
  }
};

// Takes a request and finishes without an answer.
class SinkTask : public SarnTask {
 public:
  explicit SinkTask(SarnTaskMgr* mgr) : SarnTask(mgr, "SinkTask") {}
  // An answer here would bring the monitor a fourth frame, so the task just ends.
  void SarnTaskCmdRecv(CmdMSG*) override { SarnSetTaskState(TASK_STATE_FINISH); }
};

class SinkTaskMgr : public SarnTaskMgr {
 public:
  explicit SinkTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kSinkMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new SinkTask(this); }
};

// Runs in the child. The exit code is 2 when initialisation fails, 1 when frames are left alive,
// and 0 otherwise.
int MonitoredProcess(const std::string& goFile) {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kProc, "montest", false) != 1) {
    Say("InitProcessEnv failed");
    return 2;
  }
  app->TMInsertTaskMgr(new sarn_test::EchoTaskMgr(app, kEchoMgr, 2), true);
  app->TMInsertTaskMgr(new SinkTaskMgr(app), true);
  PrintMonitor* monitor = new PrintMonitor;
  PrintMonitor second;
  const bool first = app->StartMsgMonitor(monitor);
  const bool again = app->StartMsgMonitor(&second);
  Say("start first=" + std::to_string(first) + " second=" + std::to_string(again) +
      " second threads=" + std::to_string(second.thr_count()));
  // After 30 seconds without the go file the thread gives up, so the join below cannot wait
  // forever.
  std::thread local([app, goFile] {
    if (!sarn_test::WaitUntil([&] { return access(goFile.c_str(), F_OK) == 0; },
                              std::chrono::seconds(30)))
      return;
    SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + 4) SarnCmdMSG;
    frame->Version = SARN_MSG_VERSION;
    frame->MsgType = MSG_REQ;
    frame->CmdCode = 0x5801;
    // MsgLen counts two bytes more than the payload: 4 + 2 = 6.
    frame->MsgLen = 6;
    frame->SenderProcID = kProc;
    frame->ReceiverProcID = kProc;
    // 0x0102 is 258; with its bytes swapped it would print as 513, so the value shows the byte
    // order.
    SarnMsgSetSn(frame, 0x0102);
    Say("local sent=" + std::to_string(app->SarnOutSendMsg(frame, kSinkMgr)));
  });
  Say("ready");
  SarnRunEventLoop();
  // The thread uses app, so it must end before Destroy.
  local.join();
  // The event loop's end stopped the monitor; none of its threads is left.
  Say("after stop installed=" + std::to_string(app->StopMsgMontor() != nullptr) +
      " threads=" + std::to_string(monitor->thr_count()));
  // The monitor is deleted here by hand, after its thread count was read and before the live
  // frames are counted.
  delete monitor;
  SarnAppMgr::Destroy();
  const long live = SarnGetLiveFrameCount();
  Say("stopped live=" + std::to_string(live));
  return live == 0 ? 0 : 1;
}

// Counts overlapping matches too, since each search resumes one character on: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MsgMonitorProcess, EveryFrameSentDeliveredLocallyOrDispatchedOnceInHostOrder) {
  sarn_test::TempSarnRoot root;
  mdpd_test::MdpdProcess mdpd;
  ASSERT_TRUE(mdpd.Start({"--listen", "127.0.0.1:0"}, root.path() + "/mdpd.log")) << mdpd.Log();
  root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(mdpd.Port()) + "\n");
  const std::string goFile = root.path() + "/go";
  sarn_test::Child child;
  child.Start(root.path() + "/child.out", [goFile] { return MonitoredProcess(goFile); });
  ASSERT_TRUE(child.WaitOut("ready")) << child.Out();
  EXPECT_NE(child.Out().find("start first=1 second=0 second threads=0"), std::string::npos)
      << child.Out();

  // A request from a raw client: dispatched from MDP, answered through the
  // sender thread.
  mdpd_test::WireClient raw;
  ASSERT_TRUE(raw.Connect(mdpd.Port()));
  mdpd_test::Received r;
  ASSERT_TRUE(raw.Register(1800, 0, &r));
  mdpd_test::Head h = mdpd_test::Request(1800, r.head.ReceiverProcHandle, kProc, 0, 0x5802);
  h.sch = 5;
  h.sn = 0x0304;
  // Before it, one frame per monitor thread with the stop marker's header:
  // both are monitored and neither ends a monitor thread.
  for (int i = 0; i < 2; ++i) {
    mdpd_test::Head stop = mdpd_test::Request(1800, r.head.ReceiverProcHandle, kProc, 0,
                                              SARN_MSGMON_STOP_CMD);
    stop.type = MSG_MONITOR_STOP;
    ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(stop, std::string("\x31\x0a", 2))));
  }
  ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(h, std::string("\x31\x0a", 2) + "payload")));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(0x5802u, r.head.CmdCode);
  // A frame the process delivers to itself.
  root.WriteFile("go", "");
  ASSERT_TRUE(child.WaitOut("local sent=1")) << child.Out();
  ASSERT_TRUE(child.WaitOut("mon type=6 cmd=5801")) << child.Out();
  ASSERT_TRUE(child.WaitOut("mon type=7 cmd=5802")) << child.Out();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.Out();

  const std::string out = child.Out();
  EXPECT_EQ(1u, Count(out, "mon type=6 cmd=5802 len=9 sn=772 spid=1800 rpid=1801 rch=0")) << out;
  EXPECT_EQ(1u, Count(out, "mon type=7 cmd=5802 len=9 sn=772 spid=1801 rpid=1800 rch=5")) << out;
  EXPECT_EQ(1u, Count(out, "mon type=6 cmd=5801 len=6 sn=258 spid=1801 rpid=1801")) << out;
  EXPECT_EQ(2u, Count(out, "mon type=255 cmd=abcd len=2 sn=0 spid=1800 rpid=1801")) << out;
  EXPECT_EQ(5u, Count(out, "mon type=")) << out;
  EXPECT_NE(out.find("after stop installed=0 threads=0"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped live=0"), std::string::npos) << out;
  const std::string log = sarn_test::ReadFile(root.path() + "/log/montest_p1801_.log");
  EXPECT_EQ(2u, Count(log, "SarnMsgMonTask thread start, thread id is 0x")) << log;
  EXPECT_EQ(2u, Count(log, "SarnMsgMonTask thread exit, thread id is 0x")) << log;
}

}  // namespace
