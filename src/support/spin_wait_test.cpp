// The busy wait before blocking: it stops as soon as the condition holds and
// gives up, with the condition's last answer, when it never does.

#include "support/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(SpinWait, StopsAtTheFirstYesAndGivesUpOnANo) {
  int calls = 0;
  EXPECT_TRUE(SarnSpinUntil([&] { return ++calls == 3; }));
  EXPECT_EQ(3, calls);

  calls = 0;
  EXPECT_FALSE(SarnSpinUntil([&] {
    ++calls;
    return false;
  }));
  EXPECT_GT(calls, 1);
}

TEST(SpinWait, SeesWhatAnotherThreadPublishes) {
  // Repeated until one hand-off lands within the budget: on a loaded
  // machine the other thread may not run in time on a given attempt.
  bool seen = false;
  for (int attempt = 0; attempt < 1000 && !seen; ++attempt) {
    std::atomic<bool> flag{false};
    std::atomic<bool> spinning{false};
    std::thread other([&] {
      while (!spinning.load()) std::this_thread::yield();
      flag.store(true);
    });
    seen = SarnSpinUntil([&] {
      spinning.store(true);
      return flag.load();
    });
    other.join();
  }
  EXPECT_TRUE(seen);
}

}  // namespace
