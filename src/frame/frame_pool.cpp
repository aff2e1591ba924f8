#include "frame/frame_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "baseutil/baseutil.h"

namespace {

// Blocks moved between a thread's cache and its pool in one step, and the
// most a cache holds (twice that).
const unsigned int kMaxBatch = 32;
const unsigned int kCacheCap = 2 * kMaxBatch;

// The blocks of one built pool: one allocation, blocks a power of two apart
// (at least a cache line, so that blocks used by different threads never
// share one), found from an address by arithmetic.
struct Slab {
  // Set when built, cleared (under m_mutex) when the memory is freed; read
  // without the lock by the address test.
  std::atomic<unsigned char*> m_pBase{nullptr};
  unsigned int m_ulShift = 0;  // log2 of the distance between blocks
  unsigned int m_ulBlockSize = 0;
  unsigned int m_ulBlockNum = 0;
  unsigned int m_ulBatch = 1;

  std::mutex m_mutex;  // guards the fields below
  // Free blocks by index; the top of the stack is the lowest index, so that
  // an untouched pool hands its blocks out in index order.
  unsigned int* m_pulFree = nullptr;
  unsigned int m_ulFree = 0;
  // Blocks not on the free stack: held by frames or cached by threads.
  unsigned int m_ulOut = 0;
  // Torn down: takes nothing any more; its memory is freed once m_ulOut is 0.
  bool m_bRetired = false;

  // The index of ptr's block; false when ptr is not the start of a block.
  bool Find(const void* ptr, unsigned int* index) const {
    unsigned char* base = m_pBase.load(std::memory_order_relaxed);
    if (base == nullptr) return false;
    std::uintptr_t off =
        reinterpret_cast<std::uintptr_t>(ptr) - reinterpret_cast<std::uintptr_t>(base);
    std::uintptr_t span = static_cast<std::uintptr_t>(m_ulBlockNum) << m_ulShift;
    if (off >= span || (off & ((std::uintptr_t{1} << m_ulShift) - 1)) != 0) return false;
    *index = static_cast<unsigned int>(off >> m_ulShift);
    return true;
  }
  void* Block(unsigned int index) const {
    return m_pBase.load(std::memory_order_relaxed) +
           (static_cast<std::uintptr_t>(index) << m_ulShift);
  }
  // Frees the memory; m_mutex held (or the slab not yet published), nothing out.
  void FreeMemory() {
    std::free(m_pBase.exchange(nullptr));
    delete[] m_pulFree;
    m_pulFree = nullptr;
    m_ulFree = 0;
  }
  // Returns n blocks (m_mutex held); true when that freed a retired slab's
  // memory, which the caller then forgets (ForgetRetired).
  bool Return_i(const unsigned int* indexes, unsigned int n) {
    if (!m_bRetired) {
      for (unsigned int i = n; i-- > 0;) m_pulFree[m_ulFree++] = indexes[i];
    }
    m_ulOut -= n;
    if (!m_bRetired || m_ulOut != 0) return false;
    FreeMemory();
    return true;
  }
};

// A thread's share of the allocator: its live-frame count (written by the
// thread only, summed on demand) and a cache of free blocks of one slab; a
// record of its own cache lines, so that threads never write to a shared one.
struct alignas(64) ThreadRec {
  std::atomic<long> m_lLive{0};
  std::atomic<Slab*> m_pCacheSlab{nullptr};  // whose blocks m_ulCache holds
  std::atomic<unsigned int> m_ulCached{0};  // entries of m_ulCache in use
  unsigned int m_ulCache[kCacheCap];
};

struct MsgPool {
  std::mutex m_mutex;  // guards the settings, building and teardown, m_Retired
  bool m_bUse = true;
  unsigned int m_ulCfgBlockSize = 1024;
  unsigned int m_ulCfgBlockNum = 2048;
  std::atomic<Slab*> m_pSlab{nullptr};  // the built pool, null when none
  // Every slab ever built.  A slab descriptor is never freed: a thread may
  // still be on its way into one that was just torn down.
  std::vector<Slab*> m_AllSlabs;
  // Torn-down slabs whose blocks are still out, and how many there are.
  std::vector<Slab*> m_Retired;
  std::atomic<unsigned int> m_ulRetired{0};

  std::mutex m_ThreadsMutex;  // guards m_Threads and m_lGoneLive
  std::vector<ThreadRec*> m_Threads;
  long m_lGoneLive = 0;  // the count of threads that ended
  // Frames counted while a thread had no record (out of memory).
  std::atomic<long> m_lSharedLive{0};
};

// Never destroyed, so frames released during static destruction still find it.
MsgPool& Pool() {
  static MsgPool* pool = new MsgPool;
  return *pool;
}

__thread ThreadRec* t_pRec __attribute__((tls_model("initial-exec"))) = nullptr;
pthread_key_t g_RecKey;
pthread_once_t g_RecKeyOnce = PTHREAD_ONCE_INIT;

// Takes a retired slab whose memory was freed off the list of retired slabs.
void ForgetRetired(Slab* slab) {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_mutex);
  pool.m_Retired.erase(std::remove(pool.m_Retired.begin(), pool.m_Retired.end(), slab),
                       pool.m_Retired.end());
  pool.m_ulRetired.store(static_cast<unsigned int>(pool.m_Retired.size()));
}

// Returns the blocks of rec's cache to their slab.
void FlushCache(ThreadRec* rec) {
  unsigned int n = rec->m_ulCached.load(std::memory_order_relaxed);
  if (n == 0) return;
  Slab* slab = rec->m_pCacheSlab.load(std::memory_order_relaxed);
  bool freed;
  {
    std::lock_guard<std::mutex> lock(slab->m_mutex);
    freed = slab->Return_i(rec->m_ulCache, n);
    rec->m_ulCached.store(0, std::memory_order_relaxed);
  }
  if (freed) ForgetRetired(slab);
}

void EndThread(void* arg) {
  ThreadRec* rec = static_cast<ThreadRec*>(arg);
  FlushCache(rec);
  MsgPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.m_ThreadsMutex);
    pool.m_lGoneLive += rec->m_lLive.load(std::memory_order_relaxed);
    pool.m_Threads.erase(std::remove(pool.m_Threads.begin(), pool.m_Threads.end(), rec),
                         pool.m_Threads.end());
  }
  if (t_pRec == rec) t_pRec = nullptr;
  delete rec;
}

void MakeRecKey() { pthread_key_create(&g_RecKey, EndThread); }

ThreadRec* NewRec() {
  pthread_once(&g_RecKeyOnce, MakeRecKey);
  ThreadRec* rec = new (std::nothrow) ThreadRec;
  if (rec == nullptr) return nullptr;
  MsgPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.m_ThreadsMutex);
    pool.m_Threads.push_back(rec);
  }
  pthread_setspecific(g_RecKey, rec);
  t_pRec = rec;
  return rec;
}

inline ThreadRec* Rec() {
  ThreadRec* rec = t_pRec;
  return rec != nullptr ? rec : NewRec();
}

// Points rec's cache at slab, returning what it held of another one first.
inline void UseSlab(ThreadRec* rec, Slab* slab) {
  if (rec->m_pCacheSlab.load(std::memory_order_relaxed) == slab) return;
  FlushCache(rec);
  rec->m_pCacheSlab.store(slab, std::memory_order_relaxed);
}

// Moves up to one batch of free blocks from slab into rec's empty cache;
// the number moved.
unsigned int Refill(ThreadRec* rec, Slab* slab) {
  std::lock_guard<std::mutex> lock(slab->m_mutex);
  if (slab->m_bRetired) return 0;
  unsigned int n = std::min(slab->m_ulBatch, slab->m_ulFree);
  // The cache is taken from its end: the lowest index goes there.
  for (unsigned int i = n; i-- > 0;) rec->m_ulCache[i] = slab->m_pulFree[--slab->m_ulFree];
  slab->m_ulOut += n;
  rec->m_ulCached.store(n, std::memory_order_relaxed);
  return n;
}

// Moves one batch from rec's full cache back to slab; what remains cached.
unsigned int Drain(ThreadRec* rec, Slab* slab, unsigned int cached) {
  unsigned int n = std::min(slab->m_ulBatch, cached);
  bool freed;
  {
    std::lock_guard<std::mutex> lock(slab->m_mutex);
    freed = slab->Return_i(rec->m_ulCache, n);
    std::memmove(rec->m_ulCache, rec->m_ulCache + n, (cached - n) * sizeof(unsigned int));
    rec->m_ulCached.store(cached - n, std::memory_order_relaxed);
  }
  if (freed) ForgetRetired(slab);
  return cached - n;
}

// A block given back by a thread without a record.
void GiveBackShared(Slab* slab, unsigned int index) {
  bool freed;
  {
    std::lock_guard<std::mutex> lock(slab->m_mutex);
    freed = slab->Return_i(&index, 1);
  }
  if (freed) ForgetRetired(slab);
}

// ptr given back into a torn-down slab; false when it is none of theirs.
bool GiveBackRetired(void* ptr) {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_mutex);
  for (auto it = pool.m_Retired.begin(); it != pool.m_Retired.end(); ++it) {
    Slab* slab = *it;
    unsigned int index;
    std::lock_guard<std::mutex> slabLock(slab->m_mutex);
    if (!slab->Find(ptr, &index)) continue;
    if (slab->Return_i(&index, 1)) {
      pool.m_Retired.erase(it);
      pool.m_ulRetired.store(static_cast<unsigned int>(pool.m_Retired.size()));
    }
    return true;
  }
  return false;
}

unsigned int ShiftFor(unsigned int size) {
  unsigned int shift = 6;  // a cache line
  while ((1u << shift) < size) ++shift;
  return shift;
}

}  // namespace

void SarnMsgPoolConfigure(unsigned int blockSize, unsigned int blockNum, bool use) {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_mutex);
  pool.m_ulCfgBlockSize = blockSize;
  pool.m_ulCfgBlockNum = blockNum;
  pool.m_bUse = use;
}

void SarnMsgPoolInit() {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_mutex);
  if (!pool.m_bUse) {
    SarnOutputString_i("SarnAllocMem configurate not to use premalloc memory!\n");
    return;
  }
  if (pool.m_pSlab.load(std::memory_order_relaxed) != nullptr) {
    SarnOutputString_i("SarnAllocMem has been initialized!\n");
    return;
  }
  const unsigned int num = pool.m_ulCfgBlockNum;
  const unsigned int size = pool.m_ulCfgBlockSize;
  Slab* slab = new (std::nothrow) Slab;
  bool ok = slab != nullptr;
  if (ok) {
    slab->m_pulFree = new (std::nothrow) unsigned int[num == 0 ? 1 : num];
    ok = slab->m_pulFree != nullptr;
  }
  if (ok) {
    char buf[128];
    snprintf(buf, sizeof(buf), "SarnAllocMem: preMsgMemBlockNum(%d) preMsgMemBlockSize(%d)\n",
             static_cast<int>(num), static_cast<int>(size));
    SarnOutputString_i(buf);
    slab->m_ulShift = ShiftFor(size);
    slab->m_ulBlockSize = size;
    slab->m_ulBlockNum = num;
    slab->m_ulBatch = std::max(1u, std::min(kMaxBatch, num / 64));
    // A block of size 0 holds no frame: such a pool has no memory.
    if (num != 0 && size != 0) {
      void* base = nullptr;
      std::size_t bytes = static_cast<std::size_t>(num) << slab->m_ulShift;
      if (posix_memalign(&base, std::size_t{1} << std::min(slab->m_ulShift, 12u), bytes) != 0) {
        base = nullptr;
      }
      slab->m_pBase.store(static_cast<unsigned char*>(base));
      ok = base != nullptr;
    }
  }
  if (!ok) {
    SarnOutputLevelString(SARN_LOG_ERROR, "SarnAllocMem alloc memory failed, system will exit!\n");
    SetSarnAppExit(true);
    if (slab != nullptr) slab->FreeMemory();
    delete slab;
    return;
  }
  if (slab->m_pBase.load() != nullptr) {
    for (unsigned int i = 0; i < num; ++i) slab->m_pulFree[i] = num - 1 - i;
    slab->m_ulFree = num;
  }
  pool.m_AllSlabs.push_back(slab);
  pool.m_pSlab.store(slab, std::memory_order_release);
}

void SarnMsgPoolFini() {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_mutex);
  Slab* slab = pool.m_pSlab.load(std::memory_order_relaxed);
  if (slab == nullptr) return;
  pool.m_pSlab.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> slabLock(slab->m_mutex);
  slab->m_bRetired = true;
  if (slab->m_ulOut == 0) {
    slab->FreeMemory();
  } else {
    // Held blocks stay valid; the memory goes when the last one is back.
    pool.m_Retired.push_back(slab);
    pool.m_ulRetired.store(static_cast<unsigned int>(pool.m_Retired.size()));
  }
}

void* SarnMsgPoolTake(unsigned int len, SarnFrameClass frameClass) {
  Slab* slab = Pool().m_pSlab.load(std::memory_order_acquire);
  if (slab == nullptr || len > slab->m_ulBlockSize) return nullptr;
  ThreadRec* rec = Rec();
  unsigned int index;
  if (rec == nullptr) {
    std::lock_guard<std::mutex> lock(slab->m_mutex);
    if (slab->m_bRetired || slab->m_ulFree == 0) return nullptr;
    index = slab->m_pulFree[--slab->m_ulFree];
    ++slab->m_ulOut;
    return slab->Block(index);
  }
  UseSlab(rec, slab);
  unsigned int n = rec->m_ulCached.load(std::memory_order_relaxed);
  if (n == 0 && (n = Refill(rec, slab)) == 0) return nullptr;
  index = rec->m_ulCache[--n];
  rec->m_ulCached.store(n, std::memory_order_relaxed);
  return slab->Block(index);
}

bool SarnMsgPoolGiveBack(void* ptr) {
  if (ptr == nullptr) return false;
  MsgPool& pool = Pool();
  Slab* slab = pool.m_pSlab.load(std::memory_order_acquire);
  unsigned int index;
  if (slab != nullptr && slab->Find(ptr, &index)) {
    ThreadRec* rec = Rec();
    if (rec == nullptr) {
      GiveBackShared(slab, index);
      return true;
    }
    UseSlab(rec, slab);
    unsigned int n = rec->m_ulCached.load(std::memory_order_relaxed);
    if (n >= 2 * slab->m_ulBatch) n = Drain(rec, slab, n);
    rec->m_ulCache[n] = index;
    rec->m_ulCached.store(n + 1, std::memory_order_relaxed);
    return true;
  }
  if (pool.m_ulRetired.load(std::memory_order_acquire) == 0) return false;
  return GiveBackRetired(ptr);
}

void SarnFrameCountAdd(long delta) {
  ThreadRec* rec = Rec();
  if (rec == nullptr) {
    Pool().m_lSharedLive.fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  // Only this thread writes its count.
  rec->m_lLive.store(rec->m_lLive.load(std::memory_order_relaxed) + delta,
                     std::memory_order_relaxed);
}

long SarnFrameCountSum() {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_ThreadsMutex);
  long sum = pool.m_lGoneLive + pool.m_lSharedLive.load(std::memory_order_relaxed);
  for (const ThreadRec* rec : pool.m_Threads) sum += rec->m_lLive.load(std::memory_order_relaxed);
  return sum;
}

SarnMsgPoolStats SarnMsgPoolGetStats() {
  MsgPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.m_mutex);
  SarnMsgPoolStats stats = {false, 0, 0, 0};
  Slab* slab = pool.m_pSlab.load(std::memory_order_relaxed);
  if (slab == nullptr) return stats;
  stats.bBuilt = true;
  stats.ulBlockSize = slab->m_ulBlockSize;
  stats.ulBlockNum = slab->m_ulBlockNum;
  std::lock_guard<std::mutex> threadsLock(pool.m_ThreadsMutex);
  std::lock_guard<std::mutex> slabLock(slab->m_mutex);
  long inUse = slab->m_ulOut;
  for (const ThreadRec* rec : pool.m_Threads) {
    if (rec->m_pCacheSlab.load(std::memory_order_relaxed) == slab) inUse -= rec->m_ulCached.load(std::memory_order_relaxed);
  }
  stats.ulInUse = inUse > 0 ? static_cast<unsigned int>(inUse) : 0;
  return stats;
}

bool SarnMsgPoolIsBlock(const void* ptr) {
  Slab* slab = Pool().m_pSlab.load(std::memory_order_acquire);
  unsigned int index;
  return slab != nullptr && slab->Find(ptr, &index);
}
