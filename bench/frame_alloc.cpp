// Allocation and release of 100-byte frames with the message memory pool on
// (the default: 2048 blocks of 1024 bytes) against glibc's calloc/free of the
// same zero-filled 100 bytes, on 1, 4 and 8 threads at once.  Each thread
// keeps a batch of 16 frames alive, checks that each arrived zero-filled,
// writes it, and frees the batch.  Rounds of baseline and pool alternate;
// the figure is nanoseconds per frame (allocation + release) across all
// threads' work, wall clock.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "frame/frame_pool.h"
#include "sarn/frame.h"

namespace {

const unsigned int kFrameLen = 100;
const int kBatch = 16;            // frames alive at once per thread
const int kIterations = 200000;   // batches per thread and round

struct HeapFrames {
  static CmdMSG* New() { return static_cast<CmdMSG*>(std::calloc(1, kFrameLen)); }
  static void Free(CmdMSG* f) { std::free(f); }
};

struct SarnFrames {
  static CmdMSG* New() { return new (kFrameLen) CmdMSG; }
  static void Free(CmdMSG* f) { delete f; }
};

template <class Alloc>
void Work(std::atomic<long>* bad) {
  CmdMSG* frames[kBatch];
  long wrong = 0;
  for (int it = 0; it < kIterations; ++it) {
    for (int i = 0; i < kBatch; ++i) {
      CmdMSG* f = Alloc::New();
      if (f == nullptr || f->MsgLen != 0 || f->Body()[kFrameLen - CMDMSG_HEADLEN - 1] != 0) {
        ++wrong;
        frames[i] = nullptr;
        continue;
      }
      f->MsgLen = kFrameLen - CMDMSG_HEADLEN;
      f->Body()[kFrameLen - CMDMSG_HEADLEN - 1] = static_cast<unsigned char>(i + 1);
      frames[i] = f;
    }
    for (int i = 0; i < kBatch; ++i) {
      if (frames[i] == nullptr) continue;
      if (frames[i]->Body()[kFrameLen - CMDMSG_HEADLEN - 1] != i + 1) ++wrong;
      Alloc::Free(frames[i]);
    }
  }
  bad->fetch_add(wrong);
}

// Nanoseconds per frame of one round on threads threads.
template <class Alloc>
double Round(int threads) {
  std::atomic<long> bad{0};
  std::atomic<bool> go{false};
  std::atomic<int> waiting{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      waiting.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      Work<Alloc>(&bad);
    });
  }
  while (waiting.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : pool) t.join();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                  .count();
  if (bad.load() != 0) sarn_bench::Fail(std::to_string(bad.load()) + " frames were not as handed out");
  return ns / (static_cast<double>(kIterations) * kBatch);
}

}  // namespace

int main() {
  SarnMsgPoolConfigure(1024, 2048, true);
  SarnMsgPoolInit();
  const int rounds = sarn_bench::Rounds();
  for (int threads : {1, 4, 8}) {
    sarn_bench::Samples heap;
    sarn_bench::Samples sarn;
    Round<SarnFrames>(threads);  // warm-up: pages of the pool touched once
    for (int r = 0; r < rounds; ++r) {
      heap.Add(Round<HeapFrames>(threads));
      sarn.Add(Round<SarnFrames>(threads));
    }
    sarn_bench::Report("frame_alloc_" + std::to_string(threads) + "t",
                       "ns per frame per thread, alloc+free", "glibc calloc/free", heap, sarn,
                       sarn_bench::LOWER_IS_BETTER);
  }
  if (SarnGetLiveFrameCount() != 0) sarn_bench::Fail("frames leaked");
  SarnMsgPoolFini();
  return 0;
}
