#ifndef SARN_FRAME_MSG_ACCESS_INTERNAL_H_
#define SARN_FRAME_MSG_ACCESS_INTERNAL_H_

// The frame appendix ("shell"): typed values at the end of the body, marked
// by CommuFlag 0x04 and sized by AppendixLen.  Layout, first byte to last:
// 0xEB, then for k = n..1 value_k, length_k (1..255), type_k, then n, 0xED.
// Entry 1 is the one nearest the end; the smallest appendix is 6 bytes.
//
// As read from the wire MsgLen includes the appendix; while a task handles the
// frame it excludes it (the bytes stay right after the payload).  Operations
// that read the appendix are told which state the frame is in.  No function
// here reads a byte outside the frame's body.

#include <vector>

#include "sarn/msg_access.h"

// One parsed entry.  value points into the frame and is valid as long as it.
struct CmdMSGAppendix {
  unsigned char type;
  unsigned char length;
  const unsigned char* value;
};

// AppendixLen of a frame (stored in network order).
unsigned short SarnMsgGetAppendixLen(const CmdMSG* frame);

// 1 valid appendix, 0 none, -1 invalid.  networkOrder: MsgLen is in network
// order.
int SarnMsgAppendixStatus(const CmdMSG* frame, bool lenIncludesAppendix, bool networkOrder);
// 1 with the entries appended to entries in order 1..n; 0 no appendix; -1 on
// error (entries parsed before the error stay in the vector).
int SarnMsgGetAppendix(const CmdMSG* frame, std::vector<CmdMSGAppendix>& entries,
                       bool lenIncludesAppendix, bool networkOrder);
// MsgLen stops / starts counting the appendix again; 1/0.
int SarnMsgClearShell(CmdMSG* frame);
int SarnMsgAddShell(CmdMSG* frame);
// Forgets the appendix (flag and AppendixLen cleared, MsgLen unchanged); 1/0.
int SarnMsgDropShell(CmdMSG* frame);
// Makes frame (MsgLen excluding its appendix) the calling thread's current
// frame and takes its token; null clears the record.  1/0.
int SarnSetLocalThread(CmdMSG* frame);
// The calling thread's current frame, null outside the handling of a frame.
CmdMSG* SarnGetLocalThreadMsg();

#endif  // SARN_FRAME_MSG_ACCESS_INTERNAL_H_
