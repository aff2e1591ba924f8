// SARNMsgComSvc on its own: the decoding of a CDR request in either byte
// order, the response payload it writes, and a stopped service.

#include "sarn/msg_com_svc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baseutil/baseutil.h"
#include "frame/identity.h"
#include "sarn/app_mgr.h"
#include "support/svc_testutil.h"
#include "support/testutil.h"

using sarn_test::CdrRequest;
using sarn_test::EchoService;
using sarn_test::HexOf;
using sarn_test::ResponsePayload;

namespace {

// A copy of bytes in an array the service takes over.
unsigned char* Input(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  unsigned char* in = new unsigned char[bytes.size()];
  std::memcpy(in, bytes.data(), bytes.size());
  return in;
}

std::string Output(unsigned char* out, int len) {
  std::string s = out != nullptr && len > 0 ? std::string(reinterpret_cast<char*>(out), len) : "";
  delete[] out;
  return s;
}

}  // namespace

TEST(MsgComSvc, KeepsItsConstructorArguments) {
  EchoService svc(0x1234, 7, true, false);
  EXPECT_EQ(0x1234, svc.getSvcId());
  std::string name;
  svc.getSvcName(name);
  EXPECT_EQ("echo", name);
  EXPECT_EQ(7, svc.getThrdNum());
  EXPECT_TRUE(svc.AutoCtrlArg());
  EXPECT_EQ(0, svc.MinThrdArg());
  EXPECT_EQ(1, EchoService(1, 1, false, true).MinThrdArg());
  EXPECT_EQ(nullptr, svc.getAppMgr());
  EXPECT_EQ(nullptr, svc.getTaskMgr());
  EXPECT_TRUE(svc.isCommandValid(5));
}

// Requests built byte by byte in both orders; the service sees the items
// and the word, and answers them reversed in the little-endian layout.
TEST(MsgComSvc, ProcessWyrMsgDecodesEitherByteOrderAndWritesTheResponseLayout) {
  struct Case {
    const char* what;
    std::string payload;
    int wantWord;
    std::vector<std::string> wantItems;
  };
  const std::vector<std::string> items = {"a", "", "four", "seven77", std::string(300, 'z')};
  const Case cases[] = {
      {"little-endian", CdrRequest(true, items), 1, items},
      {"big-endian", CdrRequest(false, items), 0, items},
      {"no items", CdrRequest(true, {}), 1, {}},
      {"empty payload", "", 0, {}},
      {"count past the end", CdrRequest(true, items).substr(0, 20), 1, {}},
      {"big-endian count read little-endian is huge",
       std::string("\x01\0\0\0", 4) + CdrRequest(false, items).substr(4), 1, {}},
  };
  for (const Case& c : cases) {
    EchoService svc(1);
    svc.MarkRunning(true);
    unsigned char* out = reinterpret_cast<unsigned char*>(&svc);  // must be replaced
    int outLen = 50;
    EXPECT_EQ(0, svc.processWyrMsg(9, Input(c.payload), static_cast<int>(c.payload.size()), out,
                                   outLen))
        << c.what;
    ASSERT_EQ(1u, svc.Calls().size()) << c.what;
    EXPECT_EQ(9, svc.Calls()[0].cmd) << c.what;
    EXPECT_EQ(c.wantWord, svc.Calls()[0].byteOrder) << c.what;
    EXPECT_EQ(c.wantItems, svc.Calls()[0].items) << c.what;
    const std::vector<std::string> reversed(c.wantItems.rbegin(), c.wantItems.rend());
    const std::string want = ResponsePayload("OUT", reversed);
    EXPECT_EQ(static_cast<int>(want.size()), outLen) << c.what;
    EXPECT_EQ(HexOf(want), HexOf(Output(out, outLen))) << c.what;
  }
}

TEST(MsgComSvc, ProcessWyrMsgOutputsOfAFailedOrEmptyCall) {
  EchoService failing(1);
  failing.MarkRunning(true);
  failing.idlResult = -1;
  unsigned char* out = reinterpret_cast<unsigned char*>(&failing);
  int outLen = 50;
  failing.processWyrMsg(1, Input(CdrRequest(true, {"x"})), 12, out, outLen);
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, outLen);

  // The base class fills nothing: the 12-byte payload.
  class Plain : public SARNMsgComSvc {
   public:
    Plain() : SARNMsgComSvc(1, "plain", 1, false, true) {
      ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
      m_bRunning = true;
    }
  } plain;
  out = nullptr;
  outLen = 50;
  plain.processWyrMsg(1, Input(CdrRequest(true, {"x"})), 12, out, outLen);
  EXPECT_EQ(HexOf(std::string("\x01\0\0\0" "\0\0\0\0" "\0\0\0\0", 12)), HexOf(Output(out, outLen)));
}

// A stopped service decodes nothing and leaves the outputs as the caller
// set them; the input is released all the same (the leak checker shows it).
TEST(MsgComSvc, AStoppedServiceLeavesTheOutputsAndReleasesTheInput) {
  EchoService svc(1);
  unsigned char marker = 0;
  unsigned char* out = &marker;
  int outLen = 50;
  EXPECT_EQ(0, svc.processWyrMsg(1, Input(CdrRequest(true, {"x"})), 12, out, outLen));
  EXPECT_EQ(&marker, out);
  EXPECT_EQ(50, outLen);
  EXPECT_TRUE(svc.Calls().empty());
}

// A service run as its own process environment on a thread of its own: the
// thread initialises the application manager, serves CDR requests on task
// manager 1 and ends with the event loop.
TEST(MsgComSvc, SvcRunsTheServiceWithItsOwnApplicationManagerUntilExit) {
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                               std::to_string(sarn_test::ClosedLoopbackPort()) + "\n");
  const long framesBefore = SarnGetLiveFrameCount();
  const unsigned short kHandle = 3;
  g_AppInstProcHandle = kHandle;  // kept by InitProcessEnv: local delivery needs one
  EchoService service(44, 2);
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    SARNMsgComSvc::svc(&service);
    ended = true;
  });
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return service.Running(); }))
      << "svc did not start the service";
  SarnAppMgr* app = service.getAppMgr();
  ASSERT_EQ(SarnGetAppMgr(), app);
  EXPECT_EQ(44, SarnGetProcId());
  EXPECT_EQ(1, service.getTaskMgr()->GetTaskMgrID());
  EXPECT_EQ(&service, service.getTaskMgr()->getMsgComSvc());

  // A client task in the same process.
  auto* clientMgr = new sarn_test::ProbeTaskMgr(app, app->getThrdMgr(), 5, 1, 1, false);
  app->TMInsertTaskMgr(clientMgr, true);
  auto* client = new sarn_test::RecordingTask(clientMgr, "client");
  std::mutex mutex;
  std::string answer;
  client->onFrame = [&](sarn_test::RecordingTask*, CmdMSG* frame) {
    std::lock_guard<std::mutex> lock(mutex);
    answer.assign(reinterpret_cast<const char*>(static_cast<SarnCmdMSG*>(frame)->Payload()),
                  frame->MsgLen - 2);
  };
  ASSERT_EQ(1, clientMgr->TMInsertStaticTask(client, 7));

  const std::string payload = CdrRequest(false, {"x", "yz"});
  SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN + payload.size()) SarnCmdMSG;
  req->Version = SARN_MSG_VERSION;
  req->MsgType = MSG_REQ;
  req->SenderProcID = req->ReceiverProcID = 44;
  req->SenderProcHandle = req->ReceiverProcHandle = kHandle;
  req->SenderCmdHandle = 7;
  req->CmdCode = 0x31;
  req->MsgLen = static_cast<unsigned int>(payload.size()) + 2;
  req->SenderModule = 5;
  req->ReceiverModule = 1;
  std::memcpy(req->Payload(), payload.data(), payload.size());
  SarnMsgSetOperation(req, SARN_OPERATION_SET);
  EXPECT_EQ(1, app->SarnOutSendMsg(req, 1));
  EXPECT_TRUE(sarn_test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !answer.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(HexOf(ResponsePayload("OUT", {"yz", "x"})), HexOf(answer));
  }

  SarnSetExitFlag();
  EXPECT_TRUE(sarn_test::WaitUntil([&] { return ended.load(); })) << "svc did not end";
  if (!ended.load()) runner.detach();  // the failure above reports it
  if (runner.joinable()) runner.join();
  EXPECT_EQ(nullptr, service.getTaskMgr());
  EXPECT_EQ(nullptr, service.getAppMgr());
  SarnAppMgr::Destroy();
  SetSarnAppExit(false);
  g_AppInstProcHandle = 0;
  EXPECT_EQ(framesBefore, SarnGetLiveFrameCount());
}
