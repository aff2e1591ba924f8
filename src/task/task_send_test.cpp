// Send operations of a task: the frames they build, byte for byte, as a task
// of a second task manager of the same process receives them; the time-out
// timers of the request forms; the ownership of the body buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <ace/OS_NS_stdlib.h>
#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>

#include "runtime/app_mgr_internal.h"
#include "sarn/msg_access.h"
#include "support/task_talk_testutil.h"

namespace {

using sarn_test::Contains;
using sarn_test::Runtime;
using sarn_test::TalkTask;
using sarn_test::WaitUntil;

typedef std::vector<unsigned char> Bytes;

// Sender and receiver share one process identity, so a frame addressed to 301, desk 2, handle 7
// comes back into this process. Only the task manager and task numbers tell the two ends apart.
const unsigned short kProcID = 301;
const unsigned short kHandle = 7;
const unsigned short kDesk = 2;
const unsigned char kSenderMgr = 1;
const unsigned char kCaptureMgr = 3;
const unsigned short kSenderTask = 5;
const unsigned short kCaptureTask = 9;

// Every frame any capture task received, as bytes.
class Sink {
 public:
  // Copies the head and MsgLen body bytes into storage of its own, so a captured frame can still
  // be compared after the task has given up the original. MsgLen must match the real buffer, as it
  // decides how far the copy reads.
  void Add(const CmdMSG* frame) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.emplace_back(p, p + CMDMSG_HEADLEN + frame->MsgLen);
  }
  // Returns a copy made under the lock, so a test can index the result while capture tasks are
  // still adding frames.
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<Bytes> m_frames;
};

// Requests and responses come in through different callbacks, but both end in Take, so the sink
// holds them in one sequence. With once set the task serves a single frame; without it the task
// stays for further ones.
class CaptureTask : public SarnTask {
 public:
  CaptureTask(SarnTaskMgr* mgr, Sink* sink, bool once)
      : SarnTask(mgr, "capture"), m_pSink(sink), m_bOnce(once) {}
  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override { Take(pCmdMsg); }
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* pCmdMsg) override { Take(pCmdMsg); }

 private:
  // The frame is recorded before the task asks to finish, so ending the task cannot lose it. The
  // frame is not freed here.
  void Take(CmdMSG* pCmdMsg) {
    m_pSink->Add(pCmdMsg);
    if (m_bOnce) SarnSetTaskState(TASK_STATE_FINISH);
  }
  // Borrowed from the test, not deleted here.
  Sink* m_pSink;
  bool m_bOnce;
};

// Requests create a capture task that ends after the frame.
class CaptureTaskMgr : public SarnTaskMgr {
 public:
  CaptureTaskMgr(SarnAppMgr* app, Sink* sink)
      : SarnTaskMgr(app, nullptr, kCaptureMgr, 1, 1, false), m_pSink(sink) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new CaptureTask(this, m_pSink, true); }

 private:
  Sink* m_pSink;
};

// A body as callers pass it: from ACE_OS::malloc, starting with the module
// bytes, then a pattern.
void* Body(int len, unsigned char receiverModule = kCaptureMgr) {
  // The buffer is handed over to the send operation under test, so callers do not free it. Body(6)
  // gives 01 03 A2 A3 A4 A5: the pattern is written first and the two module bytes then replace A0
  // and A1. In long bodies the pattern wraps, so byte 96 is 00.
  unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(len));
  for (int i = 0; i < len; ++i) body[i] = static_cast<unsigned char>(0xA0 + i);
  if (len >= 2) {
    body[0] = kSenderMgr;
    body[1] = receiverModule;
  }
  return body;
}

// The frame a sender should produce.
Bytes Expected(unsigned char type, unsigned char version, unsigned short rpid, unsigned short rdid,
               unsigned short rph, unsigned int cmd, unsigned short rch, const void* body,
               int len) {
  CmdMSG h;
  // Clears the padding and the fields not set below, because the result is compared byte for byte.
  // A sender that leaves a stray value in such a field, for instance an error code, fails the
  // comparison.
  std::memset(static_cast<void*>(&h), 0, sizeof(h));
  h.Version = version;
  h.SenderProcIP = 0x7F000001;
  h.SenderDeskID = kDesk;
  h.SenderProcHandle = kHandle;
  h.SenderProcID = kProcID;
  h.SenderCmdHandle = kSenderTask;
  h.ReceiverProcID = rpid;
  h.ReceiverDeskID = rdid;
  h.ReceiverProcHandle = rph;
  h.ReceiverCmdHandle = rch;
  h.CmdCode = cmd;
  h.MsgType = type;
  h.MsgLen = static_cast<unsigned int>(len);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&h);
  // Takes CMDMSG_HEADLEN bytes and not sizeof(h), since the body has to follow directly after the
  // head as it does in a sent frame.
  Bytes bytes(p, p + CMDMSG_HEADLEN);
  const unsigned char* b = static_cast<const unsigned char*>(body);
  if (b != nullptr) {
    bytes.insert(bytes.end(), b, b + len);
  } else {
    // A null body stands for len zero bytes, not for an empty body, so the frame keeps its full
    // length.
    bytes.resize(CMDMSG_HEADLEN + len, 0);
  }
  return bytes;
}

// Sets up a sending task and a permanent capture task under two task managers of one runtime.
// Tests send through m_pSender and then read what arrived in m_sink, mostly through Next.
class SendTest : public testing::Test {
 protected:
  void SetUp() override {
    m_pSenderMgr =
        m_rt.Add(new sarn_test::ProbeTaskMgr(m_rt.app(), nullptr, kSenderMgr, 1, 1, false), true);
    m_pCaptureMgr = m_rt.Add(new CaptureTaskMgr(m_rt.app(), &m_sink), true);
    m_pSender = new TalkTask(m_pSenderMgr, "sender");
    // The fixed task numbers matter: 5 must show up as the sender handle in every expected head,
    // and 9 is the address to which the response forms send.
    ASSERT_EQ(1, m_pSenderMgr->TMInsertStaticTask(m_pSender, kSenderTask));
    ASSERT_EQ(1, m_pCaptureMgr->TMInsertStaticTask(new CaptureTask(m_pCaptureMgr, &m_sink, false),
                                                   kCaptureTask));
  }
  // Shutdown has to run before the members are destroyed. m_sink is declared after m_rt and so is
  // destroyed first, while the capture task manager and its tasks still hold a pointer to it.
  void TearDown() override { m_rt.Shutdown(); }

  // The next captured frame (bounded wait).
  Bytes Next() {
    // Counts the frames asked for so far: the third call waits until three have arrived and
    // returns index 2. The counter also moves on when the wait fails, and the empty result then
    // differs from any expected frame.
    const size_t want = ++m_uTaken;
    if (!WaitUntil([&] { return m_sink.Count() >= want; })) return Bytes();
    return m_sink.Frames()[want - 1];
  }

  // Seconds from now to the expiry of the sender's timer timerId, -1 when
  // the reactor has no such timer.
  long SecondsToExpiry(long timerId) {
    ACE_Timer_Queue* queue = m_pSender->TimerReactor()->timer_queue();
    // The queue's own clock is used, so that now and the expiry times are on the same time base.
    const ACE_Time_Value now = queue->gettimeofday();
    ACE_Timer_Queue_Iterator& it = queue->iter();
    for (it.first(); !it.isdone(); it.next()) {
      // sec() drops the fraction: a timer armed for 30 seconds and read a moment later gives 29.
      // Callers therefore compare with some slack.
      if (it.item()->get_timer_id() == timerId) return (it.item()->get_timer_value() - now).sec();
    }
    return -1;
  }

  Runtime m_rt;  // its application manager starts without an identity
  // Built after m_rt, in declaration order, and supplies the process, desk and handle numbers that
  // Expected writes into the sender fields.
  sarn_test::OwnIdentity m_identity{kProcID, kHandle, kDesk};
  Sink m_sink;
  size_t m_uTaken = 0;
  sarn_test::ProbeTaskMgr* m_pSenderMgr = nullptr;
  CaptureTaskMgr* m_pCaptureMgr = nullptr;
  TalkTask* m_pSender = nullptr;
};

TEST_F(SendTest, RequestAndResponseFramesCarryTheIdentityTheReceiverAndACopyOfTheBody) {
  // Each sender to the capture task manager with a 12-byte body.
  struct Case {
    const char* name;
    std::function<void(void* body, int len)> send;
    unsigned char type;
    unsigned char version;
    // Receiver command handle. With 0 the capture task manager creates a task for the frame; with
    // kCaptureTask the frame goes to the static task of that number.
    unsigned short rch;
  };
  TalkTask* s = m_pSender;
  const unsigned int cmd = 0x1234567;
  const Case cases[] = {
      {"SarnCmdSendNBC",
       [&](void* b, int n) { s->SarnCmdSendNBC(kProcID, kDesk, kHandle, cmd, b, n, 0, nullptr); },
       MSG_REQ, SARN_MSG_VERSION, 0},
      {"SarnCmdSendNBC version 11",
       [&](void* b, int n) {
         s->SarnCmdSendNBC(kProcID, kDesk, kHandle, cmd, b, n, 0, nullptr, 11);
       },
       MSG_REQ, 11, 0},
      {"SarnCmdSendRespNBC",
       [&](void* b, int n) {
         s->SarnCmdSendRespNBC(kProcID, kDesk, kHandle, cmd, kCaptureTask, b, n, 10);
       },
       MSG_RSP, 10, kCaptureTask},
      {"SarnCmdRespNBCAndWaitResp",
       [&](void* b, int n) {
         s->SarnCmdRespNBCAndWaitResp(kProcID, kDesk, kHandle, kCaptureTask, cmd, b, n, 0, nullptr,
                                      10);
       },
       MSG_RSP, 10, kCaptureTask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* body = Body(12);
    // The expected bytes are built before the send, because the send takes over the body and it
    // must not be read afterwards.
    const Bytes expected =
        Expected(c.type, c.version, kProcID, kDesk, kHandle, cmd, c.rch, body, 12);
    c.send(body, 12);
    EXPECT_EQ(expected, Next());
  }
  // Both forms that accept a time-out were called with 0, so none of the four sends may leave a
  // timer behind.
  EXPECT_EQ(0u, m_pSender->TimerCount());
}

TEST_F(SendTest, ANullBodyIsSentAsZeroBytes) {
  // Its zero module bytes name task manager 0.
  struct ZeroMgr : SarnTaskMgr {
    ZeroMgr(SarnAppMgr* app, Sink* sink)
        : SarnTaskMgr(app, nullptr, 0, 1, 1, false), m_pSink(sink) {}
    SarnTask* SarnCreateTask(CmdMSG*) override { return new CaptureTask(this, m_pSink, true); }
    Sink* m_pSink;
  };
  Sink zeroSink;
  m_rt.Add(new ZeroMgr(m_rt.app(), &zeroSink), true);
  // No version is passed, and the comparison below spells out 10, so a change of the default would
  // show up here.
  m_pSender->SarnCmdSendNBC(kProcID, kDesk, kHandle, 99, nullptr, 20, 0, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return zeroSink.Count() == 1; }));
  EXPECT_EQ(Expected(MSG_REQ, 10, kProcID, kDesk, kHandle, 99, 0, nullptr, 20),
            zeroSink.Frames()[0]);
}

TEST_F(SendTest, FramesBuiltByTheCallerAreSentAsTheyAre) {
  auto build = [&](unsigned int cmd) {
    // The four payload bytes follow the two module bytes, so MsgLen is 6 and the whole frame is
    // CMDMSG_HEADLEN + 6 long.
    SarnCmdMSG* frame = sarn_test::NewTaskFrame(*m_pSender, MSG_RSP, kProcID, kHandle, cmd,
                                                kSenderMgr, kCaptureMgr, 4);
    frame->ReceiverCmdHandle = kCaptureTask;
    std::memcpy(frame->Payload(), "abcd", 4);
    return frame;
  };
  auto bytesOf = [](const CmdMSG* frame) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame);
    return Bytes(p, p + CMDMSG_HEADLEN + frame->MsgLen);
  };

  SarnCmdMSG* frame = build(1);
  // Copied before sending, since the frame belongs to the send operation from then on. The same
  // order is kept for the two frames below.
  Bytes expected = bytesOf(frame);
  EXPECT_EQ(0, m_pSender->SarnSendCmdMsg(frame, CMDMSG_HEADLEN + 6));
  EXPECT_EQ(expected, Next());

  frame = build(2);
  expected = bytesOf(frame);
  m_pSender->SarnCmdSendAnsFrameCB(frame);
  EXPECT_EQ(expected, Next());

  frame = build(3);
  expected = bytesOf(frame);
  m_pSender->SarnCmdSendFrameCB(frame, 30, TalkTask::TimeOutCB());
  EXPECT_EQ(expected, Next());
  EXPECT_EQ(1u, m_pSender->TimerCount());

  // Refused before sending: deleted here, nothing arrives, no timer.
  const long live = SarnGetLiveFrameCount();
  testing::internal::CaptureStdout();
  // The given length must equal the head plus MsgLen. One byte short is refused, and the trace
  // shows the numbers: with a head of 48 the caller passed 53 while the frame needs 54.
  EXPECT_EQ(-1, m_pSender->SarnSendCmdMsg(build(4), CMDMSG_HEADLEN + 5));
  m_pSender->SarnCmdSendFrameCB(build(5), -1, TalkTask::TimeOutCB());
  EXPECT_EQ(-1, m_pSender->SarnSendCmdMsg(nullptr, 0));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      Contains(out, "SarnTask::SarnSendCmdMsg fail, invalid length! iLen=53,msgLen=54,CmdCode=4"));
  EXPECT_TRUE(Contains(out, "SarnTask::SarnCmdSendFrameCB iTimeOut < 0."));
  EXPECT_TRUE(Contains(out, "SarnTask::SarnSendCmdMsg fail, input para pCmdMsg=NULL"));
  EXPECT_EQ(live, SarnGetLiveFrameCount());
  // The one timer is still that of frame 3; the refused frame 5 added none.
  EXPECT_EQ(1u, m_pSender->TimerCount());
  EXPECT_EQ(3u, m_sink.Count());
}

TEST_F(SendTest, RequestFormsArmTheirTimeOutOnlyOnceTheFrameWasAccepted) {
  struct Case {
    const char* name;
    int timeOut;
    bool callback;
    unsigned char receiverModule;  // kCaptureMgr accepted, 77 refused
    long seconds;                  // of the timer armed, 0 for none
  };
  // Time-outs keep only their low 16 bits: 65566 - 65536 leaves 30 seconds, while 65536 leaves 0
  // and so arms nothing. Module 77 names a task manager this runtime does not have, which makes
  // the send fail.
  const Case cases[] = {
      {"no time-out", 0, true, kCaptureMgr, 0},
      {"30 s", 30, true, kCaptureMgr, 30},
      {"65566 s is 30 s", 65566, true, kCaptureMgr, 30},
      {"65536 s is none", 65536, true, kCaptureMgr, 0},
      {"no callback", 30, false, kCaptureMgr, 0},
      {"not accepted", 30, true, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the timer of the previous case; otherwise a case that expects none would find the
    // old one.
    m_pSender->CancelAllTimerByType(TIMER_TYPE_TIMEOUT);
    const SarnTaskCallBack cb = c.callback ? TalkTask::TimeOutCB() : nullptr;
    const size_t before = m_sink.Count();
    testing::internal::CaptureStdout();
    m_pSender->SarnCmdSendNBC(kProcID, kDesk, kHandle, 5, Body(8, c.receiverModule), 8, c.timeOut,
                              cb);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.receiverModule == kCaptureMgr) {
      ASSERT_TRUE(WaitUntil([&] { return m_sink.Count() == before + 1; }));
    } else {
      EXPECT_TRUE(Contains(out, "SarnTask::SarnCmdSendNBC send msg fail."));
    }
    SarnTimer* timer = m_pSender->FindTimerByType(TIMER_TYPE_TIMEOUT);
    if (c.seconds == 0) {
      EXPECT_EQ(nullptr, timer);
      continue;
    }
    ASSERT_NE(nullptr, timer);
    EXPECT_TRUE(timer->m_pCallBack == TalkTask::TimeOutCB());
    const long left = SecondsToExpiry(timer->m_lTimerID);
    // The upper bound shows that 65566 was not taken literally. The lower bound allows five
    // seconds for a slow run and also fails on the -1 of a timer the reactor does not know.
    EXPECT_LE(left, c.seconds);
    EXPECT_GE(left, c.seconds - 5);
  }
  // The loop waited on the sink directly and did not call Next, so the counter is brought up to
  // date. Without this the next call would return at once with an old frame.
  m_uTaken = m_sink.Count();

  // The response that expects an answer arms the same way.
  m_pSender->CancelAllTimerByType(TIMER_TYPE_TIMEOUT);
  m_pSender->SarnCmdRespNBCAndWaitResp(kProcID, kDesk, kHandle, kCaptureTask, 6, Body(4), 4, 20,
                                       TalkTask::TimeOutCB());
  // Used only to wait for the arrival; the bytes of this form are compared in the first test.
  Next();
  ASSERT_NE(nullptr, m_pSender->FindTimerByType(TIMER_TYPE_TIMEOUT));
  EXPECT_GE(SecondsToExpiry(m_pSender->FindTimerByType(TIMER_TYPE_TIMEOUT)->m_lTimerID), 15);
}

TEST_F(SendTest, RejectedArgumentsSendNothingAndTheBodyIsReleasedOnEveryPath) {
  // Leaks of the body buffers are what the address sanitizer build checks.
  TalkTask* s = m_pSender;
  // One byte more than fits: with the head added, the frame is SarnGetMsgMaxLen() + 1 long.
  const int tooLong = static_cast<int>(SarnGetMsgMaxLen() - CMDMSG_HEADLEN + 1);
  struct Case {
    std::function<void()> send;
    const char* log;
  };
  // Each case spoils one argument and leaves the others valid, so the logged text shows which
  // check stopped it. The BC forms log under the NBC names, as in the third case, where
  // SarnCmdSendBC is called and SarnCmdSendNBC appears in the text.
  const Case cases[] = {
      {[&] { s->SarnCmdSendNBC(kProcID, kDesk, kHandle, 1, Body(8), -1, 0, nullptr); },
       "SarnTask::SarnCmdSendNBC iCmdMsgLen < 0."},
      {[&] { s->SarnCmdSendNBC(kProcID, kDesk, kHandle, 1, Body(8), 8, -1, nullptr); },
       "SarnTask::SarnCmdSendNBC iTimeOut < 0."},
      {[&] { s->SarnCmdSendBC(kProcID, 1, Body(8), -2, 0, nullptr); },
       "SarnTask::SarnCmdSendNBC iCmdMsgLen < 0."},
      {[&] { s->SarnCmdSendNBC(kProcID, kDesk, kHandle, 1, Body(tooLong), tooLong, 0, nullptr); },
       "SarnTask::SarnCmdSendNBC new msg return null."},
      {[&] { s->SarnCmdSendRespNBC(kProcID, kDesk, kHandle, 1, kCaptureTask, Body(8), -1); },
       "SarnTask::SarnCmdSendRespNBC iCmdMsgLen < 0."},
      {[&] { s->SarnCmdSendRespBC(kProcID, 1, kCaptureTask, Body(tooLong), tooLong); },
       "SarnTask::SarnCmdSendRespNBC new msg return null."},
      {[&] { s->SarnCmdSendRespNBC(kProcID, kDesk, kHandle, 1, kCaptureTask, Body(8, 77), 8); },
       "SarnTask::SarnCmdSendRespNBC send msg fail."},
      {[&] {
         s->SarnCmdRespNBCAndWaitResp(kProcID, kDesk, kHandle, kCaptureTask, 1, Body(8), -1, 5,
                                      TalkTask::TimeOutCB());
       },
       "SarnTask::SarnCmdRespNBCAndWaitResp iCmdMsgLen < 0."},
      {[&] {
         s->SarnCmdRespNBCAndWaitResp(kProcID, kDesk, kHandle, kCaptureTask, 1, Body(8), 8, -1,
                                      TalkTask::TimeOutCB());
       },
       "SarnTask::SarnCmdRespNBCAndWaitResp iTimeOut < 0."},
      {[&] {
         s->SarnCmdRespNBCAndWaitResp(kProcID, kDesk, kHandle, kCaptureTask, 1, Body(tooLong),
                                      tooLong, 5, TalkTask::TimeOutCB());
       },
       "SarnTask::SarnCmdRespNBCAndWaitResp new msg return null."},
      {[&] {
         // This one gets furthest: length and time-out are valid and only the delivery is refused.
         // The timer count checked at the end shows that its 5 seconds were not armed.
         s->SarnCmdRespNBCAndWaitResp(kProcID, kDesk, kHandle, kCaptureTask, 1, Body(8, 77), 8, 5,
                                      TalkTask::TimeOutCB());
       },
       "SarnTask::SarnCmdRespNBCAndWaitResp send msg fail."},
  };
  const long live = SarnGetLiveFrameCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    testing::internal::CaptureStdout();
    c.send();
    EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), c.log));
  }
  // Checked after all cases together, so a difference here does not tell which call kept a frame.
  EXPECT_EQ(live, SarnGetLiveFrameCount());
  EXPECT_EQ(0u, m_pSender->TimerCount());
  EXPECT_EQ(0u, m_sink.Count());
}

// Frames without a receiver handle do not stay in the process; with MDP not
// connected the send path traces and refuses them and answers the sending
// task with ErrCode 5.
TEST_F(SendTest, BroadcastFormsLeaveDeskAndHandleZeroAndAreIdentical) {
  auto traced = [&](const std::function<void()>& send) {
    testing::internal::CaptureStdout();
    send();
    const std::string out = testing::internal::GetCapturedStdout();
    // The trace of the refused frame: its two lines.
    const size_t at = out.find("Discard! ");
    // An empty string means that no complete trace was found. The caller must rule that out before
    // comparing two results, as two empty ones would be equal.
    if (at == std::string::npos) return std::string();
    const size_t second = out.find('\n', at);
    if (second == std::string::npos) return std::string();
    // Starts at the marker and leaves out whatever precedes it on the line. If the second line has
    // no newline, find gives npos and the huge count makes substr run to the end of the text.
    return out.substr(at, out.find('\n', second + 1) - at);
  };
  TalkTask* s = m_pSender;
  const std::string bc = traced([&] { s->SarnCmdSendBC(kProcID, 42, Body(6), 6, 0, nullptr); });
  const std::string fp = traced([&] { s->SarnCmdSendFPToDP(kProcID, 42, Body(6), 6, 0, nullptr); });
  ASSERT_FALSE(bc.empty());
  EXPECT_EQ(bc, fp);
  EXPECT_TRUE(Contains(bc, "CMD=42,SIP=7f000001,"));
  // Desk and handle of the receiver are 0 here although its process number is given, while the
  // sender side is filled in as usual.
  EXPECT_TRUE(Contains(bc, "SPID=301,RPID=301,SPH=7,RPH=0,SM=1,RM=3,SCH=5,RCH=0,SDID=2,RDID=0"));
  EXPECT_TRUE(Contains(bc, ",VER=10,LEN=6,")) << bc;

  const std::string rsp =
      traced([&] { s->SarnCmdSendRespBC(kProcID, 43, kCaptureTask, Body(6), 6, 11); });
  EXPECT_TRUE(Contains(rsp, "CMD=43,"));
  EXPECT_TRUE(Contains(rsp, "RPID=301,SPH=7,RPH=0,SM=1,RM=3,SCH=5,RCH=9,SDID=2,RDID=0"));
  EXPECT_TRUE(Contains(rsp, ",VER=11,LEN=6,")) << rsp;

  // The three answers reach the sender.
  ASSERT_TRUE(WaitUntil([&] { return s->Count() == 3; }));
  for (const sarn_test::Delivery& d : s->Deliveries()) {
    EXPECT_EQ(MSG_RSP, d.msgType);
    EXPECT_EQ(SARN_ERR_NOT_CONNECTED, d.errCode);
  }
  EXPECT_EQ(0u, m_sink.Count());
}

}  // namespace

// SarnCmdReply builds the answer from the request: MsgType 7 back to the
// requester's task and module, CmdCode and SN copied, this task manager as
// SenderModule, MsgLen = 2 + payload.
TEST_F(SendTest, ReplyAnswersTheRequesterWithTheModuleBytesAndTheSerialNumber) {
  const long live = SarnGetLiveFrameCount();
  for (const unsigned char type : {MSG_REQ, MSG_BC_REQ, MSG_INTERNAL_REQ}) {
    SCOPED_TRACE(static_cast<int>(type));
    // A request from the capture task, as the sender's handler sees it.
    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN + 3) SarnCmdMSG;
    req->MsgType = type;
    req->CmdCode = 0x4242;
    req->SenderProcID = kProcID;
    req->SenderProcHandle = kHandle;
    req->SenderDeskID = kDesk;
    req->SenderCmdHandle = kCaptureTask;
    req->ReceiverCmdHandle = kSenderTask;
    req->ErrCode = 7;
    req->MsgLen = 5;
    req->SenderModule = kCaptureMgr;
    req->ReceiverModule = kSenderMgr;
    SarnMsgSetSn(req, 0xBEEF);
    EXPECT_EQ(1, m_pSender->SarnCmdReply(req, "abc", 3));
    delete req;
    const unsigned char body[] = {kSenderMgr, kCaptureMgr, 'a', 'b', 'c'};
    Bytes want = Expected(MSG_RSP, SARN_MSG_VERSION, kProcID, kDesk, kHandle, 0x4242,
                          kCaptureTask, body, 5);
    want[29] = 0xBE;  // SN, network order
    want[30] = 0xEF;
    EXPECT_EQ(want, Next());
  }
  EXPECT_TRUE(WaitUntil([&] { return SarnGetLiveFrameCount() == live; }));
}

TEST_F(SendTest, ReplyRefusesWhatIsNoRequestAndSendsNothing) {
  const long live = SarnGetLiveFrameCount();
  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  frame->MsgLen = 2;
  struct Case {
    const char* name;
    unsigned char type;
    const CmdMSG* req;
    unsigned int payloadLen;
    const char* log;
  };
  const unsigned int tooLong = SarnGetMsgMaxLen() - SARN_CMDMSG_HEADLEN + 1;
  const Case cases[] = {
      {"no frame", MSG_REQ, nullptr, 1, "SarnTask::SarnCmdReply fail, input para req=NULL."},
      {"a response", MSG_RSP, frame, 1, "SarnTask::SarnCmdReply fail, not a request, MsgType=7"},
      {"a timer frame", MSG_TIMER, frame, 1, "SarnTask::SarnCmdReply fail, not a request, MsgType=8"},
      {"a failure answer", MSG_DISPFAIL_RSP, frame, 1,
       "SarnTask::SarnCmdReply fail, not a request, MsgType=27"},
      {"too long", MSG_REQ, frame, tooLong, "SarnTask::SarnCmdReply fail, payload of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame->MsgType = c.type;
    testing::internal::CaptureStdout();
    const int sent = m_pSender->SarnCmdReply(c.req, nullptr, c.payloadLen);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, sent);
    EXPECT_TRUE(Contains(log, c.log)) << log;
  }
  // Outside a request handler the thread has no current request.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, m_pSender->SarnCmdReply("x", 1));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::SarnCmdReply fail, the thread handles no request."));
  delete frame;
  EXPECT_EQ(live, SarnGetLiveFrameCount());
  EXPECT_EQ(0u, m_sink.Count());
}
