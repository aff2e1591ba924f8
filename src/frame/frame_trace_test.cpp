/*
 * Checks the trace lines and the messages about refused allocations by reading back the log file
 * they end up in. The fixture starts the debug manager under the name frametrace in a temporary
 * root, and Log returns the whole file written so far. Tests trace first, read the log once and
 * then search it for fragments, so a missing fragment counts only for text that no earlier call of
 * the same test wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sarn/frame.h"
#include "sarn/msg_access.h"
#include "frame/codec.h"
#include "baseutil/baseutil.h"
#include "support/testutil.h"

namespace {

// Routes the runtime's log lines into a private $SARN/log for one test.
class FrameTraceTest : public ::testing::Test {
 protected:
  // m_root is a member, so it is constructed before SetUp and destroyed after TearDown; the log
  // directory outlives the debug manager.
  void SetUp() override {
    ASSERT_TRUE(SarnDebugMgr::Instance()->Init("frametrace", "", "", "", true, false));
  }
  void TearDown() override { SarnDebugMgr::Destroy(); }
  std::string Log() const { return sarn_test::ReadFile(m_root.path() + "/log/frametrace.log"); }

  sarn_test::TempSarnRoot m_root;
};

// The extra byte is the payload: MsgLen 3 covers the two module bytes and one more. The caller
// deletes the frame.
SarnCmdMSG* Request() {
  SarnCmdMSG* f = new (SARN_CMDMSG_HEADLEN + 1) SarnCmdMSG;
  f->Version = 10;
  f->MsgType = MSG_REQ;
  f->SenderProcIP = 0x7F000001;
  f->SenderProcID = 100;
  f->ReceiverProcID = 200;
  f->SenderProcHandle = 3;
  f->ReceiverProcHandle = 4;
  f->CmdCode = 3317;
  f->SenderCmdHandle = 31;
  f->ReceiverCmdHandle = 32;
  f->SenderDeskID = 5;
  f->ReceiverDeskID = 6;
  f->ErrCode = 0;
  f->CommuFlag = 0x80;
  f->MsgLen = 3;
  f->SenderModule = 1;
  f->ReceiverModule = 2;
  return f;
}

TEST_F(FrameTraceTest, LineShowsEveryFieldInBothByteOrders) {
  SarnCmdMSG* f = Request();
  SarnDebugFrame(f, 0, 0x7F000001, false, false);
  // The SN is set only after the first trace, so one test covers the line without SN and the line
  // with SN=7.
  SarnMsgSetSn(f, 7);
  // From here the header is in network order, so the next call passes networkOrder as true and
  // must still print LEN=3.
  SarnMsgHeaderToNetwork(f);
  SarnDebugFrame(f, 0x0A000001, 0x7F000001, true, true);
  SarnMsgHeaderToHost(f);
  std::string log = Log();
  const std::string name = SarnGetMsgTypeString(MSG_REQ);
  EXPECT_NE(log.find(name + ",VER=10,LEN=3,FLG=0x80,ERR=0"), std::string::npos) << log;
  EXPECT_NE(log.find("CMD=3317,SIP=7f000001,RIP=7f000001,SPID=100,RPID=200,SPH=3,RPH=4,SM=1,RM=2,"
                     "SCH=31,RCH=32,SDID=5,RDID=6"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Discard! " + name + ",VER=10,SN=7,LEN=3"), std::string::npos) << log;
  EXPECT_NE(log.find("SIP=0a000001"), std::string::npos) << log;
  EXPECT_EQ(log.find("ALN="), std::string::npos) << log;
  delete f;
}

TEST_F(FrameTraceTest, TypesWithoutModulesTimerNoticeAndHeartbeat) {
  SarnCmdMSG* f = Request();
  f->MsgType = MSG_REG_REQ;
  // The length is big-endian in Extension[2] and Extension[3], so 0 and 6 read as 6.
  f->Extension[3] = 6;  // AppendixLen 6
  SarnDebugFrame(f, 0, 0, false, false);
  f->MsgType = MSG_TIMER;
  SarnDebugFrame(f, 0, 0x7F000001, false, false);
  f->MsgType = MSG_HEARTBEAT;
  // This command code is used by no traced frame, so finding it in the log would mean that a
  // silent type was written.
  f->CmdCode = 999111;
  SarnDebugFrame(f, 0, 0, false, false);
  f->MsgType = MSG_MDP_NOTICE;
  SarnDebugFrame(f, 0, 0, false, false);
  std::string log = Log();
  EXPECT_NE(log.find("ALN=6,LEN=3"), std::string::npos) << log;
  // The body does hold modules 1 and 2, but this type is not listed as showing them, so both print
  // as 0.
  EXPECT_NE(log.find("SM=0,RM=0"), std::string::npos) << log;
  EXPECT_NE(log.find("pMsg->MsgType= (8),IP[0x7f000001]->[0x7f000001], not show the message"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("999111"), std::string::npos) << "types 5 and 16 are never traced";
  delete f;
}

}  // namespace

namespace {

TEST_F(FrameTraceTest, RefusedAllocationsAreLogged) {
  // Each size is the total length including the header. 47 and 49 are one below the two minimum
  // lengths, and 65536 is one above the maximum; a refusal gives null, not an exception.
  EXPECT_EQ(new (47) CmdMSG, nullptr);
  EXPECT_EQ(new (49) SarnCmdMSG, nullptr);
  EXPECT_EQ(new (65536) CmdMSG, nullptr);
  EXPECT_EQ(new (70000) SarnCmdMSG, nullptr);
  std::string log = Log();
  for (const char* line : {"CmdMSG::operator new fail, MsgLen(47) < CMDMSG_HEADLEN!",
                           "SarnCmdMSG::operator new fail, MsgLen(49) < SARN_CMDMSG_HEADLEN!",
                           "CmdMSG::operator new fail, MsgLen(65536) > 65535!",
                           "SarnCmdMSG::operator new fail, MsgLen(70000) > 65535!"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
