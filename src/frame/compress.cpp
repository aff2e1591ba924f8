/*
 * Shrinks and restores frame payloads with zlib. Receiver and size decide whether a frame is
 * compressed; the result goes into a newly allocated frame that takes the place of the caller's,
 * so pointers into the old one are invalid after a success. The flag in CommuFlag records the
 * state and keeps either step from being applied twice. On failure the functions return -1 and the
 * caller keeps the old frame unchanged.
 */
#include "frame/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "baseutil/baseutil.h"

// Thresholds are in KiB, and 0 or less turns a rule off. This one is atomic and can change while
// frames are tested; the set and its threshold below have no lock here.
std::atomic<int> g_iCompressThreshold{0};
std::set<unsigned short> g_setCompressPID;
int g_iCompressPIDThreshold = 0;

namespace {

// A zlib buffer of len bytes (at least 1, so zlib always gets a valid
// pointer); null when memory is short.
std::unique_ptr<Bytef[]> NewBuffer(std::uint64_t len) {
  return std::unique_ptr<Bytef[]>(new (std::nothrow) Bytef[len == 0 ? 1 : len]);
}

bool ReachesKib(unsigned int msgLen, int kib) {
  // Widened to 64 bits because kib * 1024 overflows an int from 2097152 on. With kib 4, a MsgLen
  // of 4096 qualifies and 4095 does not.
  return kib > 0 && static_cast<std::uint64_t>(msgLen) >= static_cast<std::uint64_t>(kib) * 1024;
}

// Replaces frame by a new SarnCmdMSG with frame's 50 header bytes followed by
// payload.  MsgLen and CommuFlag are left for the caller.  False (frame
// unchanged) when the allocation fails.
bool ReplacePayload(CmdMSG*& frame, const Bytef* payload, std::uint64_t payloadLen) {
  SarnCmdMSG* out = new (static_cast<unsigned int>(payloadLen + SARN_CMDMSG_HEADLEN)) SarnCmdMSG;
  if (out == nullptr) return false;
  std::memcpy(static_cast<void*>(out), frame, SARN_CMDMSG_HEADLEN);
  // The payload is copied after this, so it must not point into the old frame; the callers pass a
  // separate buffer.
  delete frame;
  std::memcpy(out->Payload(), payload, payloadLen);
  frame = out;
  return true;
}

void LogCompressError(long srcLen, int ret) {
  char buf[128];
  snprintf(buf, sizeof(buf), "SarnAppMgr::CompressMSG_manual error,srcLen=%d, ret=%d",
           static_cast<int>(srcLen), ret);
  SarnOutputString_i(buf);
}

void LogUncompressError(long srcLen, int ret) {
  char buf[128];
  snprintf(buf, sizeof(buf), "SarnAppHandler::UncompressMSG error, ret=%d, srcLen=%d", ret,
           static_cast<int>(srcLen));
  SarnOutputString_i(buf);
}

}  // namespace

bool SarnNeedCompressMsg(const CmdMSG* frame) {
  if (frame == nullptr || frame->ReceiverProcID == SARN_NO_COMPRESS_PROC_ID) return false;
  if (g_setCompressPID.count(frame->ReceiverProcID) != 0 &&
      ReachesKib(frame->MsgLen, g_iCompressPIDThreshold)) {
    return true;
  }
  // Listed receivers get here too when their own threshold is not reached, so the lower active
  // threshold decides: with 8 for the list and 4 in general, 5 KiB is compressed.
  return ReachesKib(frame->MsgLen, g_iCompressThreshold.load(std::memory_order_relaxed));
}

int SarnCompressMsgIfNeeded(CmdMSG*& frame) {
  return SarnNeedCompressMsg(frame) ? SarnCompressMsg(frame) : 0;
}

int SarnCompressMsg(CmdMSG*& frame) {
  if (frame == nullptr) return -1;
  if ((frame->CommuFlag & SARN_FLAG_COMPRESSED) != 0) {
    SarnOutputString_i("SarnAppMgr::CompressMSG_manual no need!");
    return 0;
  }
  // MsgLen includes two header bytes, and without this check the unsigned subtraction below would
  // wrap.
  if (frame->MsgLen < 2) {
    LogCompressError(static_cast<long>(frame->MsgLen) - 2, Z_STREAM_ERROR);
    return -1;
  }
  uLong srcLen = frame->MsgLen - 2;
  // The buffer is deliberately half the payload: 10000 bytes have to shrink to 5000 or less.
  // Otherwise zlib runs out of room, and the frame stays uncompressed with -1 returned.
  uLongf dstLen = srcLen / 2;
  std::unique_ptr<Bytef[]> dst = NewBuffer(dstLen);
  int ret = Z_MEM_ERROR;
  if (dst != nullptr) {
    const Bytef* src = reinterpret_cast<const Bytef*>(frame) + SARN_CMDMSG_HEADLEN;
    ret = compress(dst.get(), &dstLen, src, srcLen);
  }
  if (ret != Z_OK) {
    LogCompressError(static_cast<long>(srcLen), ret);
    return -1;
  }
  char buf[128];
  snprintf(buf, sizeof(buf), "SarnAppMgr::CompressMSG_manual, srcLen=%d,dstLen=%d,CMDCode=%d",
           static_cast<int>(srcLen), static_cast<int>(dstLen), static_cast<int>(frame->CmdCode));
  SarnOutputString_i(buf);
  if (!ReplacePayload(frame, dst.get(), dstLen)) return -1;
  frame->MsgLen = static_cast<unsigned int>(dstLen + 2);
  frame->CommuFlag |= SARN_FLAG_COMPRESSED;
  return 0;
}

int SarnUncompressMsg(CmdMSG*& frame) {
  if (frame == nullptr) return -1;
  if ((frame->CommuFlag & SARN_FLAG_COMPRESSED) == 0) return 0;
  if (frame->MsgLen < 2) {
    LogUncompressError(static_cast<long>(frame->MsgLen) - 2, Z_DATA_ERROR);
    return -1;
  }
  const uLong srcLen = frame->MsgLen - 2;
  const Bytef* src = reinterpret_cast<const Bytef*>(frame) + SARN_CMDMSG_HEADLEN;
  // The payload must fit a frame; a stream that inflates beyond that is
  // refused like a corrupt one.
  unsigned int maxLen = SarnGetMsgMaxLen();
  const std::uint64_t limit = maxLen > SARN_CMDMSG_HEADLEN ? maxLen - SARN_CMDMSG_HEADLEN : 0;
  // First guess: a ratio of at most 8:1; doubled while zlib runs out of room.
  std::uint64_t capacity = std::min<std::uint64_t>(8 * static_cast<std::uint64_t>(srcLen), limit);
  std::unique_ptr<Bytef[]> dst;
  uLongf dstLen = 0;
  for (;;) {
    dst = NewBuffer(capacity);
    int ret = Z_MEM_ERROR;
    if (dst != nullptr) {
      dstLen = static_cast<uLongf>(capacity);
      ret = uncompress(dst.get(), &dstLen, src, srcLen);
    }
    if (ret == Z_OK) break;
    // Frees the small buffer before the larger one is allocated.
    dst.reset();
    // Only a lack of room is worth another try, and only below the limit.
    if (ret != Z_BUF_ERROR || capacity >= limit) {
      LogUncompressError(static_cast<long>(srcLen), ret);
      return -1;
    }
    // The minimum of 1 lets a capacity of 0, from an empty payload, grow at all.
    capacity = std::min<std::uint64_t>(std::max<std::uint64_t>(capacity * 2, 1), limit);
  }
  char buf[128];
  snprintf(buf, sizeof(buf), "SarnAppHandler::UncompressMSG,srcLen=%d,dstLen=%d",
           static_cast<int>(srcLen), static_cast<int>(dstLen));
  SarnOutputString_i(buf);
  if (!ReplacePayload(frame, dst.get(), dstLen)) return -1;
  frame->MsgLen = static_cast<unsigned int>(dstLen + 2);
  // Cleared only after the payload was replaced, so a further call returns 0 without inflating
  // again.
  frame->CommuFlag &= static_cast<unsigned char>(~SARN_FLAG_COMPRESSED);
  return 0;
}
