// Synchronous requests: serial numbers, the wait on the task's own queue and
// the set-aside frames, the send-and-wait operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/app_mgr_internal.h"
#include "sarn/msg_access.h"
#include "support/task_talk_testutil.h"

namespace {

using sarn_test::Contains;
using sarn_test::NewFrame;
using sarn_test::RecordingTask;
using sarn_test::Runtime;
using sarn_test::TalkTask;
using sarn_test::WaitUntil;

// Decoy frames that should miss by command carry small codes such as 3, so they cannot collide
// with this one.
const unsigned int kAwaited = 500;

// Builds a frame for task 5 with the given ErrCode. An sn of 0 means no serial number is written,
// which is unambiguous because AllocMsgSn uses 0 for failure and not as a number.
SarnCmdMSG* Response(unsigned char type, unsigned int cmd, unsigned short err,
                     unsigned short sn = 0) {
  SarnCmdMSG* frame = NewFrame(type, 5, cmd);
  frame->ErrCode = err;
  if (sn != 0) SarnMsgSetSn(frame, sn);
  return frame;
}

// Only reads the frames. The caller still owns them and passes the same list to DeleteAll
// afterwards.
std::vector<unsigned int> CmdCodes(const std::vector<CmdMSG*>& frames) {
  std::vector<unsigned int> cmds;
  for (CmdMSG* frame : frames) cmds.push_back(frame->CmdCode);
  return cmds;
}

// DrainQueue hands its frames to the test, so they must be freed here or the live-frame check in
// TearDown fails.
void DeleteAll(const std::vector<CmdMSG*>& frames) {
  for (CmdMSG* frame : frames) delete frame;
}

TEST(MsgSnTest, NumbersRunFrom1To65535SkippingThoseInUseAndRunOut) {
  TalkTask task(nullptr, "sn");
  EXPECT_EQ(1, task.AllocMsgSn());
  EXPECT_EQ(2, task.AllocMsgSn());
  // Giving 1 back does not make it the next number. The search goes on from the last number handed
  // out, which is 2, so the next call yields 3 and a number just released is not reused at once.
  task.RevokeMsgSn(1);
  EXPECT_EQ(3, task.AllocMsgSn());  // after the last one handed out

  task.SetLastSn(65535);
  EXPECT_EQ(1, task.AllocMsgSn());  // wraps, 0 is never handed out
  task.RevokeMsgSn(1);
  // The set already holds 2 and 3 from the calls above. Marking 1 to 2 makes 1, 2 and 3 busy, so
  // from 65534 the next numbers are 65535 and then, after the wrap, 4.
  task.MarkSnInUse(1, 2);
  task.SetLastSn(65534);
  EXPECT_EQ(65535, task.AllocMsgSn());
  EXPECT_EQ(4, task.AllocMsgSn());  // 1, 2 and 3 are in use

  testing::internal::CaptureStdout();
  task.RevokeMsgSn(999);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::RevokeMsgSn not found 999 in m_SyncMsgSnSet"));

  // With 1 to 65535 all taken the search has to end by itself, return 0 and leave the last number
  // as it was.
  task.MarkSnInUse(1, 65535);
  const unsigned short last = task.LastSn();
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, task.AllocMsgSn());
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::AllocMsgSn m_SyncMsgSnSet is full."));
  EXPECT_EQ(last, task.LastSn());
}

// Waits on a task that no worker runs, fed by the test.
class SynWaitTest : public testing::Test {
 protected:
  // Runs after the test body, when its local tasks are already destroyed. A frame that a wait, a
  // queue or the test itself failed to free therefore shows up as a difference from the count
  // taken at construction.
  void TearDown() override { EXPECT_EQ(m_lFramesBefore, SarnGetLiveFrameCount()); }
  long m_lFramesBefore = SarnGetLiveFrameCount();
};

// The wait has to step over frames 1, 2 and 3 to reach the response. It puts them back at the head
// of the queue, so frame 4, which was queued behind the response, still comes last.
TEST_F(SynWaitTest, SetAsideFramesGoBackInArrivalOrderAheadOfLaterOnes) {
  TalkTask task(nullptr, "wait");
  task.QueueTail(NewFrame(MSG_REQ, 5, 1));    // F1, a request
  task.QueueTail(NewFrame(MSG_TIMER, 5, 2));  // F2, a timer frame
  task.QueueTail(Response(MSG_RSP, 3, 0));    // F3, a response to another command
  task.QueueTail(Response(MSG_RSP, kAwaited, 0));
  task.QueueTail(NewFrame(MSG_REQ, 5, 4));  // arrived after the response
  CmdMSG* out = nullptr;
  // Starts with a value the call must overwrite, so that SARN_ERR_OK below proves the wait stored
  // it.
  SarnErrorCode err = SARN_ERR_TIMEOUT;
  ASSERT_EQ(1, task.SarnSynRecv(&out, 5, err, kAwaited));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(kAwaited, out->CmdCode);
  EXPECT_EQ(SARN_ERR_OK, err);
  EXPECT_NE(0, task.GetMsgTimeFlag());
  EXPECT_EQ(TASK_STATE_BUSY, task.GetTaskState());
  // A frame returned through out belongs to the caller.
  delete out;
  const std::vector<CmdMSG*> left = task.DrainQueue();
  EXPECT_EQ((std::vector<unsigned int>{1, 2, 3, 4}), CmdCodes(left));
  DeleteAll(left);
}

// Each row queues two decoys and then one response that matches command and serial number. Its
// type and ErrCode decide whether it is handed over with result 1 or freed inside the wait with
// result 0. The digits in the row names are the message types.
TEST_F(SynWaitTest, ResponsesMatchByCommandAndSerialNumberAndFailureCodesDiscardThem) {
  struct Case {
    const char* name;
    unsigned char type;
    unsigned short err;
    unsigned short sn;  // of the response; the wait asks for 8
    int result;
    SarnErrorCode code;
  };
  // The same ErrCode means different things by type. ErrCode 3 on MSG_RSP still returns the frame
  // and only sets the error code, while on MSG_DISPFAIL_RSP it discards the frame. ErrCode 9 on
  // MSG_RSP has no special treatment and comes back as the number 9.
  const Case cases[] = {
      {"7 ok", MSG_RSP, 0, 8, 1, SARN_ERR_OK},
      {"2 ok", MSG_BC_RSP, 0, 8, 1, SARN_ERR_OK},
      {"7 err 3 is returned", MSG_RSP, 3, 8, 1, SARN_ERR_MDP_DISPFAIL},
      {"7 err 9 is returned", MSG_RSP, 9, 8, 1, static_cast<SarnErrorCode>(9)},
      {"7 err 5", MSG_RSP, 5, 8, 0, SARN_ERR_NOT_CONNECTED},
      {"2 err 1", MSG_BC_RSP, 1, 8, 0, SARN_ERR_NO_WAIT},
      {"27 err 3", MSG_DISPFAIL_RSP, 3, 8, 0, SARN_ERR_MDP_DISPFAIL},
      {"27 err 4", MSG_DISPFAIL_RSP, 4, 8, 0, SARN_ERR_DISPFAIL},
      {"27 err 0", MSG_DISPFAIL_RSP, 0, 8, 1, SARN_ERR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TalkTask task(nullptr, "wait");
    task.QueueTail(Response(MSG_RSP, kAwaited, 0, 7));  // another serial number
    task.QueueTail(Response(MSG_REQ, kAwaited, 0, 8));  // not a response
    task.QueueTail(Response(c.type, kAwaited, c.err, c.sn));
    CmdMSG* out = nullptr;
    SarnErrorCode err = SARN_ERR_TIMEOUT;
    testing::internal::CaptureStdout();
    // The last argument narrows the match to serial number 8, so the decoy with number 7 is passed
    // over although its command fits.
    EXPECT_EQ(c.result, task.SarnSynRecv(&out, 5, err, kAwaited, 8));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.code, err);
    if (c.result == 1) {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(8, SarnMsgGetSn(out));
      EXPECT_TRUE(Contains(log, "SarnTask::SarnSynRecvBySn synrecv success!"));
      delete out;
    } else {
      // The discarded response was freed by the wait. The test holds no pointer to it, and the
      // fixture's frame count would reveal a leak.
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(0, task.GetMsgTimeFlag());
      EXPECT_TRUE(Contains(log,
                           "SarnTask::SarnSynRecvBySn get message failure, SARN message "
                           "ErrCode = " +
                               std::to_string(c.err)));
    }
    // Both decoys must be back in their old order whether the wait succeeded or failed, and the
    // matching response must be gone in either case.
    const std::vector<CmdMSG*> left = task.DrainQueue();
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(7, SarnMsgGetSn(left[0]));
    EXPECT_EQ(MSG_REQ, left[1]->MsgType);
    DeleteAll(left);
  }
}

// Goes from a wait that runs out, through calls that refuse to wait, to SarnSynRecvEx. The queue
// is carried from step to step, so the expected counts build on each other.
TEST_F(SynWaitTest, NoResponseInTimeAndNoWaitAtAll) {
  TalkTask task(nullptr, "wait");
  task.QueueTail(Response(MSG_RSP, 3, 0));
  CmdMSG* out = nullptr;
  SarnErrorCode err = SARN_ERR_OK;
  testing::internal::CaptureStdout();
  // Waits the full second, because the one queued response has command 3. That frame is set aside
  // during the wait and must be back afterwards, hence the count of 1 below.
  EXPECT_EQ(0, task.SarnSynRecv(&out, 1, err, kAwaited));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::SarnSynRecvBySn synrecv Timeout Exit!"));
  EXPECT_EQ(SARN_ERR_TIMEOUT, err);
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, task.GetMsgTimeFlag());
  EXPECT_EQ(1u, task.QueuedFrames());

  // A time-out below 1 second waits for nothing, even with the response queued.
  task.QueueTail(Response(MSG_RSP, kAwaited, 0));
  // The pointer is a marker that is never dereferenced. It makes the null check below meaningful,
  // since out was already null before this call.
  out = reinterpret_cast<CmdMSG*>(&task);  // must be cleared
  err = SARN_ERR_OK;
  EXPECT_EQ(0, task.SarnSynRecv(&out, 0, err, kAwaited));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(SARN_ERR_NO_WAIT, err);
  EXPECT_EQ(2u, task.QueuedFrames());
  // The overload without an error code follows the same rule for a negative time-out.
  EXPECT_EQ(0, task.SarnSynRecv(&out, -3, kAwaited));

  // SarnSynRecvEx: any response; time-out 0 looks at what is queued only.
  EXPECT_EQ(0, task.SarnSynRecvEx(&out, -1));
  EXPECT_EQ(2u, task.QueuedFrames());
  // No command is given, so the oldest response wins. The queue holds commands 3 and 500, and 3 is
  // returned.
  ASSERT_EQ(1, task.SarnSynRecvEx(&out, 0));
  EXPECT_EQ(3u, out->CmdCode);
  delete out;
  task.QueueTail(NewFrame(MSG_REQ, 5, 6));
  // The queue is now response 500, request 6 and this dispatch-failure response. The next two
  // calls return 500 and then this frame, skipping the request, and ErrCode 4 does not discard it
  // as SarnSynRecv would.
  task.QueueTail(Response(MSG_DISPFAIL_RSP, 7, 4));  // failure codes do not apply
  ASSERT_EQ(1, task.SarnSynRecvEx(&out, 0));
  EXPECT_EQ(kAwaited, out->CmdCode);
  delete out;
  ASSERT_EQ(1, task.SarnSynRecvEx(&out, 0));
  EXPECT_EQ(MSG_DISPFAIL_RSP, out->MsgType);
  delete out;
  testing::internal::CaptureStdout();
  // Only request 6 is left. It is not a response, so the call ends with the time-out message and
  // the request stays queued.
  EXPECT_EQ(0, task.SarnSynRecvEx(&out, 0));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::SarnSynRecvEx synrecv Timeout Exit!"));
  const std::vector<CmdMSG*> left = task.DrainQueue();
  EXPECT_EQ((std::vector<unsigned int>{6}), CmdCodes(left));
  DeleteAll(left);
}

// A handler that waits on its worker while the task manager keeps
// dispatching: frames that arrive before the response are delivered after
// the handler, in their order.
TEST(SynWaitWorkerTest, AHandlerWaitingOnItsWorkerGetsTheResponseAndTheRestAfterwards) {
  Runtime rt;
  auto* mgr = rt.Add(new sarn_test::ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), true);
  TalkTask* task = new TalkTask(mgr, "waiter");
  // The record is filled in by hand with timer id 77 and task id 5 and is not scheduled on a
  // reactor, so the single frame built below is its only expiry.
  SarnTimer* interval = new SarnTimer{nullptr, TIMER_TYPE_INTERVAL, 77, 5};
  task->AddTimer(interval);
  // These values are written on the worker and read on the test thread, so they are atomic. Each
  // starts at a value the test does not expect, which shows up a handler that never ran.
  std::atomic<int> result(-1);
  std::atomic<unsigned int> gotCmd(0);
  std::atomic<unsigned short> gotErr(99);
  std::atomic<int> timerBeforeF1(-1);
  std::atomic<int> timerBeforeF3(-1);
  // Frame 100 starts the wait inside its own handler. Frames 1 and 3 record how often timer 77 had
  // expired when they arrived, which fixes the place of the timer frame although it does not
  // appear among the deliveries.
  task->onFrame = [&](RecordingTask* self, CmdMSG* frame) {
    TalkTask* me = static_cast<TalkTask*>(self);
    if (frame->CmdCode == 1) timerBeforeF1 = me->Expiries(77);
    if (frame->CmdCode == 3) timerBeforeF3 = me->Expiries(77);
    if (frame->CmdCode != 100) return;
    CmdMSG* out = nullptr;
    SarnErrorCode err = SARN_ERR_TIMEOUT;
    result = static_cast<TalkTask*>(self)->SarnSynRecv(&out, 10, err, kAwaited);
    gotErr = err;
    if (out != nullptr) gotCmd = out->CmdCode;
    delete out;
  };
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 5));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 5, 100)));  // starts the wait
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 5, 1)));
  // The frame must carry the address of the record, not the record itself. The length passed here
  // is 2 less than the pointer size because the body starts 2 bytes before the payload; MsgLen is
  // then set to the full pointer size.
  SarnCmdMSG* timerFrame = NewFrame(MSG_TIMER, 5, 0, sizeof(interval) - 2);
  timerFrame->MsgLen = sizeof(interval);
  std::memcpy(timerFrame->Body(), &interval, sizeof(interval));
  ASSERT_EQ(0, mgr->Dispatch(timerFrame));
  ASSERT_EQ(0, mgr->Dispatch(Response(MSG_RSP, 3, 0)));
  ASSERT_EQ(0, mgr->Dispatch(Response(MSG_RSP, kAwaited, 0)));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 5, 4)));
  // Six frames are dispatched, but the count stops at 4: the wait consumes the response and the
  // timer frame is counted by Expiries.
  ASSERT_TRUE(WaitUntil([&] { return task->Count() == 4 && task->Expiries(77) == 1; }));
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(kAwaited, gotCmd.load());
  EXPECT_EQ(SARN_ERR_OK, gotErr.load());
  std::vector<unsigned int> order;
  for (const sarn_test::Delivery& d : task->Deliveries()) order.push_back(d.cmdCode);
  EXPECT_EQ((std::vector<unsigned int>{100, 1, 3, 4}), order);
  EXPECT_EQ(0, timerBeforeF1.load());  // the timer frame came between F1 and F3
  EXPECT_EQ(1, timerBeforeF3.load());
  // The last delivery is recorded before the worker has finished with the task, so the test waits
  // for it to become idle before shutting down.
  ASSERT_TRUE(WaitUntil([&] { return mgr->FindTaskByID(5)->GetTaskState() == TASK_STATE_IDLE; }));
  rt.Shutdown();
}

// Send-and-wait: requests to an echo task of a second task manager in the
// same process, which answers with the request's serial number and the
// ErrCode named by the request's first payload byte.
namespace talk {

// Identity of this process during the tests. Request addresses its frames to it, and the echo
// sends its answers back to the sender identity it finds in the request.
const unsigned short kProcID = 301;
const unsigned short kHandle = 7;
const unsigned char kWaiterMgr = 1;
const unsigned char kEchoMgr = 3;
// No task manager is added under this number, so a request to it cannot be delivered. The cases
// named as not sent rely on that.
const unsigned char kNoMgr = 77;
const unsigned int kTrigger = 100;

// Answers one request and ends. It swaps sender and receiver and addresses the answer to the task
// that sent the request, so the answer lands in the queue on which that task is waiting.
class EchoTask : public SarnTask {
 public:
  explicit EchoTask(SarnTaskMgr* mgr) : SarnTask(mgr, "echo") {}
  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override {
    SarnCmdMSG* req = static_cast<SarnCmdMSG*>(pCmdMsg);
    SarnCmdMSG* rsp =
        sarn_test::NewTaskFrame(*this, MSG_RSP, req->SenderProcID, req->SenderProcHandle,
                                req->CmdCode, req->ReceiverModule, req->SenderModule);
    rsp->ReceiverDeskID = req->SenderDeskID;
    rsp->ReceiverCmdHandle = req->SenderCmdHandle;
    // MsgLen counts 2 bytes ahead of the payload, so a value above 2 means there is at least one
    // payload byte to read. A request without one is answered with ErrCode 0.
    rsp->ErrCode = req->MsgLen > 2 ? req->Payload()[0] : 0;
    // Copied for every request. Waits by serial number need it to recognise their answer.
    SarnMsgSetSn(rsp, SarnMsgGetSn(req));
    SarnSendCmdMsg(rsp, SARN_CMDMSG_HEADLEN);
    // Lets the manager drop this task, so that the next request is given a new one and is counted
    // in m_iRequests.
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class EchoTaskMgr : public SarnTaskMgr {
 public:
  explicit EchoTaskMgr(SarnAppMgr* app) : SarnTaskMgr(app, nullptr, kEchoMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override {
    // Counted on the echo manager's side, which lets a test tell a request that arrived from one
    // that was refused before sending.
    ++m_iRequests;
    return new EchoTask(this);
  }
  std::atomic<int> m_iRequests{0};
};

// Two managers share one process: task 5 on the first sends and waits, the echo on the second
// answers. The waiting calls read the task's own queue, so the tests run them through InHandler on
// that task's worker and not on the test thread.
class SynSendTest : public testing::Test {
 protected:
  void SetUp() override {
    m_pWaiterMgr =
        m_rt.Add(new sarn_test::ProbeTaskMgr(m_rt.app(), nullptr, kWaiterMgr, 1, 1, false), true);
    m_pEchoMgr = m_rt.Add(new EchoTaskMgr(m_rt.app()), true);
    m_pWaiter = new TalkTask(m_pWaiterMgr, "waiter");
    m_pWaiter->onFrame = [this](RecordingTask*, CmdMSG* frame) {
      // Other frames can reach this handler as well, such as the answer to a request nobody waited
      // for. They must not run the action again.
      if (frame->CmdCode != kTrigger) return;
      m_action();
      // Set after the action has returned, so a test that sees it true can read the variables the
      // action wrote.
      m_bDone = true;
    };
    ASSERT_EQ(1, m_pWaiterMgr->TMInsertStaticTask(m_pWaiter, 5));
  }
  // Shutdown also checks that no frame is left, so every test here is a leak check too.
  void TearDown() override { m_rt.Shutdown(); }

  // Runs action in a handler of the waiting task, on its worker.
  void InHandler(std::function<void()> action) {
    // Both members are set before the trigger is dispatched, because the worker may run the
    // handler at once. Actions may capture test locals by reference, since this call blocks until
    // they have finished.
    m_action = std::move(action);
    m_bDone = false;
    ASSERT_EQ(0, m_pWaiterMgr->Dispatch(NewFrame(MSG_REQ, 5, kTrigger)));
    // The limit is above the 10 seconds a single wait in these tests may take, so a wait that
    // times out is reported by its own result.
    ASSERT_TRUE(WaitUntil([&] { return m_bDone.load(); }, std::chrono::seconds(20)));
  }

  // A request from the waiting task to task manager module of this process;
  // the echo answers with ErrCode answerErr.
  CmdMSG* Request(unsigned int cmd, unsigned char module, unsigned char answerErr = 0) {
    SarnCmdMSG* req =
        sarn_test::NewTaskFrame(*m_pWaiter, MSG_REQ, kProcID, kHandle, cmd, kWaiterMgr, module, 1);
    // The frame was made with one payload byte, and this is where the echo looks for the ErrCode
    // to answer with.
    req->Payload()[0] = answerErr;
    return req;
  }

  Runtime m_rt;  // its application manager starts without an identity
  // Declared after m_rt, so it is constructed later and destroyed earlier than the runtime.
  sarn_test::OwnIdentity m_identity{kProcID, kHandle, 0};
  sarn_test::ProbeTaskMgr* m_pWaiterMgr = nullptr;
  EchoTaskMgr* m_pEchoMgr = nullptr;
  TalkTask* m_pWaiter = nullptr;
  std::function<void()> m_action;
  std::atomic<bool> m_bDone{false};
};

// Checks both ends of a serial number's life: it travels to the echo and back in the answer, and
// it leaves the in-use set when the call returns, after a success as well as after a failure.
TEST_F(SynSendTest, SerialNumberRequestsGetTheirAnswerAndGiveTheNumberBack) {
  int result = -1;
  unsigned short sentSn = 0;
  unsigned short gotSn = 0;
  InHandler([&] {
    CmdMSG* out = nullptr;
    result = m_pWaiter->SarnCmdSynSendCBEx(Request(700, kEchoMgr), &out, 10);
    // Read in the handler right after the call, while the last number handed out is still the one
    // this request carried.
    sentSn = m_pWaiter->LastSn();
    if (out != nullptr) gotSn = SarnMsgGetSn(out);
    delete out;
  });
  EXPECT_EQ(1, result);
  EXPECT_NE(0, sentSn);
  EXPECT_EQ(sentSn, gotSn);
  EXPECT_TRUE(m_pWaiter->SnInUse().empty());

  // ErrCode 5 in the answer: deleted, reported, number given back.
  SarnErrorCode err = SARN_ERR_OK;
  InHandler([&] {
    CmdMSG* out = nullptr;
    result = m_pWaiter->SarnCmdSynSendCBExRet(Request(701, kEchoMgr, 5), &out, 10, err);
    // A failure code must leave out null. The value 99 carries a violation to the check outside
    // the handler.
    if (out != nullptr) result = 99;
  });
  EXPECT_EQ(0, result);
  EXPECT_EQ(SARN_ERR_NOT_CONNECTED, err);
  EXPECT_TRUE(m_pWaiter->SnInUse().empty());
}

TEST_F(SynSendTest, EveryPathThatReturnsBeforeWaitingReportsNoWaitAndLeavesNoNumber) {
  struct Case {
    const char* name;
    std::function<int(CmdMSG**, SarnErrorCode&)> call;
    bool sends;  // the request reached the echo
  };
  TalkTask* w = m_pWaiter;
  // The two families differ at time-out 0. SarnCmdSynSendCBExRet returns without sending, while
  // SarnCmdSynSendCB sends the request and skips the wait, refusing only a negative time-out.
  const Case cases[] = {
      {"CBExRet null",
       [&](CmdMSG** o, SarnErrorCode& e) { return w->SarnCmdSynSendCBExRet(nullptr, o, 5, e); },
       false},
      {"CBExRet time-out 0",
       [&](CmdMSG** o, SarnErrorCode& e) {
         return w->SarnCmdSynSendCBExRet(Request(1, kEchoMgr), o, 0, e);
       },
       false},
      {"CBExRet not sent",
       [&](CmdMSG** o, SarnErrorCode& e) {
         return w->SarnCmdSynSendCBExRet(Request(2, kNoMgr), o, 5, e);
       },
       false},
      {"CB negative time-out",
       [&](CmdMSG** o, SarnErrorCode& e) {
         return w->SarnCmdSynSendCB(Request(3, kEchoMgr), o, -1, e);
       },
       false},
      {"CB not sent",
       [&](CmdMSG** o, SarnErrorCode& e) {
         return w->SarnCmdSynSendCB(Request(4, kNoMgr), o, 5, e);
       },
       false},
      {"CB null",
       [&](CmdMSG** o, SarnErrorCode& e) { return w->SarnCmdSynSendCB(nullptr, o, 5, e); }, false},
      {"CB time-out 0 sends, then waits for nothing",
       [&](CmdMSG** o, SarnErrorCode& e) {
         return w->SarnCmdSynSendCB(Request(5, kEchoMgr), o, 0, e);
       },
       true},
      {"Out null",
       [&](CmdMSG** o, SarnErrorCode& e) { return w->SarnOutSynSendMsg(nullptr, o, 5, e); }, false},
      {"Out to a missing task manager",
       [&](CmdMSG** o, SarnErrorCode& e) {
         return w->SarnOutSynSendMsg(Request(6, kNoMgr), o, 5, e);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int requests = m_pEchoMgr->m_iRequests;
    int result = -1;
    CmdMSG* out = reinterpret_cast<CmdMSG*>(this);
    SarnErrorCode err = SARN_ERR_TIMEOUT;  // a stale value
    InHandler([&] { result = c.call(&out, err); });
    EXPECT_EQ(0, result);
    EXPECT_EQ(SARN_ERR_NO_WAIT, err);
    EXPECT_TRUE(m_pWaiter->SnInUse().empty());
    if (c.sends) {
      // The echo runs on another worker and may count the request only after the call has
      // returned, so this has to be polled.
      EXPECT_TRUE(WaitUntil([&] { return m_pEchoMgr->m_iRequests == requests + 1; }));
    } else {
      EXPECT_EQ(requests, m_pEchoMgr->m_iRequests);
    }
  }

  // With every number in use the request is deleted unsent.
  m_pWaiter->MarkSnInUse(1, 65535);
  const long live = SarnGetLiveFrameCount();
  int result = -1;
  SarnErrorCode err = SARN_ERR_TIMEOUT;
  testing::internal::CaptureStdout();
  InHandler([&] {
    CmdMSG* out = nullptr;
    // Both calls should return 0, so one sum covers them. They have to fail before sending, as no
    // number is free to mark the request with.
    result = m_pWaiter->SarnCmdSynSendCBEx(Request(8, kEchoMgr), &out, 5) +
             m_pWaiter->SarnCmdSynSendCBExRet(Request(9, kEchoMgr), &out, 5, err);
  });
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(log, "SarnTask::SarnCmdSynSendCBEx AllocMsgSn return 0."));
  EXPECT_TRUE(Contains(log, "SarnTask::SarnCmdSynSendCBExRet AllocMsgSn return 0."));
  EXPECT_EQ(0, result);
  EXPECT_EQ(SARN_ERR_NO_WAIT, err);
  EXPECT_EQ(live, SarnGetLiveFrameCount());
}

// Covers the two calls that match the answer by command code. Both run in one handler, one after
// the other, so the second wait starts on the queue the first one left behind.
TEST_F(SynSendTest, CommandCodeRequestsAndInProcessRequestsWaitForTheirAnswer) {
  int viaSend = -1;
  int viaOut = -1;
  unsigned int sendCmd = 0;
  unsigned int outCmd = 0;
  SarnErrorCode sendErr = SARN_ERR_TIMEOUT;
  SarnErrorCode outErr = SARN_ERR_TIMEOUT;
  InHandler([&] {
    CmdMSG* out = nullptr;
    viaSend = m_pWaiter->SarnCmdSynSendCB(Request(800, kEchoMgr, 3), &out, 10, sendErr);
    if (out != nullptr) sendCmd = out->CmdCode;
    delete out;
    out = nullptr;
    // Addressed elsewhere: delivered inside the process all the same.
    CmdMSG* req = Request(801, kEchoMgr);
    // No process with this id exists here, and only the module number still points at the echo. An
    // answer proves that SarnOutSynSendMsg delivers by module and ignores the process address.
    req->ReceiverProcID = 999;
    req->ReceiverProcHandle = 0;
    viaOut = m_pWaiter->SarnOutSynSendMsg(req, &out, 10, outErr);
    if (out != nullptr) outCmd = out->CmdCode;
    delete out;
  });
  EXPECT_EQ(1, viaSend);
  EXPECT_EQ(800u, sendCmd);
  EXPECT_EQ(SARN_ERR_MDP_DISPFAIL, sendErr);  // ErrCode 3 on MsgType 7 is handed back
  EXPECT_EQ(1, viaOut);
  EXPECT_EQ(801u, outCmd);
  EXPECT_EQ(SARN_ERR_OK, outErr);
}

}  // namespace talk

}  // namespace
