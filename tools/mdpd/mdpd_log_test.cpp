// The log limiter of sarn-mdpd, with standard error captured in a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mdpd/mdpd_log.h"
#include "mdpd/mdpd_stats.h"
#include "support/testutil.h"

namespace {

// Standard error goes to a file while one of these lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : m_strPath(path) {
    std::fflush(stderr);
    m_iSaved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Text() {
    Restore();
    return sarn_test::ReadFile(m_strPath);
  }

 private:
  void Restore() {
    if (m_iSaved < 0) return;
    std::fflush(stderr);
    dup2(m_iSaved, 2);
    close(m_iSaved);
    m_iSaved = -1;
  }
  std::string m_strPath;
  int m_iSaved = -1;
};

TEST(MdpdLogLimiter, ABurstThenOneLinePerIntervalWithTheSuppressedCount) {
  sarn_test::TempSarnRoot root;
  CapturedStderr err(root.path() + "/stderr");
  MdpdSetLogLevel(SARN_LOG_INFO);
  const std::uint64_t before = MdpdLogLimiter::SuppressedTotal();
  MdpdLogLimiter lim("Test::Event", 3, 1000);
  struct Step {
    std::uint64_t nowMs;
    bool written;
  };
  // Three at once, then nothing until an interval has passed, one line per
  // interval after it, and a full burst again after a long pause.
  const Step steps[] = {{0, true},    {1, true},     {2, true},    {3, false},    {999, false},
                        {1000, true}, {1001, false}, {2000, true}, {2500, false}, {9000, true},
                        {9001, true}, {9002, true},  {9003, false}};
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(lim.Log(s.nowMs, SARN_LOG_INFO, "event %d", i), s.written) << "at " << s.nowMs;
    ++i;
  }
  // A debug line below the level is neither written nor counted.
  EXPECT_FALSE(lim.Log(9004, SARN_LOG_DEBUG, "hidden"));
  EXPECT_EQ(lim.Pending(), 1u);
  lim.Flush(9500);  // the event may still go on: nothing yet
  lim.Flush(10003);
  EXPECT_EQ(lim.Pending(), 0u);
  EXPECT_EQ(MdpdLogLimiter::SuppressedTotal() - before, 5u);
  MdpdStats stats;
  EXPECT_EQ(stats.Snapshot().Get(MDPD_STAT_LOG_SUPPRESSED), MdpdLogLimiter::SuppressedTotal());

  const std::string text = err.Text();
  for (const char* line :
       {"event 0\n", "event 1\n", "event 2\n", "event 5; 2 similar lines suppressed\n",
        "event 7; 1 similar lines suppressed\n", "event 9; 1 similar lines suppressed\n",
        "event 10\n", "event 11\n", "Test::Event, 1 similar lines suppressed\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  for (const char* absent : {"event 3", "event 4", "event 6", "event 8", "event 12", "hidden"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
}

TEST(MdpdStats, SnapshotAndDescribeShowTheNonZeroCounters) {
  MdpdStats stats;
  stats.Add(MDPD_STAT_FRAME_TIMEOUTS, 2);
  stats.Add(MDPD_STAT_QUEUED_BYTES, 100);
  stats.Sub(MDPD_STAT_QUEUED_BYTES, 40);
  stats.Set(MDPD_STAT_PAUSED_SENDERS, 3);
  MdpdStatsSnapshot snap = stats.Snapshot();
  snap.m_aulValue[MDPD_STAT_LOG_SUPPRESSED] = 0;
  EXPECT_EQ(snap.Get(MDPD_STAT_QUEUED_BYTES), 60u);
  EXPECT_EQ(MdpdStats::Describe(snap), "frame_timeouts=2 paused_senders=3 queued_bytes=60");
  EXPECT_EQ(MdpdStats::Describe(MdpdStatsSnapshot()), "none");
  EXPECT_STREQ(MdpdStats::Name(MDPD_STAT_CONNS_PER_IP_REFUSED), "conns_per_ip_refused");
}

}  // namespace
