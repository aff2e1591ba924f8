// Automatic thread control with real workers: growth by one per arrival
// while no worker waits, shrinking on ticks put on the inbound queue as the
// timer puts them, the timer itself, and counts that match the threads the
// kernel lists.

#include <gtest/gtest.h>

#include <ace/Message_Block.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config_internal.h"
#include "support/taskmgr_testutil.h"
#include "support/threads.h"

namespace {

using sarn_test::Contains;
using sarn_test::Gate;
using sarn_test::NewFrame;
using sarn_test::ProbeTaskMgr;
using sarn_test::RecordingTask;
using sarn_test::Runtime;
using sarn_test::WaitUntil;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Switches automatic control on and sets the timer interval for one test.
class TaskMgrAutoCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bSavedSwitch = g_bEnableAutoTaskThread;
    m_iSavedInterval = g_iAutoCtrlThreadInterval;
    g_bEnableAutoTaskThread = true;
    g_iAutoCtrlThreadInterval = 0;
  }
  void TearDown() override {
    g_bEnableAutoTaskThread = m_bSavedSwitch;
    g_iAutoCtrlThreadInterval = m_iSavedInterval;
  }

  // One tick on the inbound queue of id, as the timer's expiry makes it.
  static void Tick(unsigned char id) {
    ACE_Message_Block* tick =
        new ACE_Message_Block(SARN_DISP_AUTOCTRL_BLOCK_SIZE, ACE_Message_Block::MB_PROTO);
    ASSERT_NE(-1, g_TaskmgrMsgQueue[id]->enqueue_tail(tick, nullptr));
  }

  // Statics tasks 1..n whose handlers wait for gate.
  static std::vector<RecordingTask*> BlockedTasks(ProbeTaskMgr* mgr, int n, Gate* gate) {
    std::vector<RecordingTask*> tasks;
    for (int i = 1; i <= n; ++i) {
      RecordingTask* task = new RecordingTask(mgr, "static");
      task->onFrame = [gate](RecordingTask*, CmdMSG*) { gate->Wait(); };
      EXPECT_EQ(1, mgr->TMInsertStaticTask(task, static_cast<unsigned short>(i)));
      tasks.push_back(task);
    }
    return tasks;
  }

  bool m_bSavedSwitch = true;
  int m_iSavedInterval = 3600;
};

// Interval 0: no timer, so the pool only ever grows by itself; ticks given
// to the dispatch thread retire one idle worker each down to the minimum,
// and the kernel's thread list follows the count.
TEST_F(TaskMgrAutoCtrl, GrowsOnePerArrivalAndShrinksOnTicksToTheMinimum) {
  Runtime rt;
  testing::internal::CaptureStdout();
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 7, 1, 4, true), true);
  EXPECT_EQ(nullptr, mgr->AutoCtrlTimer());
  const int base = sarn_test::ProcessThreadCount();
  Gate gate;
  std::vector<RecordingTask*> tasks = BlockedTasks(mgr, 5, &gate);
  // Each frame for an idle task finds every worker busy: one more worker,
  // until the maximum of 4; the fifth frame starts none.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, static_cast<unsigned short>(i + 1), 1)));
    EXPECT_EQ(std::min(i + 1, 4), mgr->GetThreadNum());
    if (i < 4) {
      ASSERT_TRUE(WaitUntil([&] { return tasks[i]->Count() == 1 && mgr->GetIdleThreadNum() == 0; }));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return sarn_test::ProcessThreadCount() == base + 3; }))
      << sarn_test::ProcessThreadCount() << " threads, " << base << " at the start";
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return tasks[4]->Count() == 1 && mgr->GetIdleThreadNum() == 4; }));

  // Each tick: 4 of 4 waiting (above 0.8), no ready signal; 4 x 0.2
  // truncates to 0, raised to 1.
  for (int left = 3; left >= 1; --left) {
    SCOPED_TRACE(left);
    Tick(7);
    ASSERT_TRUE(WaitUntil([&] {
      return mgr->GetThreadNum() == left && mgr->PendingRetirements() == 0 &&
             mgr->GetIdleThreadNum() == left;
    })) << mgr->GetThreadNum() << " workers, " << mgr->PendingRetirements() << " pending";
    EXPECT_TRUE(WaitUntil([&] { return sarn_test::ProcessThreadCount() == base + left - 1; }))
        << sarn_test::ProcessThreadCount() << " threads, " << base << " at the start";
  }
  // At the minimum a tick does nothing.
  Tick(7);
  ASSERT_TRUE(WaitUntil([&] { return g_TaskmgrMsgQueue[7]->message_count() == 0; }));
  // A frame behind the tick shows the dispatch thread is past it.
  std::atomic<bool> seen(false);
  tasks[0]->onFrame = [&seen](RecordingTask*, CmdMSG*) { seen = true; };
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 1, 2)));
  ASSERT_TRUE(WaitUntil([&] { return seen.load(); }));
  EXPECT_EQ(1, mgr->GetThreadNum());

  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(3u, Count(out, "TaskMgr(7) increase 1 threads.\n")) << out;
  EXPECT_EQ(3u, Count(out, "TaskMgr(7) decrease 1 threads.\n")) << out;
  EXPECT_EQ(3u, Count(out, "taskmgr 7,Thread 0x")) << out;
  EXPECT_FALSE(Contains(out, "auto threads controlling timer")) << out;
}

// A retirement is pending when a frame wakes a worker: that worker serves
// the frame instead of retiring with the frame's wake-up, which would leave
// the frame to a worker nobody woke.
TEST_F(TaskMgrAutoCtrl, AWorkerWokenForAFrameServesItWhileARetirementIsPending) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 9, 2, 2, true), true);
  RecordingTask* task = new RecordingTask(mgr, "static");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 1));
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 2; }));
  mgr->AskRetirementsQuietly(1);
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 1, 1)));
  EXPECT_TRUE(WaitUntil([&] { return task->Count() == 1; }, std::chrono::seconds(5)))
      << "the frame's wake-up went to a retiring worker";
  // The retirement still happens, on a later wake-up.
  mgr->ReleaseWaitingThread(1);
  EXPECT_TRUE(WaitUntil([&] { return mgr->GetThreadNum() == 1 && mgr->PendingRetirements() == 0; }))
      << mgr->GetThreadNum() << " workers, " << mgr->PendingRetirements() << " pending";
}

// Insertion grows as well, with its own line.
TEST_F(TaskMgrAutoCtrl, InsertingATaskWhileNoWorkerWaitsStartsOne) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 8, 1, 3, true), true);
  Gate gate;
  std::vector<RecordingTask*> tasks = BlockedTasks(mgr, 1, &gate);
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 1, 1)));
  ASSERT_TRUE(WaitUntil([&] { return tasks[0]->Count() == 1 && mgr->GetIdleThreadNum() == 0; }));
  testing::internal::CaptureStdout();
  mgr->TMInsertTask(new RecordingTask(mgr, "dynamic"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(2, mgr->GetThreadNum());
  EXPECT_TRUE(Contains(out, "TaskMgr(8) auto increase 1 threads.\n")) << out;
  gate.Open();
}

// With an interval the task manager registers its timer when it opens and
// cancels it when deleted; an expiry (given here by the test in place of
// the reactor thread) becomes a tick that the dispatch thread acts on.
TEST_F(TaskMgrAutoCtrl, TheTimerIsRegisteredAtOpenAndItsExpiryIsATick) {
  g_iAutoCtrlThreadInterval = 1;
  std::string out;
  {
    Runtime rt;
    testing::internal::CaptureStdout();
    ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 9, 1, 3, true), true);
    ASSERT_NE(nullptr, mgr->AutoCtrlTimer());
    EXPECT_NE(-1, mgr->AutoCtrlTimer()->m_lTimerID);
    Gate gate;
    std::vector<RecordingTask*> tasks = BlockedTasks(mgr, 2, &gate);
    for (unsigned short id = 1; id <= 2; ++id) {
      ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, id, 1)));
      ASSERT_TRUE(WaitUntil([&] { return tasks[id - 1]->Count() == 1; }));
    }
    EXPECT_EQ(2, mgr->GetThreadNum());
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 2; }));
    mgr->handle_timeout(ACE_Time_Value::zero, mgr->AutoCtrlTimer());
    EXPECT_TRUE(WaitUntil([&] { return mgr->GetThreadNum() == 1 && mgr->PendingRetirements() == 0; }));
    out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
  }
  out += testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "TaskMgr 9 register an auto threads controlling timer succeed! "
                            "AUTOCTRL_THREAD_INTERVAL = 1\n"))
      << out;
  EXPECT_TRUE(Contains(out, "TaskMgr(9) decrease 1 threads.\n")) << out;
  EXPECT_TRUE(Contains(out, "TaskMgr 9 unregister an auto threads controlling timer succeed!\n"))
      << out;
}

// Automatic control off: the same burst keeps the workers open started.
TEST_F(TaskMgrAutoCtrl, OffKeepsTheWorkersOpenStarted) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 10, 2, 6, false), true);
  Gate gate;
  std::vector<RecordingTask*> tasks = BlockedTasks(mgr, 4, &gate);
  for (unsigned short id = 1; id <= 4; ++id) ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, id, 1)));
  ASSERT_TRUE(WaitUntil([&] { return tasks[0]->Count() + tasks[1]->Count() == 2; }));
  EXPECT_EQ(2, mgr->GetThreadNum());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 2; }));
  Tick(10);
  ASSERT_TRUE(WaitUntil([&] { return g_TaskmgrMsgQueue[10]->message_count() == 0; }));
  EXPECT_EQ(2, mgr->GetThreadNum());
  EXPECT_EQ(0, mgr->PendingRetirements());
}

// Frames from several threads while ticks arrive: the pool grows and
// shrinks concurrently, every frame is handled, and at the end the count
// equals the workers the kernel lists.
TEST_F(TaskMgrAutoCtrl, GrowthAndShrinkUnderLoadKeepTheCountEqualToTheLiveWorkers) {
  Runtime rt;
  testing::internal::CaptureStdout();
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 11, 1, 8, true), true);
  const int base = sarn_test::ProcessThreadCount();
  const int kTasks = 8, kSenders = 4, kPerSender = 1500;
  std::vector<RecordingTask*> tasks;
  for (int i = 1; i <= kTasks; ++i) {
    RecordingTask* task = new RecordingTask(mgr, "static");
    ASSERT_EQ(1, mgr->TMInsertStaticTask(task, static_cast<unsigned short>(i)));
    tasks.push_back(task);
  }
  std::atomic<int> refused(0), sendersDone(0);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        SarnCmdMSG* frame = NewFrame(MSG_RSP, static_cast<unsigned short>((i + s) % kTasks + 1), 1);
        if (mgr->Dispatch(frame) != 0) {
          delete frame;
          ++refused;
        }
      }
      ++sendersDone;
    });
  }
  // The ticker stands in for the timer while the senders run.
  std::thread ticker([&] {
    while (sendersDone < kSenders) {
      Tick(11);
      std::this_thread::yield();
    }
  });
  for (std::thread& t : senders) t.join();
  ticker.join();
  ASSERT_EQ(0, refused.load());
  size_t handled = 0;
  ASSERT_TRUE(WaitUntil([&] {
    handled = 0;
    for (RecordingTask* t : tasks) handled += t->Count();
    return handled == static_cast<size_t>(kSenders * kPerSender);
  })) << handled;
  // Ticks until only the minimum is left.
  ASSERT_TRUE(WaitUntil([&] {
    if (mgr->GetThreadNum() > 1 && g_TaskmgrMsgQueue[11]->message_count() == 0) Tick(11);
    return mgr->GetThreadNum() == 1 && mgr->PendingRetirements() == 0;
  })) << mgr->GetThreadNum() << " workers, " << mgr->PendingRetirements() << " pending";
  EXPECT_TRUE(WaitUntil([&] { return sarn_test::ProcessThreadCount() == base; }))
      << sarn_test::ProcessThreadCount() << " threads, " << base << " at the start";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "TaskMgr(11) increase 1 threads.\n"), Count(out, "taskmgr 11,Thread 0x"))
      << "every worker started was retired";
}

}  // namespace
