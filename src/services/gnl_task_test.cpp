// The general task: header views, request handling with every kind of
// handler record, event messages, the ASN.1 send and wait operations and
// the tracing proxy, in a process started without MDP.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sarn/sarn.h"
#include "support/gnl_testutil.h"
#include "support/testutil.h"

// snacc frees octet strings with delete what it allocated with new[]; only
// that check of the address sanitizer is turned off.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // The sanitizer runtime calls this by name at startup. Nothing in the program does, so C
  // linkage, default visibility and the used attribute keep the symbol where the runtime can find
  // it.
  return "alloc_dealloc_mismatch=0";
}

using sarn_test::Contains;
using sarn_test::FrameRecorder;
using sarn_test::GnlOrder;
using sarn_test::GnlProcess;
using sarn_test::NewTestRequest;
using sarn_test::NewTestResponse;
using sarn_test::OctsText;
using sarn_test::WaitUntil;

namespace {

// Every field of a view, for comparing two (the struct has padding).
std::string ViewFields(const TECmdMsg& v) {
  // Payload goes in as an address, so two views compare equal only when they point at the same
  // bytes, not merely at equal ones.
  std::string out = testing::PrintToString(std::vector<unsigned long>{
      v.Version, v.SenderProcIP, v.SenderDeskID, v.ReceiverDeskID, v.SenderProcHandle,
      v.ReceiverProcHandle, v.SenderProcID, v.ReceiverProcID, v.CmdCode, v.MsgType, v.ErrCode,
      v.CommuFlag, v.SenderCmdHandle, v.ReceiverCmdHandle, v.SenderModule, v.ReceiverModule,
      v.PayloadLen, reinterpret_cast<unsigned long>(v.Payload)});
  // Extension is appended as raw bytes with an explicit size, because it may contain zeros.
  out.append(reinterpret_cast<const char*>(v.Extension), sizeof(v.Extension));
  return out;
}

const unsigned char kServerMgr = 5;
const unsigned char kPlainMgr = 6;  // creates a general task for every request
const unsigned int kCmdSum = 0x2001;
const unsigned int kCmdExtFill = 0x2002;
const unsigned int kCmdExtSelf = 0x2003;
const unsigned int kCmdNoHandler = 0x2004;
const unsigned int kCmdNull = 0x2005;
const unsigned int kCmdHuge = 0x2006;
const unsigned int kCmdEcho = 0x2007;
// No record in kHandlers has this code, so the general task manager makes no task for it, while
// task manager 6 still does.
const unsigned int kCmdUnknown = 0x2FFF;

AsnType* NewReq() { return new TestRequest; }
AsnType* NewRsp() { return new TestResponse; }

// Answers with the sum of the items.
AsnType* SumHandler(SarnGnlTask*, AsnType* pReq) {
  // The cast is valid only because the record of kCmdSum pairs this handler with NewReq. A record
  // with another request factory would need another handler.
  TestRequest* req = static_cast<TestRequest*>(pReq);
  int sum = 0;
  // The list keeps its own cursor, which has to be put on the first element before reading. An
  // empty list gives a null Curr() at once and the sum 0.
  req->items.SetCurrToFirst();
  for (AsnInt* item = req->items.Curr(); item != nullptr; item = req->items.GoNext()) sum += *item;
  return NewTestResponse(TestResult::ok, req->id, sum, OctsText(req->data));
}

// Both values are made by the task through the factories of the record, so the handler only sets
// fields and deletes nothing.
int ExtFill(AsnType* pReq, AsnType* pRsp, SarnGnlTask*) {
  TestResponse* rsp = static_cast<TestResponse*>(pRsp);
  rsp->result.Set(TestResult::rejected);
  rsp->id.Set(static_cast<TestRequest*>(pReq)->id);
  rsp->sum.Set(-1);
  rsp->data.Set("ext", 3);
  return 0;
}

std::atomic<unsigned int> g_uiSelfAnsweredCmd{0};
// Answers by itself, through the request view.
int ExtSelf(AsnType* pReq, AsnType* pRsp, SarnGnlTask* task) {
  // Stored before the answer is sent, so a test that has received the answer can read the code
  // without waiting.
  g_uiSelfAnsweredCmd = task->GetCurReqMsg()->CmdCode;
  // The handler keeps ownership of the value it sends; it is deleted when the function returns.
  std::unique_ptr<TestResponse> rsp(NewTestResponse(TestResult::failed, static_cast<TestRequest*>(pReq)->id, 0, "self"));
  task->AsnSendAnsFrameCB(rsp.get(), task->GetCurReqMsg(), 0);
  // The record names no response factory, so pRsp should be null here. A value passed all the same
  // changes the return value to 1.
  return pRsp == nullptr ? 0 : 1;
}

AsnType* NullHandler(SarnGnlTask*, AsnType*) { return nullptr; }

// The data alone is as long as the message limit, so with the BER tags and lengths around it the
// encoding must exceed the limit, whatever that is set to. The request is ignored, and the record
// has no request factory.
AsnType* HugeHandler(SarnGnlTask*, AsnType*) {
  return NewTestResponse(TestResult::ok, 1, 1, std::string(SarnGetMsgMaxLen(), 'x'));
}

// Answers with the request value itself.
AsnType* EchoHandler(SarnGnlTask*, AsnType* pReq) { return pReq; }

std::atomic<int> g_iNoAsnCalls{0};
std::atomic<unsigned int> g_uiNoAsnCmd{0};
class NoAsnTask : public SarnGnlTask {
 public:
  using SarnGnlTask::SarnGnlTask;
  void HandleNoAsn1Msg(TECmdMsg* pMsg) override {
    // The code is stored before the count goes up, so whoever sees the new count also sees the
    // code that belongs to it.
    g_uiNoAsnCmd = pMsg->CmdCode;
    ++g_iNoAsnCalls;
  }
};
SarnTask* CreateNoAsnTask(SarnTaskMgr* mgr) { return new NoAsnTask(mgr, "NoAsn"); }

// The columns are task manager, CmdCode, task factory, request factory, response factory,
// MsgHandler and ExtMsgHandler. Each row leaves out a different set of them or uses a special
// handler to reach one branch of the request handling, and the zero row ends the table.
const SarnTaskHandlerStru kHandlers[] = {
    {kServerMgr, kCmdSum, &CreateSarnGnlTask, &NewReq, &NewRsp, &SumHandler, nullptr},
    {kServerMgr, kCmdExtFill, &CreateSarnGnlTask, &NewReq, &NewRsp, nullptr, &ExtFill},
    {kServerMgr, kCmdExtSelf, &CreateSarnGnlTask, &NewReq, nullptr, nullptr, &ExtSelf},
    {kServerMgr, kCmdNoHandler, &CreateNoAsnTask, &NewReq, nullptr, nullptr, nullptr},
    {kServerMgr, kCmdNull, &CreateSarnGnlTask, &NewReq, &NewRsp, &NullHandler, nullptr},
    {kServerMgr, kCmdHuge, &CreateSarnGnlTask, nullptr, nullptr, &HugeHandler, nullptr},
    {kServerMgr, kCmdEcho, &CreateSarnGnlTask, &NewReq, nullptr, &EchoHandler, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Task manager 6: a general task for every request, whatever is registered.
class PlainGnlTaskMgr : public SarnTaskMgr {
 public:
  // One thread as minimum and maximum, without automatic control.
  explicit PlainGnlTaskMgr(SarnAppMgr* app) : SarnTaskMgr(app, app->getThrdMgr(), kPlainMgr, 1, 1, false) {}
  // Ignoring the message is the point: SarnGnlTaskMgr returns null for an ordinary code without a
  // record, so only a manager like this one can bring a general task to the step where its record
  // lookup fails.
  SarnTask* SarnCreateTask(CmdMSG*) override { return CreateSarnGnlTask(this); }
};

std::string RequestBer(int id, const std::string& data, const std::vector<int>& items) {
  std::unique_ptr<TestRequest> req(NewTestRequest(id, data, items));
  return sarn_test::Ber(*req);
}

// The decoded payload of a response frame; false when it does not decode.
bool DecodeResponse(const FrameRecorder::Frame& f, TestResponse* rsp) {
  // Kept in a local so that the pointer and the size given to the decoder belong to the same
  // living string.
  std::string payload = f.Payload();
  return SarnAsnDecode(*rsp, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
}

class GnlTaskTest : public testing::Test {
 protected:
  // The process has to run before managers can be registered with it, and the handler records are
  // in place before a test body sends its first request. A failed ASSERT here skips the test body,
  // but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(m_proc.Start("gnltask", kServerMgr));
    const SarnGnlTaskMgrDesc desc[] = {{kServerMgr, 2}, {0, 0}};
    ASSERT_EQ(0, SarnCreateGnlTaskmgrFromDesc(desc));
    m_proc.app->TMInsertTaskMgr(new PlainGnlTaskMgr(m_proc.app), true);
    m_proc.app->Check();  // opens the general task manager, as the event loop would
    SarnTaskCreator::Instance()->RegisterTask2(kHandlers);
  }
  void TearDown() override {
    // The task creator is reached through a global instance, so records left in it would still be
    // there for the next test.
    SarnTaskCreator::Instance()->UnregisterTask2(kHandlers);
    EXPECT_TRUE(m_proc.Stop()) << "frames leaked";
  }

  // Sends one request from the client task and returns the one answer.
  FrameRecorder::Frame Exchange(unsigned char server, unsigned int cmd, unsigned short sn,
                                const std::string& payload) {
    // The answer is found by position: with one frame already recorded, this waits for two and
    // returns the one at index 1. That works only while no other frame for the client is on its
    // way, so tests make one exchange at a time.
    const size_t before = m_proc.client->frames.Count();
    EXPECT_TRUE(m_proc.Request(server, cmd, sn, payload));
    EXPECT_TRUE(m_proc.ClientGot(before + 1)) << "no response to 0x" << std::hex << cmd;
    std::vector<FrameRecorder::Frame> frames = m_proc.client->frames.Snapshot();
    // After a timeout an empty frame is returned, so the caller's expectations fail instead of an
    // index running past the end.
    return frames.size() > before ? frames[before] : FrameRecorder::Frame{};
  }

  // A worker is still finishing its task for a moment after the client has the answer, so the idle
  // count is polled until it equals the thread count.
  bool ServerIdle() {
    SarnTaskMgr* mgr = m_proc.app->FindTaskMgrByID(kServerMgr);
    return WaitUntil([&] { return mgr->GetIdleThreadNum() == mgr->GetThreadNum(); });
  }

  GnlProcess m_proc;
};

}  // namespace

// ---- TECmdMsg ----

TEST(TECmdMsgTest, ResetStateIsVersion10RequestWithEverythingElseZero) {
  // The fields are first given values other than their defaults, so that the checks below can only
  // pass if Reset() cleared them.
  TECmdMsg view;
  view.CmdCode = 9;
  view.SetMsgSn(4);
  view.Payload = reinterpret_cast<const unsigned char*>("x");
  view.PayloadLen = 1;
  view.Reset();
  EXPECT_EQ(SARN_MSG_VERSION, view.Version);
  EXPECT_EQ(MSG_REQ, view.MsgType);
  EXPECT_EQ(0u, view.CmdCode);
  EXPECT_EQ(0, view.GetMsgSn());
  EXPECT_EQ(0u, view.PayloadLen);
  EXPECT_EQ(nullptr, view.Payload);
  EXPECT_EQ(0, view.SenderModule);
  // The comparison covers the fields not checked one by one and ties Reset() to the state a new
  // view starts in.
  TECmdMsg fresh;
  EXPECT_EQ(ViewFields(fresh), ViewFields(view));
}

TEST(TECmdMsgTest, FromCmdMsgCopiesTheHeaderAndLocatesThePayloadByVersion) {
  struct Case {
    unsigned char version;
    unsigned int msgLen;
    unsigned char sndModule, rcvModule;
    unsigned int payloadLen;
    unsigned int payloadOffset;  // from the body
  };
  // Versions 10 and 11 start the body with two module bytes: with MsgLen 6 the modules are 3 and 4
  // and the payload is the 4 bytes from offset 2. Versions 0 and 12 have no module bytes, so all 6
  // bytes are payload and both modules read 0. With MsgLen 1 only the sender's module is present.
  const Case cases[] = {
      {10, 6, 3, 4, 4, 2}, {11, 6, 3, 4, 4, 2}, {0, 6, 0, 0, 6, 0}, {12, 6, 0, 0, 6, 0},
      {10, 2, 3, 4, 0, 0}, {10, 1, 3, 0, 0, 0}, {10, 0, 0, 0, 0, 0}, {11, 1, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Version " << int(c.version) << " MsgLen " << c.msgLen);
    // The size passed to new counts the header and the body. All cases allocate 6 body bytes, and
    // MsgLen alone says how many of them count.
    CmdMSG* frame = new (CMDMSG_HEADLEN + 6) CmdMSG;
    frame->Version = c.version;
    frame->SenderProcIP = 0x7F000001;
    frame->SenderDeskID = 1;
    frame->ReceiverDeskID = 2;
    frame->SenderProcHandle = 3;
    frame->ReceiverProcHandle = 4;
    frame->SenderProcID = 5;
    frame->ReceiverProcID = 6;
    frame->CmdCode = 0x12345;
    frame->MsgType = MSG_RSP;
    frame->ErrCode = SARN_ERR_TIMEOUT;
    frame->CommuFlag = SARN_FLAG_SESSION;
    SarnMsgSetSn(frame, 0x0A0B);
    frame->SenderCmdHandle = 77;
    frame->ReceiverCmdHandle = 88;
    const unsigned char body[6] = {3, 4, 'a', 'b', 'c', 'd'};
    // The whole body is filled even when MsgLen is shorter. For Version 10 and MsgLen 1 the second
    // byte still holds 4, so a view that ignored MsgLen would report receiver module 4 instead of
    // 0.
    std::memcpy(frame->Body(), body, 6);
    frame->MsgLen = c.msgLen;

    TECmdMsg view;
    view.FromCmdMsg(frame);
    // The same frame is read through the other pointer type; since the payload address is compared
    // as well, both views must point into this one frame.
    TECmdMsg viaSarn;
    viaSarn.FromCmdMsg(static_cast<const SarnCmdMSG*>(frame));
    EXPECT_EQ(ViewFields(view), ViewFields(viaSarn));
    EXPECT_EQ(c.version, view.Version);
    EXPECT_EQ(0x7F000001u, view.SenderProcIP);
    EXPECT_EQ(1, view.SenderDeskID);
    EXPECT_EQ(2, view.ReceiverDeskID);
    EXPECT_EQ(3, view.SenderProcHandle);
    EXPECT_EQ(4, view.ReceiverProcHandle);
    EXPECT_EQ(5, view.SenderProcID);
    EXPECT_EQ(6, view.ReceiverProcID);
    EXPECT_EQ(0x12345u, view.CmdCode);
    EXPECT_EQ(MSG_RSP, view.MsgType);
    EXPECT_EQ(SARN_ERR_TIMEOUT, view.GetMsgErrCode());
    EXPECT_EQ(SARN_FLAG_SESSION, view.CommuFlag);
    EXPECT_EQ(0, std::memcmp(view.Extension, frame->Extension, 8));
    EXPECT_EQ(0x0A0B, view.GetMsgSn());
    EXPECT_EQ(77, view.SenderCmdHandle);
    EXPECT_EQ(88, view.ReceiverCmdHandle);
    EXPECT_EQ(c.sndModule, view.SenderModule);
    EXPECT_EQ(c.rcvModule, view.ReceiverModule);
    EXPECT_EQ(c.payloadLen, view.PayloadLen);
    if (c.payloadLen == 0) {
      EXPECT_EQ(nullptr, view.Payload);
    } else {
      // The view points into the frame and copies no payload, so the frame may be deleted only
      // after the last use of the view.
      EXPECT_EQ(frame->Body() + c.payloadOffset, view.Payload);
    }
    delete frame;
  }
}

TEST(TECmdMsgTest, SerialNumberIsStoredInNetworkOrderAndANullFrameChangesNothing) {
  TECmdMsg view;
  // The high byte comes first: 0x1234 is stored as 0x12, 0x34 whatever the byte order of the host.
  view.SetMsgSn(0x1234);
  EXPECT_EQ(0x12, view.Extension[0]);
  EXPECT_EQ(0x34, view.Extension[1]);
  EXPECT_EQ(0x1234, view.GetMsgSn());
  // A value other than the default shows that a null frame leaves the view as it was instead of
  // resetting it.
  view.CmdCode = 42;
  view.FromCmdMsg(static_cast<const CmdMSG*>(nullptr));
  EXPECT_EQ(42u, view.CmdCode);
  TECmdMsg copy;
  copy = view;
  EXPECT_EQ(0x1234, copy.GetMsgSn());
  EXPECT_EQ(42u, copy.CmdCode);
}

// ---- SarnGnlTaskProxy ----

class CountingProxy : public SarnGnlTaskProxy {
 public:
  void TraceAsnValue(AsnType* pAsn) override {
    // Null values are not counted, so the totals the tests wait for stand for real values. The
    // counter is atomic because worker threads raise it while the test polls it.
    if (pAsn != nullptr) ++traced;
  }
  std::atomic<int> traced{0};
};

TEST(SarnGnlTaskProxyTest, InstanceIsNullWithANoticeUntilAProxyRegistersAndAfterItGoes) {
  // The notice goes to standard output, so each call expected to return null runs under a capture;
  // the later captures only keep the notice out of the test's own output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, SarnGnlTaskProxy::Instance());
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnGnlTaskProxy has not been overwrited\n"));
  {
    CountingProxy proxy;
    EXPECT_EQ(&proxy, SarnGnlTaskProxy::Instance());
    {
      // There is a single slot for the registered proxy. The newer one takes it from the older,
      // and its destructor empties the slot without putting the older one back.
      CountingProxy newer;
      EXPECT_EQ(&newer, SarnGnlTaskProxy::Instance());
    }
    // The newer proxy withdrew itself; the older one is no longer registered.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, SarnGnlTaskProxy::Instance());
    testing::internal::GetCapturedStdout();
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, SarnGnlTaskProxy::Instance());
  testing::internal::GetCapturedStdout();
}

// ---- Requests ----

TEST_F(GnlTaskTest, AMsgHandlerResponseCarriesTheEncodedValueTheSerialNumberAndSwappedAddresses) {
  SarnTaskMgr* server = m_proc.app->FindTaskMgrByID(kServerMgr);
  // Taken before the request, so that the count returning to this value later shows that the id of
  // the request's task was released.
  const unsigned short freeIds = server->GetFreeTaskIDNum();
  // The values are chosen to be recognisable in the answer: id 17 and the data come back as they
  // are, and the items 4, 5 and 6 give the sum 15.
  FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdSum, 0x4321, RequestBer(17, "payload", {4, 5, 6}));
  EXPECT_EQ(MSG_RSP, rsp.head.MsgType);
  EXPECT_EQ(SARN_MSG_VERSION, rsp.head.Version);
  EXPECT_EQ(kCmdSum, rsp.head.CmdCode);
  EXPECT_EQ(0x4321, rsp.Sn());
  EXPECT_EQ(GnlProcess::kProcId, rsp.head.ReceiverProcID);
  EXPECT_EQ(GnlProcess::kProcHandle, rsp.head.ReceiverProcHandle);
  EXPECT_EQ(GnlProcess::kClientTask, rsp.head.ReceiverCmdHandle);
  EXPECT_EQ(GnlProcess::kClientMgr, rsp.ReceiverModule());
  EXPECT_EQ(kServerMgr, rsp.SenderModule());
  EXPECT_EQ(0, rsp.head.SenderCmdHandle);  // the request named no task
  EXPECT_EQ(GnlProcess::kProcId, rsp.head.SenderProcID);
  TestResponse decoded;
  ASSERT_TRUE(DecodeResponse(rsp, &decoded));
  EXPECT_EQ(TestResult::ok, static_cast<int>(decoded.result));
  EXPECT_EQ(17, static_cast<int>(decoded.id));
  EXPECT_EQ(15, static_cast<int>(decoded.sum));
  EXPECT_EQ("payload", OctsText(decoded.data));
  // Decoding alone would accept other valid encodings of the same value, so the bytes are compared
  // as well.
  std::unique_ptr<TestResponse> want(NewTestResponse(TestResult::ok, 17, 15, "payload"));
  EXPECT_EQ(sarn_test::Ber(*want), rsp.Payload());
  // The task answered once and finished.
  EXPECT_TRUE(WaitUntil([&] { return server->GetFreeTaskIDNum() == freeIds; }));
  EXPECT_TRUE(ServerIdle());
  // Counted after the workers are idle, when a second answer would already have been sent.
  EXPECT_EQ(1u, m_proc.client->frames.Count());
}

// Records whose handling fails or has no response value: one empty
// response each, with the log line of the branch.
TEST_F(GnlTaskTest, FailuresAndMissingValuesAreAnsweredWithOneEmptyResponse) {
  struct Case {
    const char* what;
    unsigned char server;
    unsigned int cmd;
    std::string payload;
    std::string logLine;
  };
  const std::string good = RequestBer(1, "x", {1});
  char huge[128];
  // The expected text stops before the number, because the encoded length depends on the
  // configured message limit.
  std::snprintf(huge, sizeof(huge), "Error: Response message too long! CmdCode = 0x%x, length=", kCmdHuge);
  // The last payload is a SEQUENCE that announces 3 content bytes while only 2 follow, and these
  // are the tag and length of an INTEGER whose value is absent. The log lines for the handler end
  // at 0x because the address after it differs between runs.
  const Case cases[] = {
      {"no record", kPlainMgr, kCmdUnknown, good,
       "CmdCode " + std::to_string(kCmdUnknown) + ": SarnGnlTask GetHandle Failed!"},
      {"handler returns null", kServerMgr, kCmdNull, good,
       "CmdCode " + std::to_string(kCmdNull) + ": User defined MsgHandler 0x"},
      {"response too long", kServerMgr, kCmdHuge, good, huge},
      {"payload does not decode", kServerMgr, kCmdSum, "\x30\x03\x02\x01",
       "CmdCode " + std::to_string(kCmdSum) + ": Asn Decode failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRecorder::Frame rsp = Exchange(c.server, c.cmd, 7, c.payload);
    EXPECT_EQ(MSG_RSP, rsp.head.MsgType);
    // The two bytes are the sender and receiver modules, so the payload is empty.
    EXPECT_EQ(2u, rsp.head.MsgLen);
    EXPECT_EQ(7, rsp.Sn());
    EXPECT_EQ(c.cmd, rsp.head.CmdCode);
    EXPECT_TRUE(WaitUntil([&] { return Contains(m_proc.Logs(), c.logLine); })) << c.logLine;
  }
  EXPECT_TRUE(ServerIdle());
  // Four cases with one answer each; a fifth frame would mean that some failure was answered
  // twice.
  EXPECT_EQ(4u, m_proc.client->frames.Count());
}

TEST_F(GnlTaskTest, AnExtMsgHandlerFillsTheValueItIsGivenAndTheTaskSendsIt) {
  // The request has no items, so the sum of -1 checked below can only come from ExtFill and not
  // from adding anything up.
  FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdExtFill, 3, RequestBer(8, "y", {}));
  TestResponse decoded;
  ASSERT_TRUE(DecodeResponse(rsp, &decoded));
  EXPECT_EQ(TestResult::rejected, static_cast<int>(decoded.result));
  EXPECT_EQ(8, static_cast<int>(decoded.id));
  EXPECT_EQ(-1, static_cast<int>(decoded.sum));
  EXPECT_EQ("ext", OctsText(decoded.data));
  EXPECT_EQ(3, rsp.Sn());
}

TEST_F(GnlTaskTest, AnExtMsgHandlerWithoutResponseFactoryAnswersItselfAndTheTaskSendsNothing) {
  FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdExtSelf, 11, RequestBer(9, "z", {2}));
  // The answer has arrived, and ExtSelf stores the code before sending it, so no wait is needed
  // here.
  EXPECT_EQ(kCmdExtSelf, g_uiSelfAnsweredCmd.load());
  TestResponse decoded;
  ASSERT_TRUE(DecodeResponse(rsp, &decoded));
  EXPECT_EQ(TestResult::failed, static_cast<int>(decoded.result));
  EXPECT_EQ("self", OctsText(decoded.data));
  EXPECT_EQ(11, rsp.Sn());
  EXPECT_TRUE(WaitUntil([&] {
    return Contains(m_proc.Logs(),
                    "CmdCode " + std::to_string(kCmdExtSelf) + ": User defined ExtMsgHandler 0x");
  }));
  // A later request is answered too: had the task sent its own response
  // as well, it would arrive before this one.
  FrameRecorder::Frame next = Exchange(kServerMgr, kCmdSum, 12, RequestBer(1, "", {1}));
  EXPECT_EQ(12, next.Sn());
  EXPECT_EQ(2u, m_proc.client->frames.Count());
}

TEST_F(GnlTaskTest, ARecordWithoutHandlerFunctionRunsHandleNoAsn1MsgThenAnswersEmpty) {
  // The counter is global and outlives a test, so it is set to zero before use.
  g_iNoAsnCalls = 0;
  FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdNoHandler, 5, RequestBer(1, "", {}));
  // HandleNoAsn1Msg runs before the empty answer goes out, so once the answer is here the count is
  // final.
  EXPECT_EQ(1, g_iNoAsnCalls.load());
  EXPECT_EQ(kCmdNoHandler, g_uiNoAsnCmd.load());
  EXPECT_EQ(2u, rsp.head.MsgLen);
  EXPECT_TRUE(WaitUntil([&] {
    return Contains(m_proc.Logs(), "CmdCode " + std::to_string(kCmdNoHandler) + ": Handle NOT Asn1 Message!");
  }));
}

TEST_F(GnlTaskTest, AHandlerAnsweringWithTheRequestValueGetsItEncodedAndDeletedOnce) {
  const std::string ber = RequestBer(21, "echo", {7, 8});
  FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdEcho, 1, ber);
  // The handler returns the very object it was given, so request and response are one pointer. The
  // request was encoded by the same library, so encoding the decoded value again must give
  // identical bytes.
  EXPECT_EQ(ber, rsp.Payload());
}

// Outside input: whatever the payload, one empty answer and the worker goes
// on (the address sanitizer checks nothing is read past the frame).
TEST_F(GnlTaskTest, CorruptOrTruncatedBerIsAnsweredEmptyAndTheWorkerStaysAlive) {
  const std::string good = RequestBer(5, "abcdef", {1, 2, 3, 4});
  std::vector<std::string> bad;
  // Every proper prefix is tried, from the empty payload to one that lacks just the last byte.
  for (size_t cut = 0; cut < good.size(); ++cut) bad.push_back(good.substr(0, cut));
  // Only the tag changes; length and contents stay valid, so the tag check alone has to refuse it.
  bad.push_back(std::string("\x31") + good.substr(1));     // wrong tag (SET)
  // 0x84 says that four length bytes follow, here 0x7fffffff, far more than the frame holds. Two
  // bytes are dropped from the good encoding because its tag and short length take one byte each.
  bad.push_back(std::string("\x30\x84\x7f\xff\xff\xff", 6) + good.substr(2));  // length past the end
  // 0x89 announces nine length bytes. The sizes are given explicitly here and below so that a zero
  // byte would not end the string early.
  bad.push_back(std::string("\x30\x89", 2) + std::string(9, '\x01'));         // too many length bytes
  // One SEQUENCE tag followed by 199 bytes of 0x80, the mark of an indefinite length.
  bad.push_back(std::string(200, '\x30').replace(1, 199, std::string(199, '\x80')));
  std::string deep;
  // Each pair opens a constructed OCTET STRING of indefinite length inside the previous one, 1000
  // levels in 2000 bytes, and none is closed. A decoder that recurses without a limit is exercised
  // here.
  for (int i = 0; i < 1000; ++i) deep += std::string("\x24\x80", 2);  // nested constructed strings
  bad.push_back(deep);
  // BER allows the indefinite length only for constructed encodings, and tag 0x04 is the primitive
  // OCTET STRING.
  bad.push_back(std::string("\x04\x80\x00\x00", 4));  // indefinite primitive
  // An empty INTEGER, then bytes that read as an indefinite primitive.
  bad.push_back(std::string("\x30\x80\x02\x00\x00\x04\x80\x30\x00\x02\x00\x00", 12));
  unsigned short sn = 100;
  for (const std::string& payload : bad) {
    SCOPED_TRACE(testing::Message() << "payload of " << payload.size() << " bytes, sn " << sn);
    // Each payload has its own serial number, so an answer left over from an earlier payload
    // cannot pass for this one's.
    FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdSum, sn, payload);
    EXPECT_EQ(2u, rsp.head.MsgLen);
    EXPECT_EQ(sn, rsp.Sn());
    ++sn;
  }
  // A well-formed request still gets its answer.
  FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdSum, 999, good);
  TestResponse decoded;
  ASSERT_TRUE(DecodeResponse(rsp, &decoded));
  // The items 1 to 4 add up to 10, which shows that the workers still decode and compute after all
  // the bad input.
  EXPECT_EQ(10, static_cast<int>(decoded.sum));
  EXPECT_TRUE(ServerIdle());
}

TEST_F(GnlTaskTest, ARequestOfVersion0CarriesItsWholeBodyAsPayload) {
  // Without module bytes the whole body is the value; the answer goes to
  // the task manager the runtime dispatched it to.
  const std::string ber = RequestBer(3, "v0", {1});
  // This frame only supplies a filled-in header. It is built with an empty payload, and the header
  // is then copied to a frame large enough for the value.
  SarnCmdMSG* req = sarn_test::NewAsnRequest(kCmdSum, 0, 0, 0, 4, "", SARN_MSG_VERSION_RAW);
  CmdMSG* raw = new (CMDMSG_HEADLEN + static_cast<unsigned int>(ber.size())) CmdMSG;
  std::memcpy(raw, req, CMDMSG_HEADLEN);
  // Must follow the header copy, which brings in the length of the empty frame.
  raw->MsgLen = static_cast<unsigned int>(ber.size());
  std::memcpy(raw->Body(), ber.data(), ber.size());
  delete req;
  std::atomic<int> traced{0};
  // Constructing the proxy registers it. It is declared after the counter it points to and so is
  // destroyed first.
  struct Proxy : SarnGnlTaskProxy {
    explicit Proxy(std::atomic<int>* n) : count(n) {}
    void TraceAsnValue(AsnType*) override { ++*count; }
    std::atomic<int>* count;
  } proxy(&traced);
  // Straight to the task manager: local delivery writes ReceiverModule into
  // the first body bytes, which a Version 0 frame does not have.
  ASSERT_EQ(0, m_proc.app->FindTaskMgrByID(kServerMgr)->Dispatch(raw));
  // Request and response values are both traced through the proxy.
  EXPECT_TRUE(WaitUntil([&] { return traced.load() == 2; }));
  // Waits until no worker can still be calling the proxy, which goes out of scope at the end of
  // the test.
  EXPECT_TRUE(ServerIdle());
}

// ---- Tracing ----

TEST_F(GnlTaskTest, ValuesAreTracedToTheProxyWhileOneIsRegisteredElseToTheAsnTrace) {
  {
    // One exchange traces two values, the request and the response. The data "traced" appears in
    // both, so its absence from the log shows that neither went to the ASN.1 trace.
    CountingProxy proxy;
    Exchange(kServerMgr, kCmdSum, 1, RequestBer(1, "traced", {1}));
    EXPECT_TRUE(WaitUntil([&] { return proxy.traced.load() == 2; }));
    EXPECT_FALSE(Contains(m_proc.Logs(), "traced"));
  }
  // The proxy is gone by now. Different data is used, so the text found in the log must come from
  // this exchange.
  Exchange(kServerMgr, kCmdSum, 2, RequestBer(2, "logged", {1}));
  EXPECT_TRUE(WaitUntil([&] {
    std::string logs = m_proc.Logs();
    return Contains(logs, "ASN Trace:") && Contains(logs, "logged");
  }));
}

// ---- Event messages ----

std::atomic<int> g_iProcIn{0};
std::atomic<int> g_iProcInOther{0};
std::atomic<int> g_iProcBtw{0};
int ProcIn(CmdMSG* msg) {
  // Counting only its own code means that an event passed to the wrong handler shows up as a
  // missing count.
  if (msg != nullptr && msg->CmdCode == SARN_CMD_PROC_IN) ++g_iProcIn;
  return 0;
}
int ProcInOther(CmdMSG* msg) {
  if (msg != nullptr && msg->CmdCode == SARN_CMD_PROC_IN) ++g_iProcInOther;
  return 0;
}
std::atomic<int> g_iProcInStarted{0};
// This hook sees the messages of all tasks, so it filters by code before counting.
int CountProcInStarts(SarnCmdMSG* msg) {
  if (msg->CmdCode == SARN_CMD_PROC_IN) ++g_iProcInStarted;
  return 1;
}
std::atomic<int> g_iSumStarted{0};
int CountSumStarts(SarnCmdMSG* msg) {
  if (msg->CmdCode == kCmdSum) ++g_iSumStarted;
  return 1;
}
int ProcBtw(CmdMSG* msg) {
  if (msg != nullptr && msg->CmdCode == SARN_CMD_PROC_BTW) ++g_iProcBtw;
  return 0;
}

TEST_F(GnlTaskTest, EventMessagesGoToTheEventHandlersAndNoResponseIsSent) {
  SarnTaskMgr* server = m_proc.app->FindTaskMgrByID(kServerMgr);
  // 0xC001 without a handler: nothing is called, the task finishes.  The
  // pre-work hook shows the task started (its id is taken); the id is free
  // again once the task finished and was removed.
  g_iProcIn = 0;
  g_iProcInStarted = 0;
  const unsigned short freeIds = server->GetFreeTaskIDNum();
  // The start has to be awaited first: before the task is created the number of free ids already
  // equals freeIds, and the second wait would succeed without anything having happened.
  SetPreWorkTaskMsgFunc(&CountProcInStarts);
  ASSERT_TRUE(m_proc.Request(kServerMgr, SARN_CMD_PROC_IN, 1, ""));
  EXPECT_TRUE(WaitUntil([&] { return g_iProcInStarted.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return server->GetFreeTaskIDNum() == freeIds; }));
  SetPreWorkTaskMsgFunc(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return Contains(m_proc.Logs(), "SarnGnlTaskMgr::SarnCreateTask return new SarnGnlTask."); }));
  EXPECT_EQ(0, g_iProcIn.load());

  // Index 0 belongs to 0xC001 and index 1 to 0xC002.
  ASSERT_EQ(0, SarnAppMgrTestPeer::RegEventMsgHandler(m_proc.app, 0, &ProcIn));
  ASSERT_EQ(0, SarnAppMgrTestPeer::RegEventMsgHandler(m_proc.app, 1, &ProcBtw));
  ASSERT_TRUE(m_proc.Request(kServerMgr, SARN_CMD_PROC_IN, 2, ""));
  EXPECT_TRUE(WaitUntil([&] { return g_iProcIn.load() == 1; }));

  // 0xC002 to static task 30: the task is made on demand, hands the frame
  // to the handler and stays.
  g_iProcBtw = 0;
  SarnCmdMSG* btw = sarn_test::NewAsnRequest(SARN_CMD_PROC_BTW, GnlProcess::kClientMgr,
                                             GnlProcess::kClientTask, kServerMgr, 3, "");
  // A receiver handle set in the frame addresses a fixed task id, where a request without one gets
  // a new task.
  btw->ReceiverCmdHandle = SARN_ONDEMAND_TASK_ID;
  ASSERT_EQ(1, m_proc.app->SarnOutSendMsg(btw, kServerMgr));
  EXPECT_TRUE(WaitUntil([&] { return g_iProcBtw.load() == 1; }));
  SarnTask* task30 = server->FindTaskByID(SARN_ONDEMAND_TASK_ID);
  ASSERT_NE(nullptr, task30);
  EXPECT_NE(nullptr, dynamic_cast<SarnGnlTask*>(task30));
  // The pointer can be reused without a delete because the sent frame now belongs to the runtime.
  btw = sarn_test::NewAsnRequest(SARN_CMD_PROC_BTW, GnlProcess::kClientMgr,
                                 GnlProcess::kClientTask, kServerMgr, 4, "");
  btw->ReceiverCmdHandle = SARN_ONDEMAND_TASK_ID;
  ASSERT_EQ(1, m_proc.app->SarnOutSendMsg(btw, kServerMgr));
  EXPECT_TRUE(WaitUntil([&] { return g_iProcBtw.load() == 2; }));
  // The same pointer after the second event shows that the task was kept and not made anew.
  EXPECT_EQ(task30, server->FindTaskByID(SARN_ONDEMAND_TASK_ID));
  // A frame of another CmdCode to task 30 is ignored.
  btw = sarn_test::NewAsnRequest(kCmdSum, GnlProcess::kClientMgr, GnlProcess::kClientTask,
                                 kServerMgr, 5, RequestBer(1, "", {}));
  btw->ReceiverCmdHandle = SARN_ONDEMAND_TASK_ID;
  g_iSumStarted = 0;
  // An ignored frame leaves no trace of its own, so the hook is what tells the test that task 30
  // has got it. The checks after the idle wait then show that it caused neither a handler call nor
  // an answer.
  SetPreWorkTaskMsgFunc(&CountSumStarts);
  ASSERT_EQ(1, m_proc.app->SarnOutSendMsg(btw, kServerMgr));
  EXPECT_TRUE(WaitUntil([&] { return g_iSumStarted.load() == 1; }));
  SetPreWorkTaskMsgFunc(nullptr);
  EXPECT_TRUE(ServerIdle());
  EXPECT_EQ(2, g_iProcBtw.load());
  EXPECT_EQ(0u, m_proc.client->frames.Count());
}

// The handler is replaced while requests run through it: the read lock
// keeps each call on one handler (the thread sanitizer checks the rest).
TEST_F(GnlTaskTest, EventHandlersMayBeReplacedWhileEventsAreHandled) {
  g_iProcIn = 0;
  g_iProcInOther = 0;
  ASSERT_EQ(0, SarnAppMgrTestPeer::RegEventMsgHandler(m_proc.app, 0, &ProcIn));
  const int kEvents = 200;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The bound of 2000 ends the loop even if the flag is never set. Both functions are valid
    // handlers, so an event finds one registered at any moment.
    for (int i = 0; !stop.load() && i < 2000; ++i) {
      SarnAppMgrTestPeer::RegEventMsgHandler(m_proc.app, 0, (i % 2) != 0 ? &ProcIn : &ProcInOther);
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(m_proc.Request(kServerMgr, SARN_CMD_PROC_IN, static_cast<unsigned short>(i), ""));
  }
  // Each event must reach exactly one of the two handlers, so the sum is 200 however the swaps
  // fall. How it divides between them is left to chance.
  EXPECT_TRUE(WaitUntil([&] { return g_iProcIn.load() + g_iProcInOther.load() == kEvents; }));
  stop = true;
  // Joined before the test ends, because the thread uses the local flag and the application
  // manager.
  swapper.join();
  EXPECT_TRUE(ServerIdle());
}

// ---- The ASN.1 send and wait operations ----

TEST_F(GnlTaskTest, AsnSynSendCBGetsTheDecodedResponseOfARealServerTask) {
  struct Case {
    const char* what;
    unsigned short cmdHandle;
  };
  for (const Case& c : {Case{"own task id in the view", GnlProcess::kClientTask},
                        Case{"no task id in the view", 0}}) {
    SCOPED_TRACE(c.what);
    // Results accumulate over the loop, so each case reads the entry at the index that was the
    // size before it started.
    const size_t before = m_proc.client->Results().size();
    ASSERT_TRUE(m_proc.Kick({sarn_test::GNL_OP_SYNSEND, kCmdSum, 44, c.cmdHandle}));
    ASSERT_TRUE(WaitUntil([&] { return m_proc.client->Results().size() == before + 1; }));
    sarn_test::GnlOpResult r = m_proc.client->Results()[before];
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(TestResult::ok, r.result);
    EXPECT_EQ(44, r.id);
    EXPECT_EQ(6, r.sum);
    EXPECT_EQ("client", r.data);
    EXPECT_EQ(GnlProcess::kClientMgr, m_proc.client->sentModule.load());
  }
  // The synchronous wait consumes its response, which therefore does not show up among the
  // client's recorded frames.
  EXPECT_EQ(0u, m_proc.client->frames.Count());
  // A command nobody serves: the local send is refused, the wait returns
  // false at once, and the dispatch failure reaches the task afterwards.
  ASSERT_TRUE(m_proc.Kick({sarn_test::GNL_OP_SYNSEND, kCmdUnknown, 45, GnlProcess::kClientTask}));
  // Two results come from the loop above, and this is the third.
  ASSERT_TRUE(WaitUntil([&] { return m_proc.client->Results().size() == 3; }));
  EXPECT_FALSE(m_proc.client->Results()[2].ok);
  ASSERT_TRUE(m_proc.ClientGot(1));
  EXPECT_EQ(MSG_DISPFAIL_RSP, m_proc.client->frames.Snapshot()[0].head.MsgType);
}

TEST_F(GnlTaskTest, AsnSendNBCResponseReachesTheSendingTask) {
  ASSERT_TRUE(m_proc.Kick({sarn_test::GNL_OP_SENDNBC, kCmdSum, 61, 0}));
  ASSERT_TRUE(m_proc.ClientGot(1));
  FrameRecorder::Frame rsp = m_proc.client->frames.Snapshot()[0];
  // The operation was given handle 0, yet the response is addressed to the client task, so the
  // sender's own id was filled in on the way out.
  EXPECT_EQ(GnlProcess::kClientTask, rsp.head.ReceiverCmdHandle);
  TestResponse decoded;
  ASSERT_TRUE(DecodeResponse(rsp, &decoded));
  EXPECT_EQ(61, static_cast<int>(decoded.id));
  EXPECT_EQ(6, static_cast<int>(decoded.sum));
  EXPECT_EQ(0, m_proc.client->timeouts.load());
}

TEST_F(GnlTaskTest, AsnSynRecvDecodesAVersion10ResponseAndRefusesVersion0) {
  struct Case {
    unsigned char version;
    bool ok;
  };
  int n = 0;
  for (const Case& c : {Case{SARN_MSG_VERSION, true}, Case{SARN_MSG_VERSION_RAW, false}}) {
    SCOPED_TRACE(testing::Message() << "Version " << int(c.version));
    // The wait is started first and the response sent second, and no request is involved.
    ASSERT_TRUE(m_proc.Kick({sarn_test::GNL_OP_SYNRECV, 0, 0, 0}));
    std::unique_ptr<TestResponse> value(NewTestResponse(TestResult::ok, 70, 1, "recv"));
    SarnCmdMSG* rsp = sarn_test::NewAsnRequest(kCmdSum, kServerMgr, 0, GnlProcess::kClientMgr, 0,
                                               sarn_test::Ber(*value), c.version);
    // The helper builds requests, so the frame is turned into a response and addressed to the
    // waiting task by hand.
    rsp->MsgType = MSG_RSP;
    rsp->ReceiverCmdHandle = GnlProcess::kClientTask;
    // Delivered while the task waits (or queued just before the wait).
    ASSERT_EQ(1, m_proc.app->SarnOutSendMsg(rsp, GnlProcess::kClientMgr));
    ++n;
    ASSERT_TRUE(WaitUntil([&] { return m_proc.client->Results().size() == static_cast<size_t>(n); }));
    sarn_test::GnlOpResult r = m_proc.client->Results().back();
    EXPECT_EQ(c.ok, r.ok);
    if (c.ok) {
      EXPECT_EQ(70, r.id);
      EXPECT_EQ("recv", r.data);
    }
  }
  // The refused Version 0 response is used up by the wait as well and does not reach the task as
  // an ordinary frame.
  EXPECT_EQ(0u, m_proc.client->frames.Count());
}

// ---- Interoperability with an independent BER coder ----

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that the shift cannot give a negative index for bytes from
  // 0x80 up. The byte 0xAB gives "ab".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, and stoi throws on text that is not hexadecimal, which is why the
  // caller checks the digits first.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Runs the pyasn1 coder of the test module; its first output line, or
// "exit <status>" when it failed.
std::string PyAsn1(const std::string& args) {
  // The command passes through a shell, so the callers send data as hex digits, which need no
  // escaping. Standard error is merged in so that a Python error message ends up in the returned
  // text.
  const std::string cmd =
      "python3 " SARN_SOURCE_DIR "/tests/support/gnl_test_pyasn1.py " + args + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) return "popen failed";
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof(buf), out) != nullptr) text += buf;
  // This is the wait status and not the plain exit code; on Linux a script that exits with 1 is
  // shown as 256.
  const int status = pclose(out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return status == 0 ? text : "exit " + std::to_string(status) + ": " + text;
}

std::string Items(const std::vector<int>& items) {
  std::string out;
  for (int item : items) out += (out.empty() ? "" : ",") + std::to_string(item);
  // The quoted empty string keeps the argument in its place on the command line; without it the
  // shell would drop it and shift what follows.
  return out.empty() ? "''" : out;
}

}  // namespace

// pyasn1 encodes the request, Sarn's handler decodes it and answers; pyasn1
// decodes the answer and requires exactly its own encoding of the expected
// value.  Definite-length requests are also byte for byte what snacc
// encodes.
TEST_F(GnlTaskTest, RequestsEncodedByPyasn1AreServedAndTheResponsesArePyasn1sBytes) {
  struct Case {
    int id;
    std::string data;
    std::vector<int> items;
    bool indefinite;
  };
  // The values sit at the edges of the encoding: -129 and 128 need two content bytes, 70000 needs
  // three, and 300 data bytes need the long form of the length. The last case repeats the first
  // with indefinite lengths, and the same answer is expected from it.
  const Case cases[] = {
      {17, "payload", {4, 5, 6}, false},
      {-129, "", {}, false},
      {70000, std::string(300, 'q'), {-1, 0, 128, 40000}, false},
      {17, "payload", {4, 5, 6}, true},
  };
  unsigned short sn = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << (c.indefinite ? " indefinite" : ""));
    const std::string hex = PyAsn1("request " + std::to_string(c.id) + " '" + Hex(c.data) + "' " +
                                   Items(c.items) + (c.indefinite ? " indefinite" : ""));
    // The text of a failed run contains characters other than hex digits and is caught here,
    // before it is turned into bytes.
    ASSERT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef")) << hex;
    // Left out for the indefinite form, since snacc's own encoding uses definite lengths and would
    // differ.
    if (!c.indefinite) EXPECT_EQ(Hex(RequestBer(c.id, c.data, c.items)), hex);

    FrameRecorder::Frame rsp = Exchange(kServerMgr, kCmdSum, sn++, Unhex(hex));
    // A length of 2 is the empty answer sent on a decoding failure, so it is ruled out before the
    // payload is passed on.
    ASSERT_GT(rsp.head.MsgLen, 2u) << "the request did not decode";
    int sum = 0;
    for (int item : c.items) sum += item;
    // The sum is computed here apart from the handler; for the third case it is -1 + 0 + 128 +
    // 40000 = 40127.
    EXPECT_EQ("ok", PyAsn1("response " + Hex(rsp.Payload()) + " 0 " + std::to_string(c.id) + " " +
                           std::to_string(sum) + " '" + Hex(c.data) + "'"));
  }
}
