// Grace periods: what one loop retires is freed only after every loop has
// passed a quiescent point since, or has stopped for good.

#include "mdpd/mdpd_grace.h"

#include <gtest/gtest.h>

namespace {

TEST(MdpdGraceTest, PassesOnceEveryLoopWasQuiescentAfterTheRetire) {
  MdpdGrace grace(3);
  for (unsigned int i = 0; i < 3; ++i) grace.Quiescent(i);
  const std::uint64_t ticket = grace.Retire();
  EXPECT_FALSE(grace.Passed(ticket));  // quiescent points before the retire do not count
  grace.Quiescent(0);
  grace.Quiescent(2);
  EXPECT_FALSE(grace.Passed(ticket));  // loop 1 may still hold it
  grace.Quiescent(1);
  EXPECT_TRUE(grace.Passed(ticket));
  // A later retire waits for points after it, not the earlier ones.
  const std::uint64_t later = grace.Retire();
  EXPECT_TRUE(grace.Passed(ticket));
  EXPECT_FALSE(grace.Passed(later));
}

TEST(MdpdGraceTest, AStoppedLoopHoldsNothingBack) {
  MdpdGrace grace(2);
  const std::uint64_t ticket = grace.Retire();
  grace.Quiescent(0);
  EXPECT_FALSE(grace.Passed(ticket));
  grace.Offline(1);
  EXPECT_TRUE(grace.Passed(ticket));
  EXPECT_FALSE(grace.Passed(grace.Retire()));  // loop 0 again
}

}  // namespace
