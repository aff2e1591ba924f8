// A task cannot take the process down: in a real process linked to a real
// sarn-mdpd, tasks throw from their request handler (a standard exception
// and one of another type), a response handler, a timer handler and a
// factory, and one request carries an appendix that does not fit its frame.  Each failing
// request is answered at once with MSG_DISPFAIL_RSP and its SN, every other
// request of the run is answered, the single worker goes on serving, the
// failures are logged at error level and counted (sarnctl counters), and
// every frame is freed once.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/link_peer.h"
#include "support/mdpd_fixture.h"
#include "support/testutil.h"

namespace {

const unsigned short kProc = 1901;
const unsigned short kClient = 1900;
const unsigned char kServeMgr = 10;    // one worker; its tasks fail on request
const unsigned char kFactoryMgr = 11;  // its factory throws
const unsigned short kStaticTask = 5;  // in kServeMgr; its response handler throws
const char kSarnCtl[] = SARN_BINARY_DIR "/bin/sarnctl";

// Echoes a request, unless its payload names a failure: "throw" and
// "throw-int" throw from the request handler.
class FallibleTask : public sarn_test::EchoTask {
 public:
  explicit FallibleTask(SarnTaskMgr* mgr) : sarn_test::EchoTask(mgr, kServeMgr) {}

  void SarnTaskCmdRecv(CmdMSG* req) override {
    const std::string payload(reinterpret_cast<const char*>(req->Body()) + 2,
                              req->MsgLen >= 2 ? req->MsgLen - 2 : 0);
    if (payload == "throw") throw std::runtime_error("inventory lookup failed");
    if (payload == "throw-int") throw 42;
    sarn_test::EchoTask::SarnTaskCmdRecv(req);
  }
};

// A static task whose response handler throws.
class ResponseTask : public SarnTask {
 public:
  explicit ResponseTask(SarnTaskMgr* mgr) : SarnTask(mgr, "ResponseTask") {}
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG*) override {
    throw std::runtime_error("response broke");
  }
};

// An initiative task whose one-shot start timer throws.
class HeartbeatTask : public SarnTask {
 public:
  explicit HeartbeatTask(SarnTaskMgr* mgr) : SarnTask(mgr, "HeartbeatTask") {}
  void SarnTaskTimeInterval(long) override { throw std::logic_error("heartbeat broke"); }
};

class ServeTaskMgr : public SarnTaskMgr {
 public:
  explicit ServeTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kServeMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new FallibleTask(this); }
};

class BrokenFactoryMgr : public SarnTaskMgr {
 public:
  explicit BrokenFactoryMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kFactoryMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { throw std::bad_alloc(); }
};

int ServerProcess() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kProc, "failtest", false) != 1) {
    sarn_test::Say("InitProcessEnv failed");
    return 2;
  }
  ServeTaskMgr* serve = new ServeTaskMgr(app);
  app->TMInsertTaskMgr(serve, true);
  app->TMInsertTaskMgr(new BrokenFactoryMgr(app), true);
  ResponseTask* response = new ResponseTask(serve);
  if (serve->TMInsertStaticTask(response, kStaticTask) != 1) return 3;
  HeartbeatTask* heartbeat = new HeartbeatTask(serve);
  serve->TMInitInsertTask(heartbeat);
  heartbeat->SetTaskTimeInterval(0xFFFFFFFF);  // fires once, when the loop runs
  sarn_test::Say("ready");
  SarnRunEventLoop();
  SarnAppMgr::Destroy();
  const long live = SarnGetLiveFrameCount();
  sarn_test::Say("stopped live=%ld", live);
  return live == 0 ? 0 : 1;
}

// Byte offset of CommuFlag in the wire header.
const size_t kWireCommuFlag = 24;

TEST(TaskFailureProcess, FailingTasksAreAnsweredCountedAndTheWorkerGoesOn) {
  sarn_test::TempSarnRoot root;
  mdpd_test::MdpdProcess mdpd;
  ASSERT_TRUE(mdpd.Start({"--listen", "127.0.0.1:0"}, root.path() + "/mdpd.log")) << mdpd.Log();
  root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(mdpd.Port()) +
                "\nSarnCounterEnable = 1\n");
  sarn_test::Child child;
  child.Start(root.path() + "/child.out", [] { return ServerProcess(); });
  ASSERT_TRUE(child.WaitOut("ready")) << child.Out();
  ASSERT_TRUE(mdpd.WaitLog("registered procid=" + std::to_string(kProc))) << mdpd.Log();

  mdpd_test::WireClient raw;
  ASSERT_TRUE(raw.Connect(mdpd.Port()));
  mdpd_test::Received r;
  ASSERT_TRUE(raw.Register(kClient, 0, &r));
  const unsigned short myHandle = r.head.ReceiverProcHandle;

  // The requests that fail, by SN; every other SN up to kCount is echoed.
  struct Failing {
    unsigned short sn;
    unsigned char mgr;
    const char* payload;
    bool badAppendix;
  };
  const Failing failing[] = {
      {50, kServeMgr, "throw", false},      // a standard exception
      {120, kServeMgr, "throw-int", false},  // an exception of another type
      {150, kServeMgr, "ok", true},          // refused before the handler
      {151, kFactoryMgr, "ok", false},       // the factory throws
  };
  const unsigned short kCount = 300;
  for (unsigned short sn = 1; sn <= kCount; ++sn) {
    unsigned char mgr = kServeMgr;
    std::string payload = "item-" + std::to_string(sn);
    bool badAppendix = false;
    for (const Failing& f : failing) {
      if (f.sn != sn) continue;
      mgr = f.mgr;
      payload = f.payload;
      badAppendix = f.badAppendix;
    }
    mdpd_test::Head h = mdpd_test::Request(kClient, myHandle, kProc, 0, 0x5900 + mgr);
    h.sch = 7;
    h.sn = sn;
    std::string wire = mdpd_test::WireFrame(h, std::string(1, '\x31') +
                                                    std::string(1, static_cast<char>(mgr)) +
                                                    payload);
    // The appendix flag with no appendix in the body.
    if (badAppendix) wire[kWireCommuFlag] = static_cast<char>(SARN_FLAG_APPENDIX);
    ASSERT_TRUE(raw.Send(wire)) << sn;
  }
  std::map<unsigned, mdpd_test::Received> answers;
  while (answers.size() < kCount) {
    ASSERT_TRUE(raw.Recv(&r)) << "answers so far: " << answers.size() << "\n" << child.Out();
    EXPECT_EQ(answers.count(r.sn()), 0u) << "a second answer for SN " << r.sn();
    answers[r.sn()] = r;
  }
  for (unsigned short sn = 1; sn <= kCount; ++sn) {
    SCOPED_TRACE("SN " + std::to_string(sn));
    const CmdMSG& head = answers[sn].head;
    bool fails = false;
    for (const Failing& f : failing) fails = fails || f.sn == sn;
    EXPECT_EQ(head.MsgType, fails ? MSG_DISPFAIL_RSP : MSG_RSP);
    EXPECT_EQ(head.ErrCode, fails ? SARN_ERR_DISPFAIL : SARN_ERR_OK);
    EXPECT_EQ(head.ReceiverCmdHandle, 7u);
    EXPECT_EQ(head.ReceiverProcID, kClient);
    if (!fails) {
      EXPECT_EQ(answers[sn].body().substr(2), "item-" + std::to_string(sn));
    }
  }

  // The heartbeat's timer has thrown by now, or does so soon.
  const std::string logPath = root.path() + "/log/failtest_p" + std::to_string(kProc) + "_.log";
  const std::string timerLine = "handler threw: heartbeat broke";
  ASSERT_TRUE(sarn_test::WaitUntil(
      [&] { return sarn_test::ReadFile(logPath).find(timerLine) != std::string::npos; },
      std::chrono::seconds(20)))
      << sarn_test::ReadFile(logPath);

  // A response to the static task: its handler throws, and being a response
  // it gets no answer.  The task is gone then: a request to its id is a
  // dispatch failure.
  mdpd_test::Head toStatic = mdpd_test::Request(kClient, myHandle, kProc, 0, 0x5900 + kServeMgr);
  toStatic.type = MSG_RSP;
  toStatic.rch = kStaticTask;
  toStatic.sn = 400;
  ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(toStatic, std::string("\x31\x0a", 2))));
  ASSERT_TRUE(sarn_test::WaitUntil(
      [&] {
        return sarn_test::ReadFile(logPath).find("handler threw: response broke") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << sarn_test::ReadFile(logPath);
  toStatic.type = MSG_REQ;
  toStatic.sn = 401;
  ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(toStatic, std::string("\x31\x0a", 2))));
  ASSERT_TRUE(raw.Recv(&r)) << child.Out();
  EXPECT_EQ(r.head.MsgType, MSG_DISPFAIL_RSP);
  EXPECT_EQ(r.sn(), 401u);

  // The single worker still serves after all of it.
  mdpd_test::Head again = mdpd_test::Request(kClient, myHandle, kProc, 0, 0x5900 + kServeMgr);
  again.sn = 999;
  ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(again, std::string("\x31\x0a", 2) + "after")));
  ASSERT_TRUE(raw.Recv(&r)) << child.Out();
  EXPECT_EQ(r.head.MsgType, MSG_RSP);
  EXPECT_EQ(r.sn(), 999u);

  // Logged at error level with the task manager, task, CmdCode and SN.
  const std::string log = sarn_test::ReadFile(logPath);
  const char* lines[] = {
      "[error] Task failed: taskmgr=10, task=",
      ", CMD=22794, SN=50, MsgType=6, handler threw: inventory lookup failed",
      ", CMD=22794, SN=120, MsgType=6, handler threw: an exception of unknown type",
      "[error] Task failed: taskmgr=11, task=0, CMD=22795, SN=151, MsgType=6, factory threw: ",
      ", CMD=0, SN=0, MsgType=8, handler threw: heartbeat broke",
      "task=5, CMD=22794, SN=400, MsgType=7, handler threw: response broke",
      "SarnTask::RecvMsg PreProcess Failed, dynamic task ",
      "[warning] Dispatch cmd=22795,taskmgr=11,cmdhandle=0,not found task",
      "[warning] SarnTaskmgrMsgDisp_svc, CMD=22795, TaskmgrID=11, TaskID=0, Disptch fail!",
  };
  for (const char* line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(sarn_test::CountOf(log, "Task failed: "), 5u) << log;

  // Counted: sarnctl shows the runtime's task failure counter.
  const std::string out = root.path() + "/ctl.out";
  const std::string cmd = "timeout 60 " + std::string(kSarnCtl) + " --timeout 5 counters " +
                          std::to_string(kProc) + " >" + out + " 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sarn_test::ReadFile(out);
  EXPECT_NE(sarn_test::ReadFile(out).find("  129  sarn_task_failures_total                  5\n"),
            std::string::npos)
      << sarn_test::ReadFile(out);

  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.Out();
  EXPECT_NE(child.Out().find("stopped live=0"), std::string::npos) << child.Out();
}

}  // namespace
