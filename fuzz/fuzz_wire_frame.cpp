// Feeds arbitrary bytes through the receive side of the frame codec and the
// appendix parser: a 41-byte wire header followed by a body.  MsgLen is made
// to match the body, as the receive path reads exactly MsgLen bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "frame/msg_access_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < CMDMSG_STREAM_HEADLEN) return 0;
  size_t bodyLen = size - CMDMSG_STREAM_HEADLEN;
  if (bodyLen > SarnGetMsgMaxLen() - CMDMSG_HEADLEN) return 0;
  CmdMSGStreamHeader head;
  std::memcpy(&head, data, sizeof(head));
  head.MsgLen = htonl(static_cast<uint32_t>(bodyLen));
  CmdMSG* frame = SarnFrameFromWire(head, data + CMDMSG_STREAM_HEADLEN, static_cast<unsigned int>(bodyLen));
  if (frame == nullptr) return 0;

  std::vector<CmdMSGAppendix> entries;
  SarnMsgAppendixStatus(frame, true, false);
  SarnMsgGetAppendix(frame, entries, true, false);
  for (const CmdMSGAppendix& e : entries) {
    volatile unsigned char sink = e.value[e.length - 1];
    (void)sink;
  }
  if (SarnMsgClearShell(frame) == 1) {
    std::string token;
    SarnMsgGetToken(token, frame);
    SarnSetLocalThread(frame);
    SarnSetLocalThread(nullptr);
    SarnMsgAddShell(frame);
  }
  // Back to the wire: the encoded header must equal the one read.
  std::string wire = SarnFrameToWire(*frame);
  if (frame->MsgLen == bodyLen && std::memcmp(wire.data(), &head, sizeof(head)) != 0) __builtin_trap();
  delete frame;
  return 0;
}
