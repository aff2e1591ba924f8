// Task send operations and a synchronous request between a Sarn process and
// a raw wire client, through a real sarn-mdpd: the frames of the forms that
// leave ReceiverDeskID and ReceiverProcHandle 0 as they reach the wire, a
// time-out callback of a request nobody answers, and a serial-number request
// answered from the other side.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <ace/OS_NS_stdlib.h>

#include "support/mdpd_fixture.h"
#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/testutil.h"

namespace {

using mdpd_test::Head;
using mdpd_test::Received;
using mdpd_test::WireClient;

// The raw client registers as kRawProc and the child as kTalkerProc; distinct ids make a header
// with sender and receiver swapped fail the checks.
const unsigned short kRawProc = 1500;
const unsigned short kTalkerProc = 1501;
const unsigned char kTalkerMgr = 20;
const unsigned char kRawModule = 5;
// Different codes tell the test which send a frame came from. The two broadcast forms share one
// because their frames are compared byte for byte.
const unsigned int kCmdBroadcast = 0x3001;
const unsigned int kCmdAnswer = 0x3002;
const unsigned int kCmdUnanswered = 0x3003;
const unsigned int kCmdSyn = 0x3004;

// Flushes after each line because the test searches the child's output while the child still runs;
// text left in the stdio buffer would not be found.
void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// A body as the send operations take it: module bytes, then "hi".
void* Body() {
  // Each call allocates a new block, so no two sends share a body. The four bytes are 14 05 68 69
  // in hex, the string the test expects.
  unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(4));
  body[0] = kTalkerMgr;
  body[1] = kRawModule;
  body[2] = 'h';
  body[3] = 'i';
  return body;
}

// Sends its frames when its immediate timer fires; the time-out of the
// unanswered request then sends a synchronous request.
class TalkerTask : public SarnTask {
 public:
  explicit TalkerTask(SarnTaskMgr* mgr) : SarnTask(mgr, "talker") {}
  void SarnTaskTimeInterval(long) override {
    // The test receives the four frames in the order they are sent here, so reordering these calls
    // means reordering its Recv calls too.
    SarnCmdSendBC(kRawProc, kCmdBroadcast, Body(), 4, 0, nullptr);
    SarnCmdSendFPToDP(kRawProc, kCmdBroadcast, Body(), 4, 0, nullptr);
    // 44 must arrive as ReceiverCmdHandle and 11 as the header's Version; the test checks both.
    SarnCmdSendRespBC(kRawProc, kCmdAnswer, 44, Body(), 4, 11);
    // The only send here with a callback and a non-zero time-out. The test leaves it unanswered,
    // which is what makes OnTimeOut run.
    SarnCmdSendBC(kRawProc, kCmdUnanswered, Body(), 4, 1,
                  static_cast<SarnTaskCallBack>(&TalkerTask::OnTimeOut));
  }
  void OnTimeOut() {
    Say("timeout callback");
    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    // Filled in before the assignments below, so that they have the last word on the fields they
    // set.
    FillCmdMsgHead(req);
    req->MsgType = MSG_REQ;
    req->ReceiverProcID = kRawProc;
    req->CmdCode = kCmdSyn;
    // The body is just the two module bytes, hence 2.
    req->MsgLen = 2;
    req->SenderModule = kTalkerMgr;
    req->ReceiverModule = kRawModule;
    // Stays null if no answer is delivered, in which case the line printed below shows sn=0 and
    // len=0.
    CmdMSG* out = nullptr;
    const int result = SarnCmdSynSendCBEx(req, &out, 20);
    Say("syn result=" + std::to_string(result) +
        " sn=" + std::to_string(out != nullptr ? SarnMsgGetSn(out) : 0) +
        " len=" + std::to_string(out != nullptr ? out->MsgLen : 0));
    // The answer is released here, since the process counts live frames at its end and fails if
    // one remains. Deleting null does nothing.
    delete out;
  }
};

// Runs in the child and returns its exit code: 2 when initialisation fails, 1 when frames are
// still alive after the shutdown, 0 otherwise.
int TalkerProcess() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kTalkerProc, "talktest", false) != 1) {
    Say("InitProcessEnv failed");
    return 2;
  }
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kTalkerMgr, 1, 2, false);
  app->TMInsertTaskMgr(mgr, true);
  TalkerTask* talker = new TalkerTask(mgr);
  mgr->TMInitInsertTask(talker);
  // The test cuts the id out of this line and expects it as SenderCmdHandle, so the wording and
  // the newline matter.
  Say("talker task " + std::to_string(talker->GetTaskID()));
  // Armed last, once the task is in its manager and its id has been printed.
  talker->SetTaskTimeInterval(0xFFFFFFFFu);
  SarnRunEventLoop();  // until SIGINT
  SarnAppMgr::Destroy();
  // Counted after Destroy, so that frames released during the teardown are not reported as left
  // over.
  const long live = SarnGetLiveFrameCount();
  Say("stopped live=" + std::to_string(live));
  return live == 0 ? 0 : 1;
}

class TaskTalkTest : public testing::Test {
 protected:
  std::string OutPath() const { return m_Root.path() + "/talker.out"; }
  void StartChild(const std::function<int()>& body) { m_Child.Start(OutPath(), body); }
  std::string Out() const { return m_Child.Out(); }
  bool WaitOut(const std::string& text) const { return m_Child.WaitOut(text); }
  // Exit code of the child, -1 when it did not end in time.
  int WaitChild() { return m_Child.Wait(); }

  // Members are destroyed in reverse order: first the child, then the dispatcher, and last the
  // directory that holds their output and log files.
  sarn_test::TempSarnRoot m_Root;
  mdpd_test::MdpdProcess m_Mdpd;
  sarn_test::Child m_Child;
};

TEST_F(TaskTalkTest, FramesAcrossMdpTimeOutCallbackAndASerialNumberRequest) {
  // Port 0 lets the system choose a free port. The configuration can therefore be written only
  // after the start, and must be written before the child runs.
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/mdpd.log"))
      << m_Mdpd.Log();
  m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_Mdpd.Port()) + "\n");
  WireClient raw;
  ASSERT_TRUE(raw.Connect(m_Mdpd.Port()));
  Received reg;
  // Registered before the child starts, so the talker's first frames already have a destination.
  ASSERT_TRUE(raw.Register(kRawProc, 0, &reg));

  StartChild(TalkerProcess);
  ASSERT_TRUE(WaitOut("talker task ")) << Out();
  const std::string out = Out();
  // 12 is the length of "talker task ". For "talker task 7" at the start of the output, at is 12,
  // the newline is at 13, and the substring is "7".
  const size_t at = out.find("talker task ") + 12;
  const unsigned short talkerTask =
      static_cast<unsigned short>(std::stoi(out.substr(at, out.find('\n', at) - at)));

  Received bc, fp, rsp, unanswered, syn;
  ASSERT_TRUE(raw.Recv(&bc, 20000)) << Out();
  ASSERT_TRUE(raw.Recv(&fp));
  ASSERT_TRUE(raw.Recv(&rsp));
  ASSERT_TRUE(raw.Recv(&unanswered));

  // Both broadcast forms give the same frame.
  EXPECT_EQ(mdpd_test::Hex(bc.wire), mdpd_test::Hex(fp.wire));
  const std::string body = std::string("\x14\x05hi", 4);
  EXPECT_EQ(SARN_MSG_VERSION, bc.head.Version);
  EXPECT_EQ(MSG_REQ, bc.head.MsgType);
  EXPECT_EQ(kCmdBroadcast, bc.head.CmdCode);
  EXPECT_EQ(kRawProc, bc.head.ReceiverProcID);
  EXPECT_EQ(0, bc.head.ReceiverDeskID);
  EXPECT_EQ(0, bc.head.ReceiverProcHandle);
  EXPECT_EQ(0, bc.head.ReceiverCmdHandle);
  EXPECT_EQ(kTalkerProc, bc.head.SenderProcID);
  EXPECT_EQ(talkerTask, bc.head.SenderCmdHandle);
  EXPECT_EQ(0u, bc.sn());
  EXPECT_EQ(0, bc.head.ErrCode);
  EXPECT_EQ(body, bc.body());

  EXPECT_EQ(MSG_RSP, rsp.head.MsgType);
  EXPECT_EQ(11, rsp.head.Version);
  EXPECT_EQ(kCmdAnswer, rsp.head.CmdCode);
  EXPECT_EQ(44, rsp.head.ReceiverCmdHandle);
  EXPECT_EQ(0, rsp.head.ReceiverDeskID);
  EXPECT_EQ(0, rsp.head.ReceiverProcHandle);
  EXPECT_EQ(body, rsp.body());

  EXPECT_EQ(kCmdUnanswered, unanswered.head.CmdCode);
  ASSERT_TRUE(WaitOut("timeout callback")) << Out();

  // The synchronous request carries a serial number; the answer echoes it.
  ASSERT_TRUE(raw.Recv(&syn));
  EXPECT_EQ(kCmdSyn, syn.head.CmdCode);
  const unsigned int sn = syn.sn();
  EXPECT_NE(0u, sn);
  // The answer turns the request's addresses round: its sender's process, desk and command handles
  // become the receiver's.
  Head answer = mdpd_test::Request(kRawProc, reg.head.ReceiverProcHandle, kTalkerProc,
                                   syn.head.SenderProcHandle, kCmdSyn);
  answer.type = MSG_RSP;
  answer.rdid = syn.head.SenderDeskID;
  answer.rch = syn.head.SenderCmdHandle;
  answer.sn = static_cast<unsigned short>(sn);
  // The module bytes are swapped as well, 05 before 14, because the raw module is now the sender.
  // With "ok" the body has the 4 bytes reported as len=4.
  ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(answer, std::string("\x05\x14ok", 4))));
  ASSERT_TRUE(WaitOut("syn result=1 sn=" + std::to_string(sn) + " len=4")) << Out();

  // The signal ends the event loop, so the child goes on to its teardown and its frame count.
  m_Child.Signal(SIGINT);
  EXPECT_EQ(0, WaitChild()) << Out();
  EXPECT_NE(std::string::npos, Out().find("stopped live=0")) << Out();
}

}  // namespace
