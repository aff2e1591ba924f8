// Cost of a trace guard while tracing is off (trace level 0) beside the same
// call without a guard.  Rounds of both alternate; prints the time per call
// of each and their ratio (near 1: the closed guard costs next to nothing).

#include <chrono>

#include "bench_rounds.h"
#include "sarn/trace.h"

namespace {

const int kCalls = 20000000;

// Keeps value alive in a register as far as the compiler knows.
inline void Keep(int& value) { asm volatile("" : "+r"(value)); }

__attribute__((noinline)) int PlainCall(int value) {
  Keep(value);
  return value + 1;
}

__attribute__((noinline)) int GuardedCall(int value) {
  SarnTraceGuard guard("GuardedCall", SARN_TRACE_CALL);
  Keep(value);
  return value + 1;
}

// Nanoseconds per call of call.
template <int (*Call)(int)>
double Round() {
  int value = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) value = Call(value);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (value != kCalls) sarn_bench::Fail("a call lost its result");
  return ns / kCalls;
}

}  // namespace

int main() {
  g_bSarnRunTimePrintFlag = 0;
  sarn_bench::Samples plain;
  sarn_bench::Samples guarded;
  Round<GuardedCall>();  // warm-up
  const int rounds = sarn_bench::Rounds();
  for (int r = 0; r < rounds; ++r) {
    plain.Add(Round<PlainCall>());
    guarded.Add(Round<GuardedCall>());
  }
  sarn_bench::Report("trace_guard_level0", "ns per call", "call without a guard", plain, guarded,
                     sarn_bench::LOWER_IS_BETTER);
  return 0;
}
