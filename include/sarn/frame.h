#ifndef SARN_FRAME_H_
#define SARN_FRAME_H_

// The message frame in memory.  A frame is one allocation: the 48-byte header
// below, directly followed by MsgLen body bytes.  On the wire the same frame is
// a packed 41-byte big-endian header followed by the same body bytes.
//
// Inside a process every header field is in host byte order except SN and
// AppendixLen (extension bytes 0-1 and 2-3), which stay in network order at
// all times.  Frames are created only with the placement form
// `new (totalLen) CmdMSG` / `new (totalLen) SarnCmdMSG`, where totalLen is the
// header plus MsgLen, and released with `delete`.  Every frame has exactly one
// owner; whoever holds it last deletes it.

#include <cstddef>
#include <cstdint>

#include "sarn/export.h"
#include "sarn/types.h"

const unsigned int CMDMSG_HEADLEN = 48;       // in-memory header of CmdMSG
const unsigned int SARN_CMDMSG_HEADLEN = 50;  // CmdMSG header + SenderModule + ReceiverModule
const unsigned int CMDMSG_STREAM_HEADLEN = 41;  // wire header

// Protocol versions.
const unsigned char SARN_MSG_VERSION = 10;        // frames built by the runtime and tasks
const unsigned char SARN_MSG_VERSION_QUERY = 11;  // queries to MDP
const unsigned char SARN_MSG_VERSION_RAW = 0;     // no SenderModule/ReceiverModule

// Message types.
const unsigned char MSG_BC_REQ = 1;         // request by process id only
const unsigned char MSG_BC_RSP = 2;         // response to type 1
const unsigned char MSG_REG_REQ = 3;        // first registration with MDP
const unsigned char MSG_MDP_NOTICE = 5;     // sent by MDP, dropped on receipt
const unsigned char MSG_REQ = 6;            // request to one process
const unsigned char MSG_RSP = 7;            // response to type 6, local failure response
const unsigned char MSG_TIMER = 8;          // timer event inside the process
const unsigned char MSG_EXIT = 9;           // exit notice
const unsigned char MSG_HEARTBEAT = 16;     // all-zero header but the type
const unsigned char MSG_REREG_REQ = 17;     // registration after a reconnection
const unsigned char MSG_COUNTER_REQ = 18;   // counter request
const unsigned char MSG_COUNTER_RSP = 19;   // counter response, sent as type 7
const unsigned char MSG_SVRSTATE_REQ = 21;  // server state request
const unsigned char MSG_INTERNAL_REQ = 22;  // request for a task manager's internal task
const unsigned char MSG_DUMP_REQ = 23;      // diagnostic dump request
const unsigned char MSG_DISPFAIL_RSP = 27;  // dispatch failure response
const unsigned char MSG_MDP_QUERY = 29;     // query to MDP (Version 11)
const unsigned char MSG_MONITOR_STOP = 255;  // stop marker of the message monitor

// CommuFlag bits.
const unsigned char SARN_FLAG_APPENDIX = 0x04;
const unsigned char SARN_FLAG_COMPRESSED = 0x08;
const unsigned char SARN_FLAG_OPERATION = 0x10;
const unsigned char SARN_FLAG_MDP_TRANS = 0x20;
const unsigned char SARN_FLAG_SESSION = 0x80;  // set while the session continues

// Process id of MDP itself.
const unsigned short SARN_MDP_PROC_ID = 2;
// Command codes of the MDP queries (MsgType 29, Version 11).
const unsigned int SARN_MDP_CMD_PROC_HANDLES = 3317;  // handles registered for a process id
const unsigned int SARN_MDP_CMD_CONN_INFO = 3327;     // connections per listening endpoint

struct SARN_API CmdMSG {
  unsigned char Version;
  unsigned int SenderProcIP;  // IPv4 address as a host-order integer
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
  // Bytes 0-1 SN, 2-3 AppendixLen (both network order), 4-7 reserved.
  unsigned char Extension[8];
  unsigned short SenderCmdHandle;
  unsigned short ReceiverCmdHandle;
  unsigned int MsgLen;  // body bytes after the 48-byte header

  // Zero-filled storage of totalLen bytes (header + MsgLen), or null after
  // logging when totalLen is below the header length or above
  // SarnGetMsgMaxLen().  The class size argument is ignored.
  static void* operator new(std::size_t size, unsigned int totalLen) noexcept;
  // Frames are released through here; null is ignored.
  static void operator delete(void* ptr, std::size_t size) noexcept;
  // Matches the placement form; used only if a constructor could throw.
  static void operator delete(void* ptr, unsigned int totalLen) noexcept;

  unsigned char* Body() { return reinterpret_cast<unsigned char*>(this) + CMDMSG_HEADLEN; }
  const unsigned char* Body() const {
    return reinterpret_cast<const unsigned char*>(this) + CMDMSG_HEADLEN;
  }
};

// A frame whose body starts with SenderModule and ReceiverModule (counted in
// MsgLen).  A payload of n bytes gives MsgLen = n + 2 and starts at byte 50.
struct SARN_API SarnCmdMSG : CmdMSG {
  unsigned char SenderModule;    // task manager id of the sender
  unsigned char ReceiverModule;  // task manager id of the receiver

  // Sets all 50 header bytes to zero.
  SarnCmdMSG();

  static void* operator new(std::size_t size, unsigned int totalLen) noexcept;
  static void operator delete(void* ptr, std::size_t size) noexcept;
  static void operator delete(void* ptr, unsigned int totalLen) noexcept;

  unsigned char* Payload() { return reinterpret_cast<unsigned char*>(this) + SARN_CMDMSG_HEADLEN; }
  const unsigned char* Payload() const {
    return reinterpret_cast<const unsigned char*>(this) + SARN_CMDMSG_HEADLEN;
  }
};

static_assert(sizeof(CmdMSG) == CMDMSG_HEADLEN, "CmdMSG header is 48 bytes");
static_assert(offsetof(CmdMSG, SenderProcIP) == 4, "layout");
static_assert(offsetof(CmdMSG, CmdCode) == 20, "layout");
static_assert(offsetof(CmdMSG, MsgType) == 24, "layout");
static_assert(offsetof(CmdMSG, ErrCode) == 26, "layout");
static_assert(offsetof(CmdMSG, CommuFlag) == 28, "layout");
static_assert(offsetof(CmdMSG, Extension) == 29, "layout");
static_assert(offsetof(CmdMSG, SenderCmdHandle) == 38, "layout");
static_assert(offsetof(CmdMSG, MsgLen) == 44, "layout");

// The largest total in-memory frame length (48 + MsgLen).  65535 until a
// registration with MDP replaces it.
extern SARN_API unsigned int g_ulMaxSARNMsgLen;
SARN_API unsigned int SarnGetMsgMaxLen();

// Frames allocated and not yet released through the frame allocator.  Tests
// use it to show that no frame leaks.
SARN_API long SarnGetLiveFrameCount();

// Writes the trace line of one frame (in memory form).  sipOverride, when not
// 0, is shown instead of SenderProcIP; rip is shown as the receiver address;
// discarded prefixes "Discard! "; networkOrder tells that the twelve converted
// header fields are currently in network order.
SARN_API void SarnDebugFrame(const CmdMSG* frame, unsigned int sipOverride, unsigned int rip,
                             bool discarded, bool networkOrder);

#endif  // SARN_FRAME_H_
