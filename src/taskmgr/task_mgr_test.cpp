// Task manager core and task table: construction, workers, scheduling order,
// removal, shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "frame/frame_block.h"
#include "runtime/config_internal.h"
#include "sarn/config.h"
#include "support/taskmgr_testutil.h"

namespace {

using sarn_test::Contains;
using sarn_test::Delivery;
using sarn_test::Gate;
using sarn_test::NewFrame;
using sarn_test::ProbeTask;
using sarn_test::ProbeTaskMgr;
using sarn_test::RecordingTask;
using sarn_test::Runtime;
using sarn_test::WaitUntil;

// The expected counts fit three rules: the minimum is raised to at least 1, the maximum to at
// least the minimum, and both are cut to the limit. So 6/2 becomes 6/6, -3/5 becomes 1/5, 3/70
// under limit 50 becomes 3/50, and 120/130 under limit 100 becomes 100/100.
TEST(TaskMgrConstruction, ClampsThreadCounts) {
  struct Case {
    int min, max, limit;
    int wantMin, wantMax;
  };
  const Case cases[] = {
      {0, 0, 50, 1, 1},   {-3, 5, 50, 1, 5},     {80, 90, 50, 50, 50},
      {4, 4, 50, 4, 4},   {6, 2, 50, 6, 6},      {3, 10, 50, 3, 10},
      {3, 70, 50, 3, 50}, {80, 90, 100, 80, 90}, {120, 130, 100, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "/" << c.max << " limit " << c.limit);
    Runtime rt;
    // The limit is a process-wide setting, so it has to be in place before the constructor runs.
    SarnSetTaskmgrMaxThreadNum(c.limit);
    ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, c.min, c.max, false), false);
    // Put back before the getters are read: 80/90 must survive from construction under limit 100,
    // and the raised limit must not reach later tests.
    SarnSetTaskmgrMaxThreadNum(50);
    EXPECT_EQ(c.wantMin, mgr->MinThreads());
    EXPECT_EQ(c.wantMax, mgr->MaxThreads());
  }
}

// Walks the full truth table. Of the four pairs, only process=true with request=true may yield a
// manager with automatic control.
TEST(TaskMgrConstruction, AutomaticControlNeedsTheProcessSwitchAndTheRequest) {
  const bool saved = g_bEnableAutoTaskThread;
  for (bool process : {false, true}) {
    for (bool request : {false, true}) {
      Runtime rt;
      g_bEnableAutoTaskThread = process;
      ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 2, request), false);
      EXPECT_EQ(process && request, mgr->AutoCtrl());
    }
  }
  // The checks above are EXPECT, not ASSERT, so this restore is reached even after a mismatch and
  // the global does not leak into other tests.
  g_bEnableAutoTaskThread = saved;
}

// Two managers ask for id 9. The second object still exists after its constructor fails, but has
// no id allocator, so each later insertion has to be refused by the object itself.
TEST(TaskMgrConstruction, ADuplicateIdLeavesTheObjectWithoutTasks) {
  Runtime rt;
  rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 9, 1, 1, false), false);
  testing::internal::CaptureStdout();
  ProbeTaskMgr* dup = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 9, 1, 1, false), false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "SarnTaskMgr::SarnTaskMgr fail, Can't create a taskmgr(9) existed!"));
  EXPECT_FALSE(dup->HasIdAllocator());

  // The flag lives outside the task because the refused insertion deletes the task, which then can
  // no longer be asked anything.
  std::atomic<bool> destroyed(false);
  testing::internal::CaptureStdout();
  // Cleared first, so that the 9999 checked below can only come from this insertion.
  errno = 0;
  dup->TMInsertTask(new RecordingTask(dup, "t", &destroyed));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(9999, errno);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(Contains(out, "taskmgr(9), TMInsertTask fail, m_pTaskIDMgr=NULL"));
  EXPECT_EQ(0, dup->TaskCount());
}

TEST(TaskMgrWorkers, OpenStartsTheMinimumOnceAndIdleWorkersWait) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 3, 3, 6, false), false);
  EXPECT_FALSE(mgr->IsOpen());
  EXPECT_EQ(0, mgr->GetThreadNum());
  mgr->open(0);
  // The second open must add nothing: the count stays at the minimum of 3, neither doubling nor
  // rising to the maximum of 6.
  mgr->open(0);
  EXPECT_TRUE(mgr->IsOpen());
  EXPECT_EQ(3, mgr->GetThreadNum());
  // The thread count is right as soon as open returns, but each worker reaches its wait in its own
  // time, so the idle count has to be polled.
  EXPECT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 3; }));
  // The three workers and the dispatch thread of id 3.
  EXPECT_EQ(4u, rt.app()->getThrdMgr()->count_threads());
}

TEST(TaskMgrWorkers, ExitEndsEveryWorkerAndLaterFramesAreRefused) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 4, 5, 5, false), true);
  RecordingTask* task = new RecordingTask(mgr, "static");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 3));
  // All five workers must be waiting before the stop, so that the test covers waking idle threads
  // rather than ending busy ones.
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 5; }));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(rt.StopThreads());
  std::string out = testing::internal::GetCapturedStdout();
  size_t exits = 0;
  // Counts one log line per ending worker. Searching again from pos + 1 steps past the match just
  // found; without it the loop would never end.
  for (size_t pos = out.find("TaskMgr(4):Work Thread 0x"); pos != std::string::npos;
       pos = out.find("TaskMgr(4):Work Thread 0x", pos + 1)) {
    ++exits;
  }
  EXPECT_EQ(5u, exits);
  EXPECT_EQ(0u, rt.app()->getThrdMgr()->count_threads());

  // The woken workers deactivated the task queues: a frame is refused and
  // stays with the caller.
  SarnCmdMSG* frame = NewFrame(MSG_RSP, 3, 77);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, mgr->Dispatch(frame));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskMgr::EnqueueMsg, enqueue_tail fail!"));
  // Dispatch returned -1 and so did not take ownership; the caller has to free the frame.
  delete frame;
  EXPECT_EQ(0u, task->Count());
}

// The first frame holds its worker at a gate while three more arrive. They must then run in
// sequence on that same thread, although three other workers are free to take them.
TEST(TaskMgrWorkers, AWorkerRunsQueuedFramesOfItsTaskInOrderWithoutGivingItBack) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 2, 4, 4, false), true);
  RecordingTask* task = new RecordingTask(mgr, "static");
  Gate entered, release;
  task->onFrame = [&](RecordingTask* self, CmdMSG* frame) {
    // Runs on the worker thread. Count already includes the current frame, so 1 means the first
    // one; later frames pass straight through.
    if (self->Count() == 1) {
      entered.Open();
      release.Wait();
    }
  };
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 5));
  for (unsigned int seq = 1; seq <= 4; ++seq) {
    SarnCmdMSG* frame = NewFrame(MSG_RSP, 5, 100, 4);
    sarn_test::PutSeq(frame, seq);
    ASSERT_EQ(0, mgr->Dispatch(frame));
    // Waiting here ensures that the task is busy before frames 2 to 4 are dispatched. Otherwise
    // they could arrive while it is still idle and be signalled.
    if (seq == 1) {
      ASSERT_TRUE(entered.Wait());
    }
  }
  // Three frames arrived while the task was busy: none of them was signalled.
  EXPECT_EQ(0, mgr->ReadySignals());
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return task->Count() == 4; }));
  std::vector<Delivery> got = task->Deliveries();
  for (unsigned int i = 0; i < 4; ++i) {
    EXPECT_EQ(i + 1, got[i].seq);
    // Comparing each thread with that of the first delivery shows that the task did not change
    // hands between frames.
    EXPECT_TRUE(ACE_OS::thr_equal(got[0].thread, got[i].thread));
    EXPECT_EQ(TASK_STATE_BUSY, got[i].state);
    EXPECT_EQ(task, got[i].current);
  }
  // The fourth delivery is counted before the worker gives the task back, so the return to idle
  // needs its own wait.
  EXPECT_TRUE(WaitUntil([&] { return task->GetTaskState() == TASK_STATE_IDLE; }));
  // Asked from the test thread, which runs no task, while each delivery above saw the task as
  // current.
  EXPECT_EQ(nullptr, mgr->GetCurrentTask());
  EXPECT_EQ(nullptr, rt.app()->GetCurrentTask());
}

TEST(TaskMgrWorkers, ATaskThatFinishesIsDeletedWithTheFramesStillQueued) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 2, 2, 2, false), true);
  std::atomic<bool> destroyed(false);
  RecordingTask* task = new RecordingTask(mgr, "dyn", &destroyed);
  Gate entered, release;
  task->onFrame = [&](RecordingTask* self, CmdMSG*) {
    entered.Open();
    release.Wait();
    // The task ends itself from inside its own frame, so the worker running it has to finish the
    // removal once the handler returns.
    self->SarnSetTaskState(TASK_STATE_FINISH);
  };
  mgr->TMInsertTask(task);
  // Copied now, because the task object is gone by the time the id is looked up again.
  const unsigned short id = task->GetTaskID();
  // Dynamic ids start at 31, directly above the range for static tasks.
  ASSERT_EQ(31, id);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, id, 1)));
    if (i == 0) {
      ASSERT_TRUE(entered.Wait());
    }
  }
  // Three frames were dispatched and the worker took the first off the queue, which leaves two to
  // be freed with the task.
  EXPECT_EQ(2u, task->QueuedFrames());
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  // Nothing waits after the destroyed flag, so the manager must unlist the task and return its id
  // before deleting it.
  EXPECT_EQ(nullptr, mgr->FindTaskByID(id));
  EXPECT_EQ(0, mgr->TaskCount());
  // All dynamic ids are free again: 31 to 65535 makes 65505.
  EXPECT_EQ(65505, mgr->GetFreeTaskIDNum());
}

TEST(TaskMgrWorkers, AnIdleTaskArrivingWithNoWaitingWorkerGrowsThePoolByOne) {
  const bool saved = g_bEnableAutoTaskThread;
  // Set before the manager is built, since its constructor combines this switch with the request
  // passed as the last argument.
  g_bEnableAutoTaskThread = true;
  {
    Runtime rt;
    ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 6, 1, 2, true), true);
    ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 1; }));
    Gate release;
    // All three tasks block on the one gate, so each worker that takes a frame stays occupied
    // until the test opens it.
    auto block = [&](RecordingTask*, CmdMSG*) { release.Wait(); };
    RecordingTask* tasks[3];
    for (unsigned short id = 1; id <= 3; ++id) {
      tasks[id - 1] = new RecordingTask(mgr, "static");
      tasks[id - 1]->onFrame = block;
      ASSERT_EQ(1, mgr->TMInsertStaticTask(tasks[id - 1], id));
    }
    // A worker is waiting: no growth.
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 1, 1)));
    // Both conditions matter: the frame has reached the task, and no worker is left waiting when
    // the next frame is dispatched.
    ASSERT_TRUE(WaitUntil([&] { return tasks[0]->Count() == 1 && mgr->GetIdleThreadNum() == 0; }));
    EXPECT_EQ(1, mgr->GetThreadNum());
    // Every worker busy: one more starts and serves the new work.
    ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 2, 2)));
    // Read without polling, so the new worker must already be counted when Dispatch returns.
    EXPECT_EQ(2, mgr->GetThreadNum());
    ASSERT_TRUE(WaitUntil([&] { return tasks[1]->Count() == 1 && mgr->GetIdleThreadNum() == 0; }));
    // At the maximum nothing more starts.
    ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 3, 3)));
    EXPECT_EQ(2, mgr->GetThreadNum());
    std::string out = testing::internal::GetCapturedStdout();
    size_t first = out.find("TaskMgr(6) increase 1 threads.");
    EXPECT_NE(std::string::npos, first);
    // Looks for a second message after the first. If the first was missing, npos + 1 wraps to 0
    // and the search simply starts at the beginning.
    EXPECT_EQ(std::string::npos, out.find("TaskMgr(6) increase 1 threads.", first + 1));
    // Frees both blocked workers; one of them then takes the third task, whose frame had stayed
    // queued at the maximum of 2 threads.
    release.Open();
    EXPECT_TRUE(WaitUntil([&] { return tasks[2]->Count() == 1; }));
  }
  // Restored after the inner scope has torn down the runtime, so the manager does not see the
  // switch change while it is alive.
  g_bEnableAutoTaskThread = saved;
}

// Static and dynamic insertions alternate, so a list kept purely in arrival order would fail: S1
// comes first in time but must stand fourth.
TEST(TaskTable, DynamicTasksStandBeforeStaticOnesInInsertionOrder) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  ProbeTask* s1 = new ProbeTask(mgr, "S1");
  ProbeTask* d1 = new ProbeTask(mgr, "D1");
  ProbeTask* s2 = new ProbeTask(mgr, "S2");
  ProbeTask* d2 = new ProbeTask(mgr, "D2");
  ProbeTask* d3 = new ProbeTask(mgr, "D3");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(s1, 1));
  mgr->TMInsertTask(d1);
  ASSERT_EQ(1, mgr->TMInsertStaticTask(s2, 2));
  mgr->TMInsertTask(d2);
  // An id set beforehand (as by AllocReqID) is kept and placed by the same
  // rule.
  EXPECT_EQ(33, mgr->AllocReqID(d3));
  mgr->TMInsertTask(d3);
  EXPECT_EQ((std::vector<SarnTask*>{d1, d2, d3, s1, s2}), mgr->Tasks());
  EXPECT_EQ(31, d1->GetTaskID());
  EXPECT_EQ(32, d2->GetTaskID());
  EXPECT_EQ(33, d3->GetTaskID());
  EXPECT_EQ(5, mgr->TaskCount());
  EXPECT_EQ(d2, mgr->FindTaskByName("D2"));
  EXPECT_EQ(s2, mgr->FindTaskByID(2));
  // The name must match as a whole: "D" is a prefix of three listed names and still finds nothing.
  EXPECT_EQ(nullptr, mgr->FindTaskByName("D"));
  EXPECT_EQ(nullptr, mgr->FindTaskByID(34));
}

TEST(TaskTable, AWorkerServesReadyDynamicTasksBeforeStaticOnes) {
  Runtime rt;
  // Built without being opened, so frames pile up first. A single worker then makes the order of
  // service unambiguous.
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    // The name is copied because it is a parameter that ends when record returns; the mutex and
    // the vector outlive the handlers and are taken by reference.
    return [&, name](RecordingTask*, CmdMSG*) {
      // The worker appends while the test thread polls the size below, so both sides take the
      // lock.
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(name);
    };
  };
  RecordingTask* s1 = new RecordingTask(mgr, "S1");
  RecordingTask* d1 = new RecordingTask(mgr, "D1");
  RecordingTask* d2 = new RecordingTask(mgr, "D2");
  s1->onFrame = record("S1");
  d1->onFrame = record("D1");
  d2->onFrame = record("D2");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(s1, 4));
  mgr->TMInsertTask(d1);
  mgr->TMInsertTask(d2);
  // Queued before any worker runs: the static task's frame is the oldest.
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 4, 1)));
  // D2 gets its frame before D1, yet D1 must run first: the place in the list decides, not the age
  // of the frame.
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, d2->GetTaskID(), 1)));
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, d1->GetTaskID(), 1)));
  mgr->open(0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 3;
  }));
  EXPECT_EQ((std::vector<std::string>{"D1", "D2", "S1"}), order);
}

TEST(TaskTable, StaticIdsAreCheckedAndFreedOnRemoval) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 8, 1, 1, false), false);
  // May live on the stack because a refused static insertion leaves the task with its caller,
  // unlike TMInsertTask, which deletes a task it cannot insert.
  ProbeTask spare(mgr, "spare");
  // The two values just outside the static range: 0 means no id, and 31 is the first dynamic one.
  for (unsigned short id : {0, 31}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, mgr->TMInsertStaticTask(&spare, id));
    EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                         "taskmgr[8], TMInsertStaticTask fail, invalid input para."));
  }
  EXPECT_EQ(0, mgr->TMInsertStaticTask(nullptr, 5));

  std::atomic<bool> firstGone(false);
  RecordingTask* first = new RecordingTask(mgr, "first", &firstGone);
  ASSERT_EQ(1, mgr->TMInsertStaticTask(first, 5));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, mgr->TMInsertStaticTask(&spare, 5));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "taskmgr[8], TMInsertStaticTask fail, static task id[5] is already used"));
  EXPECT_EQ(0, spare.GetTaskID());  // a refused task gets no id

  // Remove also deletes the task, so first must not be used after this. Its id 5 becomes free,
  // which the next insertion relies on.
  mgr->Remove(first);
  EXPECT_TRUE(firstGone);
  EXPECT_EQ(0, mgr->TaskCount());
  ProbeTask* second = new ProbeTask(mgr, "second");
  EXPECT_EQ(1, mgr->TMInsertStaticTask(second, 5));
  EXPECT_EQ(second, mgr->FindTaskByID(5));

  // Removing what is not listed is logged and deletes nothing.
  testing::internal::CaptureStdout();
  // The object is still on the stack here, so a Remove that deleted unlisted tasks would free
  // memory that never came from new.
  mgr->Remove(&spare);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskMgr::RemoveTask, Not found the task!!"));
}

TEST(TaskTable, AFailedInsertionDeletesTheTaskAndSetsErrno) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 2, 1, 1, false), false);
  // Use up every dynamic id.
  ProbeTask holder(mgr, "holder");
  testing::internal::CaptureStdout();
  for (unsigned int i = 0; i < 65505; ++i) {
    // One task serves as the requester for all 65505 ids. Resetting its id makes each call start
    // from a task without one; it does not return the id to the allocator, as the count of 0 free
    // ids below shows.
    holder.SetId(0);
    ASSERT_NE(0, mgr->AllocReqID(&holder));
  }
  EXPECT_EQ(0, mgr->GetFreeTaskIDNum());
  std::atomic<bool> destroyed(false);
  // Cleared so that 9999 is the report of this insertion and not a leftover.
  errno = 0;
  mgr->TMInsertTask(new RecordingTask(mgr, "late", &destroyed));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(9999, errno);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(Contains(out,
                       "SarnTaskMgr::TMInsertTask(),alloc task ID failed, delete task,taskmgr=2, "
                       "taskname[late]"));
  EXPECT_EQ(0, mgr->TaskCount());

  // The next successful insertion clears the report.
  ProbeTask* fixed = new ProbeTask(mgr, "fixed");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(fixed, 3));
  ProbeTask* withId = new ProbeTask(mgr, "withId");
  // The allocator is empty, but a task that brings its own id needs no allocation, so this
  // insertion succeeds where the previous dynamic one failed.
  withId->SetId(500);
  mgr->TMInsertTask(withId);
  EXPECT_EQ(0, errno);
  EXPECT_EQ(500, withId->GetTaskID());
}

// Initiative() reads 1 while the task rests and 2 while a worker runs its frame. In the second
// state an end requested from another thread is only noted, and the removal follows once the frame
// is done.
TEST(TaskTable, AnInitiativeTaskEndedWhileRunningIsRemovedAfterItsFrame) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 3, 2, 2, false), true);
  std::atomic<bool> destroyed(false);
  RecordingTask* task = new RecordingTask(mgr, "initiative", &destroyed);
  Gate entered, release;
  task->onFrame = [&](RecordingTask*, CmdMSG*) {
    entered.Open();
    release.Wait();
  };
  mgr->TMInitInsertTask(task);
  EXPECT_EQ(1, task->Initiative());
  const unsigned short id = task->GetTaskID();
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, id, 1)));
  ASSERT_TRUE(entered.Wait());
  EXPECT_EQ(2, task->Initiative());

  // Another thread ends it while a worker runs it: removal waits.
  testing::internal::CaptureStdout();
  // The call reports success although the task stays listed. Deleting it now would pull the object
  // from under the worker that is still inside onFrame.
  EXPECT_EQ(1, task->SarnSetTaskState(TASK_STATE_FINISH));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTaskMgr::RemoveTask, initative task id(31) running, delay remove."));
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(task, mgr->FindTaskByID(id));
  // Until the delayed removal happens, the task can still be found and still accepts frames.
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, id, 2)));

  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  EXPECT_EQ(nullptr, mgr->FindTaskByID(id));
  EXPECT_EQ(65505, mgr->GetFreeTaskIDNum());
}

TEST(TaskTable, AnIdleInitiativeTaskEndedFromAnotherThreadIsDeletedAtOnce) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 3, 1, 1, false), true);
  std::atomic<bool> destroyed(false);
  RecordingTask* task = new RecordingTask(mgr, "initiative", &destroyed);
  mgr->TMInitInsertTask(task);
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, task->GetTaskID(), 1)));
  // The delivery is counted while the frame is still running. Waiting for Initiative() to fall
  // back to 1 as well makes sure the end below meets an idle task and is not delayed.
  ASSERT_TRUE(WaitUntil([&] { return task->Count() == 1 && task->Initiative() == 1; }));
  task->SarnTaskTimeOut();
  // Checked without polling: the deletion happens on the calling thread, within SarnTaskTimeOut,
  // so task is already dangling here.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(0, mgr->TaskCount());
}

// A task whose queued frames the test takes out itself.
class PickedTask : public ProbeTask {
 public:
  using ProbeTask::ProbeTask;
  // Does what a worker would do with one frame, minus the handling. Block and frame are separate
  // objects, so both have to be freed, and the frame is fetched from the block before the block
  // goes.
  void DropHead() {
    ACE_Message_Block* block = nullptr;
    // ACE takes this as an absolute time. Zero lies in the past, so an empty queue returns -1 at
    // once instead of blocking.
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (m_pMsgQueue->dequeue_head(block, &noWait) == -1) return;
    delete SarnBlockFrame(block);
    block->release();
  }
};

// Random insertions (dynamic, static, a low id set beforehand), removals,
// frames queued by Dispatch and by EnqueueHead, picks and give-backs,
// checked against a walk of the task list: the task picked is always the
// first idle task with frames in list order, and a lookup by id finds the
// first listed task with that id.
TEST(TaskTable, PickAndLookupFollowTheListThroughRandomChanges) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  // The fixed seed gives the same sequence of choices in each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(20261225);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Tasks picked but not yet given back. These are raw pointers, so a task in here must not be
  // removed.
  std::vector<PickedTask*> busy;
  auto isBusy = [&](SarnTask* t) { return std::find(busy.begin(), busy.end(), t) != busy.end(); };
  auto listed = [&] {
    std::vector<PickedTask*> tasks;
    // The cast holds because insert() is the only source of listed tasks and creates nothing but
    // PickedTask.
    for (SarnTask* t : mgr->Tasks()) tasks.push_back(static_cast<PickedTask*>(t));
    return tasks;
  };
  // The slow but obvious model: a front-to-back walk whose answer the manager's own pick has to
  // equal.
  auto firstReady = [&]() -> SarnTask* {
    for (PickedTask* t : listed()) {
      if (t->GetTaskState() == TASK_STATE_IDLE && t->QueuedFrames() > 0) return t;
    }
    return nullptr;
  };
  auto firstWithId = [&](unsigned short id) -> SarnTask* {
    for (PickedTask* t : listed()) {
      if (t->GetTaskID() == id) return t;
    }
    return nullptr;
  };
  auto insert = [&] {
    PickedTask* task = new PickedTask(mgr, "t");
    switch (below(3)) {
      case 0:
        mgr->TMInsertTask(task);
        break;
      case 1:
        // With only 29 ids to draw from, collisions are common. A refused task still belongs to
        // the caller and is deleted here.
        if (mgr->TMInsertStaticTask(task, static_cast<unsigned short>(1 + below(29))) == 0) {
          delete task;
        }
        break;
      default:  // may share its id with a static task
        // The preset id is not checked against static tasks, which produces the duplicates that
        // make "first listed" matter in the lookup.
        task->SetId(static_cast<unsigned short>(1 + below(29)));
        mgr->TMInsertTask(task);
        break;
    }
  };

  testing::internal::CaptureStdout();
  for (int i = 0; i < 60; ++i) insert();
  int picks = 0;
  for (int step = 0; step < 4000 && !testing::Test::HasFailure(); ++step) {
    std::vector<PickedTask*> tasks = listed();
    // Weights in percent: 40 dispatch, 25 pick, 20 give back, 5 insert, 5 remove, 5 queue at the
    // head. A branch whose list is empty falls through to the next that fits: r = 70 with nothing
    // busy inserts a task instead.
    const size_t r = below(100);
    if (r < 40 && !tasks.empty()) {
      PickedTask* t = tasks[below(tasks.size())];
      if (t->QueuedFrames() < 8) {
        ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, t->GetTaskID(), 1)));
      }
    } else if (r < 65) {
      SarnTask* expected = firstReady();
      // With no task ready there is nothing to acquire; the step ends here and skips the lookups
      // below as well.
      if (expected == nullptr) continue;
      SarnTask* picked = mgr->AcquireIdleTask();
      ASSERT_EQ(expected, picked) << "step " << step;
      busy.push_back(static_cast<PickedTask*>(picked));
      ++picks;
    } else if (r < 85 && !busy.empty()) {
      const size_t i = below(busy.size());
      busy[i]->DropHead();
      // Zero means the task was given back. Otherwise it stays with its holder, as when a worker
      // goes on with the frames still queued, so it remains in busy.
      if (mgr->ReleaseTask(busy[i]) == 0) busy.erase(busy.begin() + static_cast<long>(i));
    } else if (r < 90) {
      insert();
    } else if (r < 95 && !tasks.empty()) {
      PickedTask* t = tasks[below(tasks.size())];
      // Removal deletes the task, which would leave a dangling pointer in busy.
      if (!isBusy(t)) mgr->Remove(t);
    } else if (!tasks.empty()) {
      PickedTask* t = tasks[below(tasks.size())];
      if (!isBusy(t)) {
        // Puts the frame straight into the task's queue without an id lookup, so the receiver id
        // of 0 does not matter. The manager must still notice that the task became ready.
        ASSERT_TRUE(t->EnqueueHead(NewFrame(MSG_RSP, 0, 1)));
      }
    }
    for (int k = 0; k < 4; ++k) {
      // Half of the lookups fall in 1 to 30, where ids are shared, and half in 31 to 110, which
      // mixes dynamic ids in use with free ones.
      const unsigned short id = static_cast<unsigned short>(
          below(2) == 0 ? 1 + below(30) : 31 + below(80));
      ASSERT_EQ(firstWithId(id), mgr->FindTaskByID(id)) << "id " << id << ", step " << step;
    }
  }
  testing::internal::GetCapturedStdout();
  // Guards against an empty success: if tasks were rarely ready, the comparison of picks would
  // hardly run. About a quarter of the 4000 steps try one.
  EXPECT_GT(picks, 200);
}

TEST(TaskMgrDump, ListsCountersAndEveryTask) {
  Runtime rt;
  // Not opened, so the dump must show no threads at all beside the configured limits of 2 and 3.
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 12, 2, 3, false), false);
  // A task without a name must be printed with an empty one.
  ProbeTask* anon = new ProbeTask(mgr, nullptr);
  ASSERT_EQ(1, mgr->TMInsertStaticTask(anon, 7));
  // This one frame accounts for both ReadyTask=1 and MsgCount=1 in the dump.
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 7, 1)));
  mgr->TMInsertTask(new ProbeTask(mgr, "named"));
  testing::internal::CaptureStdout();
  mgr->DumpInfo();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "DumpInfo begin:"));
  // The free count is 65505 less the single dynamic task; the static one takes nothing from that
  // range.
  EXPECT_TRUE(Contains(out,
                       "TaskmgrID=12,threadnum=0,WaitingThread=0,TaskNum=2,ReadyTask=1,"
                       "CanAllocDynTaskNum=65504,MaxThreadNum=3, MinThreadNum=2, AutoCtrlThread=0,"
                       "ReleaseThreadNum=0"));
  EXPECT_TRUE(Contains(out, "Dump Task:TaskName=named,ID=31,finish=0,State=2,MsgCount=0"));
  EXPECT_TRUE(Contains(out, "Dump Task:TaskName=,ID=7,finish=0,State=2,MsgCount=1"));
  EXPECT_TRUE(Contains(out, "DumpInfo end."));
  // The dump follows the list order, so the dynamic task comes first although it was inserted
  // second.
  EXPECT_LT(out.find("TaskName=named"), out.find("TaskName=,ID=7"));
}

}  // namespace
