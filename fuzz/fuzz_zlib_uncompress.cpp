// Feeds arbitrary bytes as the payload of a frame flagged compressed through
// SarnUncompressMsg, as the receive path does.  A frame that inflates holds
// at most the largest frame and has its flag cleared; one that does not is
// left exactly as it was, still flagged.  An inflated payload compresses and
// inflates back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/compress.h"

namespace {

std::string Payload(const CmdMSG* frame) {
  return std::string(reinterpret_cast<const char*>(frame) + SARN_CMDMSG_HEADLEN, frame->MsgLen - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > SarnGetMsgMaxLen() - SARN_CMDMSG_HEADLEN) return 0;
  SarnCmdMSG* in = new (static_cast<unsigned int>(SARN_CMDMSG_HEADLEN + size)) SarnCmdMSG;
  if (in == nullptr) return 0;
  in->Version = SARN_MSG_VERSION;
  in->MsgType = MSG_REQ;
  in->CommuFlag = SARN_FLAG_COMPRESSED;
  in->MsgLen = static_cast<unsigned int>(size + 2);
  std::memcpy(in->Payload(), data, size);
  const std::string sent(reinterpret_cast<const char*>(data), size);

  CmdMSG* frame = in;
  if (SarnUncompressMsg(frame) != 0) {
    if (frame != in || (frame->CommuFlag & SARN_FLAG_COMPRESSED) == 0 || Payload(frame) != sent) {
      std::abort();  // a failure must leave the frame as it came
    }
    delete frame;
    return 0;
  }
  if ((frame->CommuFlag & SARN_FLAG_COMPRESSED) != 0 ||
      CMDMSG_HEADLEN + frame->MsgLen > SarnGetMsgMaxLen()) {
    std::abort();
  }
  const std::string inflated = Payload(frame);
  if (SarnCompressMsg(frame) == 0 && (frame->CommuFlag & SARN_FLAG_COMPRESSED) != 0) {
    if (SarnUncompressMsg(frame) != 0 || Payload(frame) != inflated) std::abort();
  }
  delete frame;
  return 0;
}
