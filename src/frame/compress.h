#ifndef SARN_FRAME_COMPRESS_H_
#define SARN_FRAME_COMPRESS_H_

// zlib compression of a frame's payload.  A compressed frame is a SarnCmdMSG
// whose payload (every body byte after SenderModule and ReceiverModule) is
// one zlib stream as zlib's compress() writes it, with MsgLen = compressed
// length + 2 and CommuFlag bit 0x08 set; the header and the two module bytes
// stay readable.  The uncompressed length is not transmitted.
//
// Who calls what:
// - The send path (SarnAppMgr::CompressMSG) calls SarnCompressMsgIfNeeded on
//   every frame that goes to MDP, after the local-delivery test and before
//   SarnMsgHeaderToNetwork: the frame, MsgLen included, is in host order.  The
//   send goes on whatever the result.
// - SarnAppMgr::CompressMSG_manual, which applications call to compress a
//   frame themselves, is SarnCompressMsg (frame in host order).
// - The receive path (SarnAppHandler::UncompressMSG) calls SarnUncompressMsg
//   right after SarnMsgHeaderToHost and before routing; the synchronous
//   exchange with MDP calls it on its response after the conversion to host
//   order.  Routing goes on with the frame whatever the result.
//
// Each function may replace frame by a new one and free the old one; on
// failure frame is left as it was.

#include <atomic>
#include <set>

#include "sarn/frame.h"

// Compression settings, written by the configuration reader at initialisation
// (iCompressThreshold, CompressPIDList) before the runtime's threads start.
// The process-wide threshold may also change later
// (SarnAppMgr::SetCompressThreshold), hence atomic.  Thresholds are in KiB;
// below 1 disables that rule.
extern std::atomic<int> g_iCompressThreshold;      // every receiver [0]
extern std::set<unsigned short> g_setCompressPID;  // receivers of the list [empty]
extern int g_iCompressPIDThreshold;                // for the list's receivers [0]

// Frames to this process id are never compressed.
const unsigned short SARN_NO_COMPRESS_PROC_ID = 9999;

// True when frame goes to a receiver that may take compressed frames and
// its MsgLen reaches a threshold: the list threshold when ReceiverProcID is in
// g_setCompressPID, else (or when below it) the process-wide one.
bool SarnNeedCompressMsg(const CmdMSG* frame);

// SarnCompressMsg(frame) when SarnNeedCompressMsg(frame), else 0.
int SarnCompressMsgIfNeeded(CmdMSG*& frame);

// Compresses the payload of frame (host order) when zlib brings it to at most
// half its size.
// 0: compressed (logs "SarnAppMgr::CompressMSG_manual, srcLen=%d,dstLen=%d,CMDCode=%d";
//    frame is a new SarnCmdMSG, the old one freed), or already compressed
//    (logs "SarnAppMgr::CompressMSG_manual no need!").
// -1: frame unchanged.  Null frame; no memory for the new frame; or, logged
//    as "SarnAppMgr::CompressMSG_manual error,srcLen=%d, ret=%d", a zlib
//    failure (ret is zlib's result; Z_BUF_ERROR when the output does not fit
//    in half the input) or MsgLen below 2 (ret Z_STREAM_ERROR).
int SarnCompressMsg(CmdMSG*& frame);

// Inflates the payload of a flagged frame (host order).
// 0: not flagged (frame untouched), or decompressed (logs
//    "SarnAppHandler::UncompressMSG,srcLen=%d,dstLen=%d"; frame is a new
//    SarnCmdMSG with bit 0x08 clear, the old one freed).
// -1: frame unchanged and still flagged.  Null frame; no memory for the new
//    frame; or, logged as "SarnAppHandler::UncompressMSG error, ret=%d,
//    srcLen=%d", a payload that is not a complete zlib stream (ret is zlib's
//    result), MsgLen below 2 (ret Z_DATA_ERROR), or a stream that inflates
//    beyond what a frame may hold, SarnGetMsgMaxLen() - 50 payload bytes
//    (ret Z_BUF_ERROR).
int SarnUncompressMsg(CmdMSG*& frame);

#endif  // SARN_FRAME_COMPRESS_H_
