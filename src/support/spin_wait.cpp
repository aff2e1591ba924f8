#include "support/spin_wait.h"

#include <sched.h>

#include <chrono>

namespace {

const std::chrono::microseconds kSpinBudget(50);
// Polls between two looks at the clock.
const int kPollsPerClockRead = 32;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool SarnSpinUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (ready()) return true;
      // Leaves the processor to a thread that may be about to hand over.
      if (i % 2 == 1) {
        sched_yield();
      } else {
        for (int k = 0; k < 8; ++k) Relax();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}
