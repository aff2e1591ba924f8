/*
 * Reads and changes header fields and the appendix of a frame in place, and remembers per thread
 * which frame is being handled. SarnMsgAppendixStatus checks flag, length and markers, and
 * parsing, clearing and adding the shell go on only if it does not report -1. The frame does not
 * record whether MsgLen counts the appendix at the moment, so callers must pass or know that
 * state. SarnSetLocalThread fills the thread's record, which the getters use when they get no
 * frame.
 */
#include "frame/msg_access_internal.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "baseutil/baseutil.h"

namespace {

const unsigned char kAppendixStart = 0xEB;
const unsigned char kAppendixEnd = 0xED;
// Start marker, one value byte, length, type, count and end marker make 6.
const unsigned short kAppendixMinLen = 6;

// The calling thread's record of the frame it is handling.
struct LocalThreadRecord {
  // The token is a copy, but frame is a plain pointer that is not owned; the record must be
  // cleared or replaced before that frame is deleted.
  std::string token;
  CmdMSG* frame = nullptr;
};
thread_local LocalThreadRecord t_record;

void LogLine(const char* text) { SarnOutputString_i(text); }

// Body length counting the appendix.
unsigned int FullBodyLen(const CmdMSG* frame, bool lenIncludesAppendix, bool networkOrder) {
  unsigned int len = networkOrder ? ntohl(frame->MsgLen) : frame->MsgLen;
  // The getter already returns host order. A payload of 10 with an appendix of 6 gives 16, whether
  // MsgLen was 16 with the appendix or 10 without it.
  if (!lenIncludesAppendix) len += SarnMsgGetAppendixLen(frame);
  return len;
}

// Takes the value of every type 1 entry in parse order; the last one wins.
int TakeToken(const std::vector<CmdMSGAppendix>& entries, std::string& token) {
  for (const CmdMSGAppendix& e : entries) {
    if (e.type != 1) continue;
    if (e.value == nullptr) return -1;
    token.assign(reinterpret_cast<const char*>(e.value), e.length);
  }
  // This is also the result without any type 1 entry; token then keeps its former content.
  return 1;
}

}  // namespace

unsigned short SarnMsgGetAppendixLen(const CmdMSG* frame) {
  unsigned short len;
  std::memcpy(&len, frame->Extension + 2, sizeof(len));
  return ntohs(len);
}

int SarnMsgAppendixStatus(const CmdMSG* frame, bool lenIncludesAppendix, bool networkOrder) {
  if (frame == nullptr) return -1;
  unsigned short appLen = SarnMsgGetAppendixLen(frame);
  bool flagged = (frame->CommuFlag & SARN_FLAG_APPENDIX) != 0;
  // There is no appendix only when both signs are missing; a flag without a length, or a length
  // without the flag, is invalid.
  if (appLen == 0 && !flagged) return 0;
  unsigned int len = FullBodyLen(frame, lenIncludesAppendix, networkOrder);
  // The body must be longer than the appendix, which also keeps both indexes below in range. With
  // len 16 and appLen 6 the markers are expected at body[10] and body[15].
  if (!flagged || appLen < kAppendixMinLen || len <= appLen) return -1;
  const unsigned char* body = frame->Body();
  if (body[len - 1] != kAppendixEnd || body[len - appLen] != kAppendixStart) return -1;
  return 1;
}

int SarnMsgGetAppendix(const CmdMSG* frame, std::vector<CmdMSGAppendix>& entries,
                       bool lenIncludesAppendix, bool networkOrder) {
  if (frame == nullptr) {
    LogLine("SarnMsgGetAppendix pMsg is null.");
    return -1;
  }
  int status = SarnMsgAppendixStatus(frame, lenIncludesAppendix, networkOrder);
  if (status == -1) {
    LogLine("SarnMsgGetAppendix. the msg SarnMsgAppendixStatus fail.");
    return -1;
  }
  if (status == 0) return 0;

  const unsigned char* body = frame->Body();
  // Positions are signed because a length of up to 255 can take valueStart below zero, which the
  // comparison with start must notice.
  long len = FullBodyLen(frame, lenIncludesAppendix, networkOrder);
  long start = len - SarnMsgGetAppendixLen(frame);  // position of the start marker
  long cursor = len - 2;                            // position of the entry count
  unsigned int count = body[cursor];
  // Entries are read backwards from the count. With len 16 and one entry of one byte, start is 10
  // and cursor 14, so type is at 13, length at 12 and the value at 11.
  for (unsigned int i = 0; i < count; ++i) {
    // The type and length bytes must lie inside the appendix, after the start
    // marker, before either is read.
    if (cursor - 2 <= start) {
      LogLine("SarnMsgGetAppendix fail.The appendix's Num is not match.");
      return -1;
    }
    unsigned char type = body[cursor - 1];
    unsigned char length = body[cursor - 2];
    if (length == 0) {
      LogLine("SarnMsgGetAppendix fail.The appendix's T len is zero.");
      return -1;
    }
    long valueStart = cursor - 2 - length;
    if (valueStart < start) {
      LogLine("SarnMsgGetAppendix fail.The appendix's Num is not match.");
      return -1;
    }
    entries.push_back(CmdMSGAppendix{type, length, body + valueStart});
    // The next entry's type byte lies just before this value, so the value's first position takes
    // the role that the count had.
    cursor = valueStart;
  }
  return 1;
}

int SarnMsgClearShell(CmdMSG* frame) {
  if (frame == nullptr) {
    LogLine("SarnMsgClearShell pMsg is null.");
    return 0;
  }
  // The frame must be in host order with MsgLen still counting the appendix.
  int status = SarnMsgAppendixStatus(frame, true, false);
  if (status == -1) {
    char buf[128];
    snprintf(buf, sizeof(buf), "SarnMsgClearShell fail,SPID=%d,SCH=%d,CMD=%u,MsgLen=%d,Appendixlen=%d",
             frame->SenderProcID, frame->SenderCmdHandle, frame->CmdCode,
             static_cast<int>(frame->MsgLen), SarnMsgGetAppendixLen(frame));
    LogLine(buf);
    return 0;
  }
  // MsgLen 16 with an appendix of 6 becomes 10. Flag and AppendixLen stay, which lets
  // SarnMsgAddShell find the bytes and undo this.
  if (status == 1) frame->MsgLen -= SarnMsgGetAppendixLen(frame);
  return 1;
}

int SarnMsgAddShell(CmdMSG* frame) {
  if (frame == nullptr) return 0;
  int status = SarnMsgAppendixStatus(frame, false, false);
  if (status == -1) return 0;
  if (status == 1) frame->MsgLen += SarnMsgGetAppendixLen(frame);
  return 1;
}

int SarnMsgDropShell(CmdMSG* frame) {
  if (frame == nullptr) return 0;
  // Flag and length go together, since one without the other makes SarnMsgAppendixStatus return
  // -1.
  frame->CommuFlag &= static_cast<unsigned char>(~SARN_FLAG_APPENDIX);
  frame->Extension[2] = 0;
  frame->Extension[3] = 0;
  return 1;
}

int SarnSetLocalThread(CmdMSG* frame) {
  // Cleared first, so that a failure below leaves neither the frame nor the token of the previous
  // message behind.
  t_record.token.clear();
  t_record.frame = nullptr;
  if (frame == nullptr) return 1;
  std::vector<CmdMSGAppendix> entries;
  if (SarnMsgGetAppendix(frame, entries, false, false) == -1) {
    LogLine("SarnSetLocalThread fail.Get appendix fail.");
    return 0;
  }
  if (TakeToken(entries, t_record.token) != 1) return 0;
  t_record.frame = frame;
  return 1;
}

CmdMSG* SarnGetLocalThreadMsg() { return t_record.frame; }

int SarnMsgGetToken(std::string& token, CmdMSG* frame) {
  if (frame == nullptr) {
    // Without a frame the token comes from the thread's record, and an empty one counts as none.
    token = t_record.token;
    return token.empty() ? 0 : 1;
  }
  std::vector<CmdMSGAppendix> entries;
  int result = SarnMsgGetAppendix(frame, entries, false, false);
  if (result != 1) return result;
  if (TakeToken(entries, token) != 1) {
    LogLine("SarnMsgGetT get appendix from msg fail.");
    return -1;
  }
  return 1;
}

std::string SarnMsgGetSIP(CmdMSG* frame) {
  if (frame == nullptr) frame = t_record.frame;
  if (frame == nullptr) return std::string();
  // The address must be in host order: 0x7F000001 becomes 127.0.0.1. The longest result has 15
  // characters and fits the buffer with its terminator.
  unsigned int ip = frame->SenderProcIP;
  char buf[16];
  snprintf(buf, sizeof(buf), "%d.%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF);
  return buf;
}

unsigned int SarnMsgGetCmd() { return t_record.frame == nullptr ? 0 : t_record.frame->CmdCode; }

void SarnMsgSetSn(CmdMSG* frame, unsigned short sn) {
  if (frame == nullptr) {
    LogLine("SarnMsgSetSn_i pMsg is null");
    return;
  }
  // The SN is kept in network order in the first two Extension bytes whatever the order of the
  // header, so 7 is stored as 00 07.
  unsigned short net = htons(sn);
  std::memcpy(frame->Extension, &net, sizeof(net));
}

unsigned short SarnMsgGetSn(CmdMSG* frame) {
  if (frame == nullptr) {
    LogLine("SarnMsgGetSn_i pMsg is null");
    return 0;
  }
  unsigned short net;
  std::memcpy(&net, frame->Extension, sizeof(net));
  return ntohs(net);
}

SarnErrorCode SarnMsgGetErrorCode(CmdMSG* frame) {
  if (frame == nullptr) {
    LogLine("SarnMsgGetErrorCode_i pMsg is null");
    return SARN_ERR_NO_WAIT;
  }
  return static_cast<SarnErrorCode>(frame->ErrCode);
}

void SarnMsgSetSessionEndFlag(CmdMSG* frame, int flag) {
  if (frame == nullptr) {
    LogLine("SarnMsgSetSessionEndFlag_i fail, input para pMsg=NULL\n");
    return;
  }
  // The bit has the opposite sense of the argument: set means that the session goes on. Any flag
  // other than 1 sets it.
  if (flag == 1)
    frame->CommuFlag &= static_cast<unsigned char>(~SARN_FLAG_SESSION);
  else
    frame->CommuFlag |= SARN_FLAG_SESSION;
}

int SarnMsgGetSessionEndFlag(CmdMSG* frame) {
  if (frame == nullptr) {
    LogLine("SarnMsgGetSessionEndFlag_i fail, input para pMsg=NULL\n");
    return 1;
  }
  return (frame->CommuFlag & SARN_FLAG_SESSION) ? 0 : 1;
}

int SarnMsgSetMdpTransFlag(CmdMSG* frame, int flag) {
  if (frame == nullptr) {
    LogLine("SarnMsgSetMdpTransFlag fail, input para pMsg=NULL");
    return 0;
  }
  // The old state is returned so that a caller can put it back.
  int previous = (frame->CommuFlag & SARN_FLAG_MDP_TRANS) ? 1 : 0;
  if (flag == 1)
    frame->CommuFlag |= SARN_FLAG_MDP_TRANS;
  else
    frame->CommuFlag &= static_cast<unsigned char>(~SARN_FLAG_MDP_TRANS);
  return previous;
}

int SarnMsgGetMdpTransFlag(CmdMSG* frame) {
  if (frame == nullptr) {
    LogLine("SarnMsgGetMdpTransFlag fail, input para pMsg=NULL");
    return 0;
  }
  return (frame->CommuFlag & SARN_FLAG_MDP_TRANS) ? 1 : 0;
}

void SarnMsgSetOperation(CmdMSG* frame, _EOPERATION op) {
  // frame must not be null here, nor in SarnMsgGetOperation.
  if (op != SARN_OPERATION_CLEAR)
    frame->CommuFlag |= SARN_FLAG_OPERATION;
  else
    frame->CommuFlag &= static_cast<unsigned char>(~SARN_FLAG_OPERATION);
}

_EOPERATION SarnMsgGetOperation(CmdMSG* frame) {
  return (frame->CommuFlag & SARN_FLAG_OPERATION) ? SARN_OPERATION_SET : SARN_OPERATION_CLEAR;
}
