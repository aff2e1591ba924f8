// Universal task managers and their tasks, driven by real request frames
// through local delivery: the response's header and payload, the requests
// that get no answer or a dispatch failure, the constructor's thread
// numbers, and a service stopped while requests are under way.

#include "sarn/universal_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame_pool.h"
#include "frame/identity.h"
#include "runtime/config_internal.h"
#include "sarn/msg_access.h"
#include "sarn/msg_com_svc.h"
#include "support/svc_testutil.h"
#include "support/taskmgr_testutil.h"

using sarn_test::CdrRequest;
using sarn_test::Contains;
using sarn_test::EchoService;
using sarn_test::ResponsePayload;
using sarn_test::Runtime;
using sarn_test::SvcBench;
using sarn_test::WaitUntil;

namespace {

const unsigned char kSvcId = 40;

// A universal task manager whose thread settings tests may read.
class ProbeUniversalTaskMgr : public SarnUniversalTaskMgr {
 public:
  using SarnUniversalTaskMgr::SarnUniversalTaskMgr;
  int MinThreads() const { return m_iMinThreadNum; }
  int MaxThreads() const { return m_iMaxThreadNum; }
  bool AutoCtrl() const { return AutoCtrlThread; }
};

}  // namespace

TEST(UniversalTaskMgr, ThreadNumbersFollowAutomaticControl) {
  struct Case {
    bool autoCtrl;
    bool processAuto;
    int thrdNum;
    int minThrd;
    int wantMin;
    int wantMax;
    bool wantAuto;
  };
  const Case cases[] = {
      {true, true, 6, 2, 2, 6, true},     // automatic: the minimum argument
      {true, false, 6, 2, 6, 6, false},   // the process disables it: thrdNum
      {false, true, 6, 2, 6, 6, false},   // not asked for: thrdNum
      {true, true, 6, 0, 1, 6, true},     // the task manager's floor of 1
  };
  const bool saved = g_bEnableAutoTaskThread;
  Runtime rt;
  unsigned char id = 60;
  for (const Case& c : cases) {
    g_bEnableAutoTaskThread = c.processAuto;
    auto* mgr = new ProbeUniversalTaskMgr(rt.app(), rt.app()->getThrdMgr(), id, c.thrdNum, nullptr,
                                          c.autoCtrl, c.minThrd);
    EXPECT_EQ(c.wantMin, mgr->MinThreads()) << int(id);
    EXPECT_EQ(c.wantMax, mgr->MaxThreads()) << int(id);
    EXPECT_EQ(c.wantAuto, mgr->AutoCtrl()) << int(id);
    EXPECT_EQ(1, mgr->InitEnv());
    EXPECT_EQ(1, mgr->UnInitEnv());
    EXPECT_EQ(nullptr, mgr->getMsgComSvc());
    EXPECT_EQ(nullptr, mgr->getMsgAsnSvc());
    rt.Add(mgr, false);
    ++id;
  }
  g_bEnableAutoTaskThread = saved;
}

TEST(UniversalTaskMgr, TasksAreMadeOnlyForAnAttachedServiceThatAcceptsTheCommand) {
  Runtime rt;
  EchoService cdrSvc(kSvcId), asnSvc(kSvcId);
  cdrSvc.rejectCmd = 0x77;
  auto* mgr = rt.Add(new SarnUniversalTaskMgr(rt.app(), rt.app()->getThrdMgr(), kSvcId, 1, &cdrSvc,
                                              false, 1),
                     false);
  EXPECT_EQ(&cdrSvc, mgr->getMsgComSvc());
  EXPECT_EQ(nullptr, mgr->SarnCreateTask(nullptr));

  struct Case {
    const char* what;
    bool cdr;
    unsigned int cmd;
    bool withAsn;
    bool wantTask;
  };
  const Case cases[] = {
      {"CDR request, accepted", true, 0x10, false, true},
      {"CDR request, command refused", true, 0x77, false, false},
      {"ASN request without an ASN service", false, 0x10, false, false},
      {"ASN request with an ASN service", false, 0x10, true, true},
      {"ASN request, the ASN service accepts what the CDR one refuses", false, 0x77, true, true},
  };
  for (const Case& c : cases) {
    mgr->setMsgAsnSvc(c.withAsn ? &asnSvc : nullptr);
    SarnCmdMSG* frame = sarn_test::NewFrame(MSG_REQ, 0, c.cmd);
    SarnMsgSetOperation(frame, c.cdr ? SARN_OPERATION_SET : SARN_OPERATION_CLEAR);
    std::unique_ptr<SarnTask> task(mgr->SarnCreateTask(frame));
    EXPECT_EQ(c.wantTask, task != nullptr) << c.what;
    if (task != nullptr) {
      EXPECT_NE(nullptr, dynamic_cast<SarnUniversalTask*>(task.get())) << c.what;
    }
    delete frame;
  }
  mgr->setMsgAsnSvc(nullptr);
  mgr->setMsgComSvc(nullptr);
}

// The whole response to a CDR request, field by field and byte by byte.
TEST(UniversalTask, ACdrRequestIsAnsweredWithTheFieldAndPayloadTables) {
  SvcBench bench;
  EchoService svc(kSvcId);
  ASSERT_EQ(0, svc.startService(SARN_SVC_KIND_CDR));
  bench.WaitWorkers(kSvcId);

  SarnCmdMSG* req = bench.Request(kSvcId, 0x1234,
                                  CdrRequest(true, {"ab", "", "xyz12"}), true);
  req->ErrCode = 3;
  req->CommuFlag |= 0x01;
  req->SenderCmdHandle = bench.kClientTask;
  SarnMsgSetSn(req, 777);
  std::memcpy(req->Extension + 4, "\x11\x22\x33\x44", 4);
  const SarnCmdMSG sent = *req;
  ASSERT_TRUE(bench.Send(req));

  std::vector<sarn_test::Answer> got = bench.WaitAnswers(1);
  ASSERT_EQ(1u, got.size());
  const CmdMSG& h = got[0].head;
  EXPECT_EQ(SARN_MSG_VERSION, h.Version);
  EXPECT_EQ(MSG_RSP, h.MsgType);
  EXPECT_NE(0, h.SenderCmdHandle);
  EXPECT_EQ(0u, h.SenderProcIP);
  EXPECT_EQ(bench.kProcId, h.SenderProcID);
  EXPECT_EQ(bench.kProcHandle, h.SenderProcHandle);
  EXPECT_EQ(0, h.SenderDeskID);
  EXPECT_EQ(sent.SenderCmdHandle, h.ReceiverCmdHandle);
  EXPECT_EQ(sent.SenderProcID, h.ReceiverProcID);
  EXPECT_EQ(sent.SenderDeskID, h.ReceiverDeskID);
  EXPECT_EQ(sent.SenderProcHandle, h.ReceiverProcHandle);
  EXPECT_EQ(0x1234u, h.CmdCode);
  EXPECT_EQ(3, h.ErrCode);
  EXPECT_EQ(sent.CommuFlag, h.CommuFlag);
  EXPECT_EQ(0, std::memcmp(sent.Extension, h.Extension, 8));
  EXPECT_EQ(kSvcId, got[0].senderModule);
  EXPECT_EQ(bench.kClientMgr, got[0].receiverModule);

  // The service answers outBuf "OUT" and the items reversed.
  const std::string want = ResponsePayload("OUT", {"xyz12", "", "ab"});
  EXPECT_EQ(12u + 3 + (4 + 5) + (4 + 0) + (4 + 2), want.size());
  EXPECT_EQ(want, got[0].payload);
  EXPECT_EQ(want.size() + 2, h.MsgLen);
  ASSERT_EQ(1u, svc.Calls().size());
  EXPECT_EQ(1, svc.Calls()[0].byteOrder);
  EXPECT_EQ(svc.stopService(SARN_SVC_KIND_CDR), 0);
}

// Requests whose answer differs from the ordinary one; each row one
// request, the service freshly configured.
TEST(UniversalTask, EdgeCasesOfRequestsAndOutputs) {
  enum Expect { PAYLOAD, NO_ANSWER, DISPATCH_FAIL };
  struct Case {
    const char* what;
    bool cdr;
    unsigned char version;
    std::string payload;
    std::function<void(EchoService&)> setUp;
    Expect expect;
    std::string wantPayload;
    const char* wantLog;
    int wantWord;   // the byte-order word processIdlMsg saw; -1: not called
    int wantItems;  // the items it saw
  };
  const std::string empty12 = std::string("\x01\0\0\0" "\0\0\0\0" "\0\0\0\0", 12);
  const Case cases[] = {
      {"empty CDR payload: null input, word 0, no items", true, SARN_MSG_VERSION, "",
       [](EchoService& s) { s.outBuf = ""; }, PAYLOAD, empty12, nullptr, 0, 0},
      {"empty OutParamSeq: the 12-byte payload", true, SARN_MSG_VERSION, CdrRequest(true, {"q"}),
       [](EchoService& s) { s.outBuf = ""; s.echoItems = false; }, PAYLOAD, empty12, nullptr, 1, 1},
      {"processIdlMsg fails: empty payload", true, SARN_MSG_VERSION, CdrRequest(true, {"q"}),
       [](EchoService& s) { s.idlResult = 5; }, PAYLOAD, "", nullptr, 1, 1},
      {"CDR request of Version 0: logged, no answer", true, SARN_MSG_VERSION_RAW,
       CdrRequest(true, {"q"}), nullptr, NO_ANSWER, "",
       "E_CDR Msg ProtocolVer==OLDVERSION! CMD=4660 discard!", -1, 0},
      {"count past the payload: decoded as empty", true, SARN_MSG_VERSION,
       std::string("\x01\0\0\0" "\x03\0\0\0" "\x01\0\0\0" "a", 13),
       [](EchoService& s) { s.outBuf = ""; }, PAYLOAD, empty12, nullptr, 1, 0},
      {"huge count: decoded as empty", true, SARN_MSG_VERSION,
       std::string("\x01\0\0\0" "\xff\xff\xff\xff", 8), [](EchoService& s) { s.outBuf = ""; },
       PAYLOAD, empty12, nullptr, 1, 0},
      {"item length past the payload: decoded as empty", true, SARN_MSG_VERSION,
       std::string("\x01\0\0\0" "\x01\0\0\0" "\xff\xff\xff\x7f" "abcd", 16),
       [](EchoService& s) { s.outBuf = ""; }, PAYLOAD, empty12, nullptr, 1, 0},
      {"truncated byte-order word", true, SARN_MSG_VERSION, std::string("\x01\0", 2),
       [](EchoService& s) { s.outBuf = ""; }, PAYLOAD, empty12, nullptr, 0, 0},
      {"ASN request: the output as the service gave it", false, SARN_MSG_VERSION, "ping",
       [](EchoService& s) { s.asnReply = "pong!"; }, PAYLOAD, "pong!", nullptr, -1, 0},
      {"ASN output length without a buffer: zero bytes", false, SARN_MSG_VERSION, "ping",
       [](EchoService& s) { s.asnLenOnly = 7; }, PAYLOAD, std::string(7, '\0'), nullptr, -1, 0},
      {"ASN output of negative length: dispatch failure", false, SARN_MSG_VERSION, "ping",
       [](EchoService& s) { s.asnLenOnly = -4; }, DISPATCH_FAIL, "",
       "SarnUniversalTask::SarnTaskCmdRecv fail, MsgLen(46) < SARN_CMDMSG_HEADLEN!", -1, 0},
      {"ASN output too long for a frame: dispatch failure", false, SARN_MSG_VERSION, "ping",
       [](EchoService& s) { s.asnReply = std::string(70000, 'x'); }, DISPATCH_FAIL, "",
       "SarnUniversalTask::SarnTaskCmdRecv fail, MsgLen(70050) > 65535!", -1, 0},
  };
  for (const Case& c : cases) {
    SvcBench bench;
    EchoService svc(kSvcId);
    if (c.setUp) c.setUp(svc);
    ASSERT_EQ(0, svc.startService(c.cdr ? SARN_SVC_KIND_CDR : SARN_SVC_KIND_ASN)) << c.what;
    bench.WaitWorkers(kSvcId);
    SarnCmdMSG* req = bench.Request(kSvcId, 0x1234, c.payload, c.cdr);
    req->Version = c.version;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(bench.Send(req)) << c.what;
    std::vector<sarn_test::Answer> got;
    if (c.expect == NO_ANSWER) {
      EXPECT_TRUE(bench.WaitQuiet(kSvcId)) << c.what;
      got = bench.Answers();
    } else {
      got = bench.WaitAnswers(1);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.wantLog != nullptr) {
      EXPECT_TRUE(Contains(log, c.wantLog)) << c.what << "\n" << log;
    }
    switch (c.expect) {
      case NO_ANSWER:
        EXPECT_TRUE(got.empty()) << c.what;
        break;
      case DISPATCH_FAIL:
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(MSG_DISPFAIL_RSP, got[0].head.MsgType) << c.what;
        EXPECT_EQ(SARN_ERR_DISPFAIL, got[0].head.ErrCode) << c.what;
        break;
      case PAYLOAD:
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(MSG_RSP, got[0].head.MsgType) << c.what;
        EXPECT_EQ(c.wantPayload, got[0].payload) << c.what;
        break;
    }
    const std::vector<EchoService::IdlCall> calls = svc.Calls();
    if (c.wantWord < 0) {
      EXPECT_TRUE(calls.empty()) << c.what;
    } else {
      ASSERT_EQ(1u, calls.size()) << c.what;
      EXPECT_EQ(c.wantWord, calls[0].byteOrder) << c.what;
      EXPECT_EQ(static_cast<size_t>(c.wantItems), calls[0].items.size()) << c.what;
    }
    EXPECT_EQ(0, svc.stopService(c.cdr ? SARN_SVC_KIND_CDR : SARN_SVC_KIND_ASN)) << c.what;
  }
}

// A request whose CmdCode the service refuses gets no task: the dispatch
// refuses the frame and logs the missing task.
TEST(UniversalTask, ARefusedCommandCreatesNoTask) {
  SvcBench bench;
  EchoService svc(kSvcId);
  svc.rejectCmd = 0x99;
  ASSERT_EQ(0, svc.startService(SARN_SVC_KIND_CDR));
  bench.WaitWorkers(kSvcId);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(bench.Send(bench.Request(kSvcId, 0x99, CdrRequest(true, {"q"}), true)));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(log, "Dispatch cmd=153,taskmgr=40,cmdhandle=0,not found task")) << log;
  EXPECT_TRUE(bench.WaitQuiet(kSvcId));
  EXPECT_TRUE(bench.Answers().empty());
  EXPECT_TRUE(svc.Calls().empty());
  EXPECT_EQ(0, svc.stopService(SARN_SVC_KIND_CDR));
}

// A service attached but not running (never started, or stopService has
// cleared its flag and not yet detached it) answers 50 bytes nobody wrote:
// they must be zero even when the frame memory held a pattern before.
TEST(UniversalTask, AStoppedAttachedServiceAnswersFiftyZeroBytes) {
  SarnMsgPoolConfigure(256, 16, true);
  SarnMsgPoolInit();
  {
    SvcBench bench;
    EchoService svc(kSvcId);
    // Never started: attached through the constructor, m_bRunning false.
    bench.rt.Add(new SarnUniversalTaskMgr(bench.rt.app(), bench.rt.app()->getThrdMgr(), kSvcId, 1,
                                          &svc, false, 1),
                 true);
    // Every pool block once held a pattern.
    std::vector<SarnCmdMSG*> dirty;
    for (int i = 0; i < 16; ++i) {
      SarnCmdMSG* f = new (200) SarnCmdMSG;
      ASSERT_NE(nullptr, f);
      std::memset(static_cast<void*>(f), 0xA5, 200);
      dirty.push_back(f);
    }
    for (SarnCmdMSG* f : dirty) delete f;

    ASSERT_TRUE(bench.Send(bench.Request(kSvcId, 0x42, CdrRequest(true, {"abc"}), true)));
    std::vector<sarn_test::Answer> got = bench.WaitAnswers(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(MSG_RSP, got[0].head.MsgType);
    EXPECT_EQ(std::string(50, '\0'), got[0].payload);
    EXPECT_TRUE(svc.Calls().empty());
    bench.Shutdown();
  }
  SarnMsgPoolFini();
  SarnMsgPoolConfigure(1024, 2048, true);
}

// Requests keep arriving while stopService runs.  It returns only after the
// last request that took the service has ended; afterwards the object is
// destroyed (ASan shows any later touch) while the task manager lives on.
TEST(UniversalTask, StopServiceWaitsForRequestsUnderWayAndTheServiceCanThenBeDestroyed) {
  SvcBench bench;
  auto svc = std::make_unique<EchoService>(kSvcId, 4);
  sarn_test::Gate release;
  std::atomic<int> inside{0};
  svc->onIdl = [&] {
    ++inside;
    EXPECT_TRUE(release.Wait()) << "never released";
  };
  ASSERT_EQ(0, svc->startService(SARN_SVC_KIND_CDR));
  bench.WaitWorkers(kSvcId);
  SarnUniversalTaskMgr* mgr = svc->getTaskMgr();
  ASSERT_NE(nullptr, mgr);

  const int kHeld = 4;
  for (int i = 0; i < kHeld; ++i)
    ASSERT_TRUE(bench.Send(bench.Request(kSvcId, 0x10, CdrRequest(true, {"held"}), true)));
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == kHeld; })) << inside.load();

  // More requests race with the stop.
  std::atomic<bool> stopSending{false};
  std::atomic<int> extra{0};
  std::thread sender([&] {
    while (!stopSending.load() && extra.load() < 2000) {
      if (!bench.Send(bench.Request(kSvcId, 0x10, CdrRequest(false, {"late"}), true))) break;
      ++extra;
    }
  });

  std::atomic<bool> returned{false};
  std::atomic<int> refsAtReturn{-1}, insideAtReturn{-1};
  std::thread stopper([&] {
    svc->stopService(SARN_SVC_KIND_CDR);
    refsAtReturn = svc->Refs();
    insideAtReturn = svc->InIdl();
    returned = true;
  });
  // stopService has detached the service and now waits for the held ones.
  ASSERT_TRUE(WaitUntil([&] { return mgr->getMsgComSvc() == nullptr; }));
  EXPECT_FALSE(returned.load()) << "stopService returned while requests were under way";
  release.Open();
  stopper.join();
  stopSending = true;
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(0, refsAtReturn.load());
  EXPECT_EQ(0, insideAtReturn.load());
  svc.reset();

  // Every request is answered with the service's payload, 50 zero bytes
  // (it found the service stopped), or a dispatch failure (no service any
  // more); or it ended unanswered (the service went between its creation
  // and its run).
  ASSERT_TRUE(bench.WaitQuiet(kSvcId));
  const std::vector<sarn_test::Answer> got = bench.Answers();
  EXPECT_LE(got.size(), static_cast<size_t>(kHeld + extra.load()));
  int served = 0;
  for (const sarn_test::Answer& a : got) {
    if (a.head.MsgType == MSG_DISPFAIL_RSP) continue;
    ASSERT_EQ(MSG_RSP, a.head.MsgType);
    if (a.payload == std::string(50, '\0')) continue;
    EXPECT_TRUE(a.payload == ResponsePayload("OUT", {"held"}) ||
                a.payload == ResponsePayload("OUT", {"late"}))
        << sarn_test::HexOf(a.payload);
    ++served;
  }
  EXPECT_GE(served, kHeld);
}

// startService finds, reruns or makes the task manager of the id; both
// kinds on one id share it; stopService halts it once neither is attached.
TEST(MsgComSvc, StartAndStopShareAndHaltTheTaskManagerOfTheId) {
  SvcBench bench;
  EchoService svc(kSvcId);
  ASSERT_EQ(0, svc.startService(SARN_SVC_KIND_CDR));
  SarnUniversalTaskMgr* mgr = svc.getTaskMgr();
  ASSERT_NE(nullptr, mgr);
  EXPECT_EQ(SarnGetAppMgr(), svc.getAppMgr());
  EXPECT_EQ(mgr, bench.rt.app()->FindTaskMgrByID(kSvcId));
  EXPECT_EQ(&svc, mgr->getMsgComSvc());
  EXPECT_EQ(nullptr, mgr->getMsgAsnSvc());

  ASSERT_EQ(0, svc.startService(SARN_SVC_KIND_ASN));
  EXPECT_EQ(mgr, svc.getTaskMgr());
  EXPECT_EQ(&svc, mgr->getMsgComSvc());
  EXPECT_EQ(&svc, mgr->getMsgAsnSvc());

  // Still the ASN service: the task manager keeps running.
  EXPECT_EQ(0, svc.stopService(SARN_SVC_KIND_CDR));
  EXPECT_EQ(nullptr, mgr->getMsgComSvc());
  EXPECT_EQ(&svc, mgr->getMsgAsnSvc());
  EXPECT_EQ(mgr, bench.rt.app()->FindTaskMgrByID(kSvcId));

  EXPECT_EQ(0, svc.stopService(SARN_SVC_KIND_ASN));
  EXPECT_EQ(nullptr, mgr->getMsgAsnSvc());
  EXPECT_EQ(nullptr, svc.getTaskMgr());
  EXPECT_EQ(nullptr, bench.rt.app()->FindTaskMgrByID(kSvcId));
  EXPECT_EQ(mgr, bench.rt.app()->FindHaltTaskMgrByID(kSvcId));

  // The halted one is run again, not replaced.
  ASSERT_EQ(0, svc.startService(SARN_SVC_KIND_ASN));
  EXPECT_EQ(mgr, svc.getTaskMgr());
  EXPECT_EQ(mgr, bench.rt.app()->FindTaskMgrByID(kSvcId));
  EXPECT_EQ(nullptr, mgr->getMsgComSvc()) << "an ASN start made it the CDR service too";
  EXPECT_EQ(0, svc.stopService(SARN_SVC_KIND_ASN));

  // A fresh id started for ASN only.
  EchoService asnOnly(kSvcId + 1);
  ASSERT_EQ(0, asnOnly.startService(SARN_SVC_KIND_ASN));
  ASSERT_NE(nullptr, asnOnly.getTaskMgr());
  EXPECT_EQ(nullptr, asnOnly.getTaskMgr()->getMsgComSvc());
  EXPECT_EQ(&asnOnly, asnOnly.getTaskMgr()->getMsgAsnSvc());
  EXPECT_EQ(0, asnOnly.stopService(SARN_SVC_KIND_ASN));

  // An id held by a task manager of another kind is refused.
  bench.rt.Add(new SarnTaskMgr(bench.rt.app(), bench.rt.app()->getThrdMgr(), kSvcId + 2, 1, 1,
                               false),
               false);
  EchoService clash(kSvcId + 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, clash.startService(SARN_SVC_KIND_CDR));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "is no SarnUniversalTaskMgr"));
  EXPECT_EQ(nullptr, clash.getTaskMgr());
}
