#ifndef SARN_FRAME_FRAME_BLOCK_H_
#define SARN_FRAME_FRAME_BLOCK_H_

// Frames travel through ACE message queues in blocks that point at the whole
// frame (header and body) without owning it.  Whoever takes a block out of a
// queue frees the frame (delete) and then releases the block.

#include <ace/Message_Block.h>

#include "sarn/frame.h"

// A new block over the frame's CMDMSG_HEADLEN + MsgLen bytes, priority 0; null
// when memory is short.
ACE_Message_Block* SarnNewFrameBlock(CmdMSG* frame);

// The frame a block points at (null for a null block).
CmdMSG* SarnBlockFrame(ACE_Message_Block* block);

#endif  // SARN_FRAME_FRAME_BLOCK_H_
