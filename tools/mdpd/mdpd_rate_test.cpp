// The token bucket of sarn-mdpd's rate limits.

#include <gtest/gtest.h>

#include "mdpd/mdpd_rate.h"

namespace {

TEST(MdpdRate, ABurstThenTheSteadyRateWithoutLosingFractions) {
  struct Case {
    unsigned int burst, tokensPer;
    std::uint64_t periodMs;
    // Events tried at each time and how many were let through there.
    std::vector<std::pair<std::uint64_t, int>> tries;  // {nowMs, tries}
    std::vector<int> passed;
  };
  const Case cases[] = {
      // 5 per second with a burst of 5: the burst, then one per 200 ms.
      {5, 5, 1000, {{0, 8}, {100, 3}, {200, 3}, {399, 3}, {400, 3}, {5000, 9}}, {5, 0, 1, 0, 1, 5}},
      // 1000 per second: 300 ms earn 300 even when asked at odd moments.
      {1000, 1000, 1000, {{0, 1000}, {150, 1000}, {300, 1000}}, {1000, 150, 150}},
      // Zero values count as one.
      {0, 0, 0, {{0, 3}, {1, 3}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    MdpdRate rate(c.burst, c.tokensPer, c.periodMs);
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      int passed = 0;
      for (int t = 0; t < c.tries[i].second; ++t) passed += rate.Take(c.tries[i].first) ? 1 : 0;
      EXPECT_EQ(passed, c.passed[i]) << "at " << c.tries[i].first;
    }
  }
}

}  // namespace
