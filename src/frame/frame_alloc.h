#ifndef SARN_FRAME_FRAME_ALLOC_H_
#define SARN_FRAME_FRAME_ALLOC_H_

// The frame allocator behind CmdMSG::operator new/delete.  It counts live
// frames (SarnGetLiveFrameCount) and is where the message memory pool plugs in.

// Zero-filled storage of len bytes, or null after logging
// "SarnAllocMem alloc memory failed!\n".
void* SarnAllocMem(unsigned int len);
// Releases storage from SarnAllocMem; null is ignored.
void SarnFreeMem(void* ptr);

#endif  // SARN_FRAME_FRAME_ALLOC_H_
