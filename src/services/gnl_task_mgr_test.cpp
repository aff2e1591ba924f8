// General task managers: creation from descriptor tables, their thread
// limits under EnableAutoTaskThread, and the choice of task for a request.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "sarn/sarn.h"
#include "support/gnl_testutil.h"
#include "support/testutil.h"

using sarn_test::Contains;
using sarn_test::GnlProcess;
using sarn_test::WaitUntil;

namespace {

TEST(SarnCreateGnlTaskmgrFromDescTest, ANullTableIsRefused) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, SarnCreateGnlTaskmgrFromDesc(nullptr));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnCreateGnlTaskmgrFromDesc, input para taskMgrArray=null"));
}

// Each table is created in a fresh process: the ids registered after the
// client's task manager 1, in order, none opened before the application
// manager opens them.
TEST(SarnCreateGnlTaskmgrFromDescTest, EntriesAreRegisteredInOrderByTheLow8BitsOfTheirId) {
  struct Case {
    const char* what;
    std::vector<SarnGnlTaskMgrDesc> table;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"terminator only", {{0, 0}}, {1}},
      {"two entries", {{5, 2}, {6, 1}, {0, 0}}, {1, 5, 6}},
      {"id above 8 bits", {{0x105, 1}, {0, 0}}, {1, 5}},
      {"entries after the terminator", {{7, 1}, {0, 3}, {8, 1}, {0, 0}}, {1, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GnlProcess proc;
    ASSERT_TRUE(proc.Start("gnldesc", 0));
    EXPECT_EQ(0, SarnCreateGnlTaskmgrFromDesc(c.table.data()));
    EXPECT_EQ(c.ids, SarnAppMgrTestPeer::TaskMgrIds(proc.app));
    for (size_t i = 1; i < c.ids.size(); ++i) {
      SarnTaskMgr* mgr = proc.app->FindTaskMgrByID(static_cast<unsigned char>(c.ids[i]));
      ASSERT_NE(nullptr, dynamic_cast<SarnGnlTaskMgr*>(mgr));
      EXPECT_FALSE(mgr->IsOpen());
    }
    proc.app->Check();
    for (size_t i = 1; i < c.ids.size(); ++i) {
      EXPECT_TRUE(proc.app->FindTaskMgrByID(static_cast<unsigned char>(c.ids[i]))->IsOpen());
    }
    EXPECT_TRUE(proc.Stop()) << "frames leaked";
  }
}

// ---- Thread limits ----

const unsigned char kBlockMgr = 9;
const unsigned int kCmdBlock = 0x3001;

// Holds every request in its handler until opened; bounded, so a
// regression ends the test instead of hanging it.
struct Gate {
  void Enter() {
    ++inside;
    latch.Wait(std::chrono::seconds(10));
    --inside;
  }
  sarn_test::Gate latch;
  std::atomic<int> inside{0};
};
Gate* g_pGate = nullptr;

AsnType* BlockingHandler(SarnGnlTask*, AsnType*) {
  g_pGate->Enter();
  return nullptr;
}

const SarnTaskHandlerStru kBlockHandlers[] = {
    {kBlockMgr, kCmdBlock, &CreateSarnGnlTask, nullptr, nullptr, &BlockingHandler, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Thread number 4.  Automatic control off: 4 workers from the start and no
// more however many requests wait.  On: 1 worker, one more for each request
// inserted while none waits, up to 4.
TEST(SarnGnlTaskMgrTest, EnableAutoTaskThreadChoosesTheThreadLimits) {
  struct Case {
    const char* cfg;
    int atOpen;
    int busy;  // workers at most
  };
  const Case cases[] = {{"EnableAutoTaskThread = 0\n", 4, 4}, {"EnableAutoTaskThread = 1\n", 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    Gate gate;
    g_pGate = &gate;
    GnlProcess proc;
    ASSERT_TRUE(proc.Start("gnlthreads", kBlockMgr, c.cfg));
    const SarnGnlTaskMgrDesc desc[] = {{kBlockMgr, 4}, {0, 0}};
    ASSERT_EQ(0, SarnCreateGnlTaskmgrFromDesc(desc));
    SarnTaskCreator::Instance()->RegisterTask2(kBlockHandlers);
    proc.app->Check();
    SarnTaskMgr* mgr = proc.app->FindTaskMgrByID(kBlockMgr);
    EXPECT_TRUE(WaitUntil([&] { return mgr->GetThreadNum() == c.atOpen; })) << mgr->GetThreadNum();

    // One request at a time: each has its task (growth is decided as it is
    // inserted) and runs as long as a worker is free.
    const unsigned short freeIds = mgr->GetFreeTaskIDNum();
    const int kRequests = 7;
    for (int i = 0; i < kRequests; ++i) {
      SCOPED_TRACE(testing::Message() << "request " << i);
      ASSERT_TRUE(proc.Request(kBlockMgr, kCmdBlock, static_cast<unsigned short>(i), ""));
      EXPECT_TRUE(WaitUntil([&] { return freeIds - mgr->GetFreeTaskIDNum() == i + 1; }));
      EXPECT_TRUE(WaitUntil([&] { return gate.inside.load() == std::min(i + 1, c.busy); }))
          << gate.inside.load();
    }
    EXPECT_EQ(c.busy, mgr->GetThreadNum());

    gate.latch.Open();
    EXPECT_TRUE(proc.ClientGot(kRequests));
    SarnTaskCreator::Instance()->UnregisterTask2(kBlockHandlers);
    EXPECT_TRUE(proc.Stop()) << "frames leaked";
    g_pGate = nullptr;
  }
}

// ---- The task for a request ----

const unsigned char kGnlMgr = 5;
const unsigned int kCmdRegistered = 0x3101;
const unsigned int kCmdUnregistered = 0x3102;

class RegisteredTask : public SarnGnlTask {
 public:
  explicit RegisteredTask(SarnTaskMgr* mgr) : SarnGnlTask(mgr, "Registered") {}
};
class FactoryTask : public SarnGnlTask {
 public:
  explicit FactoryTask(SarnTaskMgr* mgr) : SarnGnlTask(mgr, "Factory") {}
};
SarnTask* CreateRegisteredTask(SarnTaskMgr* mgr) { return new RegisteredTask(mgr); }
SarnGnlTask* CreateFactoryTask(SarnTaskMgr* mgr) { return new FactoryTask(mgr); }
SarnGnlTask* CreateNoTask(SarnTaskMgr*) { return nullptr; }

const SarnTaskHandlerStru kCreateHandlers[] = {
    {kGnlMgr, kCmdRegistered, &CreateRegisteredTask, nullptr, nullptr, nullptr, nullptr},
    {kGnlMgr, SARN_CMD_PROC_BTW, &CreateRegisteredTask, nullptr, nullptr, nullptr, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The task creator's record first; for 0xC001 and 0xC002 then the
// application manager's factory of that code, then a plain general task
// named "SarnGnlTask"; for any other code nothing.
TEST(SarnGnlTaskMgrTest, SarnCreateTaskAsksTheTaskCreatorThenTheEventFactoriesThenMakesAGeneralTask) {
  GnlProcess proc;
  ASSERT_TRUE(proc.Start("gnlcreate", kGnlMgr));
  const SarnGnlTaskMgrDesc desc[] = {{kGnlMgr, 1}, {0, 0}};
  ASSERT_EQ(0, SarnCreateGnlTaskmgrFromDesc(desc));
  SarnTaskMgr* mgr = proc.app->FindTaskMgrByID(kGnlMgr);
  SarnTaskCreator::Instance()->RegisterTask2(kCreateHandlers);

  enum Made { NONE, REGISTERED, FACTORY, PLAIN };
  struct Case {
    const char* what;
    unsigned int cmd;
    SarnGnlTaskFactory procInFactory;  // registered before the call when set
    Made made;
  };
  const Case cases[] = {
      {"ordinary code with a record", kCmdRegistered, nullptr, REGISTERED},
      {"ordinary code without one", kCmdUnregistered, nullptr, NONE},
      {"0xC001 without any factory", SARN_CMD_PROC_IN, nullptr, PLAIN},
      {"0xC001 with a factory that makes nothing", SARN_CMD_PROC_IN, &CreateNoTask, PLAIN},
      {"0xC001 with a factory", SARN_CMD_PROC_IN, &CreateFactoryTask, FACTORY},
      {"0xC002 with a record", SARN_CMD_PROC_BTW, nullptr, REGISTERED},
  };
  bool named = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.procInFactory != nullptr) {
      ASSERT_EQ(0, SarnAppMgrTestPeer::RegTaskFactory(proc.app, 0, c.procInFactory));
    }
    std::unique_ptr<SarnCmdMSG> frame(sarn_test::NewAsnRequest(c.cmd, 1, 0, kGnlMgr, 1, ""));
    SarnTask* task = mgr->SarnCreateTask(frame.get());
    switch (c.made) {
      case NONE:
        EXPECT_EQ(nullptr, task);
        break;
      case REGISTERED:
        EXPECT_NE(nullptr, dynamic_cast<RegisteredTask*>(task));
        break;
      case FACTORY:
        EXPECT_NE(nullptr, dynamic_cast<FactoryTask*>(task));
        break;
      case PLAIN:
        ASSERT_NE(nullptr, task);
        EXPECT_TRUE(typeid(*task) == typeid(SarnGnlTask));
        // Inserted so that its name can be looked up (the first of that
        // name is found); the task manager deletes it.
        mgr->TMInsertTask(task);
        if (!named) EXPECT_EQ(task, mgr->FindTaskByName("SarnGnlTask"));
        named = true;
        task = nullptr;
        break;
    }
    delete task;
  }
  EXPECT_EQ(nullptr, mgr->SarnCreateTask(nullptr));
  EXPECT_TRUE(WaitUntil([&] {
    return Contains(proc.Logs(), "SarnGnlTaskMgr::SarnCreateTask return new SarnGnlTask.");
  }));
  SarnTaskCreator::Instance()->UnregisterTask2(kCreateHandlers);
  EXPECT_TRUE(proc.Stop()) << "frames leaked";
}

TEST(SarnGnlTaskMgrTest, CreateSarnGnlTaskMakesAGeneralTaskForItsTaskManager) {
  GnlProcess proc;
  ASSERT_TRUE(proc.Start("gnlfactory", kGnlMgr));
  SarnTaskMgr* mgr = proc.app->FindTaskMgrByID(GnlProcess::kClientMgr);
  SarnTask* task = CreateSarnGnlTask(mgr);
  ASSERT_NE(nullptr, task);
  EXPECT_TRUE(typeid(*task) == typeid(SarnGnlTask));
  mgr->TMInsertTask(task);
  EXPECT_EQ(task, mgr->FindTaskByName("SarnGnlTask"));
  EXPECT_TRUE(proc.Stop()) << "frames leaked";
}

}  // namespace
