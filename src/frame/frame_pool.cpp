#include "frame/frame_pool.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "baseutil/baseutil.h"

namespace {

const unsigned char kPoolUse = 0x01;    // configured to be used
const unsigned char kPoolBuilt = 0x02;  // blocks allocated

struct MsgPool {
  ACE_Thread_Mutex m_mutex;
  // Read without the mutex for the quick "is there a pool" test; every
  // decision is taken again under the mutex.
  std::atomic<unsigned char> m_ucFlags{kPoolUse};
  std::atomic<unsigned int> m_ulBlockSize{0};  // of the built pool

  // Settings for the next build.
  unsigned int m_ulCfgBlockSize = 1024;
  unsigned int m_ulCfgBlockNum = 2048;

  // The built pool.  m_pucUse has m_ulBlockNum + 1 entries; the last is
  // always 0 and ends every scan.
  unsigned int m_ulBlockNum = 0;
  unsigned char** m_ppBlocks = nullptr;
  unsigned char* m_pucUse = nullptr;
  unsigned int m_ulCursor[2] = {0, 0};  // one per SarnFrameClass
  // The blocks' indexes in ascending order of their addresses, so that a
  // release finds its block by binary search instead of a scan of the table.
  unsigned int* m_pulByAddr = nullptr;

  bool Built() const { return (m_ucFlags.load(std::memory_order_acquire) & kPoolBuilt) != 0; }

  // First entry from index on that is not in use; m_ulBlockNum when none.
  unsigned int NextFree(unsigned int index) const {
    while (m_pucUse[index] != 0) ++index;
    return index;
  }

  static std::uintptr_t Addr(const void* ptr) { return reinterpret_cast<std::uintptr_t>(ptr); }

  // Index of ptr's block, or m_ulBlockNum.  Caller holds the mutex, pool built.
  unsigned int Find(const void* ptr) const {
    const unsigned int* begin = m_pulByAddr;
    const unsigned int* end = begin + m_ulBlockNum;
    const unsigned int* it = std::lower_bound(
        begin, end, Addr(ptr),
        [this](unsigned int index, std::uintptr_t a) { return Addr(m_ppBlocks[index]) < a; });
    return (it != end && m_ppBlocks[*it] == ptr) ? *it : m_ulBlockNum;
  }

  // Frees the tables and the blocks not in use.  Caller holds the mutex.
  void Release(unsigned int obtained) {
    for (unsigned int i = 0; i < obtained; ++i) {
      if (m_pucUse == nullptr || m_pucUse[i] == 0) std::free(m_ppBlocks[i]);
    }
    delete[] m_pucUse;
    delete[] m_ppBlocks;
    delete[] m_pulByAddr;
    m_pucUse = nullptr;
    m_ppBlocks = nullptr;
    m_pulByAddr = nullptr;
    m_ulBlockNum = 0;
  }
};

// Never destroyed, so frames released during static destruction still find it.
MsgPool& Pool() {
  static MsgPool* pool = new MsgPool;
  return *pool;
}

}  // namespace

void SarnMsgPoolConfigure(unsigned int blockSize, unsigned int blockNum, bool use) {
  MsgPool& pool = Pool();
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  pool.m_ulCfgBlockSize = blockSize;
  pool.m_ulCfgBlockNum = blockNum;
  if (use) {
    pool.m_ucFlags.fetch_or(kPoolUse);
  } else {
    pool.m_ucFlags.fetch_and(static_cast<unsigned char>(~kPoolUse));
  }
}

void SarnMsgPoolInit() {
  MsgPool& pool = Pool();
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  unsigned char flags = pool.m_ucFlags.load();
  if ((flags & kPoolUse) == 0) {
    SarnOutputString_i("SarnAllocMem configurate not to use premalloc memory!\n");
    return;
  }
  if ((flags & kPoolBuilt) != 0) {
    SarnOutputString_i("SarnAllocMem has been initialized!\n");
    return;
  }
  unsigned int num = pool.m_ulCfgBlockNum;
  unsigned int size = pool.m_ulCfgBlockSize;
  pool.m_ppBlocks = new (std::nothrow) unsigned char*[num];
  pool.m_pucUse = new (std::nothrow) unsigned char[num + 1];
  pool.m_pulByAddr = new (std::nothrow) unsigned int[num];
  bool tables =
      pool.m_ppBlocks != nullptr && pool.m_pucUse != nullptr && pool.m_pulByAddr != nullptr;
  unsigned int obtained = 0;
  if (tables) {
    char buf[128];
    snprintf(buf, sizeof(buf), "SarnAllocMem: preMsgMemBlockNum(%d) preMsgMemBlockSize(%d)\n",
             static_cast<int>(num), static_cast<int>(size));
    SarnOutputString_i(buf);
    std::memset(pool.m_pucUse, 0, num + 1);
    // malloc(0) may return null; a block of size 0 holds no frame anyway.
    while (obtained < num) {
      void* block = std::malloc(size == 0 ? 1 : size);
      if (block == nullptr) break;
      pool.m_ppBlocks[obtained++] = static_cast<unsigned char*>(block);
    }
  }
  if (!tables || obtained < num) {
    SarnOutputString_i("SarnAllocMem alloc memory failed, system will exit!\n");
    SetSarnAppExit(true);
    pool.Release(obtained);
    return;
  }
  pool.m_ulBlockNum = num;
  pool.m_ulCursor[SARN_FRAME_CMDMSG] = 0;
  pool.m_ulCursor[SARN_FRAME_SARNCMDMSG] = 0;
  for (unsigned int i = 0; i < num; ++i) pool.m_pulByAddr[i] = i;
  std::sort(pool.m_pulByAddr, pool.m_pulByAddr + num, [&pool](unsigned int a, unsigned int b) {
    return MsgPool::Addr(pool.m_ppBlocks[a]) < MsgPool::Addr(pool.m_ppBlocks[b]);
  });
  pool.m_ulBlockSize.store(size);
  pool.m_ucFlags.fetch_or(kPoolBuilt, std::memory_order_release);
}

void SarnMsgPoolFini() {
  MsgPool& pool = Pool();
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  if (!pool.Built()) return;
  pool.Release(pool.m_ulBlockNum);
  pool.m_ulBlockSize.store(0);
  pool.m_ucFlags.fetch_and(static_cast<unsigned char>(~kPoolBuilt), std::memory_order_release);
}

void* SarnMsgPoolTake(unsigned int len, SarnFrameClass frameClass) {
  MsgPool& pool = Pool();
  if (!pool.Built() || len > pool.m_ulBlockSize.load(std::memory_order_relaxed)) return nullptr;
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  if (!pool.Built() || len > pool.m_ulBlockSize.load(std::memory_order_relaxed)) return nullptr;
  unsigned int& cursor = pool.m_ulCursor[frameClass];
  cursor = pool.NextFree(cursor);
  if (cursor == pool.m_ulBlockNum) cursor = pool.NextFree(0);
  if (cursor == pool.m_ulBlockNum) {
    cursor = 0;
    return nullptr;
  }
  pool.m_pucUse[cursor] = 1;
  return pool.m_ppBlocks[cursor];
}

bool SarnMsgPoolGiveBack(void* ptr) {
  MsgPool& pool = Pool();
  if (ptr == nullptr || !pool.Built()) return false;
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  if (!pool.Built()) return false;
  unsigned int index = pool.Find(ptr);
  if (index == pool.m_ulBlockNum) return false;
  pool.m_pucUse[index] = 0;
  return true;
}

SarnMsgPoolStats SarnMsgPoolGetStats() {
  MsgPool& pool = Pool();
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  SarnMsgPoolStats stats = {false, 0, 0, 0};
  if (!pool.Built()) return stats;
  stats.bBuilt = true;
  stats.ulBlockSize = pool.m_ulBlockSize.load();
  stats.ulBlockNum = pool.m_ulBlockNum;
  for (unsigned int i = 0; i < pool.m_ulBlockNum; ++i) stats.ulInUse += pool.m_pucUse[i];
  return stats;
}

bool SarnMsgPoolIsBlock(const void* ptr) {
  MsgPool& pool = Pool();
  ACE_Guard<ACE_Thread_Mutex> guard(pool.m_mutex);
  return pool.Built() && pool.Find(ptr) != pool.m_ulBlockNum;
}
