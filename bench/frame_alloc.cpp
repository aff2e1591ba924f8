// Allocation and release of 100-byte frames from the message memory pool
// against the heap, on one thread and on several at once.  Prints the time
// per frame of each and the ratio pool/heap (below 1: the pool is faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "frame/frame_pool.h"
#include "sarn/frame.h"

namespace {

const unsigned int kFrameLen = 100;
const int kBatch = 16;  // frames alive at once per thread

// Allocates a batch of frames, touches each, frees them all.
void AllocFrames(benchmark::State& state) {
  CmdMSG* frames[kBatch];
  for (auto _ : state) {
    for (CmdMSG*& f : frames) {
      f = new (kFrameLen) CmdMSG;
      f->MsgLen = kFrameLen - CMDMSG_HEADLEN;
      benchmark::DoNotOptimize(f);
    }
    for (CmdMSG* f : frames) delete f;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Run without a pool, then with the default pool (1024-byte blocks, 2048 of
// them) built around their run in main().
void BM_Heap(benchmark::State& state) { AllocFrames(state); }
void BM_Pool(benchmark::State& state) { AllocFrames(state); }

BENCHMARK(BM_Heap)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Pool)->Threads(1)->Threads(4)->UseRealTime();

// Console output plus the real time per iteration of every run, by function
// name and thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      m_times[{run.run_name.function_name, run.threads}] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::pair<std::string, int>, double>& times() const { return m_times; }

 private:
  std::map<std::pair<std::string, int>, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter, "BM_Heap");
  SarnMsgPoolConfigure(1024, 2048, true);
  SarnMsgPoolInit();
  benchmark::RunSpecifiedBenchmarks(&reporter, "BM_Pool");
  SarnMsgPoolFini();
  for (int threads : {1, 4}) {
    auto heap = reporter.times().find({"BM_Heap", threads});
    auto pool = reporter.times().find({"BM_Pool", threads});
    if (heap == reporter.times().end() || pool == reporter.times().end()) continue;
    std::printf("frame alloc, %d thread(s): pool/heap time ratio %.2f\n", threads,
                pool->second / heap->second);
  }
  benchmark::Shutdown();
  return 0;
}
