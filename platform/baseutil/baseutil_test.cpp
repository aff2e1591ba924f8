/*
 * Checks the configuration readers, path and environment helpers, exit flag, message names,
 * trimming and logging manager by calling them against a throw-away SARN root and comparing what
 * reaches files, stdout and stderr. The plain tests write a sarn.cfg, call a getter or the checker
 * and compare the result. The logging tests follow a fixed path: create the root, Init the
 * manager, write lines, then read the log back through LogLines and split each line with
 * ParseLine. The manager, the exit flag and the SARN variable belong to the whole process, so a
 * test must not leave the manager open for the next one. The root has to exist before Init, which
 * takes its default paths from it.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sarn/frame.h"
#include "baseutil/baseutil.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using sarn_test::ReadFile;
using sarn_test::TempSarnRoot;

namespace {

// Ends in an empty line, 33 bytes in all (16 + 16 + 1). Tests that pass it to Init also use it to
// prove that a file was started with its head.
const char kLegend[] = "LEGEND line one\nLEGEND line two\n\n";

// Lines of a file without the legend at its head.
std::vector<std::string> LogLines(const std::string& path) {
  // The legend is removed only when it is the very start of the text, so a copy further down would
  // stay and upset the line counts of the callers. Files opened with an empty legend pass through
  // unchanged.
  std::string text = ReadFile(path);
  if (text.compare(0, std::strlen(kLegend), kLegend) == 0) text.erase(0, std::strlen(kLegend));
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // One element per physical line: the final newline adds no empty element, and the second line of
  // a multi-line text is an element of its own, without a prefix.
  return lines;
}

// "<timestamp> [<tid>] [<level>] <text>" split into its parts.
struct LogLine {
  // Stays false when the line does not match the format; the other fields are then 0 and empty, so
  // a test comparing text or level fails rather than reading stale data.
  bool ok = false;
  long tid = 0;
  std::string level;
  std::string text;
};

// Matches the whole line, not a part of it, so a stray character before the timestamp or an
// unknown level name makes the result not ok. Continuation lines of a multi-line text have no
// prefix and also come back not ok.
LogLine ParseLine(const std::string& line) {
  // Compiled once, on the first call, because building a regex is slow and some tests parse over a
  // thousand lines. Groups 1 to 7 are the timestamp, 8 the thread id, 9 the level and 10 the text.
  static const std::regex re(
      R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[(\d+)\] \[(error|warning|info|debug|trace)\] (.*)$)");
  std::smatch m;
  LogLine out;
  if (!std::regex_match(line, m, re)) return out;
  out.ok = true;
  out.tid = std::stol(m[8]);
  out.level = m[9];
  out.text = m[10];
  return out;
}

// Fixture for tests that open the process-wide logging manager.
class DebugMgrTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT left the test body early, so the next test finds the manager
  // uninitialised. It comes after the body's locals are gone; a test that wants the files as
  // shutdown leaves them calls Destroy itself, and Destroy must therefore tolerate a second call.
  void TearDown() override { SarnDebugMgr::Destroy(); }
  // Uses sub as it stands, without the '/' to '_' replacement of the manager, so it fits only
  // names without a slash.
  std::string LogPath(const TempSarnRoot& root, const std::string& sub) const {
    return root.path() + "/log/" + sub + ".log";
  }
};

}  // namespace

// One file holds every form of line the getters must tell apart: blanks and tabs around '=', a CR
// before the newline, comments, garbage, repeats and malformed numbers. Both getters read the same
// file, so a key can be present as a string yet absent as an integer: "Empty" gives "" from one
// and false from the other.
TEST(CfgGetters, ReadsIntegersAndStringsLineByLine) {
  TempSarnRoot root(
      "# Commented = 7\n"
      "Plain=1\n"
      "   Spaced   =    42   \r\n"
      "\tTabbed\t=\t-5\t\n"
      "\n"
      "no equals sign here\n"
      "Bad = 12x\n"
      "Empty =\n"
      "Huge = 99999999999\n"
      "Hex = 0x10\n"
      "Text =  two words  \n"
      "Dup = first\n"
      "Dup = second\n"
      "#Hidden = 3\n"
      "plain = 9\n");
  const std::string cfg = root.cfgFile();

  struct IntCase {
    const char* key;
    bool present;
    int value;
  };
  // "Huge" is well-formed decimal but above 2147483647, and "Hex" is refused because only decimal
  // counts. "Plain" and "plain" are separate keys with values 1 and 9, which shows that case
  // matters.
  const IntCase ints[] = {
      {"Plain", true, 1},   {"Spaced", true, 42},  {"Tabbed", true, -5},
      {"Commented", false, 0}, {"Hidden", false, 0}, {"Bad", false, 0},
      {"Empty", false, 0},  {"Huge", false, 0},    {"Hex", false, 0},
      {"Missing", false, 0}, {"plain", true, 9},
  };
  for (const IntCase& c : ints) {
    // A marker that must survive a failed call: callers may preset a default and ignore the return
    // value.
    int value = 12345;
    testing::internal::CaptureStderr();
    bool got = SarnGetCfgInt(c.key, value, cfg.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.present, got) << c.key;
    EXPECT_EQ(c.present ? c.value : 12345, value) << c.key;
    // Separates the two ways to be absent. A key that is there with a bad number has to be
    // reported on stderr, while a key that is missing or commented out has to stay silent.
    bool malformed = !c.present && (std::strcmp(c.key, "Bad") == 0 || std::strcmp(c.key, "Empty") == 0 ||
                                    std::strcmp(c.key, "Huge") == 0 || std::strcmp(c.key, "Hex") == 0);
    if (malformed) {
      EXPECT_NE(std::string::npos, out.find("SarnGetCfgInt")) << c.key << ": malformed value not logged";
    } else {
      EXPECT_EQ("", out) << c.key;
    }
  }

  struct StrCase {
    const char* key;
    bool present;
    const char* value;
  };
  const StrCase strs[] = {
      {"Text", true, "two words"}, {"Dup", true, "first"}, {"Empty", true, ""},
      {"Spaced", true, "42"},      {"Missing", false, ""}, {"Commented", false, ""},
  };
  for (const StrCase& c : strs) {
    char buf[64];
    // Filled with non-zero bytes so that the string comparison below succeeds only if the getter
    // writes the terminating NUL itself.
    std::memset(buf, 'X', sizeof(buf));
    int len = sizeof(buf);
    EXPECT_EQ(c.present, SarnGetCfgString(c.key, buf, len, cfg.c_str())) << c.key;
    // len is passed by reference, but it is the capacity and must come back unchanged, not as the
    // length of the value.
    EXPECT_EQ(64, len);
    if (c.present) {
      EXPECT_STREQ(c.value, buf) << c.key;
    }
  }
}

// Walks the capacity down to its limits. With len 4 the value "abcdefgh" becomes "abc" plus a NUL
// in buf[3], and buf[4] must still hold its 'X'. With len 1 only the NUL fits, which still counts
// as success; with len 0 not even that fits, so the call fails.
TEST(CfgGetters, StringIsCutToCapacityAndArgumentsAreChecked) {
  TempSarnRoot root("Name = abcdefgh\n");
  const std::string cfg = root.cfgFile();
  char buf[8];
  std::memset(buf, 'X', sizeof(buf));
  int len = 4;
  ASSERT_TRUE(SarnGetCfgString("Name", buf, len, cfg.c_str()));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ('X', buf[4]) << "wrote past len";
  EXPECT_EQ(4, len);

  len = 1;
  ASSERT_TRUE(SarnGetCfgString("Name", buf, len, cfg.c_str()));
  EXPECT_STREQ("", buf);

  len = 0;
  EXPECT_FALSE(SarnGetCfgString("Name", buf, len, cfg.c_str()));
  // Back to a usable capacity, so that each call below can fail only for its own reason: a null
  // key, a null buffer, a null file name or a file that does not exist.
  len = 8;
  EXPECT_FALSE(SarnGetCfgString(nullptr, buf, len, cfg.c_str()));
  EXPECT_FALSE(SarnGetCfgString("Name", nullptr, len, cfg.c_str()));
  EXPECT_FALSE(SarnGetCfgString("Name", buf, len, nullptr));
  EXPECT_FALSE(SarnGetCfgString("Name", buf, len, (root.path() + "/etc/none.cfg").c_str()));
  // The integer getter has to leave its output alone on a missing file and on a null key, as
  // checked once for both at the end.
  int value = 7;
  EXPECT_FALSE(SarnGetCfgInt("Name", value, (root.path() + "/etc/none.cfg").c_str()));
  EXPECT_FALSE(SarnGetCfgInt(nullptr, value, cfg.c_str()));
  EXPECT_EQ(7, value);
}

TEST(CfgGetters, LongLineValueIsCut) {
  std::string longValue(5000, 'v');
  TempSarnRoot root("Long = " + longValue + "\nAfter = 5\n");
  // Larger than the 5000-character value, so the cut seen below comes from the reader and not from
  // the caller's capacity.
  std::vector<char> buf(6000);
  int len = static_cast<int>(buf.size());
  ASSERT_TRUE(SarnGetCfgString("Long", buf.data(), len, root.cfgFile().c_str()));
  // A value is cut to 3839 characters; the rest of the line, read as a
  // further piece, has no '=' and is skipped.
  EXPECT_EQ(std::string(3839, 'v'), std::string(buf.data()));
  // Reading "After" proves that the 1161 characters cut off do not swallow or shift the next line.
  int value = 0;
  EXPECT_TRUE(SarnGetCfgInt("After", value, root.cfgFile().c_str()));
  EXPECT_EQ(5, value);
}

// SarnCfgCheck: each bad configuration and the warnings it gives, in file
// order, on standard error (with "Configuration warning: <file>" before
// each).
TEST(CfgCheck, EveryProblemIsReportedWithFileLineKeyAndValue) {
  // The keys the checker accepts. It looks at names and form only: the duplicate case sets
  // MDPAddress to "a" and expects no complaint about that value.
  const std::vector<std::string> known = {"MDPAddress", "MDPTrustPort", "LogLevel"};
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"clean", "# a comment\n\nMDPAddress = 127.0.0.1\n  # indented comment\nLogLevel=debug\n", {}},
      {"comment after a value", "MDPAddress = 127.0.0.1   # the local MDP\n",
       {":1: MDPAddress = \"127.0.0.1   # the local MDP\": the value holds '#': a comment starts "
        "only where '#' is the first character of a line, so it is part of the value"}},
      {"misspelt key", "MDPAdress = 127.0.0.1\n",
       {":1: MDPAdress = \"127.0.0.1\": unknown key, ignored"}},
      {"keys are case-sensitive", "mdpaddress = 127.0.0.1\n",
       {":1: mdpaddress = \"127.0.0.1\": unknown key, ignored"}},
      {"garbage line", "MDPAddress = 127.0.0.1\nthis is not a setting\n",
       {":2: \"this is not a setting\" is not a \"key = value\" line, ignored"}},
      {"no key", "= 5\n", {":1: \"= 5\" has no key before '=', ignored"}},
      {"duplicate", "MDPTrustPort = 1\nMDPAddress = a\nMDPTrustPort = 2\n",
       {":3: MDPTrustPort = \"2\": the key is given again, ignored (line 1 is used)"}},
      {"several, in file order", "junk\nFoo = 1\nLogLevel = info # x\n",
       {":1: \"junk\" is not a \"key = value\" line, ignored", ":2: Foo = \"1\": unknown key, ignored",
        ":3: LogLevel = \"info # x\": the value holds '#': a comment starts only where '#' is the "
        "first character of a line, so it is part of the value"}},
  };
  for (const Case& c : cases) {
    TempSarnRoot root(c.text);
    const std::string cfg = root.cfgFile();
    testing::internal::CaptureStderr();
    const int n = SarnCfgCheck(cfg.c_str(), known);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string expected;
    // The warnings are joined into one text and compared as a whole, so an extra warning, a
    // missing one or a different order fails, for instance garbage lines reported after all the
    // unknown keys.
    for (const std::string& w : c.warnings) expected += "Configuration warning: " + cfg + w + "\n";
    EXPECT_EQ(expected, err) << c.name;
    EXPECT_EQ(static_cast<int>(c.warnings.size()), n) << c.name;
  }
  // A missing file is said once, without a line.
  TempSarnRoot root;
  const std::string missing = root.path() + "/etc/none.cfg";
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, SarnCfgCheck(missing.c_str(), known));
  EXPECT_EQ("Configuration warning: " + missing + ": cannot be read, every key takes its default\n",
            testing::internal::GetCapturedStderr());
}

// The file is read once: later changes show only when the file changed on
// disk, and the getters and the check see the same lines.
TEST(CfgRead, ContentsFollowTheFileAndTheFirstEntryWins) {
  // Keeps the first snapshot across a rewrite of the file. A repeat of A is in vecEntries too,
  // which gives 3 entries, while Find returns the first one.
  TempSarnRoot root("A = 1\nA = 2\nB = x\n");
  const std::string cfg = root.cfgFile();
  std::shared_ptr<const SarnCfgContents> first = SarnCfgRead(cfg.c_str());
  ASSERT_TRUE(first->bExists);
  ASSERT_NE(nullptr, first->Find("A"));
  EXPECT_EQ("1", first->Find("A")->strValue);
  EXPECT_EQ(3, first->Find("B")->iLine);
  EXPECT_EQ(nullptr, first->Find("C"));
  EXPECT_EQ(3u, first->vecEntries.size());
  // The new text is 12 bytes against 18 before, so the change is visible from the size alone, even
  // if both writes fall within the same clock tick.
  root.WriteCfg("A = 3\nC = y\n");
  int a = 0;
  ASSERT_TRUE(SarnGetCfgInt("A", a, cfg.c_str()));
  EXPECT_EQ(3, a);
  EXPECT_NE(nullptr, SarnCfgRead(cfg.c_str())->Find("C"));
  // What was handed out before stays as it was.
  EXPECT_EQ("1", first->Find("A")->strValue);
}

// Moves SARN through four states: a normal directory, one with trailing slashes, the file system
// root and unset. Each getter is expected to follow the variable at the time of the call, so a
// value cached from the first call would fail here.
TEST(Paths, FollowTheSarnRoot) {
  TempSarnRoot root;
  EXPECT_EQ(root.path(), SarnGetRootPath());
  EXPECT_EQ(root.path() + "/etc/sarn.cfg", SarnGetDefaultCfgFile());
  EXPECT_EQ(root.path() + "/etc", SarnGetDefaultCfgPath());
  EXPECT_EQ(root.path() + "/etc/ssl", SarnGetDefaultSslPath());
  EXPECT_EQ(root.path() + "/log", SarnGetDefaultLogPath());

  setenv("SARN", (root.path() + "//").c_str(), 1);
  EXPECT_EQ(root.path(), SarnGetRootPath());
  EXPECT_EQ(root.path() + "/etc/sarn.cfg", SarnGetDefaultCfgFile());

  // Dropping the trailing slash of "/" leaves nothing, yet the result must stay absolute. Without
  // that distinction it would look like the unset case below, where the paths are relative to the
  // working directory.
  setenv("SARN", "/", 1);
  EXPECT_EQ("/etc/sarn.cfg", SarnGetDefaultCfgFile());

  unsetenv("SARN");
  EXPECT_EQ("", SarnGetRootPath());
  EXPECT_EQ("etc/sarn.cfg", SarnGetDefaultCfgFile());
  EXPECT_EQ("etc", SarnGetDefaultCfgPath());
  EXPECT_EQ("etc/ssl", SarnGetDefaultSslPath());
}

// Unset variables and a null name both give an empty string, so callers cannot tell an unset
// variable from an empty one.
TEST(Env, SarnGetenv) {
  setenv("SARN_BASEUTIL_TEST_VAR", "some value", 1);
  EXPECT_EQ("some value", SARNCommonUtils::SARNgetenv("SARN_BASEUTIL_TEST_VAR"));
  unsetenv("SARN_BASEUTIL_TEST_VAR");
  EXPECT_EQ("", SARNCommonUtils::SARNgetenv("SARN_BASEUTIL_TEST_VAR"));
  EXPECT_EQ("", SARNCommonUtils::SARNgetenv(nullptr));
}

// One thread sets the flag and another sees it, which a per-thread copy would fail. The flag is
// cleared at the start and at the end because it outlives the test and would tell later tests in
// the process that an exit was requested.
TEST(ExitFlag, IsOneProcessWideFlag) {
  SetSarnAppExit(false);
  EXPECT_FALSE(SarnAppIsExit());
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    sarn_test::WaitUntil([] { return SarnAppIsExit(); });
    // Reads the flag again after the wait, so that a wait that ran out of time leaves seen false
    // and the test fails instead of hanging.
    seen = SarnAppIsExit();
  });
  std::thread setter([] { SetSarnAppExit(true); });
  setter.join();
  watcher.join();
  EXPECT_TRUE(seen.load());
  SetSarnAppExit(false);
  EXPECT_FALSE(SarnAppIsExit());
}

TEST(MsgTypeNames, EveryTypeHasItsOwnName) {
  // The literal numbers 20, 24, 25 and 26 are the types that have no constant of their own and are
  // named by number.
  const unsigned char types[] = {MSG_BC_REQ,      MSG_BC_RSP,       MSG_REG_REQ,      MSG_MDP_NOTICE,
                                 MSG_REQ,         MSG_RSP,          MSG_TIMER,        MSG_EXIT,
                                 MSG_HEARTBEAT,   MSG_REREG_REQ,    MSG_COUNTER_REQ,  MSG_COUNTER_RSP,
                                 20,              MSG_SVRSTATE_REQ, MSG_INTERNAL_REQ, MSG_DUMP_REQ,
                                 24,              25,               26,               MSG_DISPFAIL_RSP,
                                 MSG_MDP_QUERY,   MSG_MONITOR_STOP};
  std::set<std::string> names;
  for (unsigned char t : types) {
    const char* name = SarnGetMsgTypeString(t);
    ASSERT_NE(nullptr, name);
    EXPECT_STRNE("UNKNOWN", name) << int(t);
    names.insert(name);
  }
  // Names collect in a set, so two types with the same name make it smaller than the table. sizeof
  // works as the count because each element is one byte: 22 types, 22 names.
  EXPECT_EQ(sizeof(types), names.size()) << "two types share a name";
  EXPECT_STREQ("MSG_REQ", SarnGetMsgTypeString(MSG_REQ));
  EXPECT_STREQ("MSG_DISPFAIL_RSP", SarnGetMsgTypeString(MSG_DISPFAIL_RSP));
  // Values below, between and above the known types, to show that gaps in the numbering give
  // "UNKNOWN" and not a neighbour's name.
  for (unsigned char t : {0, 4, 10, 28, 30, 254}) EXPECT_STREQ("UNKNOWN", SarnGetMsgTypeString(t)) << int(t);
}

TEST(StrTrim, RemovesBlanksAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {"   ", ""},           {"a", "a"},
      {"  a b  ", "a b"}, {"\t\r\nx\r\n", "x"}, {"x \t y", "x \t y"},
  };
  for (const auto& c : cases) {
    // Trimming happens in place, so each case needs a writable copy; a string literal must not be
    // modified.
    char buf[32];
    std::strcpy(buf, c.in);
    SarnStrTrim(buf);
    EXPECT_STREQ(c.out, buf) << '"' << c.in << '"';
  }
  // Null must be ignored: the test passes if the call returns.
  SarnStrTrim(nullptr);
}

// One text ends in a newline and the other does not, yet both come out with exactly one, and
// without timestamp or level. Nothing may appear in the log directory, since no file is open
// before Init.
TEST_F(DebugMgrTest, BeforeInitTextGoesToStdout) {
  TempSarnRoot root;
  ASSERT_FALSE(SarnDebugMgr::Instance()->IsInit());
  testing::internal::CaptureStdout();
  SarnOutputString_i("early line\n");
  SarnOutputFrmtString("early %d", 42);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("early line\nearly 42\n", out);
  EXPECT_TRUE(fs::is_empty(root.path() + "/log"));
}

// Lines written to stdout by several threads at once stay whole: no text
// is joined to another thread's line or split from its newline.
TEST_F(DebugMgrTest, BeforeInitConcurrentLinesStayWhole) {
  // Eight threads write 300 lines each, 2400 distinct texts. The check has two parts: each line
  // parses on its own, and the number of different lines equals the number written, so a lost or
  // mangled line is noticed.
  TempSarnRoot root;
  ASSERT_FALSE(SarnDebugMgr::Instance()->IsInit());
  const int kThreads = 8, kLines = 300;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) SarnOutputFrmtString("writer %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStdout();
  std::set<std::string> seen;
  size_t begin = 0;
  for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
    const std::string line = out.substr(begin, end - begin);
    int t = -1, i = -1;
    char rest = 0;
    ASSERT_EQ(2, std::sscanf(line.c_str(), "writer %d line %d%c", &t, &i, &rest)) << line;
    seen.insert(line);
    begin = end + 1;
  }
  // begin stands just behind the last newline, so equality means that the output ends with a
  // complete line and no fragment follows.
  EXPECT_EQ(out.size(), begin);
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

TEST_F(DebugMgrTest, LinesCarryTimestampThreadAndLevel) {
  TempSarnRoot root;
  // With the directory gone, Init has to create it before it can open a file.
  fs::remove_all(root.path() + "/log");
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("Mod_p7_", "", "", kLegend, true, false));
  EXPECT_TRUE(mgr->IsInit());
  ASSERT_TRUE(fs::is_directory(root.path() + "/log"));

  SarnOutputString_i("default line\n");
  // The kernel's thread id, the number the log prints, not the value of std::this_thread.
  long mainTid = static_cast<long>(syscall(SYS_gettid));
  long otherTid = 0;
  std::thread t([&] {
    otherTid = static_cast<long>(syscall(SYS_gettid));
    mgr->Trace("Mod_p7_", SARN_LOG_ERROR, "from another thread", nullptr, false, true);
  });
  // Joining before the next Trace fixes the order of the lines, which the checks below read by
  // index.
  t.join();
  // An empty sub-module name stands for the default one, so this line must land in Mod_p7_.log.
  mgr->Trace("", SARN_LOG_WARNING, "warn line", nullptr, false, true);
  // Passes although the log level is info, because Trace is filtered by the default level, which
  // starts at 3. Only the first of its two lines gets a prefix, and the final newline adds no
  // blank line.
  mgr->Trace("Mod_p7_", SARN_LOG_DEBUG, "multi\nline text\n", nullptr, false, true);
  mgr->Trace("Other", SARN_LOG_INFO, "other module", nullptr, false, true);
  // With print and log both false the text goes nowhere. That leaves four texts in this file and
  // five lines, the debug text taking two.
  mgr->Trace("Mod_p7_", SARN_LOG_INFO, "not logged", nullptr, false, false);

  std::string text = ReadFile(LogPath(root, "Mod_p7_"));
  ASSERT_EQ(0u, text.find(kLegend)) << text;
  std::vector<std::string> lines = LogLines(LogPath(root, "Mod_p7_"));
  ASSERT_EQ(5u, lines.size()) << text;
  LogLine l0 = ParseLine(lines[0]);
  ASSERT_TRUE(l0.ok) << lines[0];
  EXPECT_EQ("default line", l0.text);
  EXPECT_EQ("info", l0.level);
  EXPECT_EQ(mainTid, l0.tid);
  LogLine l1 = ParseLine(lines[1]);
  ASSERT_TRUE(l1.ok) << lines[1];
  EXPECT_EQ("error", l1.level);
  EXPECT_EQ(otherTid, l1.tid);
  EXPECT_NE(mainTid, l1.tid);
  LogLine l2 = ParseLine(lines[2]);
  EXPECT_EQ("warning", l2.level);
  EXPECT_EQ("warn line", l2.text);
  LogLine l3 = ParseLine(lines[3]);
  EXPECT_EQ("debug", l3.level);
  EXPECT_EQ("multi", l3.text);
  EXPECT_EQ("line text", lines[4]);

  std::vector<std::string> other = LogLines(LogPath(root, "Other"));
  ASSERT_EQ(1u, other.size());
  EXPECT_EQ("other module", ParseLine(other[0]).text);

  // The timestamp is local time, within a minute or two of now: compared as
  // instants, so a run across midnight or New Year's Eve still agrees.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))")));
  struct tm tmLogged = {};
  // struct tm counts years from 1900 and months from 0. Setting tm_isdst to -1 makes mktime work
  // out whether daylight saving applies; 0 would shift the result by an hour in summer.
  tmLogged.tm_year = std::stoi(m[1]) - 1900;
  tmLogged.tm_mon = std::stoi(m[2]) - 1;
  tmLogged.tm_mday = std::stoi(m[3]);
  tmLogged.tm_hour = std::stoi(m[4]);
  tmLogged.tm_min = std::stoi(m[5]);
  tmLogged.tm_sec = std::stoi(m[6]);
  tmLogged.tm_isdst = -1;
  time_t logged = mktime(&tmLogged);
  time_t now = time(nullptr);
  EXPECT_LE(std::llabs(static_cast<long long>(now - logged)), 120) << lines[0];
}

TEST_F(DebugMgrTest, LevelsFilterLines) {
  TempSarnRoot root;
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("Lv", "", "", "", true, false));
  mgr->SetDefLogLevel(SARN_LOG_WARNING);
  // With the threshold at warning (1) only 0 and 1 pass. The value -1 is below the threshold too,
  // so it is dropped only because the range is checked separately from the comparison.
  for (SarnLogLevel level : {0, 1, 2, 3, 32, 4, -1})
    mgr->Trace("Lv", level, ("level " + std::to_string(level)).c_str(), nullptr, false, true);
  // As a default level, SARN_LOG_OFF stops even error lines. The change takes effect at once and
  // is undone by the next call, without a new Init.
  mgr->SetDefLogLevel(SARN_LOG_OFF);
  mgr->Trace("Lv", SARN_LOG_ERROR, "while off", nullptr, false, true);
  mgr->SetDefLogLevel(SARN_LOG_DEBUG);
  mgr->Trace("Lv", SARN_LOG_DEBUG, "debug again", nullptr, false, true);

  std::vector<std::string> lines = LogLines(LogPath(root, "Lv"));
  std::vector<std::string> texts;
  for (const std::string& l : lines) texts.push_back(ParseLine(l).text);
  EXPECT_EQ((std::vector<std::string>{"level 0", "level 1", "debug again"}), texts);
}

// LogLevel filters the runtime's own lines: one line per level and per
// setting, what reaches the file.
TEST_F(DebugMgrTest, LogLevelFiltersTheRuntimesLines) {
  struct Case {
    const char* setting;
    std::vector<std::string> expected;
  };
  // The settings differ in spelling from the log itself: the file says "warn" where the line says
  // "warning", and "INFO" shows that case does not matter. An empty file gives the same result as
  // info.
  const std::vector<Case> cases = {
      {"", {"at error", "at warning", "at info"}},
      {"LogLevel = error\n", {"at error"}},
      {"LogLevel = warn\n", {"at error", "at warning"}},
      {"LogLevel = INFO\n", {"at error", "at warning", "at info"}},
      {"LogLevel = debug\n", {"at error", "at warning", "at info", "at debug"}},
      {"LogLevel = trace\n", {"at error", "at warning", "at info", "at debug", "at trace"}},
  };
  const char* names[] = {"error", "warning", "info", "debug", "trace"};
  for (const Case& c : cases) {
    TempSarnRoot root(c.setting);
    ASSERT_TRUE(SarnDebugMgr::Instance()->Init("LL", "", "", "", true, false)) << c.setting;
    for (SarnLogLevel level = SARN_LOG_ERROR; level <= SARN_LOG_TRACE; ++level)
      SarnOutputLevelFrmt(level, "at %s", names[level]);
    // Levels outside 0 to 4 must produce no line under any of the settings, although -1 is
    // numerically below every threshold.
    SarnOutputLevelString(-1, "below zero");
    SarnOutputLevelString(SARN_LOG_OFF, "off");
    // Closes the manager inside the loop: the buffered lines reach the file, and the next Init
    // reads the next LogLevel instead of returning early as already initialised.
    SarnDebugMgr::Destroy();
    std::vector<std::string> texts;
    size_t i = 0;
    for (const std::string& l : LogLines(LogPath(root, "LL"))) {
      LogLine parsed = ParseLine(l);
      texts.push_back(parsed.text);
      // Each line carries its own level.
      if (i < 5) EXPECT_EQ(names[i], parsed.level) << c.setting;
      ++i;
    }
    EXPECT_EQ(c.expected, texts) << c.setting;
  }
}

// A line below the level is never formatted: its arguments are not even
// read (formatting these would dereference an unmapped address).
TEST_F(DebugMgrTest, BelowLevelLinesAreNotFormatted) {
  TempSarnRoot root("LogLevel = warn\n");
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Nf", "", "", "", true, false));
  // Nothing is mapped at so low an address, so a %s that is really formatted would crash the test.
  // SarnOutputFrmtString writes at info (2), which is above warn (1), and so must not touch it
  // either.
  const char* unmapped = reinterpret_cast<const char*>(static_cast<uintptr_t>(16));
  EXPECT_FALSE(SarnLogEnabled(SARN_LOG_INFO));
  EXPECT_TRUE(SarnLogEnabled(SARN_LOG_WARNING));
  SarnOutputLevelFrmt(SARN_LOG_DEBUG, "never %s", unmapped);
  SarnOutputFrmtString("never either %s", unmapped);
  SarnOutputLevelFrmt(SARN_LOG_WARNING, "written %d", 7);
  std::vector<std::string> lines = LogLines(LogPath(root, "Nf"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("written 7", ParseLine(lines[0]).text);
}

// A bad LogLevel is reported and leaves info.
TEST_F(DebugMgrTest, BadLogLevelIsReportedAndKeepsInfo) {
  TempSarnRoot root("LogLevel = verbose\n");
  // The warning arises while Init reads the file, before the log is open, so stderr is captured
  // around that call.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Bl", "", "", "", true, false));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            err.find("Configuration warning: " + root.path() +
                     "/etc/sarn.cfg:1: LogLevel = \"verbose\": not a log level"))
      << err;
  EXPECT_EQ(SARN_LOG_INFO, SarnDebugMgr::Instance()->GetLogLevel());
}

// Lines at warning and above reach the file at once; the others within the
// flush interval, without any call to Flush.
TEST_F(DebugMgrTest, WarningsAreFlushedAtOnceTheRestSoonAfter) {
  TempSarnRoot root;
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Fl", "", "", "", true, false));
  const std::string path = LogPath(root, "Fl");
  // Reads through a stream of its own, so it sees only what the manager has handed to the
  // operating system.
  auto onDisk = [&] {  // the file as it is, without a Flush first
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  SarnOutputLevelString(SARN_LOG_WARNING, "a warning");
  EXPECT_NE(std::string::npos, onDisk().find("a warning"));
  SarnOutputString_i("an info line");
  // Polls because info lines wait for the flusher thread, which runs at least once a second; ten
  // seconds leaves room for a loaded machine. The loop ends as soon as the text appears.
  EXPECT_TRUE(sarn_test::WaitUntil(
      [&] { return onDisk().find("an info line") != std::string::npos; }, std::chrono::seconds(10)));
}

// LogDir relative to $SARN moves the log files.
TEST_F(DebugMgrTest, LogDirMovesTheFiles) {
  // Names two directory levels that the test does not create, so Init has to make both, below the
  // root and not below the working directory.
  TempSarnRoot root("LogDir = elsewhere/logs\n");
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Ld", "", "", "", true, false));
  SarnOutputString_i("moved");
  SarnDebugMgr::Destroy();
  EXPECT_FALSE(fs::exists(LogPath(root, "Ld")));
  std::vector<std::string> lines = LogLines(root.path() + "/elsewhere/logs/Ld.log");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("moved", ParseLine(lines[0]).text);
}

// A process forked while the log is open: the child writes, shuts its
// manager down and exits (it has no flusher thread to wait for), and the
// parent's log goes on.
TEST_F(DebugMgrTest, ForkedChildWritesAndShutsDown) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the child makes the manager's locks anew, which TSan cannot follow";
#endif
  TempSarnRoot root;
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Fork", "", "", "", true, false));
  SarnOutputString_i("before fork");
  // Empties the stdio buffers first: fork copies them, and text still pending would otherwise be
  // in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SarnOutputString_i("from the child");
    // The child's info line is still buffered at this point, with no flusher thread to write it.
    // _exit skips exit handlers and stdio flushing, so Destroy is what brings the line to the
    // file, and _exit keeps the child from running the rest of the test program.
    SarnDebugMgr::Destroy();
    _exit(0);
  }
  int status = -1;
  // WNOHANG makes waitpid return at once, so a child stuck on a lock copied in its locked state
  // shows up as a timeout. It is then killed and reaped, and the test fails instead of hanging.
  const bool ended = sarn_test::WaitUntil(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child's Destroy did not return";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SarnOutputString_i("after fork");
  std::vector<std::string> texts;
  for (const std::string& l : LogLines(LogPath(root, "Fork"))) texts.push_back(ParseLine(l).text);
  // Each text must appear exactly once. If the child also wrote the parent's buffered line,
  // "before fork" would be there twice.
  EXPECT_EQ((std::vector<std::string>{"before fork", "from the child", "after fork"}), texts);
}

TEST_F(DebugMgrTest, PrintCopiesToStdout) {
  TempSarnRoot root;
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  // File off, stdout on: these choices apply to SarnOutputString_i, while Trace follows its own
  // two arguments. That is why stdout gets both texts and the file only the second. After Init the
  // printed lines carry the same prefix as those in the file.
  ASSERT_TRUE(mgr->Init("Pr", "", "", "", false, true));
  testing::internal::CaptureStdout();
  SarnOutputString_i("printed only");
  mgr->Trace("Pr", SARN_LOG_INFO, "both ways", nullptr, true, true);
  std::string out = testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> texts;
  while (std::getline(in, line)) {
    LogLine parsed = ParseLine(line);
    EXPECT_TRUE(parsed.ok) << line;
    texts.push_back(parsed.text);
  }
  EXPECT_EQ((std::vector<std::string>{"printed only", "both ways"}), texts);
  std::vector<std::string> logged = LogLines(LogPath(root, "Pr"));
  ASSERT_EQ(1u, logged.size());
  EXPECT_EQ("both ways", ParseLine(logged[0]).text);
}

TEST_F(DebugMgrTest, RotationKeepsABoundedNumberOfFiles) {
  // At most three files may remain: the current one and two old ones. 300 lines of more than 100
  // bytes make over 30000 bytes, far more than the 3 * 2048 = 6144 that fit, so the oldest files
  // must have been dropped.
  TempSarnRoot root("LogFileSize = 2048\nLogFileCount = 2\n");
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("Rot", "", "", kLegend, true, false));
  const std::string payload(100, 'p');
  for (int i = 0; i < 300; ++i)
    mgr->Trace("Rot", SARN_LOG_INFO, (std::to_string(i) + " " + payload).c_str(), nullptr, false, true);

  const std::string base = root.path() + "/log/Rot";
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(root.path() + "/log"))
    files.insert(entry.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"Rot.log", "Rot.1.log", "Rot.2.log"}), files);
  const size_t lineLen = 200;  // upper bound of one formatted line
  for (const char* name : {"Rot.log", "Rot.1.log", "Rot.2.log"}) {
    std::string path = root.path() + "/log/" + name;
    // The bound is 2048 + 33 + 200 = 2281 bytes, leaving room for the legend and one line beyond
    // the limit.
    EXPECT_LE(fs::file_size(path), 2048 + std::strlen(kLegend) + lineLen) << name;
    EXPECT_EQ(0u, ReadFile(path).find(kLegend)) << name << " does not start with the legend";
  }
  // The newest file holds the last line.
  std::vector<std::string> last = LogLines(base + ".log");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ("299 " + payload, ParseLine(last.back()).text);
}

TEST_F(DebugMgrTest, BadRotationSettingsKeepDefaults) {
  // The two values fail in different places: 10 is a valid integer that Init refuses as out of
  // range, while "many" is refused by the getter and counts as absent.
  TempSarnRoot root("LogFileSize = 10\nLogFileCount = many\n");
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(mgr->Init("Def", "", "", "", true, false));
  std::string err = testing::internal::GetCapturedStderr();
  const std::string cfg = root.path() + "/etc/sarn.cfg";
  const std::string size = "Configuration warning: " + cfg +
                           ":1: LogFileSize = \"10\": SarnDebugMgr::Init, LogFileSize=10 out of "
                           "range [1024, 2147483647], use 10485760";
  const std::string count = "Configuration warning: " + cfg +
                            ":2: LogFileCount = \"many\": SarnGetCfgInt, not a decimal 32-bit "
                            "integer, the key counts as absent";
  EXPECT_NE(std::string::npos, err.find(size)) << err;
  EXPECT_NE(std::string::npos, err.find(count)) << err;
  // Given before the log was open, they are its first lines, at error level.
  std::vector<std::string> head = LogLines(LogPath(root, "Def"));
  ASSERT_EQ(2u, head.size());
  EXPECT_EQ("error", ParseLine(head[0]).level);
  EXPECT_EQ(size, ParseLine(head[0]).text);
  EXPECT_EQ(count, ParseLine(head[1]).text);
  const std::string payload(100, 'p');
  // At least 10000 bytes, enough to rotate many times with the 10 bytes asked for but far below
  // the default of 10485760. No Def.1.log therefore means the default is in force, and 102 lines
  // are the 2 warnings plus these 100.
  for (int i = 0; i < 100; ++i) mgr->Trace("Def", SARN_LOG_INFO, payload.c_str(), nullptr, false, true);
  EXPECT_FALSE(fs::exists(root.path() + "/log/Def.1.log"));
  EXPECT_EQ(102u, LogLines(LogPath(root, "Def")).size());
}

TEST_F(DebugMgrTest, InitDestroyCycles) {
  TempSarnRoot root;
  for (int i = 0; i < 20; ++i) {
    // Asked for again in each cycle, not kept across Destroy.
    SarnDebugMgr* mgr = SarnDebugMgr::Instance();
    ASSERT_FALSE(mgr->IsInit()) << i;
    ASSERT_TRUE(mgr->Init("Cyc", "", "", kLegend, true, false)) << i;
    // A second Init succeeds but changes nothing: "Ignored" does not become the default
    // sub-module, so the cycle's line still goes to Cyc.log.
    ASSERT_TRUE(mgr->Init("Ignored", "", "", "", true, true)) << i;
    SarnOutputFrmtString("cycle %d", i);
    SarnDebugMgr::Destroy();
    std::vector<std::string> lines = LogLines(LogPath(root, "Cyc"));
    // A new Init appends to the existing file: after cycle 0 there is 1 line, after cycle 19 there
    // are 20.
    ASSERT_EQ(static_cast<size_t>(i + 1), lines.size()) << i;
    EXPECT_EQ("cycle " + std::to_string(i), ParseLine(lines.back()).text);
  }
  EXPECT_FALSE(fs::exists(LogPath(root, "Ignored")));
  // The legend heads the file once: it was new only in the first cycle.
  std::string text = ReadFile(LogPath(root, "Cyc"));
  EXPECT_EQ(0u, text.find(kLegend));
  // Searching from offset 1 skips the copy at the head and would find any second one.
  EXPECT_EQ(std::string::npos, text.find(kLegend, 1));
  testing::internal::CaptureStdout();
  SarnOutputString_i("after destroy");
  EXPECT_EQ("after destroy\n", testing::internal::GetCapturedStdout());
}

TEST_F(DebugMgrTest, InitFailsWhenLogDirectoryCannotBeMade) {
  TempSarnRoot root;
  fs::remove_all(root.path() + "/log");
  // A plain file with the directory's name makes the creation fail whatever rights the test runs
  // with. The error goes to stdout because there is no log to take it.
  root.WriteFile("log", "a file, not a folder");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SarnDebugMgr::Instance()->Init("X", "", "", "", true, false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("SarnDebugMgr::Init")) << out;
  EXPECT_FALSE(SarnDebugMgr::Instance()->IsInit());
}

TEST_F(DebugMgrTest, SubModuleNameStaysInsideLogDirectory) {
  TempSarnRoot root;
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("Base", "", "", "", true, false));
  // Used as a path, the name would lead out of the log directory to escape.log in the root. With
  // '/' turned into '_' it becomes the plain file name ".._escape.log"; the dots stay.
  mgr->Trace("../escape", SARN_LOG_INFO, "x", nullptr, false, true);
  EXPECT_FALSE(fs::exists(root.path() + "/escape.log"));
  EXPECT_TRUE(fs::exists(root.path() + "/log/.._escape.log"));
}

TEST_F(DebugMgrTest, LongFormattedTextIsWrittenWhole) {
  TempSarnRoot root;
  ASSERT_TRUE(SarnDebugMgr::Instance()->Init("Long", "", "", "", true, false));
  std::string big(3000, 'b');
  // 3010 characters after formatting (6 + 3000 + 4); the comparison fails if a fixed-size buffer
  // cuts the text.
  SarnOutputFrmtString("start %s end", big.c_str());
  std::vector<std::string> lines = LogLines(LogPath(root, "Long"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("start " + big + " end", ParseLine(lines[0]).text);
}

TEST_F(DebugMgrTest, ConcurrentWritersKeepLinesWhole) {
  TempSarnRoot root;
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("Conc", "", "", "", true, false));
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([mgr, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
        // Half of the threads also create sub-modules while others write.
        mgr->Trace(t % 2 ? "Conc" : "Conc" + std::to_string(t % 4), SARN_LOG_INFO, text.c_str(), nullptr,
                   false, true);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const char* name : {"Conc", "Conc0", "Conc2"}) {
    for (const std::string& line : LogLines(LogPath(root, name))) {
      LogLine parsed = ParseLine(line);
      ASSERT_TRUE(parsed.ok) << line;
      seen.insert(parsed.text);
    }
  }
  // The texts of the three files are merged into one set: 8 * 200 = 1600 different lines, so one
  // that is lost or cut short is missed in the count.
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}
