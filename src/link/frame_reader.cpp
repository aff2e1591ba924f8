/*
 * Cuts a received byte stream into frames, keeping unread bytes in the window from m_nBegin to
 * m_nEnd of one fixed buffer. The caller writes at Space(), reports the amount with Commit(), then
 * calls Next() until it returns kNeedMore; only then is Space() sure to have room. While m_pLarge
 * is set the window is empty, and Space() and Commit() work on that frame's body instead.
 */
#include "link/frame_reader.h"

#include <arpa/inet.h>

#include <cstring>

#include "frame/codec.h"

// A smaller capacity is raised to one stream header, since Next() can do nothing until a whole
// header is held.
SarnFrameReader::SarnFrameReader(size_t capacity)
    : m_vecBuf(capacity < CMDMSG_STREAM_HEADLEN ? CMDMSG_STREAM_HEADLEN : capacity),
      m_nBegin(0),
      m_nEnd(0),
      m_pLarge(nullptr),
      m_nLargeDone(0),
      m_nLargeLen(0) {}

SarnFrameReader::~SarnFrameReader() { delete m_pLarge; }

void SarnFrameReader::Reset() {
  delete m_pLarge;
  m_pLarge = nullptr;
  m_nLargeDone = 0;
  m_nLargeLen = 0;
  m_nBegin = 0;
  m_nEnd = 0;
}

size_t SarnFrameReader::Held() const {
  // The header of a large frame has already left the window, so it is added back here.
  return (m_nEnd - m_nBegin) + (m_pLarge != nullptr ? CMDMSG_STREAM_HEADLEN + m_nLargeDone : 0);
}

void SarnFrameReader::Compact(size_t need) {
  if (m_nBegin == m_nEnd) {
    m_nBegin = 0;
    m_nEnd = 0;
    return;
  }
  // With a 256-byte buffer and m_nBegin at 100, a need of 156 stays in place and 157 moves.
  if (m_nBegin == 0 || m_nBegin + need <= m_vecBuf.size()) return;
  std::memmove(m_vecBuf.data(), m_vecBuf.data() + m_nBegin, m_nEnd - m_nBegin);
  m_nEnd -= m_nBegin;
  m_nBegin = 0;
}

char* SarnFrameReader::Space(size_t* len) {
  if (m_pLarge != nullptr) {
    *len = m_nLargeLen - m_nLargeDone;
    return reinterpret_cast<char*>(m_pLarge->Body()) + m_nLargeDone;
  }
  // Room for the frame whose start is held (its header first), so that it
  // can complete in the buffer.
  size_t need = CMDMSG_STREAM_HEADLEN;
  if (m_nEnd - m_nBegin >= CMDMSG_STREAM_HEADLEN) {
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, m_vecBuf.data() + m_nBegin, sizeof(wire));
    need += SarnWireMsgLen(wire);  // a frame kept here fits (see Next)
  }
  Compact(need);
  // Asking for the whole size forces the move whenever m_nBegin is above zero.
  if (m_nEnd == m_vecBuf.size()) Compact(m_vecBuf.size());
  *len = m_vecBuf.size() - m_nEnd;
  return m_vecBuf.data() + m_nEnd;
}

void SarnFrameReader::Commit(size_t n) {
  if (m_pLarge != nullptr) {
    m_nLargeDone += n;
  } else {
    m_nEnd += n;
  }
}

SarnFrameReader::Result SarnFrameReader::Next(CmdMSG** frame, SarnCmdMSG* head) {
  *frame = nullptr;
  if (m_pLarge != nullptr) {
    if (m_nLargeDone < m_nLargeLen) return kNeedMore;
    *frame = m_pLarge;
    m_pLarge = nullptr;
    m_nLargeDone = 0;
    m_nLargeLen = 0;
    return kFrame;
  }
  const size_t held = m_nEnd - m_nBegin;
  if (held < CMDMSG_STREAM_HEADLEN) return kNeedMore;
  const char* at = m_vecBuf.data() + m_nBegin;
  CmdMSGStreamHeader wire;
  std::memcpy(&wire, at, sizeof(wire));
  const unsigned int msgLen = SarnWireMsgLen(wire);
  const unsigned int limit = g_ulMaxSARNMsgLen - CMDMSG_HEADLEN;
  const size_t body = held - CMDMSG_STREAM_HEADLEN;
  const bool fits = CMDMSG_STREAM_HEADLEN + static_cast<size_t>(msgLen) <= m_vecBuf.size();
  // Waits only for a frame that can complete in the buffer; a too long or larger one is dealt with
  // from its header alone.
  if (msgLen <= limit && fits && body < msgLen) return kNeedMore;

  std::memset(static_cast<void*>(head), 0, sizeof(*head));
  SarnWireHeaderToMem(wire, head);
  if (msgLen > limit) return kTooLong;
  CmdMSG* out = new (CMDMSG_HEADLEN + msgLen) CmdMSG;
  // m_nBegin has not moved yet, so the header stays held.
  if (out == nullptr) return kNoMemory;
  std::memcpy(static_cast<void*>(out), head, CMDMSG_HEADLEN);
  // The window may also hold later frames, so no more than msgLen bytes are taken.
  const size_t have = body < msgLen ? body : msgLen;
  std::memcpy(out->Body(), at + CMDMSG_STREAM_HEADLEN, have);
  m_nBegin += CMDMSG_STREAM_HEADLEN + have;
  if (have < msgLen) {
    // Larger than the buffer: the rest is read straight into the frame.
    m_pLarge = out;
    m_nLargeDone = have;
    m_nLargeLen = msgLen;
    Compact(CMDMSG_STREAM_HEADLEN);
    return kNeedMore;
  }
  *frame = out;
  return kFrame;
}
