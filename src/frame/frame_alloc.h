#ifndef SARN_FRAME_FRAME_ALLOC_H_
#define SARN_FRAME_FRAME_ALLOC_H_

// The frame allocator behind CmdMSG::operator new/delete.  It counts live
// frames (SarnGetLiveFrameCount: allocated and not yet released, pool block
// or heap alike) and takes storage from the message memory pool
// (frame/frame_pool.h) when the pool is built and len fits a block, else from
// the heap.

// The class a frame is allocated for.  Both classes share the pool's blocks.
enum SarnFrameClass { SARN_FRAME_CMDMSG = 0, SARN_FRAME_SARNCMDMSG = 1 };

// Zero-filled storage of len bytes, or null after logging
// "SarnAllocMem alloc memory failed!\n".
void* SarnAllocMem(unsigned int len, SarnFrameClass frameClass);
// Releases storage from SarnAllocMem (back to the pool when it is a pool
// block, else to the heap); null is ignored.
void SarnFreeMem(void* ptr);

#endif  // SARN_FRAME_FRAME_ALLOC_H_
