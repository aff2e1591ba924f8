#ifndef SARN_FRAME_FRAME_POOL_H_
#define SARN_FRAME_FRAME_POOL_H_

// The message memory pool: blockNum blocks of blockSize bytes allocated once,
// handed out by the frame allocator (frame/frame_alloc.h) to frames of at most
// blockSize bytes.  Frames that do not fit a block, or arrive while every
// block is taken, come from the heap; callers never see the difference.
//
// The application manager configures the pool from sarn.cfg
// (preMsgMemBlockSize, preMsgMemBlockNum and MsgUseAllocMen, bounded by the
// configuration reader), then calls SarnMsgPoolInit once during process
// initialisation and SarnMsgPoolFini when it is destroyed.
//
// The blocks are one allocation, a power of two apart, so a block is known by
// its address alone.  Each thread keeps a small cache of free blocks and
// moves them to and from the pool in batches under the pool's lock; a block
// freed on another thread than the one that took it goes to the freeing
// thread's cache.  A thread's cached blocks go back to the pool when it ends.
// The pool is exhausted for a thread when its cache and the pool's free
// blocks are both empty (blocks cached by other threads are not taken from
// them).  All functions are thread-safe.

#include "frame/frame_alloc.h"

// Settings for the next SarnMsgPoolInit; a built pool keeps the settings it was
// built with.  Defaults: 1024 bytes, 2048 blocks, use on.
void SarnMsgPoolConfigure(unsigned int blockSize, unsigned int blockNum, bool use);

// Builds the pool.  Use off: logs "SarnAllocMem configurate not to use
// premalloc memory!\n" and builds nothing.  Already built: logs "SarnAllocMem
// has been initialized!\n" and changes nothing.  Otherwise logs
// "SarnAllocMem: preMsgMemBlockNum(%d) preMsgMemBlockSize(%d)\n" and
// allocates the blocks; when any allocation fails it logs "SarnAllocMem alloc
// memory failed, system will exit!\n", sets the process exit flag and frees
// what it obtained, leaving the pool unbuilt (every frame then uses the heap).
// A pool with 0 blocks is built and serves every frame from the heap.
void SarnMsgPoolInit();

// Tears the pool down: no block is handed out from it any more.  A block
// still held by a frame stays valid until that frame is released; the
// pool's memory is freed once every block held by a frame or cached by a
// thread has come back.  Nothing happens when the pool is not built.  Call
// it when no other thread takes or gives back frames any more.
void SarnMsgPoolFini();

// A free block for len bytes (not zeroed), the one freed last on this thread
// first; an untouched pool hands out its blocks in index order.  Null when the
// pool is not built, len is above the block size or the pool is exhausted
// for this thread.  frameClass is not used.  For SarnAllocMem.
void* SarnMsgPoolTake(unsigned int len, SarnFrameClass frameClass);

// Gives ptr's block back (to this thread's cache); false when ptr is not a
// block of the built pool or of a torn-down one still holding blocks (the
// caller frees it to the heap).  For SarnFreeMem.
bool SarnMsgPoolGiveBack(void* ptr);

// The live-frame count behind SarnGetLiveFrameCount: each thread adds to its
// own count without a shared write; the sum over every thread (those that
// ended included) is taken on demand and is exact once no frame is
// allocated or released meanwhile.
void SarnFrameCountAdd(long delta);
long SarnFrameCountSum();

// The pool's state, for tests and diagnostics.
struct SarnMsgPoolStats {
  bool bBuilt;
  unsigned int ulBlockSize;  // of the built pool; 0 when not built
  unsigned int ulBlockNum;   // likewise
  unsigned int ulInUse;      // blocks held by frames (not those cached by threads)
};
SarnMsgPoolStats SarnMsgPoolGetStats();
// True when ptr is a block of the built pool.
bool SarnMsgPoolIsBlock(const void* ptr);

#endif  // SARN_FRAME_FRAME_POOL_H_
