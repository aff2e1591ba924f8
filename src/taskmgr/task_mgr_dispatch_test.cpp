// Dispatch and enqueue: which frames reach which task, who owns a frame
// afterwards, the queue limit and the ready signal.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "runtime/app_mgr_internal.h"
#include "support/taskmgr_testutil.h"

namespace {

using sarn_test::Contains;
using sarn_test::Gate;
using sarn_test::NewFrame;
using sarn_test::ProbeTaskMgr;
using sarn_test::RecordingTask;
using sarn_test::Runtime;
using sarn_test::WaitUntil;

// A task manager whose factory makes a recording task for CmdCodes it
// knows: kRequestCmd for new requests, 0xC002 for the on-demand static task.
class FactoryTaskMgr : public ProbeTaskMgr {
 public:
  // Any value works that differs from SARN_ONDEMAND_TASK_CMD and from the CmdCodes the tests use
  // as unknown, such as 501.
  static const unsigned int kRequestCmd = 500;

  using ProbeTaskMgr::ProbeTaskMgr;

  // Runs inside Dispatch, or inside EnqueueMsg for the on-demand task. The counter rises before
  // the checks, so m_created counts factory calls, including those that return null.
  SarnTask* SarnCreateTask(CmdMSG* pCmdMsg) override {
    ++m_created;
    if (pCmdMsg->CmdCode != kRequestCmd && pCmdMsg->CmdCode != SARN_ONDEMAND_TASK_CMD)
      return nullptr;
    if (m_bRefuse) return nullptr;
    RecordingTask* task = new RecordingTask(this, "made", m_pDestroyed);
    task->onFrame = onFrame;
    last = task;
    return task;
  }

  std::atomic<int> m_created{0};
  // Makes the factory fail even for a CmdCode it knows.
  bool m_bRefuse = false;
  // Handed to each task made, so a test can see that the task was deleted. The flag must outlive
  // the task.
  std::atomic<bool>* m_pDestroyed = nullptr;
  // Given to a task when it is made, so set it before dispatching the frame that creates the task.
  std::function<void(RecordingTask*, CmdMSG*)> onFrame;
  // Not cleared when the task goes; use it just while the task is known to be alive.
  std::atomic<RecordingTask*> last{nullptr};
};

// Walks the refusal paths. Type and id pick the path: a request to id 0 or 40 asks the factory, a
// request to static id 5 goes through EnqueueMsg, and responses and timers go there whatever their
// id. The last three types hit the default branch, which logs nothing.
TEST(Dispatch, RefusesWhatNoTaskServesAndLeavesTheFrameToTheCaller) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 1, 1, false), true);
  struct Case {
    unsigned char type;
    unsigned short rch;
    const char* line;  // null: nothing is logged
  };
  const Case cases[] = {
      {MSG_BC_REQ, 0, "Dispatch cmd=77,taskmgr=4,cmdhandle=0,not found task"},
      {MSG_REQ, 40, "Dispatch cmd=77,taskmgr=4,cmdhandle=40,not found task"},
      {MSG_REQ, 5, "SarnTaskMgr::EnqueueMsg fail, No task[5] in taskmgr[4]"},
      {MSG_BC_RSP, 40, "SarnTaskMgr::EnqueueMsg fail, No task[40] in taskmgr[4]"},
      {MSG_TIMER, 31, "SarnTaskMgr::EnqueueMsg fail, No task[31] in taskmgr[4]"},
      {MSG_EXIT, 5, nullptr},
      {MSG_REG_REQ, 0, nullptr},
      {MSG_COUNTER_REQ, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " rch " << c.rch);
    SarnCmdMSG* frame = NewFrame(c.type, c.rch, 77);
    testing::internal::CaptureStdout();
    // The -2 that EnqueueMsg returns for a missing task must show up here as -1.
    EXPECT_EQ(-1, mgr->Dispatch(frame));
    std::string out = testing::internal::GetCapturedStdout();
    if (c.line != nullptr) {
      EXPECT_TRUE(Contains(out, c.line)) << out;
    } else {
      EXPECT_EQ("", out);
    }
    delete frame;  // still the caller's
  }
  EXPECT_EQ(-1, mgr->Dispatch(nullptr));
  // A refused request must not leave a task behind in the table.
  EXPECT_EQ(0, mgr->TaskCount());
}

// The factory knows kRequestCmd, so m_created staying 0 shows that the static route is taken
// before the factory is asked.
TEST(Dispatch, RequestsToAStaticIdGoToThatTaskAndCreateNothing) {
  Runtime rt;
  FactoryTaskMgr* mgr = rt.Add(new FactoryTaskMgr(rt.app(), nullptr, 4, 2, 2, false), true);
  RecordingTask* task = new RecordingTask(mgr, "five");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 5));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 5, FactoryTaskMgr::kRequestCmd)));
  // With a static receiver even the internal request goes to that task instead of starting a
  // SarnInTask.
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_INTERNAL_REQ, 5, 9)));
  ASSERT_TRUE(WaitUntil([&] { return task->Count() == 2; }));
  EXPECT_EQ(0, mgr->m_created);
  EXPECT_EQ(1, mgr->TaskCount());
  // A request to a static id is the static task's input, MsgType 22 its
  // request.
  EXPECT_EQ('R', task->Deliveries()[0].kind);
  EXPECT_EQ('Q', task->Deliveries()[1].kind);
}

// Dispatch looks at the receiver id of a request just to see whether it is static. Id 31 belongs
// to a live task here, yet the request gets a task of its own.
TEST(Dispatch, ARequestForNoOrADynamicIdAlwaysStartsANewTask) {
  Runtime rt;
  FactoryTaskMgr* mgr = rt.Add(new FactoryTaskMgr(rt.app(), nullptr, 4, 2, 2, false), true);
  std::atomic<int> done(0);
  mgr->onFrame = [&](RecordingTask* self, CmdMSG*) {
    // Finishing lets the worker remove the task, which brings TaskCount back to 1.
    self->SarnSetTaskState(TASK_STATE_FINISH);
    ++done;
  };
  RecordingTask* existing = new RecordingTask(mgr, "existing");
  mgr->TMInsertTask(existing);
  // Static ids end at 30, so the first allocated id is 31.
  ASSERT_EQ(31, existing->GetTaskID());
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 0, FactoryTaskMgr::kRequestCmd)));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_BC_REQ, 31, FactoryTaskMgr::kRequestCmd)));
  // done rises inside the handler, before the task is removed, so the wait must cover the task
  // count as well.
  ASSERT_TRUE(WaitUntil([&] { return done == 2 && mgr->TaskCount() == 1; }));
  EXPECT_EQ(2, mgr->m_created);
  EXPECT_EQ(0u, existing->Count());

  // The factory returns null for 501, so the frame stays with the test.
  SarnCmdMSG* unknown = NewFrame(MSG_REQ, 0, 501);
  EXPECT_EQ(-1, mgr->Dispatch(unknown));
  delete unknown;
}

// These types share one branch of Dispatch, and the task tells them apart by the error code that
// comes with the frame. The queue is first in, first out, so the deliveries can be checked by
// position.
TEST(Dispatch, ResponsesAndTimersReachTheExistingTaskWithTheirErrorCode) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 1, 1, false), true);
  RecordingTask* task = new RecordingTask(mgr, "dyn");
  mgr->TMInsertTask(task);
  SarnCmdMSG* rsp = NewFrame(MSG_RSP, task->GetTaskID(), 10);
  rsp->ErrCode = SARN_ERR_NOT_CONNECTED;
  ASSERT_EQ(0, mgr->Dispatch(rsp));
  SarnCmdMSG* fail = NewFrame(MSG_DISPFAIL_RSP, task->GetTaskID(), 11);
  fail->ErrCode = SARN_ERR_DISPFAIL;
  ASSERT_EQ(0, mgr->Dispatch(fail));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_BC_RSP, task->GetTaskID(), 12)));
  ASSERT_TRUE(WaitUntil([&] { return task->Count() == 3; }));
  auto got = task->Deliveries();
  EXPECT_EQ(SARN_ERR_NOT_CONNECTED, got[0].errCode);
  EXPECT_EQ(SARN_ERR_DISPFAIL, got[1].errCode);
  EXPECT_EQ(12u, got[2].cmdCode);
  for (const auto& d : got) EXPECT_EQ('R', d.kind);
}

// A SarnInTask is built by Dispatch itself, so the plain ProbeTaskMgr without a factory is enough.
TEST(Dispatch, TheInternalRequestIsAnsweredByAPassingTask) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 1, 1, false), true);
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 1; }));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_INTERNAL_REQ, 0, 4242)));
  // The internal task answers, finishes and is removed.  The answer reaches
  // the send entry with the request's CmdCode; without a connection to MDP it
  // is refused and freed there.
  ASSERT_TRUE(WaitUntil([&] { return mgr->TaskCount() == 0 && mgr->GetIdleThreadNum() == 1; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "SarnTask::SendOneMsg_i send msg fail, IsConnectedMdp return false."));
  // Ids 31 to 65535 make 65505, so the id of the internal task has been given back.
  EXPECT_EQ(65505, mgr->GetFreeTaskIDNum());
}

// The first frame makes task 30 inside EnqueueMsg and is then queued to it. The second has the
// same CmdCode but finds the task, and the third needs no special CmdCode once the task exists.
TEST(Dispatch, TheFirstFrameForTask30CreatesItOnDemand) {
  Runtime rt;
  FactoryTaskMgr* mgr = rt.Add(new FactoryTaskMgr(rt.app(), nullptr, 4, 1, 1, false), true);
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 30, SARN_ONDEMAND_TASK_CMD)));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 30, SARN_ONDEMAND_TASK_CMD)));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 30, 7)));
  EXPECT_EQ(1, mgr->m_created);
  RecordingTask* task = mgr->last;
  ASSERT_NE(nullptr, task);
  EXPECT_EQ(task, mgr->FindTaskByID(30));
  EXPECT_TRUE(WaitUntil([&] { return task->Count() == 3; }));
}

// EnqueueMsg logs the failed creation and returns -2, then Dispatch logs its own line, so both
// texts are expected. 49154 is 0xC002 in decimal.
TEST(Dispatch, ATask30ThatCannotBeMadeFailsTheFrame) {
  Runtime rt;
  FactoryTaskMgr* mgr = rt.Add(new FactoryTaskMgr(rt.app(), nullptr, 4, 1, 1, false), true);
  mgr->m_bRefuse = true;
  SarnCmdMSG* frame = NewFrame(MSG_REQ, 30, SARN_ONDEMAND_TASK_CMD);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, mgr->Dispatch(frame));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "New task return null taskmgrid = 4, taskid = 30."));
  EXPECT_TRUE(Contains(out, "Dispatch cmd=49154,taskmgr=4,cmdhandle=30,not found task"));
  delete frame;
  // A response for task 30 with another CmdCode creates nothing.
  frame = NewFrame(MSG_RSP, 30, 1);
  EXPECT_EQ(-1, mgr->Dispatch(frame));
  delete frame;
  // The one call comes from the first frame: Dispatch does not ask the factory again after the -2,
  // and CmdCode 1 never gets that far.
  EXPECT_EQ(1, mgr->m_created);
}

// TMInsertTask returns nothing, so Dispatch reports 0 even though the task was deleted. The
// failure shows in errno alone, and the caller must not free the frame.
TEST(Dispatch, ANewTaskThatGetsNoIdTakesItsFrameWithIt) {
  Runtime rt;
  rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 1, 1, false), false);
  // A second task manager for the same id has no id allocator.
  FactoryTaskMgr* mgr = rt.Add(new FactoryTaskMgr(rt.app(), nullptr, 4, 1, 1, false), false);
  std::atomic<bool> destroyed(false);
  mgr->m_pDestroyed = &destroyed;
  // Taken before NewFrame, so an equal count afterwards proves that the frame was freed along with
  // the task.
  const long before = SarnGetLiveFrameCount();
  errno = 0;
  EXPECT_EQ(0, mgr->Dispatch(NewFrame(MSG_REQ, 0, FactoryTaskMgr::kRequestCmd)));
  EXPECT_EQ(9999, errno);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(before, SarnGetLiveFrameCount());
}

// The workers are not started yet, so no one consumes the signal and it can be counted. The first
// enqueue returns 1 and signals; the second returns 2 and does not.
TEST(Dispatch, TwoFramesForAnIdleTaskGiveOneReadySignal) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 2, 2, false), false);
  RecordingTask* task = new RecordingTask(mgr, "five");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 5));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 5, 1)));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 5, 2)));
  EXPECT_EQ(1, mgr->ReadySignals());
  // Starts the workers; the single signal must be enough to deliver both frames, in order.
  mgr->open(0);
  ASSERT_TRUE(WaitUntil([&] { return task->Count() == 2; }));
  EXPECT_EQ(1u, task->Deliveries()[0].cmdCode);
  EXPECT_EQ(2u, task->Deliveries()[1].cmdCode);
}

// The workers stay unstarted so that nothing drains the queue while it fills.
TEST(Dispatch, AFullTaskQueueRefusesTheNextFrameOnly) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 1, 1, false), false);
  RecordingTask* task = new RecordingTask(mgr, "five");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 5));
  // Frames of the largest size: the queue is below the mark before each of
  // the first 1563 (1562 frames hold 102,365,670 bytes) and at or past it
  // after them.
  const unsigned int payload = SarnGetMsgMaxLen() - SARN_CMDMSG_HEADLEN;
  const size_t frameBytes = SarnGetMsgMaxLen();
  // Rounds up, because the frame that crosses the mark is still accepted: fullness is tested
  // before the insertion.
  const size_t accepted = (SARN_TASK_QUEUE_WATERMARK + frameBytes - 1) / frameBytes;
  ASSERT_EQ(1563u, accepted);
  for (size_t i = 0; i < accepted; ++i) {
    ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 5, 1, payload))) << "frame " << i;
  }
  SarnCmdMSG* refused = NewFrame(MSG_RSP, 5, 1, payload);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, mgr->Dispatch(refused));
  // 1563 frames of 65535 bytes are 102431205 bytes, so the logged size includes the headers.
  EXPECT_TRUE(
      Contains(testing::internal::GetCapturedStdout(),
               "SarnTaskMgr::EnqueueMsg fail.Task Queue is full.Queuebytes=102431205,task=5,"
               "taskmgr=4,msg["));
  delete refused;
  EXPECT_EQ(accepted, task->QueuedFrames());

  // A small frame is refused as well, and the task keeps its queue.
  SarnCmdMSG* small = NewFrame(MSG_RSP, 5, 1);
  testing::internal::CaptureStdout();
  // Fullness depends on the bytes already queued, not on the size of the new frame.
  EXPECT_EQ(-1, mgr->Dispatch(small));
  // Ends the capture; GoogleTest allows one stdout capture at a time.
  testing::internal::GetCapturedStdout();
  delete small;
  EXPECT_EQ(accepted, task->QueuedFrames());
}

TEST(Dispatch, CountsDispatchedFramesWhenCountersAreOn) {
  Runtime rt;
  // This switch is global, so the test must turn it off again before it ends.
  g_bSarnCounterEnable = true;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 1, 1, false), false);
  RecordingTask* task = new RecordingTask(mgr, "five");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 5));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 5, 1, 10)));
  SarnCmdMSG* refused = NewFrame(MSG_EXIT, 5, 1);
  EXPECT_EQ(-1, mgr->Dispatch(refused));
  delete refused;
  // The first frame has 48 header bytes and a MsgLen of 12, 10 of them payload; the refused one
  // has 48 and 2. Together they give 110, which shows that refused frames are counted.
  EXPECT_EQ(48u + 12u + 48u + 2u, rt.app()->GetCounterValue(1, 0));
  EXPECT_EQ(2u, rt.app()->GetCounterValue(3, 0));
  EXPECT_EQ(110u, rt.app()->GetCounterValue(4, 1));
  EXPECT_EQ(2u, rt.app()->GetCounterValue(5, 0));
  EXPECT_EQ(0u, rt.app()->GetCounterValue(4, 0));
  // Dispatch does not touch counter 0.
  EXPECT_EQ(0u, rt.app()->GetCounterValue(0, 0));
  g_bSarnCounterEnable = false;
  // With counting off, the counter that just read 110 reads 0.
  EXPECT_EQ(0u, rt.app()->GetCounterValue(1, 0));
}

}  // namespace
