/*
 * Wraps a frame in an ACE message block without copying it, and gets it back from one.
 */
#include "frame/frame_block.h"

#include <new>

ACE_Message_Block* SarnNewFrameBlock(CmdMSG* frame) {
  return new (std::nothrow)
      ACE_Message_Block(reinterpret_cast<const char*>(frame), CMDMSG_HEADLEN + frame->MsgLen, 0);
}

CmdMSG* SarnBlockFrame(ACE_Message_Block* block) {
  return block == nullptr ? nullptr : reinterpret_cast<CmdMSG*>(block->base());
}
