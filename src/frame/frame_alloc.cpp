#include "frame/frame_alloc.h"

#include <cstdlib>
#include <cstring>

#include "frame/frame_pool.h"
#include "sarn/frame.h"
#include "baseutil/baseutil.h"

long SarnGetLiveFrameCount() { return SarnFrameCountSum(); }

void* SarnAllocMem(unsigned int len, SarnFrameClass frameClass) {
  void* p = SarnMsgPoolTake(len, frameClass);
  if (p != nullptr) {
    std::memset(p, 0, len);
  } else {
    p = std::calloc(1, len);
    if (p == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnAllocMem alloc memory failed!\n");
      return nullptr;
    }
  }
  SarnFrameCountAdd(1);
  return p;
}

void SarnFreeMem(void* ptr) {
  if (ptr == nullptr) return;
  SarnFrameCountAdd(-1);
  if (!SarnMsgPoolGiveBack(ptr)) std::free(ptr);
}
