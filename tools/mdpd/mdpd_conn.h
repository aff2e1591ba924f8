#ifndef SARN_TOOLS_MDPD_MDPD_CONN_H_
#define SARN_TOOLS_MDPD_MDPD_CONN_H_

// One client connection of sarn-mdpd: reads the byte stream, cuts it into
// frames for its owner, and holds the backlog of frames waiting to be
// written to the client.  Runs on the thread of its owner's event loop; what
// other loops may read of it (registration, leaving, closed, the backlog's
// size, the immutable peer fields) is kept in atomics, and other loops add
// to its backlog only through TryReserve, handing the bytes to its own loop.

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mdpd/mdpd_buffer.h"
#include "mdpd/mdpd_snapshot.h"
#include "mdpd/mdpd_rate.h"
#include "mdpd/mdpd_transport.h"
#include "sarn/frame.h"

class ACE_Reactor;
class MdpdConn;

// Body length of the registration request and answer.
const unsigned int MDPD_REG_BODY_LEN = 17;
// See MdpdConn::Draining.
const std::uint64_t MDPD_DRAINING_MS = 100;

// What a connection needs from the server that owns it.  Every call comes
// from the reactor thread.
class MdpdConnOwner {
 public:
  // The reactor the connection registers with.
  virtual ACE_Reactor* Reactor() const = 0;
  // Milliseconds of a monotonic clock.
  virtual std::uint64_t NowMs() const = 0;
  // Largest total frame (48 + MsgLen) accepted.
  virtual unsigned int MaxFrame() const = 0;
  // Bytes that may wait in one connection's output backlog.
  virtual std::size_t MaxBacklog() const = 0;
  // MDP queries and repeated registrations a connection may send per second.
  virtual unsigned int MaxQueriesPerSec() const = 0;
  // conn's output backlog (Backlog) went from before to after bytes; on
  // whatever loop counted the bytes in or out, so any loop.
  virtual void BacklogChanged(MdpdConn* conn, std::size_t before, std::size_t after) = 0;

  // The first complete frame, a registration; head in host order.
  virtual void OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) = 0;
  // Every later complete frame; head in host order.
  virtual void OnFrame(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) = 0;
  // Logs the close with why, unregisters conn and calls its Shutdown; conn
  // stays valid until the current reactor dispatch is over.  Idempotent.
  virtual void CloseConn(MdpdConn* conn, const char* why) = 0;
  // conn has output queued; the owner calls its FlushQueued after the
  // current dispatch.  Called once until that FlushQueued.
  virtual void MarkDirty(MdpdConn* conn) = 0;
  // conn's backlog fell to its low-water mark while senders on the loops of
  // the bits of waiters (bit i: loop i) were held for it (AddWaiter).  An
  // owner whose connections have no senders elsewhere does nothing.
  virtual void OnDrained(MdpdConn* conn, std::uint64_t waiters) {
    (void)conn;
    (void)waiters;
  }

 protected:
  ~MdpdConnOwner() = default;
};

class MdpdConn : public ACE_Event_Handler {
 public:
  // peer is the client's address; endpoint the index of the listening
  // endpoint that accepted it.
  MdpdConn(MdpdConnOwner* owner, std::unique_ptr<MdpdTransport> transport, const ACE_INET_Addr& peer,
           std::size_t endpoint, std::uint64_t id);
  ~MdpdConn() override;

  ACE_HANDLE get_handle() const override;
  int handle_input(ACE_HANDLE) override;
  int handle_output(ACE_HANDLE) override;

  MdpdConnOwner* Owner() const { return m_pOwner; }

  // Registration, kept by MdpdRouter (under its lock); any loop may read it.
  bool IsRegistered() const { return m_bRegistered.load(std::memory_order_acquire); }
  unsigned short ProcId() const { return m_usProcID.load(std::memory_order_relaxed); }
  unsigned short Handle() const { return m_usProcHandle.load(std::memory_order_relaxed); }
  void SetRegistration(unsigned short procId, unsigned short handle);
  void ClearRegistration() { m_bRegistered.store(false, std::memory_order_release); }
  // SenderDeskID of the registration; every later frame must carry it.
  unsigned short DeskId() const { return m_usDeskID; }
  void SetDeskId(unsigned short desk) { m_usDeskID = desk; }

  // Set by the process's exit notice.
  bool IsLeaving() const { return m_bLeaving.load(std::memory_order_relaxed); }
  void SetLeaving() { m_bLeaving.store(true, std::memory_order_relaxed); }
  // The peer closed the connection or it failed (looks at the socket: on
  // another loop only under the router's lock, while it holds the
  // connection's registration).
  bool PeerGone() const { return IsClosed() || m_pTransport->PeerGone(); }
  // Registered, not leaving and the peer still there.
  bool IsLive() const { return IsRegistered() && !IsLeaving() && !PeerGone(); }
  bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }

  unsigned int PeerIp() const { return m_ulPeerIP; }  // host-order IPv4
  const std::string& PeerText() const { return m_strPeerIP; }
  const std::string& PeerAddrText() const { return m_strPeerAddr; }  // "ip:port"
  std::size_t EndpointIndex() const { return m_ulEndpoint; }
  std::uint64_t Id() const { return m_ulId; }
  bool IsTls() const { return m_pTransport->IsTls(); }
  // Fingerprint of the TLS client certificate, taken once the handshake is
  // done; "" before, and without one.
  const std::string& PeerCertSha256() const { return m_strPeerCert; }
  std::vector<std::string> PeerCertNames() const { return m_pTransport->PeerCertNames(); }

  // A connection accepted on the admin socket (a Unix-domain socket) by a
  // peer whose user id was checked: it counts as a local peer (127.0.0.1)
  // and its address text becomes "unix:uid=UID,pid=PID".
  void SetAdminSocketPeer(unsigned int uid, int pid);
  bool IsAdminSocket() const { return m_bAdminSocket; }
  std::uint64_t LastInputMs() const { return m_ulLastInputMs; }
  std::uint64_t AcceptedMs() const { return m_ulAcceptedMs; }
  // True while the bytes of a frame have begun to arrive and it is not
  // complete; since FrameStartMs.
  bool InFrame() const { return !m_In.Empty() && !Stopped(); }
  std::uint64_t FrameStartMs() const { return m_ulFrameStartMs; }

  // A token of the connection's query rate (MaxQueriesPerSec); false when
  // it has none left now.
  bool TakeQueryToken(std::uint64_t nowMs) { return m_QueryRate.Take(nowMs); }

  // A paused connection is not read (its frames wait in the socket and the
  // sender's own buffers); its output still goes out.  Resume handles the
  // frames read before the pause first.
  void Pause();
  void Resume();
  bool IsPaused() const { return m_bPaused; }
  // Not read for now: paused, or its input held (HoldInput).
  bool Stopped() const { return m_bPaused || m_bInputHeld; }

  // The owner's index of the connection in its list of all connections.
  std::size_t Slot() const { return m_ulSlot; }
  void SetSlot(std::size_t slot) { m_ulSlot = slot; }

  // True when bytes more fit in the backlog (--max-backlog).
  bool HasRoomFor(std::size_t bytes) const;
  // Bytes queued for the client: in its backlog and on their way to it from
  // other loops.
  std::size_t Backlog() const { return m_ulQueued.load(std::memory_order_relaxed) & ~kClosedBit; }
  // Counts bytes more into the backlog when they fit; any loop.  The loop
  // that did hands them to the connection's own loop, which appends them
  // with AppendReserved.
  bool TryReserve(std::size_t bytes);
  // Marks of the backlog for senders on other loops: past the high one a
  // sender is held (HoldInput) until the backlog is down to the low one.
  std::size_t HighWater() const { return m_pOwner->MaxBacklog() / 2; }
  std::size_t LowWater() const { return m_pOwner->MaxBacklog() / 4; }
  // True while the client takes its backlog: something of it was written
  // within the last MDPD_DRAINING_MS before nowMs.  A sender is held only
  // for a receiver that drains; one that has stopped reading meets a full
  // backlog instead, so that it holds up nobody.  Any loop.
  bool Draining(std::uint64_t nowMs) const {
    return nowMs < m_ulLastWriteMs.load(std::memory_order_relaxed) + MDPD_DRAINING_MS;
  }
  // A sender on loop (below 64) waits for the backlog to drain; any loop.
  void AddWaiter(unsigned int loop) {
    m_ulWaiters.fetch_or(std::uint64_t(1) << loop, std::memory_order_acq_rel);
  }

  // Stops reading from the connection (it sends to a receiver on another
  // loop whose backlog is past its high-water mark) until ResumeInput;
  // frames already read wait unparsed.  procId and handle name that
  // receiver.
  void HoldInput(unsigned short procId, unsigned short handle);
  bool InputHeld() const { return m_bInputHeld; }
  unsigned short HeldForProc() const { return m_usHeldProc; }
  unsigned short HeldForHandle() const { return m_usHeldHandle; }
  // Reads again, starting with the frames that waited.
  void ResumeInput();

  // Appends len bytes of whole wire frames counted by TryReserve before; on
  // the connection's loop.  False when memory runs out (the bytes are
  // uncounted again).
  bool AppendReserved(const unsigned char* wire, std::size_t len, std::uint64_t frames);
  // Frames read from the connection and queued to it so far.
  const MdpdTraffic& Traffic() const { return m_Traffic; }

  // Writes the wire form of a frame (CMDMSG_STREAM_HEADLEN + hostHead.MsgLen
  // bytes) to dst: hostHead in host order, then hostHead.MsgLen bytes of body.
  static void EncodeFrame(const CmdMSG& hostHead, const unsigned char* body, unsigned char* dst);

  // Appends the wire form of a frame: hostHead (host order; its MsgLen
  // counts the body) followed by hostHead.MsgLen bytes of body.  False when
  // the backlog has no room or memory runs out; nothing is queued then.
  bool QueueFrame(const CmdMSG& hostHead, const unsigned char* body);

  // Writes as much of the backlog as the socket takes and asks the reactor
  // for write readiness when some is left.  A write failure closes the
  // connection through the server.
  void Flush();
  // Flush for the owner, after its MarkDirty.
  void FlushQueued();

  // Called by the owner's CloseConn only: leaves the reactor and closes the
  // socket.  Idempotent.
  void Shutdown();

 private:
  void ReadAvailable();
  void ContinueHandshake();
  // Handles len bytes just read: complete frames in place, the rest kept
  // in m_In as it arrives.  False once the connection was closed.
  bool TakeInput(const unsigned char* data, std::size_t len);
  // Hands the complete frames at the start of data to the owner; returns
  // the bytes they took.  Stops at an unfinished frame (its header checked
  // once whole), or once paused or closed.
  std::size_t ParseFrames(const unsigned char* data, std::size_t len);
  // Handles the complete frames kept in m_In.
  void ParseKept();
  // Appends len bytes to m_In; false (connection closed) without memory.
  bool Keep(const unsigned char* data, std::size_t len);
  bool CheckHeader(const CmdMSG& head);
  void WantWrite(bool want);
  // Tells the owner when held senders may go on.
  void NoteDrained();
  // Counts bytes out of the backlog (written, or not appended after all).
  void Unqueue(std::size_t bytes);
  // Reads again once neither paused nor held, starting with the frames
  // that waited.
  void ReadAgain();

  // Set in m_ulQueued by Shutdown: nothing is counted in after it.
  static constexpr std::size_t kClosedBit = ~(~std::size_t(0) >> 1);

  MdpdConnOwner* m_pOwner;
  std::unique_ptr<MdpdTransport> m_pTransport;
  ACE_HANDLE m_hSock;
  unsigned int m_ulPeerIP;
  std::string m_strPeerIP;
  std::string m_strPeerAddr;
  std::size_t m_ulEndpoint;
  std::uint64_t m_ulId;
  std::uint64_t m_ulAcceptedMs;
  std::uint64_t m_ulLastInputMs;
  std::uint64_t m_ulFrameStartMs = 0;
  MdpdRate m_QueryRate;

  MdpdByteBuf m_In;
  MdpdByteBuf m_Out;
  MdpdTraffic m_Traffic;
  std::string m_strPeerCert;

  bool m_bHandshaking;
  bool m_bAwaitRegistration = true;
  std::atomic<bool> m_bRegistered{false};
  std::atomic<bool> m_bLeaving{false};
  std::atomic<bool> m_bClosed{false};
  bool m_bWantWrite = false;
  bool m_bDirty = false;
  std::atomic<unsigned short> m_usProcID{0};
  std::atomic<unsigned short> m_usProcHandle{0};
  std::atomic<std::size_t> m_ulQueued{0};
  std::atomic<std::uint64_t> m_ulWaiters{0};
  std::atomic<std::uint64_t> m_ulLastWriteMs{0};
  bool m_bInputHeld = false;
  unsigned short m_usHeldProc = 0;
  unsigned short m_usHeldHandle = 0;
  bool m_bPaused = false;
  std::size_t m_ulSlot = 0;
  bool m_bAdminSocket = false;
  unsigned short m_usDeskID = 0;
};

#endif  // SARN_TOOLS_MDPD_MDPD_CONN_H_
