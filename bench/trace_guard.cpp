// Cost of a trace guard while tracing is off (trace level 0) beside the same
// call without a guard.  Prints the time per call of each and their ratio
// (near 1: the closed guard costs next to nothing).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sarn/trace.h"

namespace {

__attribute__((noinline)) int PlainCall(int value) {
  benchmark::DoNotOptimize(value);
  return value + 1;
}

__attribute__((noinline)) int GuardedCall(int value) {
  SarnTraceGuard guard("GuardedCall", SARN_TRACE_CALL);
  benchmark::DoNotOptimize(value);
  return value + 1;
}

void BM_PlainCall(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(value = PlainCall(value));
}

void BM_Level0Guard(benchmark::State& state) {
  g_bSarnRunTimePrintFlag = 0;
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(value = GuardedCall(value));
}

BENCHMARK(BM_PlainCall);
BENCHMARK(BM_Level0Guard);

// Console output plus the real time per iteration of every run by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto plain = reporter.m_times.find("BM_PlainCall");
  auto guarded = reporter.m_times.find("BM_Level0Guard");
  if (plain != reporter.m_times.end() && guarded != reporter.m_times.end())
    std::printf("trace guard at level 0: guarded/plain call time ratio %.2f\n", guarded->second / plain->second);
  benchmark::Shutdown();
  return 0;
}
