#include "frame/frame_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "frame/frame_pool.h"
#include "sarn/frame.h"
#include "baseutil/baseutil.h"

namespace {
std::atomic<long> g_lLiveFrames{0};
}  // namespace

long SarnGetLiveFrameCount() { return g_lLiveFrames.load(std::memory_order_relaxed); }

void* SarnAllocMem(unsigned int len, SarnFrameClass frameClass) {
  void* p = SarnMsgPoolTake(len, frameClass);
  if (p != nullptr) {
    std::memset(p, 0, len);
  } else {
    p = std::calloc(1, len);
    if (p == nullptr) {
      SarnOutputString_i("SarnAllocMem alloc memory failed!\n");
      return nullptr;
    }
  }
  g_lLiveFrames.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void SarnFreeMem(void* ptr) {
  if (ptr == nullptr) return;
  g_lLiveFrames.fetch_sub(1, std::memory_order_relaxed);
  if (!SarnMsgPoolGiveBack(ptr)) std::free(ptr);
}
