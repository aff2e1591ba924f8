// The dumps a dump request asks for: the CmdCode table, the trace level
// toggle, the message-arrival dump's sequence numbers, DumpInfo and the
// global variable lines.

#include "runtime/dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "frame/identity.h"
#include "runtime/config_internal.h"
#include "sarn/trace.h"
#include "support/taskmgr_testutil.h"

namespace {

using sarn_test::Contains;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs one dump request with cmd on this thread; its log output.
std::string Request(unsigned int cmd) {
  // DumpTaskMgr deletes the frame, so it must not be freed or read here afterwards.
  CmdMSG* frame = sarn_test::NewFrame(MSG_DUMP_REQ, 0, cmd);
  testing::internal::CaptureStdout();
  DumpTaskMgr(frame);
  return testing::internal::GetCapturedStdout();
}

// The strings are the common parts of the begin and end lines, so either line of a dump is enough
// to count as that dump.
bool AnyDump(const std::string& out) {
  return Contains(out, "DumpInfo begin") || Contains(out, "Msg map") ||
         Contains(out, "DumpGlobalObj");
}

// The trace level is process-wide, so the fixture puts it back after each test; otherwise a level
// set in one test would carry over into the next. DumpInfo needs an application manager in
// g_pAppMgrInst, as DumpTaskMgr skips it when that is null.
class DumpTest : public ::testing::Test {
 protected:
  // m_Runtime is a member, so it is built before SetUp and destroyed after TearDown; the level
  // saved is the one in force once the runtime exists.
  void SetUp() override { m_iSavedLevel = g_bSarnRunTimePrintFlag; }
  void TearDown() override { g_bSarnRunTimePrintFlag = m_iSavedLevel; }
  sarn_test::Runtime m_Runtime{true};
  int m_iSavedLevel = 0;
};

TEST_F(DumpTest, TraceCodesSetTheLevelAndDumpNothing) {
  struct Case {
    unsigned int cmd;
    int level;
  };
  const Case cases[] = {{11, 1}, {12, 2}, {13, 3}, {4, 0}};
  g_bSarnRunTimePrintFlag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::string out = Request(c.cmd);
    EXPECT_EQ(c.level, g_bSarnRunTimePrintFlag.load());
    EXPECT_FALSE(AnyDump(out)) << out;
    // Puts the level back to 0 so that a level left by one code cannot satisfy the check for the
    // next.
    g_bSarnRunTimePrintFlag = 0;
  }
  const std::string out = Request(5);
  EXPECT_TRUE(Contains(out, "DumpTaskMgr, action flag undefine")) << out;
  EXPECT_FALSE(AnyDump(out)) << out;
  EXPECT_EQ(0, g_bSarnRunTimePrintFlag.load());

  testing::internal::CaptureStdout();
  // There is no frame to free on this path; DumpTaskMgr logs its line and returns before it reads
  // CmdCode.
  DumpTaskMgr(nullptr);
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "DumpTaskMgr, pMsg==NULL"));
}

TEST_F(DumpTest, EachDumpCodeRunsItsDumpAndAnyOtherRunsAllAndToggles) {
  g_bSarnRunTimePrintFlag = 0;
  std::string out = Request(1);
  EXPECT_TRUE(Contains(out, "DumpInfo begin[")) << out;
  // The negative checks matter as much as the positive one: a missing break in the switch would
  // let a second dump through.
  EXPECT_FALSE(Contains(out, "Msg map") || Contains(out, "DumpGlobalObj")) << out;
  out = Request(2);
  EXPECT_TRUE(Contains(out, "Msg map[size 0] begin[")) << out;
  EXPECT_FALSE(Contains(out, "DumpInfo") || Contains(out, "DumpGlobalObj")) << out;
  out = Request(3);
  EXPECT_TRUE(Contains(out, " DumpGlobalObj begin ")) << out;
  EXPECT_TRUE(Contains(out, " DumpGlobalObj end. ")) << out;
  EXPECT_FALSE(Contains(out, "DumpInfo") || Contains(out, "Msg map")) << out;

  // Two requests of an unknown code: every dump each time, the trace level
  // on, then off again.
  for (unsigned int cmd : {0u, 7u}) {
    SCOPED_TRACE(cmd);
    // Read before the request, since the request changes it. Code 0 starts at level 0, so it must
    // open the log and leave 1; code 7 then starts at 1, so it must close it and leave 0.
    const bool wasOn = g_bSarnRunTimePrintFlag == 1;
    out = Request(cmd);
    EXPECT_TRUE(Contains(out, "DumpInfo begin[") && Contains(out, "Msg map[size ") &&
                Contains(out, " DumpGlobalObj end. "))
        << out;
    EXPECT_EQ(wasOn ? 0 : 1, g_bSarnRunTimePrintFlag.load());
    EXPECT_TRUE(Contains(out, wasOn ? "DumpTaskMgr, close runtime log."
                                    : "DumpTaskMgr, open runtime log."))
        << out;
  }
  EXPECT_EQ(0, g_bSarnRunTimePrintFlag.load());
  // From any level but 1 the toggle switches the trace on.
  g_bSarnRunTimePrintFlag = 3;
  // Starting from 3, a toggle that treated any nonzero level as on would give 0 here instead of 1.
  out = Request(99);
  EXPECT_EQ(1, g_bSarnRunTimePrintFlag.load());
}

// Both lines of one arrival dump carry its sequence number, which counts
// every run.
TEST_F(DumpTest, ArrivalDumpNamesItsRunInBothLines) {
  int a = 0, b = 0;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(g_mutexMsgArriveTimeMap);
    // Addresses of two locals serve as distinct keys, giving a map of size 2; the dump never
    // dereferences them.
    g_mapMsgArriveTime[&a] = 100;
    g_mapMsgArriveTime[&b] = 200;
  }
  testing::internal::CaptureStdout();
  SarnDumpMsgArrival();
  SarnDumpMsgArrival();
  const std::string out = testing::internal::GetCapturedStdout();
  {
    ACE_Guard<ACE_Thread_Mutex> guard(g_mutexMsgArriveTimeMap);
    // Emptied before the first ASSERT, because a failing ASSERT leaves the test at once; entries
    // left behind would hold addresses of dead locals and break the "size 0" check in the dump
    // code test.
    g_mapMsgArriveTime.clear();
  }
  int first = -1, second = -1;
  const size_t at = out.find("Msg map[size 2] begin[");
  ASSERT_NE(std::string::npos, at) << out;
  ASSERT_EQ(1, std::sscanf(out.c_str() + at, "Msg map[size 2] begin[%d]:", &first)) << out;
  // The closing bracket is part of the search, so end[1] is not mistaken for end[12].
  EXPECT_EQ(1u, Count(out, "Msg map end[" + std::to_string(first) + "]")) << out;
  // Starting at at + 1 steps past the first begin line, so the second run's line is found.
  const size_t next = out.find("Msg map[size 2] begin[", at + 1);
  ASSERT_NE(std::string::npos, next) << out;
  ASSERT_EQ(1, std::sscanf(out.c_str() + next, "Msg map[size 2] begin[%d]:", &second)) << out;
  // Only the difference is checked, since the counter belongs to the process and earlier tests may
  // have advanced it. Two runs in a row on this thread give, say, 4 and 5.
  EXPECT_EQ(first + 1, second);
  EXPECT_EQ(1u, Count(out, "Msg map end[" + std::to_string(second) + "]")) << out;
}

// DumpInfo: its numbered begin and end, the limits, and the dump of every
// running task manager.
TEST_F(DumpTest, DumpInfoListsTheLimitsAndEveryRunningTaskManager) {
  sarn_test::ProbeTaskMgr* mgr = m_Runtime.Add(
      new sarn_test::ProbeTaskMgr(m_Runtime.app(), nullptr, 12, 1, 2, false), true);
  testing::internal::CaptureStdout();
  m_Runtime.app()->DumpInfo();
  const std::string out = testing::internal::GetCapturedStdout();
  char self[64];
  // How %p prints depends on the platform, so the expected prefix is built with the same
  // conversion instead of being written out by hand.
  std::snprintf(self, sizeof(self), "SarnAppMgr[0x%p] DumpInfo ", static_cast<void*>(m_Runtime.app()));
  const size_t at = out.find(std::string(self) + "begin[");
  ASSERT_NE(std::string::npos, at) << out;
  int seq = -1;
  // Adding the prefix length skips to "begin[", from which the run number is read to build the
  // expected end line.
  ASSERT_EQ(1, std::sscanf(out.c_str() + at + std::strlen(self), "begin[%d]", &seq)) << out;
  EXPECT_TRUE(Contains(out, std::string(self) + "end[" + std::to_string(seq) + "]")) << out;
  // The limits are read at check time, so the test follows whatever values are configured.
  EXPECT_TRUE(Contains(out, "LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR=" +
                                std::to_string(LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR.load()) +
                                ", LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR=" +
                                std::to_string(LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR.load()) + "."))
      << out;
  std::snprintf(self, sizeof(self), "SarnTaskMgr[0x%p] DumpInfo begin:", static_cast<void*>(mgr));
  EXPECT_TRUE(Contains(out, self)) << out;
}

// Address in dump.cpp has internal linkage and cannot be called from here, so its format is
// repeated; the two must change together.
std::string Hex(const void* addr) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%8lx",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(addr)));
  return buf;
}

// A few lines byte for byte: the label padded to 48 columns, the value in
// 10, the address.
TEST_F(DumpTest, GlobalLinesByteForByte) {
  const unsigned short savedId = g_AppInstProcID;
  const int savedDec = g_iMaxDecThrNum;
  const float savedReady = g_fTskReadyVThrTotalOnDec;
  g_AppInstProcID = 4321;
  g_iMaxDecThrNum = -7;
  g_fTskReadyVThrTotalOnDec = 0.25f;
  g_bSarnRunTimePrintFlag = 2;
  const std::string text = SarnDumpGlobalText();
  // Restored before any check, so a failure cannot leave altered globals for later tests. The
  // trace level is left to TearDown.
  g_AppInstProcID = savedId;
  g_iMaxDecThrNum = savedDec;
  g_fTskReadyVThrTotalOnDec = savedReady;

  EXPECT_EQ(0u, text.find(" DumpGlobalObj begin \n")) << text;
  // The values cover a plain number, a negative one, the atomic trace level, a float and the -1
  // placeholder. 0.25 is exact in binary, so it prints as 0.250000, padded to ten columns.
  const std::string lines[] = {
      "_US g_AppInstProcID                             val       4321 [" +
          Hex(&g_AppInstProcID) + "]\n",
      "int g_iMaxDecThrNum                             val         -7 [" +
          Hex(&g_iMaxDecThrNum) + "]\n",
      "BOOL g_bSarnRunTimePrintFlag                    val          2 [" +
          Hex(&g_bSarnRunTimePrintFlag) + "]\n",
      "float g_fTskReadyVThrTotalOnDec                 val   0.250000 [" +
          Hex(&g_fTskReadyVThrTotalOnDec) + "]\n",
      "std::map<void*, time_t> g_mapMsgArriveTime      val         -1 [" +
          Hex(&g_mapMsgArriveTime) + "]\n",
  };
  for (const std::string& line : lines) EXPECT_EQ(1u, Count(text, line)) << line << "\n" << text;
  // One begin line, 25 integer lines and 4 float lines make 30.
  EXPECT_EQ(30u, Count(text, "\n")) << text;
}

}  // namespace
