#include <ace/Thread_Manager.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "support/testutil.h"
#include "support/task_creator_testutil.h"

namespace {

using namespace sarn_creator_test;

// What the recording tasks saw: (task manager id, CmdCode) per request.
std::mutex g_SeenMutex;
std::vector<std::pair<int, unsigned int>> g_Seen;

std::vector<std::pair<int, unsigned int>> Seen() {
  std::lock_guard<std::mutex> lock(g_SeenMutex);
  return g_Seen;
}

// Records every request it gets, then finishes.
class RecordingTask : public SarnTask {
 public:
  explicit RecordingTask(SarnTaskMgr* mgr) : SarnTask(mgr, "RecordingTask"), m_pMgr(mgr) {}
  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override {
    {
      std::lock_guard<std::mutex> lock(g_SeenMutex);
      g_Seen.emplace_back(m_pMgr->GetTaskMgrID(), pCmdMsg->CmdCode);
    }
    SarnSetTaskState(TASK_STATE_FINISH);
  }

 private:
  SarnTaskMgr* m_pMgr;
};

SarnTask* CreateRecorder(SarnTaskMgr* mgr) { return new RecordingTask(mgr); }

// A task manager that creates the task for a new request through the
// registry, as the general task managers do.
class RegistryTaskMgr : public SarnTaskMgr {
 public:
  using SarnTaskMgr::SarnTaskMgr;
  SarnTask* SarnCreateTask(CmdMSG* pCmdMsg) override {
    return SarnTaskCreator::Instance()->CreateTask(GetTaskMgrID(), static_cast<int>(pCmdMsg->CmdCode),
                                                   this);
  }
};

// An application manager with task managers 2 and 3, shut down the way the
// process shuts down.
class TwoTaskMgrs {
 public:
  TwoTaskMgrs() : m_pApp(new SarnAppMgr) {
    for (unsigned char id : {2, 3}) {
      m_pApp->TMInsertTaskMgr(new RegistryTaskMgr(m_pApp, m_pApp->getThrdMgr(), id, 2, 2, false), true);
    }
  }
  ~TwoTaskMgrs() {
    SetSarnAppExit(true);
    m_pApp->ReleaseAllThread();
    m_pApp->getThrdMgr()->wait();
    delete m_pApp;
    SetSarnAppExit(false);
  }
  // The receive path's steps: the pre-dispatch hook, then the task manager
  // named by ReceiverModule.  0 dispatched; -1 refused (frame freed here).
  int Receive(SarnCmdMSG* msg) {
    if (SarnTaskCreatorImpl::ForwardCommand(msg) == 0) return -1;
    SarnTaskMgr* mgr = m_pApp->FindTaskMgrByID(msg->ReceiverModule);
    if (mgr != nullptr && mgr->Dispatch(msg) == 0) return 0;
    delete msg;
    return -1;
  }
  SarnTaskMgr* Mgr(unsigned char id) { return m_pApp->FindTaskMgrByID(id); }

 private:
  SarnAppMgr* m_pApp;
};

TEST_F(TaskCreatorTest, CreateTaskCallsTheRegisteredFunction) {
  TwoTaskMgrs runtime;
  SarnTaskMgr* mgr = runtime.Mgr(3);
  ASSERT_NE(nullptr, mgr);

  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, m_pCreator->CreateTask(5, 1000, mgr));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(log, "TaskMgr(5), CmdCode(1000): No CreateTaskFunc Registered!\n")) << log;

  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, m_pCreator->CreateTask(5, 49153, mgr));
  EXPECT_EQ(nullptr, m_pCreator->CreateTask(5, 49154, mgr));
  EXPECT_FALSE(Contains(testing::internal::GetCapturedStdout(), "No CreateTaskFunc Registered"))
      << "0xC001 and 0xC002 are silent";

  SarnTaskHandlerStru rec = Rec(5, 1000, CreateRecorder);
  m_pCreator->RegisterTask1(&rec);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, m_pCreator->CreateTask(5, 1000, nullptr));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "CreateTask fail, input para pTaskMgr=NULL! TaskMgrID=5, Cmd=1000\n"));
  EXPECT_EQ(nullptr, m_pCreator->CreateTask(6, 1000, mgr));

  SarnTask* task = m_pCreator->CreateTask(5, 1000, mgr);
  ASSERT_NE(nullptr, dynamic_cast<RecordingTask*>(task));
  delete task;

  // A creation function may itself register: it runs outside the lock.
  struct Nested {
    static SarnTask* Create(SarnTaskMgr* m) {
      SarnTaskHandlerStru inner = Rec(5, 1001, CreateRecorder);
      SarnTaskCreator::Instance()->RegisterTask1(&inner);
      return new RecordingTask(m);
    }
  };
  SarnTaskHandlerStru nested = Rec(5, 1002, Nested::Create);
  m_pCreator->RegisterTask1(&nested);
  task = m_pCreator->CreateTask(5, 1002, mgr);
  ASSERT_NE(nullptr, task);
  delete task;
  SarnTaskHandlerStru got = {};
  EXPECT_TRUE(m_pCreator->GetTaskHandler(5, 1001, &got));
}

TEST_F(TaskCreatorTest, FramesAreForwardedToTheTaskManagerThatRegistered) {
  {
    std::lock_guard<std::mutex> lock(g_SeenMutex);
    g_Seen.clear();
  }
  SarnTaskHandlerStru list[] = {Rec(3, 1000, CreateRecorder), Rec(2, 2000, CreateRecorder),
                                Rec(3, 2000, CreateRecorder), Rec(0, 0, nullptr)};
  m_pCreator->RegisterTask2(list);
  {
    TwoTaskMgrs runtime;
    testing::internal::CaptureStdout();
    // ReceiverModule 0: redirected to 3, where a task is made for it.
    EXPECT_EQ(0, runtime.Receive(NewFrame(1000, 0)));
    // ReceiverModule 3 for a command registered under 2 and 3: stays at 3.
    EXPECT_EQ(0, runtime.Receive(NewFrame(2000, 3)));
    // ReceiverModule 2 for a command registered only under 3: stays at 2,
    // which has no creation function for it.
    EXPECT_EQ(-1, runtime.Receive(NewFrame(1000, 2)));
    ASSERT_TRUE(sarn_test::WaitUntil([] { return Seen().size() == 2; }));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(log, "TaskMgr(2), CmdCode(1000): No CreateTaskFunc Registered!")) << log;
  }
  std::vector<std::pair<int, unsigned int>> seen = Seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{{3, 1000}, {3, 2000}}), seen);

  // With ignoremid "true" the lowest registered module wins, whatever
  // ReceiverModule says.
  Renew("ignoremid = true\n");
  {
    std::lock_guard<std::mutex> lock(g_SeenMutex);
    g_Seen.clear();
  }
  {
    TwoTaskMgrs runtime;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, runtime.Receive(NewFrame(1000, 2)));
    EXPECT_EQ(0, runtime.Receive(NewFrame(2000, 3)));
    EXPECT_EQ(0, runtime.Receive(NewFrame(2000, 0)));
    ASSERT_TRUE(sarn_test::WaitUntil([] { return Seen().size() == 3; }));
    testing::internal::GetCapturedStdout();
  }
  seen = Seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{{2, 2000}, {2, 2000}, {3, 1000}}), seen);
}

}  // namespace
