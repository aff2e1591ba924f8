// The task base: routing of RecvMsg, the pre-work hook, state setters, the
// task-exit callback, EnqueueHead, timer frames, dumps, destruction.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/app_mgr_internal.h"
#include "support/taskmgr_testutil.h"

namespace {

using sarn_test::Contains;
using sarn_test::NewFrame;
using sarn_test::ProbeTask;
using sarn_test::ProbeTaskMgr;
using sarn_test::RecordingTask;
using sarn_test::Runtime;

// Command codes seen by the task-exit callback.
std::vector<int> g_exitCmds;
// The callback is a plain function pointer and cannot carry state, so it records into a global
// that SetUp clears.
void RecordExit(int cmd) { g_exitCmds.push_back(cmd); }
// Drops the code. If g_exitCmds stays unchanged after this one is installed, the earlier callback
// was really replaced.
void OtherExit(int) {}

// Installs a recording exit callback for each test. The hook and the callback are process-wide, so
// TearDown removes both to keep them from reaching the next test.
class TaskTest : public testing::Test {
 protected:
  void SetUp() override {
    g_exitCmds.clear();
    TEMITProxy::Instance()->SetOnTaskExitProxy(RecordExit);
  }
  void TearDown() override {
    SetPreWorkTaskMsgFunc(nullptr);
    // Passing a null callback would keep the recorder installed, so the proxy itself is destroyed.
    TEMITProxy::Destroy();
  }
  // Hands one frame to RecvMsg and frees it, as a worker does.
  static void Deliver(SarnTask* task, SarnCmdMSG* frame) {
    // RecvMsg does not take the frame over. It runs on the test thread here, so its effects can be
    // checked as soon as it returns.
    task->RecvMsg(frame);
    delete frame;
  }
};

// In the request rows, receiver ids 1, 5 and 30 give 'R' while 0, 31 and 40 give 'Q', which puts
// the upper limit between 30 and 31. Internal requests give 'Q' and responses 'R' whatever the id.
// Registration, exit and heartbeat frames reach neither operation.
TEST_F(TaskTest, RecvMsgRoutesByTypeAndReceiverTaskId) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  struct Case {
    unsigned char type;
    unsigned short rch;
    char kind;  // 0: no operation is called
  };
  const Case cases[] = {
      {MSG_BC_REQ, 5, 'R'},       {MSG_BC_REQ, 0, 'Q'},       {MSG_BC_REQ, 31, 'Q'},
      {MSG_REQ, 30, 'R'},         {MSG_REQ, 1, 'R'},          {MSG_REQ, 40, 'Q'},
      {MSG_INTERNAL_REQ, 5, 'Q'}, {MSG_INTERNAL_REQ, 0, 'Q'}, {MSG_BC_RSP, 0, 'R'},
      {MSG_RSP, 31, 'R'},         {MSG_DISPFAIL_RSP, 9, 'R'}, {MSG_REG_REQ, 0, 0},
      {MSG_EXIT, 5, 0},           {MSG_HEARTBEAT, 0, 0},
  };
  int cmd = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " rch " << c.rch);
    RecordingTask task(mgr, "t");
    g_exitCmds.clear();
    // Each row gets its own command code, starting at 1001, so a delivery or callback left over
    // from another row cannot pass for this one.
    Deliver(&task, NewFrame(c.type, c.rch, ++cmd));
    auto got = task.Deliveries();
    if (c.kind == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.kind, got[0].kind);
      EXPECT_EQ(static_cast<unsigned int>(cmd), got[0].cmdCode);
    }
    // The exit callback runs whatever the branch was.
    EXPECT_EQ(std::vector<int>{cmd}, g_exitCmds);
  }
}

// Timers 11 and 13 are time-outs and go when the response arrives. Timer 12 is an interval timer
// and has to survive, which gives the count of 1.
TEST_F(TaskTest, AResponseCancelsTheTimeOutTimersOnlyAndCarriesItsErrorCode) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  RecordingTask task(mgr, "t");
  task.AddTimer(new SarnTimer{nullptr, TIMER_TYPE_TIMEOUT, 11, 0});
  task.AddTimer(new SarnTimer{nullptr, TIMER_TYPE_INTERVAL, 12, 0});
  task.AddTimer(new SarnTimer{nullptr, TIMER_TYPE_TIMEOUT, 13, 0});
  SarnCmdMSG* rsp = NewFrame(MSG_RSP, 31, 5);
  rsp->ErrCode = 0x1234;
  Deliver(&task, rsp);
  ASSERT_EQ(1u, task.Count());
  // Deliver has already freed the frame, so the check reads the copy kept by the recording task.
  EXPECT_EQ(0x1234, task.Deliveries()[0].errCode);
  EXPECT_EQ(1u, task.TimerCount());
  EXPECT_EQ(nullptr, task.FindTimerByType(TIMER_TYPE_TIMEOUT));
  ASSERT_NE(nullptr, task.FindTimerByID(12));
}

int g_hookCalls = 0;
// Returning 0 tells RecvMsg to refuse the frame. The counter shows which message types are put to
// the hook at all.
int RefuseAll(SarnCmdMSG*) {
  ++g_hookCalls;
  return 0;
}

// Three tasks get the same refusal. Task 40 is dynamic and ordinary, so it is flagged as finished.
// Task 7 has an id in the static range, and task 41 is dynamic but an initiative task, so both
// live on.
TEST_F(TaskTest, ARefusingPreWorkHookSkipsTheFrameAndEndsOnlyADynamicOrdinaryTask) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  SetPreWorkTaskMsgFunc(RefuseAll);
  struct Case {
    unsigned short id;
    int initiative;
    bool ends;
  };
  for (const Case& c : {Case{40, 0, true}, Case{7, 0, false}, Case{41, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "task " << c.id << " initiative " << c.initiative);
    RecordingTask task(mgr, "t");
    task.SetId(c.id);
    task.SetInitiative(c.initiative);
    g_exitCmds.clear();
    testing::internal::CaptureStdout();
    SarnCmdMSG* frame = NewFrame(MSG_REQ, c.id, 321);
    frame->SenderProcID = 66;
    Deliver(&task, frame);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out, "g_pfunHandleMsgBefTaskWork fail,SPID=66,CMD=321"));
    EXPECT_EQ(c.ends, Contains(out, "SarnTask::RecvMsg PreProcess Failed, dynamic task  " +
                                        std::to_string(c.id) + " will exit."));
    // Refusal sets the finish flag only for the ordinary dynamic task. In all three cases the
    // frame is not delivered and, unlike on the normal path, the exit callback is not run.
    EXPECT_EQ(c.ends ? 1 : 0, task.Finish());
    EXPECT_EQ(0u, task.Count());
    EXPECT_TRUE(g_exitCmds.empty());
  }
}

TEST_F(TaskTest, ThePreWorkHookSeesRequestsAndResponsesOnly) {
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), false);
  SetPreWorkTaskMsgFunc(RefuseAll);
  RecordingTask task(mgr, "t");
  task.SetId(9);
  g_hookCalls = 0;
  testing::internal::CaptureStdout();
  // The hook refuses whatever it is asked about, so a frame that is delivered was not put to it.
  // The internal request and the dispatch-failure response make the count 2; the timer frame adds
  // nothing to it.
  Deliver(&task, NewFrame(MSG_INTERNAL_REQ, 9, 1));
  Deliver(&task, NewFrame(MSG_DISPFAIL_RSP, 9, 2));
  SarnCmdMSG* timer = NewFrame(MSG_TIMER, 9, 3);
  Deliver(&task, timer);
  EXPECT_EQ(0, g_hookCalls);
  EXPECT_EQ(2u, task.Count());
  // These four types do go through the hook. Each raises the call counter by one and is refused,
  // so the delivery count stays at 2.
  for (unsigned char type : {MSG_BC_REQ, MSG_REQ, MSG_BC_RSP, MSG_RSP}) {
    Deliver(&task, NewFrame(type, 9, 4));
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(4, g_hookCalls);
  EXPECT_EQ(2u, task.Count());
}

// Only busy and idle are stored as the state. The end states set the finish flag and leave the
// stored state alone, so a task can be idle and finished at once.
TEST_F(TaskTest, StateSettersStoreBusyAndIdleAndOnlyFlagTheEnd) {
  ProbeTask task(nullptr, "t");
  testing::internal::CaptureStdout();
  // The public setter refuses idle with 0 and a message. SetTaskState_i accepts it, as the later
  // step from busy back to idle shows.
  EXPECT_EQ(0, task.SarnSetTaskState(TASK_STATE_IDLE));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "The state of task can't be set with TASK_STATE_IDLE!!"));
  // An unknown value is accepted with 1 but changes nothing, so the new task is still idle.
  EXPECT_EQ(1, task.SetTaskState_i(7));
  EXPECT_EQ(TASK_STATE_IDLE, task.GetTaskState());
  EXPECT_EQ(1, task.SarnSetTaskState(TASK_STATE_BUSY));
  EXPECT_EQ(TASK_STATE_BUSY, task.GetTaskState());
  EXPECT_EQ(1, task.SetTaskState_i(TASK_STATE_IDLE));
  EXPECT_EQ(TASK_STATE_IDLE, task.GetTaskState_i());
  EXPECT_EQ(0, task.Finish());
  EXPECT_EQ(1, task.SarnSetTaskState(TASK_STATE_FINISH));
  // Finish was requested while the task was idle, and idle is still what the getter reports. The
  // request is visible through Finish alone.
  EXPECT_EQ(TASK_STATE_IDLE, task.GetTaskState());
  EXPECT_EQ(1, task.Finish());

  ProbeTask timedOut(nullptr, "t");
  EXPECT_EQ(1, timedOut.SarnTaskTimeOut());
  EXPECT_EQ(1, timedOut.Finish());

  // An initiative task without a task manager can only log.
  ProbeTask orphan(nullptr, "t");
  // Ending an initiative task goes through its task manager. With none set, the call has to log
  // the error and return without using the null pointer.
  orphan.SetInitiative(1);
  testing::internal::CaptureStdout();
  orphan.SarnSetTaskState(TASK_STATE_TIMEOUT);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::SarnSetTaskStateInterior error: m_pTaskMgrInst is NULL."));
}

TEST_F(TaskTest, ANullExitCallbackKeepsTheEarlierOne) {
  ProbeTask task(nullptr, "t");
  TEMITProxy::Instance()->SetOnTaskExitProxy(nullptr);
  // A registration request reaches no task operation but still runs the exit callback, so the
  // callback is the only thing observed here.
  Deliver(&task, NewFrame(MSG_REG_REQ, 0, 55));
  EXPECT_EQ(std::vector<int>{55}, g_exitCmds);
  TEMITProxy::Instance()->SetOnTaskExitProxy(OtherExit);
  Deliver(&task, NewFrame(MSG_REG_REQ, 0, 56));
  EXPECT_EQ(std::vector<int>{55}, g_exitCmds);
  EXPECT_EQ(TEMITProxy::Instance(), TEMITProxy::Instance());
}

TEST_F(TaskTest, EnqueueHeadPutsAFrameFirstAndRefusesOneTooLong) {
  ProbeTask task(nullptr, "t");
  ASSERT_EQ(0, task.QueuedFrames());
  // With the header added, the frame is exactly as long as the maximum. Raising MsgLen by 1 puts
  // it just over the limit.
  SarnCmdMSG* tooLong = NewFrame(MSG_RSP, 0, 1, SarnGetMsgMaxLen() - SARN_CMDMSG_HEADLEN);
  tooLong->MsgLen += 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(task.EnqueueHead(tooLong));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnTask::EnqueueHead message length is more than max length."));
  EXPECT_EQ(0u, task.QueuedFrames());
  // A refused frame still belongs to the caller. Its length is put back to match the allocation
  // before the test deletes it.
  tooLong->MsgLen -= 1;
  delete tooLong;
  EXPECT_FALSE(task.EnqueueHead(nullptr));

  SarnCmdMSG* first = NewFrame(MSG_RSP, 0, 1);
  SarnCmdMSG* second = NewFrame(MSG_RSP, 0, 2);
  ASSERT_TRUE(task.EnqueueHead(first));
  ASSERT_TRUE(task.EnqueueHead(second));
  EXPECT_EQ(2u, task.QueuedFrames());
  // Each call puts its frame in front of the earlier ones, so the frame queued last is the first
  // to be read.
  EXPECT_EQ(second, task.PeekHead());
  // The queue owns both: the destructor frees them.
}

TEST_F(TaskTest, TheDestructorFreesQueuedFramesAlsoFromADeactivatedQueue) {
  // The same count is compared after the inner block, where leaving the scope runs the task's
  // destructor with two frames still queued.
  const long before = SarnGetLiveFrameCount();
  {
    ProbeTask task(nullptr, "t");
    ASSERT_TRUE(task.EnqueueHead(NewFrame(MSG_RSP, 0, 1)));
    ASSERT_TRUE(task.EnqueueHead(NewFrame(MSG_RSP, 0, 2)));
  }
  EXPECT_EQ(before, SarnGetLiveFrameCount());

  // At exit a sleeping worker that is woken deactivates every task queue;
  // a frame queued just before stays in the deactivated queue.
  Runtime rt;
  ProbeTaskMgr* mgr = rt.Add(new ProbeTaskMgr(rt.app(), nullptr, 1, 1, 1, false), true);
  ProbeTask* task = new ProbeTask(mgr, "t");
  ASSERT_EQ(1, mgr->TMInsertStaticTask(task, 3));
  // The worker has to be asleep before the exit flag is set. The dispatch below then wakes it, and
  // it finds the flag instead of handling the frame.
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return mgr->GetIdleThreadNum() == 1; }));
  SarnSetExitFlag();
  ASSERT_EQ(0, mgr->Dispatch(NewFrame(MSG_RSP, 3, 1)));
  ASSERT_TRUE(rt.StopThreads());
  // The first dispatch was accepted while the queue was still active, and nobody read that frame.
  // It is the one the destructor has to free.
  EXPECT_EQ(1u, task->QueuedFrames());
  SarnCmdMSG* late = NewFrame(MSG_RSP, 3, 2);
  testing::internal::CaptureStdout();
  // The queue is deactivated by now, so the dispatch fails with -1 and the frame stays with the
  // test, which deletes it.
  EXPECT_EQ(-1, mgr->Dispatch(late));
  testing::internal::GetCapturedStdout();
  delete late;
  rt.Shutdown();  // deletes the task and checks that no frame is left
}

// Feeds hand-made timer frames straight into RecvMsg. No reactor is involved, so the timer ids 7
// and 8 are simply set in the records.
TEST_F(TaskTest, TimerFramesAreCheckedAgainstTheTaskTimers) {
  struct TimerTask : ProbeTask {
    using ProbeTask::ProbeTask;
    void SarnTaskTimeInterval(long timerId) override { intervals.push_back(timerId); }
    void OnTimeOut() { ++timeouts; }
    std::vector<long> intervals;
    int timeouts = 0;
  };
  TimerTask task(nullptr, "t");
  task.SetId(44);
  SarnTimer* interval = new SarnTimer{nullptr, TIMER_TYPE_INTERVAL, 7, 0};
  // The cast turns a member pointer of the derived task into one of the base. Calling it through
  // the base is valid because the object really is a TimerTask.
  SarnTimer* timeout =
      new SarnTimer{static_cast<SarnTaskCallBack>(&TimerTask::OnTimeOut), TIMER_TYPE_TIMEOUT, 8, 0};
  task.AddTimer(interval);
  task.AddTimer(timeout);
  // Both records were created with task id 0, before the task's id was applied to them, and both
  // must now show 44.
  task.FreshTaskIDForTimer();
  EXPECT_EQ(44, interval->m_usTaskID);
  EXPECT_EQ(44, timeout->m_usTaskID);

  auto timerFrame = [](SarnTimer* record) {
    // The size is that of a pointer, since a timer frame carries the address of its record and not
    // a copy.
    CmdMSG* frame = new (CMDMSG_HEADLEN + sizeof(record)) CmdMSG;
    frame->MsgType = MSG_TIMER;
    frame->ReceiverCmdHandle = 44;
    frame->MsgLen = sizeof(record);
    std::memcpy(frame->Body(), &record, sizeof(record));
    return frame;
  };
  auto deliver = [&](SarnTimer* record) {
    CmdMSG* frame = timerFrame(record);
    task.RecvMsg(frame);
    delete frame;
  };

  // An interval timer may expire any number of times. Two frames give two calls with id 7, and the
  // record remains listed.
  deliver(interval);
  deliver(interval);
  EXPECT_EQ((std::vector<long>{7, 7}), task.intervals);
  EXPECT_EQ(interval, task.FindTimerByID(7));

  deliver(timeout);
  EXPECT_EQ(1, task.timeouts);
  EXPECT_EQ(nullptr, task.FindTimerByID(8));  // a time-out fires once

  // A record that is no longer listed (cancelled after its frame was made).
  testing::internal::CaptureStdout();
  // The address is only compared with the listed records. The ended record is no longer among
  // them, so the callback count stays at 1.
  deliver(timeout);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "Receive a invalid Timer(0x"));
  EXPECT_EQ(1, task.timeouts);
  EXPECT_EQ(1u, task.TimerCount());
}

TEST_F(TaskTest, DumpShowsTheTaskAndItsTimers) {
  ProbeTask task(nullptr, nullptr);
  task.SetId(12);
  ASSERT_TRUE(task.EnqueueHead(NewFrame(MSG_RSP, 0, 1)));
  task.AddTimer(new SarnTimer{nullptr, TIMER_TYPE_INTERVAL, 99, 12});
  testing::internal::CaptureStdout();
  task.DumpInfo();
  std::string out = testing::internal::GetCapturedStdout();
  // A null name is printed as an empty one. State=2 is the state of a new task, which is idle.
  EXPECT_TRUE(Contains(out, "Dump Task:TaskName=,ID=12,finish=0,State=2,MsgCount=1"));
  EXPECT_TRUE(Contains(out, "TimerID=99,TimerType=1"));
  // Despite its name this changes the task's name. The id in the next dump is still 12.
  task.SetTaskID("renamed");
  testing::internal::CaptureStdout();
  task.DumpInfo_i();
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "Dump Task:TaskName=renamed,ID=12"));
}

TEST_F(TaskTest, FillCmdMsgHeadWritesTheSenderIdentityOverACleanFrame) {
  g_AppInstProcID = 301;
  g_AppInstProcHandle = 7;
  g_AppInstDeskID = 2;
  ProbeTask task(nullptr, "t");
  task.SetId(45);
  CmdMSG* frame = new (CMDMSG_HEADLEN + 100) CmdMSG;
  // Fills header and body with a visible pattern, so any byte FillCmdMsgHead leaves untouched
  // shows up. MsgLen is set again afterwards, because the body length to be cleared is taken from
  // it.
  std::memset(static_cast<void*>(frame), 0xAB, CMDMSG_HEADLEN + 100);
  frame->MsgLen = 100;
  task.FillCmdMsgHead(frame);
  EXPECT_EQ(SARN_MSG_VERSION, frame->Version);
  EXPECT_EQ(0x7F000001u, frame->SenderProcIP);
  EXPECT_EQ(301, frame->SenderProcID);
  EXPECT_EQ(7, frame->SenderProcHandle);
  EXPECT_EQ(2, frame->SenderDeskID);
  EXPECT_EQ(45, frame->SenderCmdHandle);
  // The length was 100 on entry and is cleared with the rest of the header, so a caller has to set
  // it again before using the body.
  EXPECT_EQ(0u, frame->MsgLen);
  EXPECT_EQ(0, frame->ReceiverProcID);
  EXPECT_EQ(0u, frame->CmdCode);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, frame->Body()[i]) << i;
  delete frame;
  // These are process-wide values, and other tests expect to start without an identity.
  g_AppInstProcID = g_AppInstProcHandle = g_AppInstDeskID = 0;
}

}  // namespace
