#ifndef SARN_FRAME_CODEC_H_
#define SARN_FRAME_CODEC_H_

// The one codec between the frame's memory form and its wire form.  Every
// path that touches the wire (send, receive, registration, synchronous
// exchanges with MDP, sarn-mdpd) goes through these functions.

#include <cstdint>
#include <string>

#include "sarn/frame.h"

#pragma pack(push, 1)
// The 41-byte wire header; every multi-byte field big-endian.
struct CmdMSGStreamHeader {
  unsigned char Version;
  unsigned int SenderProcIP;
  unsigned short SenderDeskID;
  unsigned short ReceiverDeskID;
  unsigned short SenderProcHandle;
  unsigned short ReceiverProcHandle;
  unsigned short SenderProcID;
  unsigned short ReceiverProcID;
  unsigned int CmdCode;
  unsigned char MsgType;
  unsigned short ErrCode;
  unsigned char CommuFlag;
  unsigned char Extension[8];
  unsigned short SenderCmdHandle;
  unsigned short ReceiverCmdHandle;
  unsigned int MsgLen;
};
#pragma pack(pop)
static_assert(sizeof(CmdMSGStreamHeader) == CMDMSG_STREAM_HEADLEN, "wire header is 41 bytes");

// Converts the twelve multi-byte header fields (SenderProcIP, CmdCode, MsgLen,
// the six process/desk fields, the two command handles, ErrCode) in place.
// SN, AppendixLen and the reserved bytes are never converted.
void SarnMsgHeaderToNetwork(CmdMSG* frame);
void SarnMsgHeaderToHost(CmdMSG* frame);

// Field-by-field copy between the 48-byte memory header and the 41-byte wire
// header.  No byte order conversion happens here: a header headed for the
// wire has been converted with SarnMsgHeaderToNetwork first, and one read
// from the wire is converted with SarnMsgHeaderToHost afterwards.
void SarnMemHeaderToWire(const CmdMSG& mem, CmdMSGStreamHeader* wire);
void SarnWireHeaderToMem(const CmdMSGStreamHeader& wire, CmdMSG* mem);

// MsgLen of a wire header, in host order.
unsigned int SarnWireMsgLen(const CmdMSGStreamHeader& wire);

// The whole wire form (header and body) of a frame in host order; the frame
// itself is left unchanged.  For tools and tests that build byte streams.
std::string SarnFrameToWire(const CmdMSG& hostOrderFrame);

// Builds a frame in host order from a wire header and its body bytes, or null
// when the header's MsgLen does not match bodyLen or allocation fails.
CmdMSG* SarnFrameFromWire(const CmdMSGStreamHeader& wire, const void* body, unsigned int bodyLen);

// Big-endian integers inside a frame's body (registration answers, MDP
// query answers, counter answers).
unsigned short SarnGetBe16(const unsigned char* p);
unsigned int SarnGetBe32(const unsigned char* p);
void SarnPutBe16(unsigned char* p, unsigned short v);
void SarnPutBe32(unsigned char* p, unsigned int v);

#endif  // SARN_FRAME_CODEC_H_
