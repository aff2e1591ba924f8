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
// Every access to the pool's tables and cursors happens under one mutex; all
// functions are thread-safe.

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

// Frees the pool's tables and every free block.  A block still held by a frame
// is left to that frame: it has become ordinary heap storage, and releasing
// the frame later frees it.  Nothing happens when the pool is not built.
void SarnMsgPoolFini();

// A free block for len bytes (not zeroed), searched first-fit from the cursor
// of frameClass; null when the pool is not built, len is above the block size
// or every block is taken (the cursor then goes back to 0).  For
// SarnAllocMem.
void* SarnMsgPoolTake(unsigned int len, SarnFrameClass frameClass);

// Marks ptr's block free; false when ptr is not a block of the built pool
// (the caller frees it to the heap).  For SarnFreeMem.
bool SarnMsgPoolGiveBack(void* ptr);

// The pool's state, for tests and diagnostics.
struct SarnMsgPoolStats {
  bool bBuilt;
  unsigned int ulBlockSize;  // of the built pool; 0 when not built
  unsigned int ulBlockNum;   // likewise
  unsigned int ulInUse;      // blocks held by frames
};
SarnMsgPoolStats SarnMsgPoolGetStats();
// True when ptr is a block of the built pool.
bool SarnMsgPoolIsBlock(const void* ptr);

#endif  // SARN_FRAME_FRAME_POOL_H_
