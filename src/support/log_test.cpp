// Application log lines: filtered by sarn.cfg's LogLevel, written into the
// process's own log file with their level, and formatted only when written.

#include <printf.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sarn/log.h"
#include "support/testutil.h"
#include "support/trace_internal.h"

namespace {

using sarn_test::TempSarnRoot;

// A printf conversion of our own, %W, that counts how often a line was
// formatted with it.
std::atomic<int> g_iFormatted{0};

int PrintCounted(FILE* stream, const struct printf_info*, const void* const* args) {
  ++g_iFormatted;
  return std::fprintf(stream, "<%d>", *static_cast<const int*>(args[0]));
}

int CountedArgs(const struct printf_info*, size_t n, int* types, int* sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}

// Writes one line per level through every form, each marked with its
// level's number and the form; %W counts the formatting.
void WriteEveryLevel() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  SarnLogError("app error %W", 0);
  SarnLogWarn("app warn %W", 1);
  SarnLogInfo("app info %W", 2);
  SarnLogDebug("app debug %W", 3);
  SarnLogTrace("app trace %W", 4);
  for (SarnLogLevel level = SARN_LOG_ERROR; level <= SARN_LOG_TRACE; ++level)
    SarnLog(level, "app level %W", level);
#pragma GCC diagnostic pop
}

const char* const kTags[] = {"error", "warning", "info", "debug", "trace"};
const char* const kNames[] = {"error", "warn", "info", "debug", "trace"};

TEST(AppLog, LinesFilteredByLogLevelInTheProcessLog) {
  ASSERT_EQ(0, register_printf_specifier('W', PrintCounted, CountedArgs));
  struct Case {
    const char* cfg;
    SarnLogLevel least;  // the least severe level written
  };
  const std::vector<Case> cases = {
      {"", SARN_LOG_INFO},
      {"LogLevel = error\n", SARN_LOG_ERROR},
      {"LogLevel = warn\n", SARN_LOG_WARNING},
      {"LogLevel = INFO\n", SARN_LOG_INFO},
      {"LogLevel = debug\n", SARN_LOG_DEBUG},
      {"LogLevel = trace\n", SARN_LOG_TRACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    TempSarnRoot root(c.cfg);
    ASSERT_TRUE(InitSarnDebugMgr("app", 7));
    g_iFormatted = 0;
    for (SarnLogLevel level = SARN_LOG_ERROR; level <= SARN_LOG_TRACE; ++level)
      EXPECT_EQ(level <= c.least, SarnLogOn(level)) << level;
    EXPECT_FALSE(SarnLogOn(SARN_LOG_OFF));
    WriteEveryLevel();
    ReleaseSarnDebugMgr();
    const std::string log = sarn_test::ReadFile(root.path() + "/log/app_p7_.log");
    for (SarnLogLevel level = SARN_LOG_ERROR; level <= SARN_LOG_TRACE; ++level) {
      const std::string tag = std::string("] [") + kTags[level] + "] ";
      const std::string named = tag + "app " + kNames[level] + " <" + std::to_string(level) + ">\n";
      const std::string generic = tag + "app level <" + std::to_string(level) + ">\n";
      EXPECT_EQ(level <= c.least ? 1u : 0u, sarn_test::CountOf(log, named)) << named << log;
      EXPECT_EQ(level <= c.least ? 1u : 0u, sarn_test::CountOf(log, generic)) << generic << log;
    }
    // Two lines per level written, and nothing formatted for the others.
    EXPECT_EQ(2 * (c.least + 1), g_iFormatted.load());
  }
}

TEST(AppLog, OutOfRangeLevelsAndNullFormatWriteNothing) {
  TempSarnRoot root("LogLevel = trace\n");
  ASSERT_TRUE(InitSarnDebugMgr("app", 8));
  SarnLog(-1, "below error");
  SarnLog(SARN_LOG_TRACE + 1, "beyond trace");
  SarnLog(SARN_LOG_OFF, "off");
  SarnLog(SARN_LOG_ERROR, nullptr);
  SarnLogInfo("%s", "the only line");
  ReleaseSarnDebugMgr();
  const std::string log = sarn_test::ReadFile(root.path() + "/log/app_p8_.log");
  EXPECT_EQ(1u, sarn_test::CountOf(log, "] [info] the only line\n")) << log;
  for (const char* text : {"below error", "beyond trace", "] [off"})
    EXPECT_EQ(std::string::npos, log.find(text)) << text << "\n" << log;
}

}  // namespace
