#ifndef SARN_MSG_ACCESS_H_
#define SARN_MSG_ACCESS_H_

// Accessors for frame header fields and flag bits, and the token of the frame
// the calling thread is handling.  They work on frames in host order (inside
// a process) and take no lock: a frame is handled by one thread at a time.

#include <string>

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/types.h"

// Token (appendix entry of type 1) of frame, or of the calling thread's
// current frame when frame is null.  With a frame: 1 (token set when the
// appendix has a type 1 entry, else left unchanged), 0 no appendix, -1 a bad
// appendix.  Without: 1 when the current token is not empty, else 0.
SARN_API int SarnMsgGetToken(std::string& token, CmdMSG* frame);
// Dotted decimal SenderProcIP of frame (null: the current frame); "" when
// there is no frame.
SARN_API std::string SarnMsgGetSIP(CmdMSG* frame);
// CmdCode of the calling thread's current frame, 0 when there is none.
SARN_API unsigned int SarnMsgGetCmd();

// SN is kept in network order inside the frame; these convert.
SARN_API void SarnMsgSetSn(CmdMSG* frame, unsigned short sn);
SARN_API unsigned short SarnMsgGetSn(CmdMSG* frame);
// ErrCode; 1 for a null frame.
SARN_API SarnErrorCode SarnMsgGetErrorCode(CmdMSG* frame);
// flag 1 marks the last frame of a session (clears CommuFlag 0x80); any other
// value sets the bit.  Get returns 1 when the bit is clear.
SARN_API void SarnMsgSetSessionEndFlag(CmdMSG* frame, int flag);
SARN_API int SarnMsgGetSessionEndFlag(CmdMSG* frame);
// flag 1 sets CommuFlag 0x20, any other value clears it; returns the previous
// state (0/1).
SARN_API int SarnMsgSetMdpTransFlag(CmdMSG* frame, int flag);
SARN_API int SarnMsgGetMdpTransFlag(CmdMSG* frame);
// The operation bit CommuFlag 0x10.  frame must not be null.
SARN_API void SarnMsgSetOperation(CmdMSG* frame, _EOPERATION op);
SARN_API _EOPERATION SarnMsgGetOperation(CmdMSG* frame);

#endif  // SARN_MSG_ACCESS_H_
