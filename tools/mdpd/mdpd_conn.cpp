/*
 * Runs one connection over a plain or TLS transport: it cuts incoming bytes into checked frames
 * for the owner and queues outgoing frames until the socket takes them. Input is parsed in a
 * per-thread chunk, and m_In holds only what an unfinished frame or a stop leaves over. Output is
 * first counted in m_ulQueued, then copied to m_Out and announced by MarkDirty; FlushQueued later
 * writes it. Owner callbacks may close or stop the connection, so the loops test for both again
 * after each call. The owner must therefore keep the object alive through CloseConn and the frame
 * callbacks.
 */
#include "mdpd/mdpd_conn.h"

#include <ace/Reactor.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame/codec.h"
#include "mdpd/mdpd_log.h"

namespace {

// Bytes asked of the socket per read, into one buffer of the thread: the
// complete frames are handled there, and only the bytes of an unfinished
// frame are copied into the connection's input, as they arrive.
const std::size_t kReadChunk = 64 * 1024;
// Reads per readiness event before other connections get their turn.
const int kReadsPerEvent = 8;
// Storage an empty output backlog keeps.
const std::size_t kKeepBytes = 128 * 1024;
// Storage an empty input keeps (a trickling connection holds no more).
const std::size_t kKeepInputBytes = 16 * 1024;

unsigned char* ReadChunk() {
  // Connections on one thread share this buffer. A frame body given to the owner may point into it
  // and is good only until the thread's next read.
  static thread_local unsigned char t_aucChunk[kReadChunk];
  return t_aucChunk;
}

}  // namespace

// With TLS the connection starts in the handshaking state, in which neither frames are read nor
// output is written.
MdpdConn::MdpdConn(MdpdConnOwner* owner, std::unique_ptr<MdpdTransport> transport,
                   const ACE_INET_Addr& peer, std::size_t endpoint, std::uint64_t id)
    : m_pOwner(owner),
      m_pTransport(std::move(transport)),
      m_hSock(m_pTransport->Handle()),
      m_ulPeerIP(peer.get_ip_address()),
      m_ulEndpoint(endpoint),
      m_ulId(id),
      m_ulAcceptedMs(owner->NowMs()),
      m_ulLastInputMs(m_ulAcceptedMs),
      m_QueryRate(owner->MaxQueriesPerSec(), owner->MaxQueriesPerSec(), 1000),
      m_bHandshaking(m_pTransport->IsTls()) {
  char ip[INET_ADDRSTRLEN] = "";
  peer.get_host_addr(ip, sizeof(ip));
  m_strPeerIP = ip;
  m_strPeerAddr = m_strPeerIP + ":" + std::to_string(peer.get_port_number());
}

MdpdConn::~MdpdConn() { Shutdown(); }

ACE_HANDLE MdpdConn::get_handle() const { return m_hSock; }

// The flag is stored last, with release order: a thread that loads it with acquire order and sees
// true also sees both ids.
void MdpdConn::SetRegistration(unsigned short procId, unsigned short handle) {
  m_usProcID.store(procId, std::memory_order_relaxed);
  m_usProcHandle.store(handle, std::memory_order_relaxed);
  m_bRegistered.store(true, std::memory_order_release);
}

void MdpdConn::SetAdminSocketPeer(unsigned int uid, int pid) {
  m_bAdminSocket = true;
  // INADDR_LOOPBACK is in host byte order, the same as the get_ip_address value it replaces.
  m_ulPeerIP = INADDR_LOOPBACK;
  m_strPeerIP = "unix";
  m_strPeerAddr = "unix:uid=" + std::to_string(uid) + ",pid=" + std::to_string(pid);
}

// This is a snapshot that reserves nothing; another thread may take the room first, so TryReserve
// has the final word.
bool MdpdConn::HasRoomFor(std::size_t bytes) const {
  return !IsClosed() && Backlog() + bytes <= m_pOwner->MaxBacklog();
}

// Claims room before any byte is copied. A failed exchange reloads cur, so the closed bit and the
// limit are tested again on the new count. With a limit of 1000 and 900 queued, 200 more are
// refused and the count stays at 900.
bool MdpdConn::TryReserve(std::size_t bytes) {
  std::size_t cur = m_ulQueued.load(std::memory_order_relaxed);
  do {
    // Once closed, nothing more is counted in: Shutdown took the count out
    // of the total.
    if ((cur & kClosedBit) != 0 || cur + bytes > m_pOwner->MaxBacklog()) return false;
  } while (!m_ulQueued.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
  m_pOwner->BacklogChanged(this, cur, cur + bytes);
  return true;
}

void MdpdConn::Unqueue(std::size_t bytes) {
  // fetch_sub returns the count it changed, so before and after describe exactly this step even
  // while other threads reserve.
  const std::size_t before = m_ulQueued.fetch_sub(bytes, std::memory_order_relaxed);
  m_pOwner->BacklogChanged(this, before, before - bytes);
}

// The len bytes must already be counted in by TryReserve. If memory runs out they are given back
// here, so the caller must not return them again.
bool MdpdConn::AppendReserved(const unsigned char* wire, std::size_t len, std::uint64_t frames) {
  unsigned char* dst = m_Out.Reserve(len);
  if (dst == nullptr) {
    Unqueue(len);
    return false;
  }
  std::memcpy(dst, wire, len);
  m_Out.Commit(len);
  m_Traffic.m_ulFramesOut += frames;
  m_Traffic.m_ulBytesOut += len;
  // The owner is told once per round; further frames just join m_Out until FlushQueued clears the
  // flag.
  if (!m_bDirty) {
    m_bDirty = true;
    m_pOwner->MarkDirty(this);
  }
  return true;
}

void MdpdConn::EncodeFrame(const CmdMSG& hostHead, const unsigned char* body, unsigned char* dst) {
  // The conversion works on a copy. The body length is taken from hostHead, because head no longer
  // holds host order values. With MsgLen 0 body is not touched.
  CmdMSG head = hostHead;
  SarnMsgHeaderToNetwork(&head);
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(head, &wire);
  std::memcpy(dst, &wire, CMDMSG_STREAM_HEADLEN);
  if (hostHead.MsgLen > 0) std::memcpy(dst + CMDMSG_STREAM_HEADLEN, body, hostHead.MsgLen);
}

bool MdpdConn::QueueFrame(const CmdMSG& hostHead, const unsigned char* body) {
  const std::size_t len = CMDMSG_STREAM_HEADLEN + hostHead.MsgLen;
  if (!TryReserve(len)) return false;
  unsigned char* dst = m_Out.Reserve(len);
  if (dst == nullptr) {
    Unqueue(len);
    return false;
  }
  EncodeFrame(hostHead, body, dst);
  m_Out.Commit(len);
  ++m_Traffic.m_ulFramesOut;
  m_Traffic.m_ulBytesOut += len;
  if (!m_bDirty) {
    m_bDirty = true;
    m_pOwner->MarkDirty(this);
  }
  return true;
}

void MdpdConn::WantWrite(bool want) {
  // Write interest is on only while something waits for the socket; otherwise a socket with room
  // would keep waking the reactor.
  if (want == m_bWantWrite || IsClosed()) return;
  ACE_Reactor* r = m_pOwner->Reactor();
  if (want)
    r->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK);
  else
    r->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
  m_bWantWrite = want;
}

void MdpdConn::Flush() {
  if (IsClosed() || m_bHandshaking) return;
  while (!m_Out.Empty()) {
    ssize_t n = m_pTransport->Write(m_Out.Data(), m_Out.Size());
    if (n > 0) {
      // A write may take only part of the queue. Just that part leaves m_Out and the count, and
      // the loop tries the rest.
      m_Out.Consume(static_cast<std::size_t>(n));
      Unqueue(static_cast<std::size_t>(n));
      m_ulLastWriteMs.store(m_pOwner->NowMs(), std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // Earlier passes may have brought the backlog under the low-water mark, so waiters are told
      // even though bytes remain.
      NoteDrained();
      if (!m_bWantWrite)
        MdpdLog(SARN_LOG_DEBUG, "MdpdConn::Flush, connection %llu: %zu bytes wait for the socket",
                static_cast<unsigned long long>(m_ulId), m_Out.Size());
      WantWrite(true);
      return;
    }
    char why[96];
    snprintf(why, sizeof(why), "write failed: %s", std::strerror(errno));
    m_pOwner->CloseConn(this, why);
    return;
  }
  // Release discards whatever is queued, so it may run only here, where the loop has sent every
  // byte.
  m_Out.Release(kKeepBytes);
  WantWrite(false);
  NoteDrained();
}

void MdpdConn::NoteDrained() {
  if (m_ulWaiters.load(std::memory_order_acquire) == 0 || Backlog() > LowWater()) return;
  // The exchange takes and clears the waiters in one step: one added since the load above is
  // included, and none is reported twice.
  const std::uint64_t waiters = m_ulWaiters.exchange(0, std::memory_order_acq_rel);
  if (waiters != 0) m_pOwner->OnDrained(this, waiters);
}

void MdpdConn::HoldInput(unsigned short procId, unsigned short handle) {
  m_usHeldProc = procId;
  m_usHeldHandle = handle;
  if (m_bInputHeld || IsClosed()) return;
  // Asked before the flag is set, so the read wakeup is cancelled only if nothing else had stopped
  // reading already.
  const bool reading = !Stopped();
  m_bInputHeld = true;
  if (reading) m_pOwner->Reactor()->cancel_wakeup(this, ACE_Event_Handler::READ_MASK);
}

void MdpdConn::ResumeInput() {
  if (!m_bInputHeld || IsClosed()) return;
  m_bInputHeld = false;
  ReadAgain();
}

void MdpdConn::ReadAgain() {
  if (Stopped() || IsClosed()) return;
  // Must come before the parsing below: a frame handled there may stop input again, and scheduling
  // afterwards would undo its cancel.
  m_pOwner->Reactor()->schedule_wakeup(this, ACE_Event_Handler::READ_MASK);
  // What was read before the stop, then what the TLS layer holds (the
  // socket does not report that as readable).
  if (!m_In.Empty()) ParseKept();
  if (!IsClosed() && !Stopped() && !m_bHandshaking) ReadAvailable();
}

void MdpdConn::FlushQueued() {
  // Cleared before the flush, so that output queued by a callback during it marks the connection
  // again.
  m_bDirty = false;
  Flush();
}

int MdpdConn::handle_output(ACE_HANDLE) {
  if (m_bHandshaking)
    ContinueHandshake();
  else
    Flush();
  // Zero is returned even when the connection was closed meanwhile; -1 would make the reactor
  // remove the handler, which is the job of Shutdown.
  return 0;
}

int MdpdConn::handle_input(ACE_HANDLE) {
  if (m_bHandshaking) {
    ContinueHandshake();
    return 0;
  }
  ReadAvailable();
  return 0;
}

void MdpdConn::ContinueHandshake() {
  switch (m_pTransport->Handshake()) {
    case SARN_SSL_HANDSHAKE_DONE:
      m_bHandshaking = false;
      // The peer's certificate is known only once the handshake is done.
      m_strPeerCert = m_pTransport->PeerCertSha256();
      WantWrite(false);
      MdpdLog(SARN_LOG_INFO, "MdpdConn::ContinueHandshake, connection %llu from %s: TLS established",
              static_cast<unsigned long long>(m_ulId), m_strPeerAddr.c_str());
      // Bytes that arrived with the last handshake record wait inside the
      // TLS layer; read them now.
      ReadAvailable();
      return;
    case SARN_SSL_HANDSHAKE_WANT_READ:
      WantWrite(false);
      return;
    case SARN_SSL_HANDSHAKE_WANT_WRITE:
      WantWrite(true);
      return;
    case SARN_SSL_HANDSHAKE_FAILED:
    default:
      m_pOwner->CloseConn(this, "refused: TLS handshake failed");
      return;
  }
}

void MdpdConn::ReadAvailable() {
  unsigned char* chunk = ReadChunk();
  for (int reads = 0; !IsClosed() && !Stopped(); ++reads) {
    // Eight reads of 64 KiB let a busy peer have 512 KiB per event. Bytes already inside the TLS
    // layer are read beyond that, since no readiness event would announce them.
    if (reads >= kReadsPerEvent && !m_pTransport->HasBuffered()) return;
    ssize_t n = m_pTransport->Read(chunk, kReadChunk);
    if (n > 0) {
      if (!TakeInput(chunk, static_cast<std::size_t>(n))) return;
      // A short read emptied the socket; the reactor reports the next bytes.
      if (static_cast<std::size_t>(n) < kReadChunk && !m_pTransport->HasBuffered()) return;
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    char why[128];
    if (n == 0 && m_In.Empty())
      snprintf(why, sizeof(why), "peer closed");
    else if (n == 0)
      snprintf(why, sizeof(why), "truncated frame: peer closed with %zu bytes of a frame unread",
               m_In.Size());
    else
      snprintf(why, sizeof(why), "read failed: %s", std::strerror(errno));
    m_pOwner->CloseConn(this, why);
    return;
  }
}

bool MdpdConn::Keep(const unsigned char* data, std::size_t len) {
  // The start time is set as the input stops being empty, so later pieces of a trickled frame do
  // not renew it.
  if (m_In.Empty()) m_ulFrameStartMs = m_pOwner->NowMs();
  // Reserve may move or free the storage of m_In, so data must not point into it.
  unsigned char* dst = m_In.Reserve(len);
  if (dst == nullptr) {
    m_pOwner->CloseConn(this, "out of memory for input");
    return false;
  }
  std::memcpy(dst, data, len);
  m_In.Commit(len);
  return true;
}

// Frames are parsed straight from data while m_In is empty; otherwise just enough is copied to
// finish the frame begun there. False means the connection is closed.
bool MdpdConn::TakeInput(const unsigned char* data, std::size_t len) {
  while (len > 0 && !IsClosed()) {
    if (Stopped()) return Keep(data, len);
    if (m_In.Empty()) {
      const std::size_t used = ParseFrames(data, len);
      if (IsClosed()) return false;
      // The rest is an unfinished frame, or frames that wait for a resume.
      return used == len || Keep(data + used, len - used);
    }
    // Finish the frame begun in m_In: its header first, then its body.
    std::size_t want =
        CMDMSG_STREAM_HEADLEN - std::min<std::size_t>(m_In.Size(), CMDMSG_STREAM_HEADLEN);
    if (want == 0) {
      CmdMSGStreamHeader wire;
      std::memcpy(&wire, m_In.Data(), CMDMSG_STREAM_HEADLEN);
      // ParseFrames has already checked this header, so the length is within the limit. With a
      // body of 100 bytes, 10 of them held, want is 90.
      want = CMDMSG_STREAM_HEADLEN + SarnWireMsgLen(wire) - m_In.Size();
    }
    const std::size_t take = std::min(want, len);
    if (!Keep(data, take)) return false;
    data += take;
    len -= take;
    ParseKept();
  }
  return !IsClosed();
}

void MdpdConn::ParseKept() {
  const std::size_t used = ParseFrames(m_In.Data(), m_In.Size());
  if (IsClosed() || used == 0) return;
  // Consumed only after the callbacks have run, because the bodies they were given point into
  // m_In.
  m_In.Consume(used);
  if (m_In.Empty())
    m_In.Release(kKeepInputBytes);
  else
    m_ulFrameStartMs = m_pOwner->NowMs();
}

// Runs as soon as a header is complete, so an oversized or unexpected frame is refused before its
// body is buffered. False means the connection has been closed.
bool MdpdConn::CheckHeader(const CmdMSG& head) {
  char why[160];
  if (head.Version != SARN_MSG_VERSION && head.Version != SARN_MSG_VERSION_QUERY &&
      head.Version != SARN_MSG_VERSION_RAW) {
    snprintf(why, sizeof(why), "protocol version error: Version=%u", head.Version);
    m_pOwner->CloseConn(this, why);
    return false;
  }
  // The limit counts the in-memory header, not the stream one. MaxFrame must be at least
  // CMDMSG_HEADLEN, or the unsigned subtraction wraps.
  const unsigned int limit = m_pOwner->MaxFrame() - CMDMSG_HEADLEN;
  if (head.MsgLen > limit) {
    snprintf(why, sizeof(why), "MsgLen %u above the maximum %u", head.MsgLen, limit);
    m_pOwner->CloseConn(this, why);
    return false;
  }
  if (m_bAwaitRegistration &&
      ((head.MsgType != MSG_REG_REQ && head.MsgType != MSG_REREG_REQ) ||
       head.ReceiverProcID != SARN_MDP_PROC_ID || head.MsgLen != MDPD_REG_BODY_LEN)) {
    snprintf(why, sizeof(why),
             "refused: first frame is not a registration (MsgType=%u RPID=%u MsgLen=%u)",
             head.MsgType, head.ReceiverProcID, head.MsgLen);
    m_pOwner->CloseConn(this, why);
    return false;
  }
  return true;
}

std::size_t MdpdConn::ParseFrames(const unsigned char* data, std::size_t len) {
  std::size_t used = 0;
  while (!IsClosed() && !Stopped() && len - used >= CMDMSG_STREAM_HEADLEN) {
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, data + used, CMDMSG_STREAM_HEADLEN);
    CmdMSG head;
    SarnWireHeaderToMem(wire, &head);
    SarnMsgHeaderToHost(&head);
    if (!CheckHeader(head)) break;
    const std::size_t total = CMDMSG_STREAM_HEADLEN + head.MsgLen;
    // The header stays unconsumed and is decoded and checked again when more bytes arrive.
    if (len - used < total) break;
    const unsigned char* body = data + used + CMDMSG_STREAM_HEADLEN;
    m_ulLastInputMs = m_pOwner->NowMs();
    ++m_Traffic.m_ulFramesIn;
    m_Traffic.m_ulBytesIn += total;
    if (m_bAwaitRegistration) {
      m_bAwaitRegistration = false;
      m_pOwner->OnRegistration(this, head, body);
    } else {
      m_pOwner->OnFrame(this, head, body);
    }
    // A frame whose handler stops input still counts as used, so it is not delivered again on
    // resume.
    used += total;
  }
  return used;
}

void MdpdConn::Pause() {
  if (m_bPaused || IsClosed()) return;
  const bool reading = !Stopped();
  m_bPaused = true;
  if (reading) m_pOwner->Reactor()->cancel_wakeup(this, ACE_Event_Handler::READ_MASK);
}

void MdpdConn::Resume() {
  if (!m_bPaused || IsClosed()) return;
  m_bPaused = false;
  ReadAgain();
}

void MdpdConn::Shutdown() {
  // The invalid handle marks a finished shutdown, so the destructor may call this again after a
  // close.
  if (m_hSock == ACE_INVALID_HANDLE) return;
  m_bClosed.store(true, std::memory_order_release);
  ACE_Reactor* r = m_pOwner->Reactor();
  // The handler leaves the reactor while the socket is still open, before its number can be
  // reused. DONT_CALL keeps handle_close from being called.
  if (r != nullptr)
    r->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  m_pTransport->Close();
  m_hSock = ACE_INVALID_HANDLE;
  m_Out.Release(0);
  // What was counted in, bytes on their way from other loops included,
  // leaves the total; nothing is counted in after this.
  const std::size_t queued = m_ulQueued.fetch_or(kClosedBit, std::memory_order_relaxed) & ~kClosedBit;
  // The owner sees the whole remaining count drop to 0 in one step, and a connection with nothing
  // queued reports no change.
  if (queued != 0) m_pOwner->BacklogChanged(this, queued, 0);
}
