// Task send operations and a synchronous request between a Sarn process and
// a raw wire client, through a real sarn-mdpd: the frames of the forms that
// leave ReceiverDeskID and ReceiverProcHandle 0 as they reach the wire, a
// time-out callback of a request nobody answers, a serial-number request
// answered from the other side, and SarnCmdReply answering raw, asynchronous
// and synchronous callers.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <ace/OS_NS_stdlib.h>

#include "support/mdpd_fixture.h"
#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/testutil.h"

namespace {

using mdpd_test::Head;
using mdpd_test::Received;
using mdpd_test::WireClient;

const unsigned short kRawProc = 1500;
const unsigned short kTalkerProc = 1501;
// Module numbers travel as the first two bytes of a body, sender first: 20 and 5 here reach the
// wire as 0x14 0x05, which the test compares literally.
const unsigned char kTalkerMgr = 20;
const unsigned char kRawModule = 5;
const unsigned int kCmdBroadcast = 0x3001;
const unsigned int kCmdAnswer = 0x3002;
const unsigned int kCmdUnanswered = 0x3003;
const unsigned int kCmdSyn = 0x3004;

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// A body as the send operations take it: module bytes, then "hi".
void* Body() {
  // Callers pass the buffer straight into a send operation and never free it, so four sends need
  // four separate calls; sharing one buffer between sends would break that handover.
  unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(4));
  body[0] = kTalkerMgr;
  body[1] = kRawModule;
  body[2] = 'h';
  body[3] = 'i';
  return body;
}

// Sends its frames when its immediate timer fires; the time-out of the
// unanswered request then sends a synchronous request.
class TalkerTask : public SarnTask {
 public:
  explicit TalkerTask(SarnTaskMgr* mgr) : SarnTask(mgr, "talker") {}
  // The order of these sends is part of the test, which receives the frames one by one and tells
  // them apart by position. The first two share command, body and receiver so that their wire
  // bytes can be compared as a whole.
  void SarnTaskTimeInterval(long) override {
    SarnCmdSendBC(kRawProc, kCmdBroadcast, Body(), 4, 0, nullptr);
    SarnCmdSendFPToDP(kRawProc, kCmdBroadcast, Body(), 4, 0, nullptr);
    // 44 is the task id being answered and 11 the version byte; the test expects them in
    // ReceiverCmdHandle and Version of the received frame.
    SarnCmdSendRespBC(kRawProc, kCmdAnswer, 44, Body(), 4, 11);
    // The raw client reads this request but never answers it, which is what lets the time-out run
    // and start the second half of the exchange.
    SarnCmdSendBC(kRawProc, kCmdUnanswered, Body(), 4, 1,
                  static_cast<SarnTaskCallBack>(&TalkerTask::OnTimeOut));
  }
  void OnTimeOut() {
    Say("timeout callback");
    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    // The head is filled first, so the type, receiver and command assigned below stand whatever
    // the fill wrote to them.
    FillCmdMsgHead(req);
    req->MsgType = MSG_REQ;
    req->ReceiverProcID = kRawProc;
    req->CmdCode = kCmdSyn;
    // MsgLen counts the two module bytes as well as the payload, so a request without payload
    // still has length 2.
    req->MsgLen = 2;
    req->SenderModule = kTalkerMgr;
    req->ReceiverModule = kRawModule;
    // Starts as null so that a call that delivers no answer prints sn=0 and len=0 instead of
    // reading a frame.
    CmdMSG* out = nullptr;
    const int result = SarnCmdSynSendCBEx(req, &out, 20);
    Say("syn result=" + std::to_string(result) +
        " sn=" + std::to_string(out != nullptr ? SarnMsgGetSn(out) : 0) +
        " len=" + std::to_string(out != nullptr ? out->MsgLen : 0));
    // The answer belongs to this method once the call returns. Deleting null is harmless, so the
    // failure path needs no test of its own.
    delete out;
  }
};

// Body of the child process. Exit code 2 means the environment did not start, 1 that frames were
// still alive at the end, and 0 a run with none left; the test expects 0 after SIGINT.
int TalkerProcess() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kTalkerProc, "talktest", false) != 1) {
    Say("InitProcessEnv failed");
    return 2;
  }
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kTalkerMgr, 1, 2, false);
  app->TMInsertTaskMgr(mgr, true);
  TalkerTask* talker = new TalkerTask(mgr);
  mgr->TMInitInsertTask(talker);
  // The test parses the id from this line and expects it as SenderCmdHandle, so the text before
  // the number and the newline after it must stay as they are.
  Say("talker task " + std::to_string(talker->GetTaskID()));
  talker->SetTaskTimeInterval(0xFFFFFFFFu);
  SarnRunEventLoop();  // until SIGINT
  SarnAppMgr::Destroy();
  // Read after Destroy, so frames released during shutdown are not counted as left over.
  const long live = SarnGetLiveFrameCount();
  Say("stopped live=" + std::to_string(live));
  return live == 0 ? 0 : 1;
}

class TaskTalkTest : public testing::Test {
 protected:
  std::string OutPath() const { return m_Root.path() + "/talker.out"; }
  void StartChild(const std::function<int()>& body) { m_Child.Start(OutPath(), body); }
  std::string Out() const { return m_Child.Out(); }
  bool WaitOut(const std::string& text) const { return m_Child.WaitOut(text); }
  // Exit code of the child, -1 when it did not end in time.
  int WaitChild() { return m_Child.Wait(); }

  // Members are destroyed in reverse order, so the root, whose directory holds the daemon's log
  // and the child's output, goes last.
  sarn_test::TempSarnRoot m_Root;
  mdpd_test::MdpdProcess m_Mdpd;
  sarn_test::Child m_Child;
};

TEST_F(TaskTalkTest, FramesAcrossMdpTimeOutCallbackAndASerialNumberRequest) {
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/mdpd.log"))
      << m_Mdpd.Log();
  // The daemon listens on port 0, meaning the system picks the port. The configuration can
  // therefore be written only after Start, and it must be in place before the child starts.
  m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_Mdpd.Port()) + "\n");
  WireClient raw;
  ASSERT_TRUE(raw.Connect(m_Mdpd.Port()));
  Received reg;
  // The raw client registers before the talker exists, so the receiver is already known when the
  // talker's first frames arrive.
  ASSERT_TRUE(raw.Register(kRawProc, 0, &reg));

  StartChild(TalkerProcess);
  ASSERT_TRUE(WaitOut("talker task ")) << Out();
  const std::string out = Out();
  // 12 is the length of "talker task ", so for a line "talker task 3" the substring up to the
  // newline is "3".
  const size_t at = out.find("talker task ") + 12;
  const unsigned short talkerTask =
      static_cast<unsigned short>(std::stoi(out.substr(at, out.find('\n', at) - at)));

  Received bc, fp, rsp, unanswered, syn;
  // The first receive gets a limit of its own because it also covers the child's start-up; the
  // following frames are sent straight after it from the same timer handler.
  ASSERT_TRUE(raw.Recv(&bc, 20000)) << Out();
  ASSERT_TRUE(raw.Recv(&fp));
  ASSERT_TRUE(raw.Recv(&rsp));
  ASSERT_TRUE(raw.Recv(&unanswered));

  // Both broadcast forms give the same frame.
  EXPECT_EQ(mdpd_test::Hex(bc.wire), mdpd_test::Hex(fp.wire));
  // The explicit length fixes the body at four bytes: 0x14 (20, the talker's manager), 0x05 (the
  // raw module), then "hi".
  const std::string body = std::string("\x14\x05hi", 4);
  EXPECT_EQ(SARN_MSG_VERSION, bc.head.Version);
  EXPECT_EQ(MSG_REQ, bc.head.MsgType);
  EXPECT_EQ(kCmdBroadcast, bc.head.CmdCode);
  EXPECT_EQ(kRawProc, bc.head.ReceiverProcID);
  EXPECT_EQ(0, bc.head.ReceiverDeskID);
  EXPECT_EQ(0, bc.head.ReceiverProcHandle);
  EXPECT_EQ(0, bc.head.ReceiverCmdHandle);
  EXPECT_EQ(kTalkerProc, bc.head.SenderProcID);
  EXPECT_EQ(talkerTask, bc.head.SenderCmdHandle);
  EXPECT_EQ(0u, bc.sn());
  EXPECT_EQ(0, bc.head.ErrCode);
  EXPECT_EQ(body, bc.body());

  EXPECT_EQ(MSG_RSP, rsp.head.MsgType);
  EXPECT_EQ(11, rsp.head.Version);
  EXPECT_EQ(kCmdAnswer, rsp.head.CmdCode);
  EXPECT_EQ(44, rsp.head.ReceiverCmdHandle);
  EXPECT_EQ(0, rsp.head.ReceiverDeskID);
  EXPECT_EQ(0, rsp.head.ReceiverProcHandle);
  EXPECT_EQ(body, rsp.body());

  EXPECT_EQ(kCmdUnanswered, unanswered.head.CmdCode);
  ASSERT_TRUE(WaitOut("timeout callback")) << Out();

  // The synchronous request carries a serial number; the answer echoes it.
  ASSERT_TRUE(raw.Recv(&syn));
  EXPECT_EQ(kCmdSyn, syn.head.CmdCode);
  const unsigned int sn = syn.sn();
  EXPECT_NE(0u, sn);
  // The answer turns the request round: the sender's process handle, desk id and task id become
  // the receiver's, and the client's own handle comes from its registration reply.
  Head answer = mdpd_test::Request(kRawProc, reg.head.ReceiverProcHandle, kTalkerProc,
                                   syn.head.SenderProcHandle, kCmdSyn);
  answer.type = MSG_RSP;
  answer.rdid = syn.head.SenderDeskID;
  answer.rch = syn.head.SenderCmdHandle;
  answer.sn = static_cast<unsigned short>(sn);
  // The module bytes swap places too, 0x05 now being the sender. With "ok" the body is four bytes
  // long, which is the len=4 the talker must print.
  ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(answer, std::string("\x05\x14ok", 4))));
  ASSERT_TRUE(WaitOut("syn result=1 sn=" + std::to_string(sn) + " len=4")) << Out();

  m_Child.Signal(SIGINT);
  EXPECT_EQ(0, WaitChild()) << Out();
  EXPECT_NE(std::string::npos, Out().find("stopped live=0")) << Out();
}

// ---- SarnCmdReply ------------------------------------------------------------

const unsigned short kReplierProc = 1502;
const unsigned short kCallerProc = 1503;
const unsigned char kReplierMgr = 30;
const unsigned char kCallerMgr = 31;
const unsigned int kCmdNow = 0x3101;    // answered at once: "re:" + payload
const unsigned int kCmdLater = 0x3102;  // answered from a timer, from a copy of the request
// Used by both callers: one asynchronous series of 40, and 40 rounds of two synchronous requests.
// The test builds its expected output lines from the same constant.
const int kCallerRequests = 40;

std::string PayloadOf(const CmdMSG* frame) {
  // A body too short for the module bytes gives an empty payload; without this check the unsigned
  // subtraction below would wrap to a huge length. A body of 9 bytes gives 7 characters, such as
  // "re:ping".
  if (frame->MsgLen < 2) return std::string();
  return std::string(reinterpret_cast<const char*>(frame->Body()) + 2, frame->MsgLen - 2);
}

// Answers kCmdNow at once with the current-request form, kCmdLater from a
// one-shot timer with the given-frame form and a copy of the request.
class ReplierTask : public SarnTask {
 public:
  explicit ReplierTask(SarnTaskMgr* mgr) : SarnTask(mgr, "replier") {}
  // Covers a task destroyed before its timer ran; after a normal timer run the pointer is null and
  // nothing happens.
  ~ReplierTask() override { delete m_pLater; }
  void SarnTaskCmdRecv(CmdMSG* req) override {
    if (req->CmdCode == kCmdLater) {
      // The timer runs after this handler has returned, so the task keeps a frame of its own. The
      // size takes in the head and MsgLen bytes of body, and the copy below must use the same sum.
      m_pLater = new (CMDMSG_HEADLEN + req->MsgLen) CmdMSG;
      std::memcpy(static_cast<void*>(m_pLater), req, CMDMSG_HEADLEN + req->MsgLen);
      SetTaskTimeInterval(0xFFFFFFFFu);
      // Returns without setting TASK_STATE_FINISH, because the task still has to answer from its
      // timer, where it sets that state.
      return;
    }
    const std::string answer = "re:" + PayloadOf(req);
    if (SarnCmdReply(answer.data(), static_cast<unsigned int>(answer.size())) != 1) sarn_test::Say("reply failed");
    SarnSetTaskState(TASK_STATE_FINISH);
  }
  void SarnTaskTimeInterval(long) override {
    // The timer frame is no request: the current-request form refuses.
    sarn_test::Say("current form in a timer=%d", SarnCmdReply("x", 1));
    const std::string answer = "later:" + PayloadOf(m_pLater);
    sarn_test::Say("later reply=%d", SarnCmdReply(m_pLater, answer.data(),
                                       static_cast<unsigned int>(answer.size())));
    delete m_pLater;
    // Cleared because the destructor deletes this pointer again.
    m_pLater = nullptr;
    SarnSetTaskState(TASK_STATE_FINISH);
  }

 private:
  CmdMSG* m_pLater = nullptr;
};

class ReplierMgr : public SarnTaskMgr {
 public:
  explicit ReplierMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kReplierMgr, 2, 4, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new ReplierTask(this); }
};

// Runs the event loop until SIGINT; exit code 0 when no frame is left.
int RunUntilSignal() {
  SarnRunEventLoop();
  SarnAppMgr::Destroy();
  const long live = SarnGetLiveFrameCount();
  sarn_test::Say("stopped live=%ld", live);
  return live == 0 ? 0 : 1;
}

int ReplierProcess() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kReplierProc, "replier", false) != 1) return 2;
  app->TMInsertTaskMgr(new ReplierMgr(app), true);
  sarn_test::Say("replier ready");
  return RunUntilSignal();
}

// A request frame of this caller: module bytes, then payload.
CmdMSG* CallerRequest(const SarnTask& from, unsigned int cmd, const std::string& payload) {
  SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN + static_cast<unsigned int>(payload.size())) SarnCmdMSG;
  from.FillCmdMsgHead(req);
  req->MsgType = MSG_REQ;
  req->ReceiverProcID = kReplierProc;
  req->CmdCode = cmd;
  req->MsgLen = 2 + static_cast<unsigned int>(payload.size());
  req->SenderModule = kCallerMgr;
  req->ReceiverModule = kReplierMgr;
  std::memcpy(req->Payload(), payload.data(), payload.size());
  return req;
}

// True when an answer has the replier's and this caller's module bytes.
bool ModulesRight(const CmdMSG* rsp) {
  // The length test comes first so that a short body is never indexed. The replier is the sender
  // of an answer, so its module is byte 0.
  return rsp->MsgLen >= 2 && rsp->Body()[0] == kReplierMgr && rsp->Body()[1] == kCallerMgr;
}

// Asynchronous requests, one in flight, each checked when its answer comes.
class AsyncCaller : public SarnTask {
 public:
  explicit AsyncCaller(SarnTaskMgr* mgr) : SarnTask(mgr, "async") {}
  void SarnTaskTimeInterval(long) override { Next(); }
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    // With one request in flight, m_iSent is also the number of the request being answered: after
    // "a1" was sent the payload must be "re:a1".
    const bool right = err == SARN_ERR_OK && rsp->MsgType == MSG_RSP && rsp->CmdCode == kCmdNow &&
                       ModulesRight(rsp) && PayloadOf(rsp) == "re:a" + std::to_string(m_iSent);
    m_iRight += right ? 1 : 0;
    Next();
  }
  // A time-out adds nothing to m_iRight but keeps the chain moving, so the summary is still
  // printed, with a count below 40.
  void OnTimeOut() { Next(); }

 private:
  void Next() {
    if (m_iSent == kCallerRequests) {
      sarn_test::Say("async right=%d", m_iRight);
      return;
    }
    // Incremented before the send, so the response handler compares against this request's number;
    // the first payload is "a1" and the last "a40".
    const std::string payload = "a" + std::to_string(++m_iSent);
    void* body = ACE_OS::malloc(2 + payload.size());
    static_cast<unsigned char*>(body)[0] = kCallerMgr;
    static_cast<unsigned char*>(body)[1] = kReplierMgr;
    std::memcpy(static_cast<char*>(body) + 2, payload.data(), payload.size());
    SarnCmdSendNBC(kReplierProc, 0, 0, kCmdNow, body, static_cast<int>(2 + payload.size()), 10,
                   static_cast<SarnTaskCallBack>(&AsyncCaller::OnTimeOut));
  }
  int m_iSent = 0;
  int m_iRight = 0;
};

// Synchronous requests by serial number and by CmdCode, and one answered
// later from a copy of the request.
class SyncCaller : public SarnTask {
 public:
  explicit SyncCaller(SarnTaskMgr* mgr) : SarnTask(mgr, "sync") {}
  void SarnTaskTimeInterval(long) override {
    int bySn = 0, byCmd = 0;
    for (int i = 0; i < kCallerRequests; ++i) {
      const std::string payload = "s" + std::to_string(i);
      CmdMSG* rsp = nullptr;
      // The conditions run left to right, so rsp is read only after the call has returned 1.
      if (SarnCmdSynSendCBEx(CallerRequest(*this, kCmdNow, payload), &rsp, 10) == 1 &&
          SarnMsgGetSn(rsp) == LastSn() && ModulesRight(rsp) && PayloadOf(rsp) == "re:" + payload)
        ++bySn;
      delete rsp;
      // The first answer has just been deleted; without the reset a second call that delivers
      // nothing would leave a dangling pointer for the next delete.
      rsp = nullptr;
      // Starts at a value other than SARN_ERR_OK, so the check below passes only if the call
      // itself stored success.
      SarnErrorCode err = SARN_ERR_NO_WAIT;
      if (SarnCmdSynSendCB(CallerRequest(*this, kCmdNow, payload), &rsp, 10, err) == 1 &&
          err == SARN_ERR_OK && ModulesRight(rsp) && PayloadOf(rsp) == "re:" + payload)
        ++byCmd;
      delete rsp;
    }
    CmdMSG* rsp = nullptr;
    const bool later = SarnCmdSynSendCBEx(CallerRequest(*this, kCmdLater, "l"), &rsp, 10) == 1 &&
                       SarnMsgGetSn(rsp) == LastSn() && ModulesRight(rsp) &&
                       PayloadOf(rsp) == "later:l";
    delete rsp;
    sarn_test::Say("sync bySn=%d byCmd=%d later=%d", bySn, byCmd, later ? 1 : 0);
  }

 private:
  unsigned short LastSn() const { return m_usLastMsgSn; }
};

int CallerProcess() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kCallerProc, "caller", false) != 1) return 2;
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kCallerMgr, 2, 4, false);
  app->TMInsertTaskMgr(mgr, true);
  // The casts give both list elements the same type, which the deduction of the initializer list
  // needs.
  for (SarnTask* task : {static_cast<SarnTask*>(new AsyncCaller(mgr)),
                         static_cast<SarnTask*>(new SyncCaller(mgr))}) {
    mgr->TMInitInsertTask(task);
    task->SetTaskTimeInterval(0xFFFFFFFFu);
  }
  return RunUntilSignal();
}

// The answers SarnCmdReply builds: on the wire (to a raw client, MsgType 1
// and 6 requests) and as Sarn callers receive them, asynchronously and
// synchronously, through sarn-mdpd.
TEST_F(TaskTalkTest, ReplyAnswersRawAsyncAndSyncCallers) {
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/mdpd.log"))
      << m_Mdpd.Log();
  m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_Mdpd.Port()) + "\n");
  sarn_test::Child replier;
  replier.Start(m_Root.path() + "/replier.out", ReplierProcess);
  ASSERT_TRUE(replier.WaitOut("replier ready")) << replier.Out();

  WireClient raw;
  ASSERT_TRUE(raw.Connect(m_Mdpd.Port()));
  Received reg;
  ASSERT_TRUE(raw.Register(kRawProc, 0, &reg));
  struct Case {
    unsigned char type, answerType;
    unsigned short sn;
  };
  // Both request types must be answered with MSG_RSP. The two bytes of each serial number differ,
  // so a swapped byte order would show: 0x1234 would come back as 0x3412.
  for (const Case& c : {Case{MSG_REQ, MSG_RSP, 0x1234}, Case{MSG_BC_REQ, MSG_RSP, 0x0102}}) {
    Head h = mdpd_test::Request(kRawProc, reg.head.ReceiverProcHandle, kReplierProc, 0, kCmdNow);
    h.type = c.type;
    h.sch = 77;
    h.sn = c.sn;
    // A nonzero error code in the request, while the answer must carry 0: this shows that the
    // reply does not simply copy the field.
    h.err = 9;
    ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(h, std::string("\x05\x1e" "ping", 6))));
    Received r;
    ASSERT_TRUE(raw.Recv(&r, 20000)) << replier.Out();
    EXPECT_EQ(c.answerType, r.head.MsgType);
    EXPECT_EQ(SARN_MSG_VERSION, r.head.Version);
    EXPECT_EQ(kCmdNow, r.head.CmdCode);
    EXPECT_EQ(c.sn, r.sn());
    EXPECT_EQ(0, r.head.ErrCode);
    EXPECT_EQ(kRawProc, r.head.ReceiverProcID);
    EXPECT_EQ(reg.head.ReceiverProcHandle, r.head.ReceiverProcHandle);
    EXPECT_EQ(77, r.head.ReceiverCmdHandle);
    EXPECT_EQ(kReplierProc, r.head.SenderProcID);
    EXPECT_NE(0, r.head.SenderCmdHandle);
    // Two module bytes plus the seven characters of "re:ping".
    EXPECT_EQ(9u, r.head.MsgLen);
    EXPECT_EQ(std::string("\x1e\x05" "re:ping", 9), r.body());
  }

  sarn_test::Child caller;
  caller.Start(m_Root.path() + "/caller.out", CallerProcess);
  const std::string n = std::to_string(kCallerRequests);
  EXPECT_TRUE(caller.WaitOut("async right=" + n)) << caller.Out();
  EXPECT_TRUE(caller.WaitOut("sync bySn=" + n + " byCmd=" + n + " later=1")) << caller.Out();
  // These two lines come from the timer of the task that took kCmdLater: the current-request form
  // must refuse there, and the form given the saved copy must succeed.
  EXPECT_TRUE(replier.WaitOut("current form in a timer=0")) << replier.Out();
  EXPECT_TRUE(replier.WaitOut("later reply=1")) << replier.Out();
  EXPECT_EQ(std::string::npos, replier.Out().find("reply failed")) << replier.Out();
  // The caller is stopped before the replier, and both must end with no live frames.
  for (sarn_test::Child* c : {&caller, &replier}) {
    c->Signal(SIGINT);
    EXPECT_EQ(0, c->Wait()) << c->Out();
    EXPECT_NE(std::string::npos, c->Out().find("stopped live=0")) << c->Out();
  }
}

}  // namespace
