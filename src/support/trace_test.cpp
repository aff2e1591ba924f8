/*
 * Checks the tracing support by what it leaves behind: each test produces output through guards or
 * output functions, then reads the log files under a temporary root and compares the entries.
 * Guard entry and exit lines land in the log named after module and process id, while appended
 * lines and ASN traces land in UNDEF.log, so most tests check the two files separately. The trace
 * level, the output switches and the ASN settings are process-wide globals, which the first
 * fixture sets before a test and restores after it. The second fixture covers initialising and
 * releasing the debug manager itself.
 */
#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asn-incl.h>
#include <gtest/gtest.h>

#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "support/trace_internal.h"
#include "support/testutil.h"

// The snacc runtime frees octet and bit strings with delete what it
// allocated with new[]; the address sanitizer would stop at the first
// AsnOcts destroyed.  Only that check is turned off.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

namespace fs = std::filesystem;
using sarn_test::ReadFile;
using sarn_test::TempSarnRoot;

namespace {

// One entry of a log file: its level and its text (which may span lines).
struct Entry {
  std::string level;
  std::string text;
};

// The entries of a log file, legend skipped.
std::vector<Entry> ReadEntries(const std::string& path) {
  std::string text = ReadFile(path);
  // The legend is removed only when it opens the file, so a log without one is parsed from its
  // first byte.
  if (text.compare(0, std::strlen(SARN_FRAME_LEGEND), SARN_FRAME_LEGEND) == 0)
    text.erase(0, std::strlen(SARN_FRAME_LEGEND));
  // A head is date, time with milliseconds, a bracketed number and a bracketed level, then one
  // space. The level is the only captured group, and whatever follows the space becomes the text.
  // The static object compiles the pattern once for the whole run.
  static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] \[(\w+)\] )");
  std::vector<Entry> entries;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      // The match points into line, so level and text are copied into the entry before the next
      // getline overwrites it.
      entries.push_back({m[1], m.suffix()});
    } else if (!entries.empty()) {
      // A line without a head continues the entry before it. This puts multi-line ASN dumps
      // together again, with the newline that getline removed restored between the parts.
      entries.back().text += "\n" + line;
    } else {
      // This failure does not end the loop, so the remaining entries are still collected and
      // compared.
      ADD_FAILURE() << "stray line " << line;
    }
  }
  return entries;
}

std::vector<std::string> Texts(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.text);
  return out;
}

// A process set up as the runtime does it, with its own $SARN.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void TearDown() override { Stop(); }

  // Tests that need another configuration call Stop first, so the old root is gone before the new
  // one is built. The assertion at the end leaves only this helper when it fails, not the calling
  // test.
  void Start(const std::string& cfg) {
    m_pRoot.reset(new TempSarnRoot(cfg));
    // With the loaded flag cleared, the next output reads the switches from the cfg of the new
    // root. Without this, the values read by an earlier test would stay in force.
    g_bOutputSwitchLoaded = false;
    g_bEnablePrint = false;
    g_bEnableLog = true;
    ASSERT_TRUE(InitSarnDebugMgr("Trc", 1));
  }
  // Releases the manager before destroying the root that holds its log files, and puts the trace
  // and ASN globals back so that no test inherits another's settings. A second call is harmless
  // for the root, since resetting an empty pointer does nothing.
  void Stop() {
    ReleaseSarnDebugMgr();
    g_bSarnRunTimePrintFlag = 0;
    g_bSarnAsnPrint = false;
    g_bSarnAsnLog = true;
    g_SarnAsnLogLevel = SARN_LOG_DEBUG;
    m_pRoot.reset();
  }
  // Lines written through SarnOutputString_i (entry and exit lines).
  std::vector<std::string> MainLines() const { return Texts(ReadEntries(MainLog())); }
  // Lines written through SarnOutputString (appended lines, ASN traces).
  std::vector<std::string> UndefLines() const { return Texts(ReadEntries(UndefLog())); }
  // Follows from the arguments in Start: module "Trc" and process id 1 give Trc_p1_.log.
  std::string MainLog() const { return m_pRoot->path() + "/log/Trc_p1_.log"; }
  std::string UndefLog() const { return m_pRoot->path() + "/log/UNDEF.log"; }

  std::unique_ptr<TempSarnRoot> m_pRoot;
};

typedef std::vector<std::string> Lines;

}  // namespace

// Each row adds one effect of the level. At 1 the frame guard is open but writes only its appended
// line, at 2 its entry and exit lines join in, and at 3 the call guard takes part too. Inner
// guards close first, so "Frame exit" comes before "Call exit".
TEST_F(TraceTest, OutputByTraceLevel) {
  const struct {
    int level;
    Lines main;
    Lines undef;
  } cases[] = {
      {0, {}, {}},
      {1, {}, {"Frame x=5"}},
      {2, {"Frame ", "Frame exit"}, {"Frame x=5"}},
      {3, {"Call ", "Frame ", "Frame exit", "Call exit"}, {"Call c=1", "Frame x=5"}},
  };
  for (const auto& c : cases) {
    // A fresh root for each level starts with empty logs; otherwise the lines of the previous
    // level would be counted again.
    Stop();
    Start("");
    g_bSarnRunTimePrintFlag = c.level;
    {
      SarnTraceGuard call("Call", SARN_TRACE_CALL);
      EXPECT_EQ(c.level >= 3, call.IsOpen());
      call.PrintAppend("c=%d", 1);
      SarnTraceGuard frame("Frame", SARN_TRACE_FRAME);
      EXPECT_EQ(c.level >= 1, frame.IsOpen());
      frame.PrintAppend("x=%d", 5);
    }
    EXPECT_EQ(c.main, MainLines()) << "trace level " << c.level;
    EXPECT_EQ(c.undef, UndefLines()) << "trace level " << c.level;
  }
}

// The level is changed while a guard is open. "Frame" enters at 2 and closes at 1, so its exit
// line is missing. "Second" enters at 1, which writes no entry line, and closes at 0, where the
// exit line is expected.
TEST_F(TraceTest, LevelReadAgainAtClose) {
  g_bSarnRunTimePrintFlag = 2;
  {
    SarnTraceGuard frame("Frame", SARN_TRACE_FRAME);
    g_bSarnRunTimePrintFlag = 1;
  }
  {
    SarnTraceGuard frame("Second", SARN_TRACE_FRAME);
    g_bSarnRunTimePrintFlag = 0;
  }
  EXPECT_EQ((Lines{"Frame ", "Second exit"}), MainLines());
}

// Entry and exit lines are the name plus " " or " exit", cut to 128 characters in total. A name of
// 125 leaves room for three, so its exit line ends in " ex"; a name of 127 has room for the space
// alone, and one of 128 for nothing. A null name counts as an empty one.
TEST_F(TraceTest, NamesAreCutAt128Characters) {
  g_bSarnRunTimePrintFlag = 3;
  const std::string n200(200, 'a'), n128(128, 'b'), n127(127, 'c'), n125(125, 'd'), n100(100, 'e');
  const struct {
    const char* name;
    std::string entry;
    std::string exit;
  } cases[] = {
      {n200.c_str(), n200.substr(0, 128), n200.substr(0, 128)},
      {n128.c_str(), n128, n128},
      {n127.c_str(), n127 + " ", n127 + " "},
      {n125.c_str(), n125 + " ", n125 + " ex"},
      {n100.c_str(), n100 + " ", n100 + " exit"},
      {nullptr, " ", " exit"},
  };
  Lines expected;
  for (const auto& c : cases) {
    SarnTraceGuard guard(c.name);
    expected.push_back(c.entry);
    expected.push_back(c.exit);
  }
  EXPECT_EQ(expected, MainLines());
}

// An appended line holds at most 127 characters. A name of 100 and its space use 101, which leaves
// 26 for the text, so both the 50 z and the 27 y are cut to 26. Each call writes its own line and
// starts again behind the name, which is why "short" replaces the y instead of following them.
// With a name of 128 there is no room, and the line is written without the text.
TEST_F(TraceTest, PrintAppendStaysInsideTheLine) {
  g_bSarnRunTimePrintFlag = 3;
  const std::string n100(100, 'e'), n128(128, 'b'), n126(126, 'f');
  const std::string longText(50, 'z');
  {
    SarnTraceGuard guard(n100.c_str());
    guard.PrintAppend("%s", longText.c_str());   // cut at byte 127
    guard.PrintAppend("%s", std::string(27, 'y').c_str());  // fills the room exactly
    guard.PrintAppend("short");
    guard.PrintAppend(nullptr);  // the line as it stands
  }
  {
    SarnTraceGuard full(n128.c_str());
    full.PrintAppend("%s", "lost");
  }
  {
    SarnTraceGuard nearlyFull(n126.c_str());
    nearlyFull.PrintAppend("%s", "q");  // one byte of room: nothing but the zero fits
  }
  EXPECT_EQ((Lines{n100 + " " + longText.substr(0, 26), n100 + " " + std::string(26, 'y'), n100 + " short",
                   n100 + " short", n128, n126 + " "}),
            UndefLines());
  // Each exit line overwrites what was appended.
  EXPECT_EQ((Lines{n100 + " ", n100 + " exit", n128, n128, n126 + " ", n126 + " e"}), MainLines());
}

// The manager is already initialised here, so the missing files also show that a log file is not
// created before something is written to it.
TEST_F(TraceTest, ClosedGuardWritesNothing) {
  g_bSarnRunTimePrintFlag = 2;
  {
    SarnTraceGuard guard("Closed", SARN_TRACE_CALL);
    EXPECT_FALSE(guard.IsOpen());
    guard.PrintAppend("value %d", 3);
  }
  g_bSarnRunTimePrintFlag = 0;
  {
    SarnTraceGuard zero("LevelZero", 0);  // counts as level 1
    EXPECT_FALSE(zero.IsOpen());
  }
  EXPECT_FALSE(fs::exists(MainLog()));
  EXPECT_FALSE(fs::exists(UndefLog()));
}

// Unwinding destroys the guard before the handler runs, so the exit line is already in the log
// when the test reads it.
TEST_F(TraceTest, GuardClosesWhenAnExceptionLeavesTheScope) {
  g_bSarnRunTimePrintFlag = 3;
  try {
    SarnTraceGuard guard("Thrower");
    throw std::runtime_error("leave");
  } catch (const std::exception&) {
  }
  EXPECT_EQ((Lines{"Thrower ", "Thrower exit"}), MainLines());
}

TEST_F(TraceTest, OutputSwitchesAreReadOnce) {
  // SetUp has already started with an empty cfg, so the test restarts with one that reverses both
  // defaults.
  Stop();
  Start("EnablePrint = 1\nEnableLog = 0\n");
  // Googletest allows one stdout capture at a time, so each capture is fetched before the next
  // begins.
  testing::internal::CaptureStdout();
  SarnOutputString("printed, not logged", 7, 8);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[debug] printed, not logged")) << out;
  EXPECT_FALSE(fs::exists(UndefLog()));
  // Changing the file later changes nothing.
  m_pRoot->WriteCfg("EnablePrint = 0\nEnableLog = 1\n");
  testing::internal::CaptureStdout();
  SarnOutputString("still printed");
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("still printed"));
  EXPECT_FALSE(fs::exists(UndefLog()));
}

// An empty cfg leaves logging on and printing off. The newline at the end of the text must not
// produce an empty second line, which ReadEntries would show as a trailing newline in the entry.
TEST_F(TraceTest, OutputSwitchDefaultsLogWithoutPrinting) {
  testing::internal::CaptureStdout();
  SarnOutputString("logged line\n");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  std::vector<Entry> entries = ReadEntries(UndefLog());
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("logged line", entries[0].text);
  EXPECT_EQ("debug", entries[0].level);
  EXPECT_FALSE(fs::exists(MainLog()));
}

// Traces values on both sides of the length limit. The formula takes three characters for each
// byte and 13 around them: (10240 - 13) / 3 = 3409 bytes fill the limit exactly and are traced
// whole. One byte more gives 10243 characters, of which the first 10190 are kept and followed by
// the marker.
TEST_F(TraceTest, AsnValuesAreTracedWholeOrCutWithMarker) {
  const size_t kWholeBytes = (ASN_STRBUF_LEN - 13) / 3;  // prints exactly 10240 characters
  for (size_t bytes : {size_t(3), kWholeBytes, kWholeBytes + 1, size_t(5000)}) {
    Stop();
    Start("");
    std::string content(bytes, 'A');
    AsnOcts value(content.data(), content.size());
    std::ostringstream printed;
    value.Print(printed);
    std::string expected = printed.str();
    if (expected.size() > ASN_STRBUF_LEN) expected = expected.substr(0, 10190) + "\n...More ASN not print.";
    if (bytes == kWholeBytes) {
      // Confirms that this case really sits on the limit. If the printed form of an octet string
      // changed, the test would fail here instead of quietly missing the boundary.
      ASSERT_EQ(ASN_STRBUF_LEN, printed.str().size());
    }

    SarnASNTrace(value);
    std::vector<Entry> entries = ReadEntries(UndefLog());
    ASSERT_EQ(1u, entries.size()) << bytes;
    EXPECT_EQ("debug", entries[0].level);
    EXPECT_EQ("ASN Trace:\n" + expected, entries[0].text) << bytes;
  }
}

// The arguments of SarnSetASNTrace are level, print and log. The log is not cleared between the
// steps, so a count that stays at 1 shows that the later calls wrote nothing to it.
TEST_F(TraceTest, AsnTraceFollowsItsSettings) {
  AsnInt value(12345);
  SarnSetASNTrace(SARN_LOG_WARNING, 0, 1);
  SarnASNTrace(value);
  std::vector<Entry> entries = ReadEntries(UndefLog());
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("warning", entries[0].level);
  EXPECT_EQ("ASN Trace:\n12345", entries[0].text);

  // Printing needs both the ASN print setting and EnablePrint.
  testing::internal::CaptureStdout();
  SarnSetASNTrace(SARN_LOG_INFO, 1, 0);
  SarnASNTrace(value);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Set directly, because the first trace has already loaded the switches and the cfg is not read
  // again.
  g_bEnablePrint = true;
  testing::internal::CaptureStdout();
  SarnASNTrace(value);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[info] ASN Trace:\n12345")) << out;
  EXPECT_EQ(1u, ReadEntries(UndefLog()).size());

  SarnSetASNTrace(SARN_LOG_OFF, 1, 1);
  testing::internal::CaptureStdout();
  SarnASNTrace(value);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, ReadEntries(UndefLog()).size());
}

// A refused level must leave all three settings as they were, so after the attempt with 4 the
// values info, 1 and 0 are still there. The trace level of 3 brings the entry and exit lines into
// the main log, with the refusal text between them.
TEST_F(TraceTest, SetAsnTraceRefusesUnknownLevels) {
  g_bSarnRunTimePrintFlag = 3;
  SarnSetASNTrace(SARN_LOG_INFO, 1, 0);
  SarnSetASNTrace(4, 0, 1);
  SarnLogLevel level = -1;
  int print = -1, log = -1;
  SarnGetASNTrace(level, print, log);
  EXPECT_EQ(SARN_LOG_INFO, level);
  EXPECT_EQ(1, print);
  EXPECT_EQ(0, log);

  SarnSetASNTrace(SARN_LOG_OFF, 0, 0);
  SarnGetASNTrace(level, print, log);
  EXPECT_EQ(SARN_LOG_OFF, level);
  EXPECT_EQ(0, print);
  EXPECT_EQ(0, log);
  for (SarnLogLevel bad : {-1, 5, 31, 33}) {
    SarnSetASNTrace(bad, 1, 1);
    SarnGetASNTrace(level, print, log);
    EXPECT_EQ(SARN_LOG_OFF, level) << bad;
  }
  Lines main = MainLines();
  Lines expected = {"SarnSetASNTrace ", "SarnSetASNTrace exit",
                    "SarnSetASNTrace ", "SarnSetASNTrace failed, log level[4] is invalid.",
                    "SarnSetASNTrace exit", "SarnGetASNTrace ",
                    "SarnGetASNTrace exit"};
  // Protects the range below, which would run past the end if fewer lines than expected were
  // logged.
  ASSERT_GE(main.size(), expected.size());
  EXPECT_EQ(expected, Lines(main.begin(), main.begin() + expected.size()));
  size_t refusals = 0;
  for (const std::string& l : main) refusals += l.find("is invalid.") != std::string::npos;
  // One refusal comes from level 4 and four from the loop.
  EXPECT_EQ(5u, refusals);
}

// Four threads write 40 traces each into one log. Every thread has its own letter and length (100,
// 800, 1500 and 2200 bytes), so a mixed or torn entry matches none of the expected texts. The
// lengths stay below the limit at which a trace is cut.
TEST_F(TraceTest, ConcurrentAsnTracesStayWhole) {
  const int kThreads = 4, kEach = 40;
  std::set<std::string> expected;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) {
    contents.push_back(std::string(100 + t * 700, static_cast<char>('a' + t)));
    AsnOcts value(contents.back().data(), contents.back().size());
    std::ostringstream printed;
    value.Print(printed);
    expected.insert("ASN Trace:\n" + printed.str());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The contents are
    // complete before the first thread starts and are only read afterwards.
    threads.emplace_back([&, t] {
      AsnOcts value(contents[t].data(), contents[t].size());
      for (int i = 0; i < kEach; ++i) SarnASNTrace(value);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Entry> entries = ReadEntries(UndefLog());
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), entries.size());
  for (const Entry& e : entries) EXPECT_EQ(1u, expected.count(e.text)) << e.text.substr(0, 80);
}

// Starts without a manager, so each test initialises its own. Release leaves a manager alone that
// InitSarnDebugMgr did not set up, so Destroy is needed as well to keep it from reaching the next
// test.
class InitDebugMgrTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ReleaseSarnDebugMgr();
    SarnDebugMgr::Destroy();
  }
};

// An empty and a null module name both fall back to SARNBase. The id 65535 shows that the whole
// unsigned short range appears in the file name without a sign.
TEST_F(InitDebugMgrTest, SubModuleNames) {
  const struct {
    const char* module;
    unsigned short procId;
    const char* file;
  } cases[] = {
      {"", 12, "SARNBase_p12_.log"},
      {nullptr, 0, "SARNBase_p0_.log"},
      {"Alarm", 65535, "Alarm_p65535_.log"},
  };
  for (const auto& c : cases) {
    TempSarnRoot root;
    ASSERT_TRUE(InitSarnDebugMgr(c.module, c.procId));
    EXPECT_TRUE(g_bSarnCommInitDebugMgr.load());
    SarnOutputString_i("first line");
    ReleaseSarnDebugMgr();
    EXPECT_FALSE(SarnDebugMgr::Instance()->IsInit());
    std::string path = root.path() + "/log/" + c.file;
    std::string text = ReadFile(path);
    ASSERT_EQ(0u, text.find(SARN_FRAME_LEGEND)) << path;
    std::vector<Entry> entries = ReadEntries(path);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("first line", entries[0].text);
  }
}

// When a manager is already initialised, InitSarnDebugMgr reports success but leaves its own flag
// false. The release then does nothing, and the output in between goes to the log of the first
// owner.
TEST_F(InitDebugMgrTest, LeavesAManagerInitialisedElsewhereAlone) {
  TempSarnRoot root;
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Owner", "", "", "", true, false));
  EXPECT_TRUE(InitSarnDebugMgr("Other", 3));
  EXPECT_FALSE(g_bSarnCommInitDebugMgr.load());
  SarnOutputString_i("to the owner");
  ReleaseSarnDebugMgr();
  EXPECT_TRUE(SarnDebugMgr::Instance()->IsInit()) << "released a manager it did not initialise";
  EXPECT_FALSE(fs::exists(root.path() + "/log/Other_p3_.log"));
  EXPECT_EQ(1u, ReadEntries(root.path() + "/log/Owner.log").size());
}
