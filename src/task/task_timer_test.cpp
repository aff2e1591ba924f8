// Task timers: arming and cancelling, the expiry as a timer frame on the task
// manager's inbound queue, and its delivery to the task on a worker thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "runtime/registry.h"
#include "support/task_talk_testutil.h"

namespace {

using sarn_test::Contains;
using sarn_test::NewFrame;
using sarn_test::ReactorLoop;
using sarn_test::Runtime;
using sarn_test::TalkTask;
using sarn_test::WaitUntil;

const std::chrono::seconds kTimerWait(10);
// A task manager id no other test of this program registers.
const unsigned char kUnusedMgrId = 251;

// A task manager whose automatic-control timer a test can set.
class AutoCtrlTaskMgr : public SarnTaskMgr {
 public:
  using SarnTaskMgr::SarnTaskMgr;
  void SetAutoCtrlTimer(SarnTimer* timer, bool on) {
    m_pAutoCtrlTimer = timer;
    AutoCtrlThread = on;
  }
};

// A runtime with one open task manager (id 1, two workers), its reactor's
// event loop running, and task 5 inserted.
class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    m_pMgr = m_rt.Add(new sarn_test::ProbeTaskMgr(m_rt.app(), nullptr, 1, 2, 2, false), true);
    m_pTask = new TalkTask(m_pMgr, "timers");
    ASSERT_EQ(1, m_pMgr->TMInsertStaticTask(m_pTask, 5));
    m_pLoop.reset(new ReactorLoop(m_pTask->TimerReactor()));
  }
  void TearDown() override {
    m_pLoop->Stop();
    m_rt.Shutdown();
  }

  // Arms a time-out timer on a second task and waits until it fired: every
  // timer of the reactor due earlier has been delivered by then, since
  // expiries leave the reactor in order through one inbound queue.
  void WaitPast(unsigned short seconds) {
    TalkTask* marker = new TalkTask(m_pMgr, "marker");
    ASSERT_EQ(1, m_pMgr->TMInsertStaticTask(marker, 6));
    ASSERT_GT(marker->SetTaskTimeOut(seconds, TalkTask::TimeOutCB()), 0);
    ASSERT_TRUE(WaitUntil([&] { return marker->Fired(1) == 1; }, kTimerWait));
    ASSERT_TRUE(WaitUntil([&] { return marker->TimerCount() == 0; }));
    marker->SarnSetTaskState(TASK_STATE_FINISH);
    // A frame lets its worker remove it, unless the worker still busy with
    // the timer frame saw the finish already: the frame is refused then.
    SarnCmdMSG* nudge = NewFrame(MSG_RSP, 6, 1);
    if (m_pMgr->Dispatch(nudge) != 0) delete nudge;
    ASSERT_TRUE(WaitUntil([&] { return m_pMgr->FindTaskByID(6) == nullptr; }));
  }

  // Holds the task's worker in the handler of frame 1 until release opens,
  // then arms a one-second time-out (*id) and waits until its expiry frame
  // is queued behind that handler.
  void ArmBehindBusyWorker(sarn_test::Gate& release, long* id) {
    m_pTask->onFrame = [&release](sarn_test::RecordingTask*, CmdMSG* frame) {
      if (frame->CmdCode == 1) release.Wait();
    };
    ASSERT_EQ(0, m_pMgr->Dispatch(NewFrame(MSG_RSP, 5, 1)));
    ASSERT_TRUE(WaitUntil([&] { return m_pTask->Count() == 1; }));
    *id = m_pTask->SetTaskTimeOut(1, TalkTask::TimeOutCB());
    ASSERT_GE(*id, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_pTask->QueuedFrames() == 1; }, kTimerWait));
  }

  Runtime m_rt;
  sarn_test::ProbeTaskMgr* m_pMgr = nullptr;
  TalkTask* m_pTask = nullptr;
  std::unique_ptr<ReactorLoop> m_pLoop;
};

TEST_F(TimerTest, ArmingRefusalsListNothingAndCancelByTypeKeepsTheOtherType) {
  TalkTask orphan(nullptr, "orphan");
  EXPECT_EQ(-1, orphan.SetTaskTimeOut(5, TalkTask::TimeOutCB()));
  EXPECT_EQ(-1, orphan.SetTaskTimeInterval(5));
  EXPECT_EQ(-1, m_pTask->SetTaskTimeOut(0, TalkTask::TimeOutCB()));
  EXPECT_EQ(-1, m_pTask->SetTaskTimeOut(5, nullptr));
  EXPECT_EQ(-1, m_pTask->SetTaskTimeInterval(0));
  EXPECT_EQ(0u, orphan.TimerCount());
  EXPECT_EQ(0u, m_pTask->TimerCount());

  // Each arm writes a debug line: shown at debug, nothing at the default level.
  testing::internal::CaptureStdout();
  const long hidden = m_pTask->SetTaskTimeOut(100, TalkTask::TimeOutCB());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  m_pTask->CancelTaskTimeOut(hidden);
  std::string out;
  long t1;
  {
    sarn_test::ScopedLogLevel debug(SARN_LOG_DEBUG);
    testing::internal::CaptureStdout();
    t1 = m_pTask->SetTaskTimeOut(100, TalkTask::TimeOutCB());
    out = testing::internal::GetCapturedStdout();
  }
  const long t2 = m_pTask->SetTaskTimeOut(200, TalkTask::OtherCB());
  const long i1 = m_pTask->SetTaskTimeInterval(100);
  EXPECT_TRUE(Contains(
      out, "SarnTaskMgr(1)-SarnTask(5)::SetTaskTimeOut() schedule_timer " + std::to_string(t1)));
  ASSERT_GE(t1, 0);
  ASSERT_GE(t2, 0);
  ASSERT_GE(i1, 0);
  EXPECT_EQ(3u, m_pTask->TimerCount());
  SarnTimer* record = m_pTask->FindTimerByID(t2);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(TIMER_TYPE_TIMEOUT, record->m_eTimerType);
  EXPECT_EQ(5, record->m_usTaskID);
  EXPECT_TRUE(record->m_pCallBack == TalkTask::OtherCB());
  EXPECT_EQ(TIMER_TYPE_INTERVAL, m_pTask->FindTimerByType(TIMER_TYPE_INTERVAL)->m_eTimerType);
  EXPECT_EQ(nullptr, m_pTask->FindTimerByType(TIMER_TYPE_INTERVAL)->m_pCallBack);

  m_pTask->CancelAllTimerByType(TIMER_TYPE_INTERVAL);
  EXPECT_EQ(2u, m_pTask->TimerCount());
  EXPECT_EQ(nullptr, m_pTask->FindTimerByType(TIMER_TYPE_INTERVAL));
  m_pTask->CancelTaskTimeOut(t1);
  EXPECT_EQ(nullptr, m_pTask->FindTimerByID(t1));
  EXPECT_NE(nullptr, m_pTask->FindTimerByID(t2));

  // An id that is not listed only writes the dump line.
  testing::internal::CaptureStdout();
  m_pTask->CancelTaskTimeOut(t1);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "Dump Task:TaskName=timers,ID=5"));
  EXPECT_EQ(1u, m_pTask->TimerCount());
}

TEST_F(TimerTest, AOneShotTimerCallsBackOnceOnTheTaskWorkerAndIsGoneAfterwards) {
  const long id = m_pTask->SetTaskTimeOut(1, TalkTask::TimeOutCB());
  ASSERT_GE(id, 0);
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->Fired(1) == 1; }, kTimerWait));
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->TimerCount() == 0; }));
  EXPECT_EQ(nullptr, m_pTask->FindTimerByID(id));
  const auto events = m_pTask->TimerEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_FALSE(ACE_OS::thr_equal(ACE_Thread::self(), events[0].thread));
  EXPECT_EQ(m_pTask, events[0].current);  // run by a worker as the task's frame
  WaitPast(1);
  EXPECT_EQ(1, m_pTask->Fired(1));
}

TEST_F(TimerTest, AResponseBeforeTheTimeOutCancelsItAndTheCallbackNeverRuns) {
  ASSERT_GE(m_pTask->SetTaskTimeOut(1, TalkTask::TimeOutCB()), 0);
  ASSERT_GE(m_pTask->SetTaskTimeInterval(60), 0);
  ASSERT_EQ(0, m_pMgr->Dispatch(NewFrame(MSG_RSP, 5, 77)));
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->Count() == 1; }));
  EXPECT_EQ(1u, m_pTask->TimerCount());  // the interval timer stays
  WaitPast(2);
  EXPECT_EQ(0, m_pTask->Fired(1));
}

TEST_F(TimerTest, ATimerFrameForACancelledTimerIsLoggedAndCallsNothing) {
  // Hold the task's worker in a handler until the expiry is queued behind
  // it, then cancel the timer.
  sarn_test::Gate release;
  long id = -1;
  ArmBehindBusyWorker(release, &id);
  ASSERT_FALSE(HasFatalFailure());
  SarnTimer* record = m_pTask->FindTimerByID(id);
  ASSERT_NE(nullptr, record);
  char address[64];
  snprintf(address, sizeof(address), "Receive a invalid Timer(0x%p).", static_cast<void*>(record));
  m_pTask->CancelTaskTimeOut(id);
  testing::internal::CaptureStdout();
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->QueuedFrames() == 0; }));
  WaitPast(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, address)) << out;
  EXPECT_EQ(0, m_pTask->Fired(1));
}

TEST_F(TimerTest, AStaleTimerFrameDoesNotFireATimerArmedAfterTheCancellation) {
  // As above, but the task arms a new time-out right after cancelling the
  // one whose frame is on its way; the new record may well take the freed
  // record's place in memory.
  sarn_test::Gate release;
  long first = -1;
  ArmBehindBusyWorker(release, &first);
  ASSERT_FALSE(HasFatalFailure());
  SarnTimer* old = m_pTask->FindTimerByID(first);
  m_pTask->CancelTaskTimeOut(first);
  EXPECT_EQ(1u, m_pTask->RetiredTimers());  // kept while its frame is queued
  const long second = m_pTask->SetTaskTimeOut(60, TalkTask::OtherCB());
  ASSERT_GE(second, 0);
  const bool sameAddress = m_pTask->FindTimerByID(second) == old;
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->QueuedFrames() == 0; }));
  WaitPast(1);
  EXPECT_EQ(0u, m_pTask->RetiredTimers());
  EXPECT_EQ(0, m_pTask->Fired(1));
  EXPECT_EQ(0, m_pTask->Fired(2)) << "same address: " << sameAddress;
  EXPECT_NE(nullptr, m_pTask->FindTimerByID(second));
}

TEST_F(TimerTest, RecordsOfEndedTimersCarryTheirNextTimerOnly) {
  // Time-outs armed and cancelled, an interval timer deleted, one time-out
  // spent: the records they leave are used again, each for its new timer.
  for (int i = 0; i < 6; ++i) {
    const long id = m_pTask->SetTaskTimeOut(60, TalkTask::TimeOutCB());
    ASSERT_GE(id, 0);
    m_pTask->CancelTaskTimeOut(id);
  }
  const long interval = m_pTask->SetTaskTimeInterval(60);
  ASSERT_GE(interval, 0);
  m_pTask->DelTaskTimeInterval(interval);
  ASSERT_GE(m_pTask->SetTaskTimeOut(1, TalkTask::TimeOutCB()), 0);
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->Fired(1) == 1; }, kTimerWait));
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->TimerCount() == 0; }));

  const long other = m_pTask->SetTaskTimeOut(1, TalkTask::OtherCB());
  const long kept = m_pTask->SetTaskTimeOut(60, TalkTask::TimeOutCB());
  ASSERT_GE(other, 0);
  ASSERT_GE(kept, 0);
  ASSERT_NE(other, kept);
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->Fired(2) == 1; }, kTimerWait));
  WaitPast(1);
  EXPECT_EQ(1, m_pTask->Fired(1));  // the spent one only
  EXPECT_EQ(1, m_pTask->Fired(2));
  EXPECT_EQ(0, m_pTask->Expiries(interval));
  EXPECT_EQ(nullptr, m_pTask->FindTimerByID(other));
  ASSERT_NE(nullptr, m_pTask->FindTimerByID(kept));
  EXPECT_EQ(TIMER_TYPE_TIMEOUT, m_pTask->FindTimerByID(kept)->m_eTimerType);
  EXPECT_EQ(1u, m_pTask->TimerCount());
}

TEST_F(TimerTest, IntervalTimersRepeatWithTheirIdUntilDeletedAndAllOnesFiresOnceAtOnce) {
  const long every = m_pTask->SetTaskTimeInterval(1);
  const long once = m_pTask->SetTaskTimeInterval(0xFFFFFFFFu);
  // Counts beyond the signed range must not turn into a negative delay
  // (which would fire at once and then without pause).
  const long far = m_pTask->SetTaskTimeInterval(0x80000000u);
  const long farther = m_pTask->SetTaskTimeInterval(0xFFFFFFFEu);
  ASSERT_GE(every, 0);
  ASSERT_GE(once, 0);
  ASSERT_GE(far, 0);
  ASSERT_GE(farther, 0);
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->Expiries(once) == 1; }, kTimerWait));
  ASSERT_TRUE(WaitUntil([&] { return m_pTask->Expiries(every) >= 2; }, kTimerWait));
  m_pTask->DelTaskTimeInterval(every);
  EXPECT_EQ(nullptr, m_pTask->FindTimerByID(every));
  const int sofar = m_pTask->Expiries(every);
  WaitPast(2);
  EXPECT_EQ(sofar, m_pTask->Expiries(every));
  EXPECT_EQ(1, m_pTask->Expiries(once));
  EXPECT_EQ(0, m_pTask->Expiries(far));
  EXPECT_EQ(0, m_pTask->Expiries(farther));
  // Interval records stay listed until deleted, also the one that fired once.
  EXPECT_NE(nullptr, m_pTask->FindTimerByID(once));
  for (const sarn_test::TimerEvent& e : m_pTask->TimerEvents()) {
    EXPECT_EQ(m_pTask, e.current);
  }
}

TEST_F(TimerTest, TimersArmedBeforeTheTaskHadAnIdReachItOnceTheIdIsAssigned) {
  // Not inserted yet: its id is 0.
  TalkTask* early = new TalkTask(m_pMgr, "early");
  ASSERT_GE(early->SetTaskTimeOut(1, TalkTask::TimeOutCB()), 0);
  EXPECT_EQ(0, early->FindTimerByType(TIMER_TYPE_TIMEOUT)->m_usTaskID);
  ASSERT_EQ(1, m_pMgr->TMInsertStaticTask(early, 9));
  EXPECT_EQ(9, early->FindTimerByType(TIMER_TYPE_TIMEOUT)->m_usTaskID);
  ASSERT_TRUE(WaitUntil([&] { return early->Fired(1) == 1; }, kTimerWait));

  // A task that never gets an id: its expiry produces no frame at all (no
  // dispatch attempt for task 0).
  TalkTask never(m_pMgr, "never");
  ASSERT_GE(never.SetTaskTimeOut(1, TalkTask::TimeOutCB()), 0);
  testing::internal::CaptureStdout();
  WaitPast(2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(Contains(out, "No task[0]")) << out;
  EXPECT_EQ(0, never.Fired(1));
}

// handle_timeout on its own, against an inbound queue without a dispatcher.
TEST(TaskMgrTimeoutTest, ExpiriesBecomeTimerFramesOrControlBlocksAndFailuresProduceNothing) {
  const unsigned char id = kUnusedMgrId;
  ASSERT_EQ(nullptr, g_TaskmgrMsgQueue[id]);
  const long before = SarnGetLiveFrameCount();
  AutoCtrlTaskMgr mgr(nullptr, nullptr, id, 1, 1, false);
  SarnTimer record{nullptr, TIMER_TYPE_TIMEOUT, 17, 33};
  const ACE_Time_Value now = ACE_OS::gettimeofday();

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, mgr.handle_timeout(now, &record));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskMgr::handle_timeout TaskMgrInstance[0x"));

  SarnMsgQueue queue;
  g_TaskmgrMsgQueue[id] = &queue;
  struct Unset {
    ~Unset() { g_TaskmgrMsgQueue[kUnusedMgrId] = nullptr; }
  } unset;
  EXPECT_EQ(0, mgr.handle_timeout(now, nullptr));
  SarnTimer noTask{nullptr, TIMER_TYPE_TIMEOUT, 18, 0};
  EXPECT_EQ(0, mgr.handle_timeout(now, &noTask));
  EXPECT_TRUE(queue.is_empty());

  EXPECT_EQ(0, mgr.handle_timeout(now, &record));
  ASSERT_EQ(1u, queue.message_count());
  EXPECT_EQ(1, record.m_iFramesOut);  // one frame on its way to the task
  ACE_Message_Block* block = nullptr;
  ASSERT_NE(-1, queue.dequeue_head(block));
  CmdMSG* frame = SarnBlockFrame(block);
  EXPECT_EQ(CMDMSG_HEADLEN + sizeof(void*), block->size());
  EXPECT_EQ(MSG_TIMER, frame->MsgType);
  EXPECT_EQ(33, frame->ReceiverCmdHandle);
  EXPECT_EQ(sizeof(void*), frame->MsgLen);
  SarnTimer* carried = nullptr;
  std::memcpy(&carried, frame->Body(), sizeof(carried));
  EXPECT_EQ(&record, carried);
  CmdMSG zero;
  std::memset(static_cast<void*>(&zero), 0, sizeof(zero));
  zero.MsgType = MSG_TIMER;
  zero.ReceiverCmdHandle = 33;
  zero.MsgLen = sizeof(void*);
  EXPECT_EQ(0, std::memcmp(&zero, frame, CMDMSG_HEADLEN));  // every other field 0
  delete frame;
  block->release();

  // The automatic-control timer: a one-byte control block, only when on.
  SarnTimer autoCtrl{nullptr, TIMER_TYPE_INTERVAL, 40, 0};
  mgr.SetAutoCtrlTimer(&autoCtrl, false);
  EXPECT_EQ(0, mgr.handle_timeout(now, &autoCtrl));
  EXPECT_TRUE(queue.is_empty());
  mgr.SetAutoCtrlTimer(&autoCtrl, true);
  EXPECT_EQ(0, mgr.handle_timeout(now, &autoCtrl));
  ASSERT_EQ(1u, queue.message_count());
  ASSERT_NE(-1, queue.dequeue_head(block));
  EXPECT_EQ(ACE_Message_Block::MB_PROTO, block->msg_type());
  EXPECT_EQ(SARN_DISP_AUTOCTRL_BLOCK_SIZE, block->size());
  block->release();
  mgr.SetAutoCtrlTimer(nullptr, false);

  // A full queue drops the expiry.
  EXPECT_EQ(0, mgr.handle_timeout(now, &record));
  queue.high_water_mark(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, mgr.handle_timeout(now, &record));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskMgr::handle_timeout error: [TMGRID=251] is full!"));
  EXPECT_EQ(1u, queue.message_count());
  ASSERT_NE(-1, queue.dequeue_head(block));
  delete SarnBlockFrame(block);
  block->release();

  // A queue that refuses the block: logged, block and frame freed.
  queue.high_water_mark(SARN_TASK_QUEUE_WATERMARK);
  queue.deactivate();
  testing::internal::CaptureStdout();
  const int framesOut = record.m_iFramesOut;
  EXPECT_EQ(0, mgr.handle_timeout(now, &record));
  EXPECT_EQ(framesOut, record.m_iFramesOut);
  mgr.SetAutoCtrlTimer(&autoCtrl, true);
  EXPECT_EQ(0, mgr.handle_timeout(now, &autoCtrl));
  mgr.SetAutoCtrlTimer(nullptr, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(
      out, "SarnTaskMgr::handle_timeout Timer[TMGRID=251,TASKID=33,TIMERID=17]enqueue_tail fail."));
  EXPECT_TRUE(Contains(
      out, "SarnTaskMgr::handle_timeout AutoCtrlThread Timer[TMGRID=251], enqueue_tail fail."));
  EXPECT_EQ(before, SarnGetLiveFrameCount());
}

}  // namespace
