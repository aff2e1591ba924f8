// The decision of an automatic-control tick, case by case, with the
// default settings (0.2, 0.8, at most 4 per tick) unless a case says.

#include <gtest/gtest.h>

#include "taskmgr/auto_ctrl.h"

namespace {

TEST(AutoCtrlRetireCount, DecisionTable) {
  struct Case {
    const char* what;
    int ready, waiting, threads, pending, minThreads;
    int want;
  };
  const Case cases[] = {
      {"1/10 ready below 0.2, 9/10 waiting above 0.8: one", 1, 9, 10, 0, 2, 1},
      {"48 waiting of 50: 9 capped to 4", 0, 48, 50, 0, 2, 4},
      {"5 waiting of 5, minimum 4: 5 x 0.2 = 1", 0, 5, 5, 0, 4, 1},
      {"at the minimum nothing", 0, 5, 5, 0, 5, 0},
      {"8/10 waiting is not above the float 0.8", 0, 8, 10, 0, 2, 0},
      {"3/10 ready is not below 0.2", 3, 9, 10, 0, 2, 0},
      {"2/10 ready is below the float 0.2", 2, 9, 10, 0, 2, 1},
      {"a pending retirement holds further decreases", 0, 9, 10, 1, 2, 0},
      {"no threads", 0, 0, 0, 0, 0, 0},
      {"4 waiting of 4: 0.8 truncated to 0, raised to 1", 0, 4, 4, 0, 1, 1},
      {"15 waiting of 16: 3", 0, 15, 16, 0, 1, 3},
      {"the minimum limits the count", 0, 30, 30, 0, 28, 2},
      {"40 waiting of 41, minimum 1: 8 capped to 4", 0, 40, 41, 0, 1, 4},
  };
  const SarnAutoCtrlLimits defaults = {0.2f, 0.8f, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SarnAutoCtrlSnapshot now = {c.ready, c.waiting, c.threads, c.pending, c.minThreads};
    EXPECT_EQ(c.want, SarnAutoCtrlRetireCount(now, defaults));
  }
}

// The factor applied to the waiting workers is 0.2 whatever the ready
// setting; the cap is the setting.
TEST(AutoCtrlRetireCount, FixedFactorAndConfiguredCap) {
  const SarnAutoCtrlSnapshot now = {0, 45, 50, 0, 1};
  EXPECT_EQ(9, SarnAutoCtrlRetireCount(now, {0.5f, 0.8f, 20}));
  EXPECT_EQ(9, SarnAutoCtrlRetireCount(now, {0.05f, 0.8f, 20}));
  EXPECT_EQ(2, SarnAutoCtrlRetireCount(now, {0.5f, 0.8f, 2}));
  // A stricter waiting threshold refuses the same state; 45/50 is above
  // the float 0.9, which lies just below 0.9.
  EXPECT_EQ(0, SarnAutoCtrlRetireCount(now, {0.5f, 0.95f, 20}));
  EXPECT_EQ(9, SarnAutoCtrlRetireCount(now, {0.5f, 0.9f, 20}));
}

}  // namespace
