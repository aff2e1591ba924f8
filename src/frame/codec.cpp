/*
 * Translates frames between host memory and the packed big-endian wire layout. Byte order and
 * layout are separate steps: an outgoing header is converted in place and then copied field by
 * field, an incoming one is copied first and then converted. The whole-frame functions chain these
 * steps and add the body bytes, which are never converted. Numbers inside a body go through the
 * big-endian helpers at the end.
 */
#include "frame/codec.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace {

// One field list serves both directions, so they cannot drift apart. On a little-endian host a
// second conversion of the same header undoes the first.
template <typename Conv16, typename Conv32>
void ConvertHeader(CmdMSG* f, Conv16 c16, Conv32 c32) {
  f->SenderProcIP = c32(f->SenderProcIP);
  f->CmdCode = c32(f->CmdCode);
  f->MsgLen = c32(f->MsgLen);
  f->SenderProcID = c16(f->SenderProcID);
  f->ReceiverProcID = c16(f->ReceiverProcID);
  f->SenderProcHandle = c16(f->SenderProcHandle);
  f->ReceiverProcHandle = c16(f->ReceiverProcHandle);
  f->SenderDeskID = c16(f->SenderDeskID);
  f->ReceiverDeskID = c16(f->ReceiverDeskID);
  f->SenderCmdHandle = c16(f->SenderCmdHandle);
  f->ReceiverCmdHandle = c16(f->ReceiverCmdHandle);
  f->ErrCode = c16(f->ErrCode);
}

// Copies the same sixteen fields in the same order either way.
template <typename From, typename To>
void CopyFields(const From& s, To* d) {
  d->Version = s.Version;
  d->SenderProcIP = s.SenderProcIP;
  d->SenderDeskID = s.SenderDeskID;
  d->ReceiverDeskID = s.ReceiverDeskID;
  d->SenderProcHandle = s.SenderProcHandle;
  d->ReceiverProcHandle = s.ReceiverProcHandle;
  d->SenderProcID = s.SenderProcID;
  d->ReceiverProcID = s.ReceiverProcID;
  d->CmdCode = s.CmdCode;
  d->MsgType = s.MsgType;
  d->ErrCode = s.ErrCode;
  d->CommuFlag = s.CommuFlag;
  std::memcpy(d->Extension, s.Extension, sizeof(d->Extension));
  d->SenderCmdHandle = s.SenderCmdHandle;
  d->ReceiverCmdHandle = s.ReceiverCmdHandle;
  d->MsgLen = s.MsgLen;
}

}  // namespace

void SarnMsgHeaderToNetwork(CmdMSG* frame) {
  ConvertHeader(frame, [](uint16_t v) { return htons(v); }, [](uint32_t v) { return htonl(v); });
}

void SarnMsgHeaderToHost(CmdMSG* frame) {
  ConvertHeader(frame, [](uint16_t v) { return ntohs(v); }, [](uint32_t v) { return ntohl(v); });
}

void SarnMemHeaderToWire(const CmdMSG& mem, CmdMSGStreamHeader* wire) {
  // Packed members cannot be bound by pointer; copy through a local.
  CmdMSGStreamHeader tmp;
  CopyFields(mem, &tmp);
  std::memcpy(wire, &tmp, sizeof(tmp));
}

void SarnWireHeaderToMem(const CmdMSGStreamHeader& wire, CmdMSG* mem) {
  CopyFields(wire, mem);
}

unsigned int SarnWireMsgLen(const CmdMSGStreamHeader& wire) {
  unsigned int len = wire.MsgLen;
  return ntohl(len);
}

std::string SarnFrameToWire(const CmdMSG& hostOrderFrame) {
  // Only this header copy is converted. The body and its length are taken from the original below,
  // since the MsgLen of the copy is already in network order.
  CmdMSG head = hostOrderFrame;
  SarnMsgHeaderToNetwork(&head);
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(head, &wire);
  std::string out(reinterpret_cast<const char*>(&wire), sizeof(wire));
  out.append(reinterpret_cast<const char*>(hostOrderFrame.Body()), hostOrderFrame.MsgLen);
  return out;
}

CmdMSG* SarnFrameFromWire(const CmdMSGStreamHeader& wire, const void* body, unsigned int bodyLen) {
  if (SarnWireMsgLen(wire) != bodyLen) return nullptr;
  // Comparing against the difference avoids adding the header length to bodyLen, a sum that could
  // wrap for a huge length. Larger bodies give null before anything is allocated.
  if (bodyLen > SarnGetMsgMaxLen() - CMDMSG_HEADLEN) return nullptr;
  CmdMSG* frame = new (CMDMSG_HEADLEN + bodyLen) CmdMSG;
  if (frame == nullptr) return nullptr;
  SarnWireHeaderToMem(wire, frame);
  SarnMsgHeaderToHost(frame);
  // An empty body is not touched, so body may be null then. The caller owns the returned frame.
  if (bodyLen > 0) std::memcpy(frame->Body(), body, bodyLen);
  return frame;
}

unsigned short SarnGetBe16(const unsigned char* p) {
  return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

unsigned int SarnGetBe32(const unsigned char* p) {
  // The casts come before the shifts because a first byte of 0x80 or more, shifted by 24 as an
  // int, would reach the sign bit.
  return (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
         (static_cast<unsigned int>(p[2]) << 8) | p[3];
}

void SarnPutBe16(unsigned char* p, unsigned short v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void SarnPutBe32(unsigned char* p, unsigned int v) {
  // Shifting works on the value, so the host's byte order and the alignment of p do not matter:
  // 0x01020304 is stored as 01 02 03 04.
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
