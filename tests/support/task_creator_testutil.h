#ifndef SARN_TESTS_SUPPORT_TASK_CREATOR_TESTUTIL_H_
#define SARN_TESTS_SUPPORT_TASK_CREATOR_TESTUTIL_H_

// Helpers of the task creator tests: records, frames, and a fixture that
// gives each test an empty registry and a singleton read from its own
// sarn.cfg.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "sarn/frame.h"
#include "support/testutil.h"
#include "taskmgr/task_creator_internal.h"
#include "support/taskmgr_testutil.h"

namespace sarn_creator_test {

using sarn_test::ReadFile;
using sarn_test::TempSarnRoot;

// Creation and handler functions of the records.  Only their addresses
// matter here; each does something of its own so that no two are folded into
// one address.
inline std::atomic<int> g_iCalls{0};
inline SarnTask* CreateA(SarnTaskMgr*) { g_iCalls += 1; return nullptr; }
inline SarnTask* CreateB(SarnTaskMgr*) { g_iCalls += 2; return nullptr; }
inline SarnTask* CreateGnl(SarnTaskMgr*) { g_iCalls += 3; return nullptr; }
inline AsnType* NewReq() { g_iCalls += 4; return nullptr; }
inline AsnType* NewRsp() { g_iCalls += 5; return nullptr; }
inline AsnType* Handle(SarnGnlTask*, AsnType*) { g_iCalls += 6; return nullptr; }
inline int ExtHandle(AsnType*, AsnType*, SarnGnlTask*) { g_iCalls += 7; return 0; }

inline SarnTaskHandlerStru Rec(unsigned char moduleId, unsigned int cmd, SarnCreateTaskFunc create,
                        SarnCreateAsnFunc req = nullptr, SarnCreateAsnFunc rsp = nullptr,
                        SarnMsgHandlerFunc handler = nullptr, SarnExtMsgHandlerFunc ext = nullptr) {
  return SarnTaskHandlerStru{moduleId, cmd, create, req, rsp, handler, ext};
}

inline bool SameRecord(const SarnTaskHandlerStru& a, const SarnTaskHandlerStru& b) {
  return a.ModuleID == b.ModuleID && a.CmdCode == b.CmdCode && a.CreateTaskFunc == b.CreateTaskFunc &&
         a.CreateReqFunc == b.CreateReqFunc && a.CreateRspFunc == b.CreateRspFunc &&
         a.MsgHandler == b.MsgHandler && a.ExtMsgHandler == b.ExtMsgHandler;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// A frame with module bytes, in host order as the receive path hands it over.
inline SarnCmdMSG* NewFrame(unsigned int cmd, unsigned char receiverModule) {
  SarnCmdMSG* msg = sarn_test::NewFrame(MSG_REQ, 0, cmd);
  msg->ReceiverModule = receiverModule;
  return msg;
}

// The module ForwardCommand chooses for a fresh frame.
inline int ForwardedModule(unsigned int cmd, unsigned char receiverModule) {
  SarnCmdMSG* msg = NewFrame(cmd, receiverModule);
  EXPECT_EQ(1, SarnTaskCreatorImpl::ForwardCommand(msg));
  int module = msg->ReceiverModule;
  delete msg;
  return module;
}

// Each test starts with an empty registry and a fresh singleton read from its
// own sarn.cfg, and leaves the registry empty again.
class TaskCreatorTest : public testing::Test {
 protected:
  void SetUp() override {
    m_lFrames = SarnGetLiveFrameCount();
    Renew("");
  }
  void TearDown() override {
    std::vector<SarnTaskHandlerStru> all;
    SarnTaskCreator::Instance()->GetAllRegisteredHandler(all);
    for (const SarnTaskHandlerStru& h : all) SarnTaskCreator::Instance()->UnregisterTask1(&h);
    testing::internal::CaptureStdout();
    SarnTaskCreator::Destroy();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_lFrames, SarnGetLiveFrameCount());
  }

  // Destroys the singleton and makes a new one with cfgText as sarn.cfg;
  // returns what Instance logged.
  std::string Renew(const std::string& cfgText) {
    m_root.WriteCfg(cfgText);
    testing::internal::CaptureStdout();
    SarnTaskCreator::Destroy();
    m_pCreator = SarnTaskCreator::Instance();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(nullptr, m_pCreator);
    return log;
  }

  std::string DumpText() {
    std::string path = m_root.path() + "/dump.txt";
    FILE* fp = std::fopen(path.c_str(), "w");
    EXPECT_NE(nullptr, fp);
    m_pCreator->Dump(fp);
    std::fclose(fp);
    return ReadFile(path);
  }

  TempSarnRoot m_root;
  SarnTaskCreator* m_pCreator = nullptr;
  long m_lFrames = 0;
};

}  // namespace sarn_creator_test

#endif  // SARN_TESTS_SUPPORT_TASK_CREATOR_TESTUTIL_H_
