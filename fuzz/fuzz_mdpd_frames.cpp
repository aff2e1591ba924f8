// Feeds arbitrary bytes to one sarn-mdpd connection, as a client's byte
// stream cut into reads of varying size, and checks what the connection
// hands its owner: the first frame is a registration, every frame is within
// the limits, and each header and body is exactly the bytes that came in.
//
// Input: byte 0 picks the read sizes, byte 1 the largest frame; the rest is
// the stream.
#include <errno.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "mdpd/mdpd_conn.h"
#include "mdpd/mdpd_transport.h"

namespace {

// A stream that serves the fuzz input in reads of a few sizes, then EAGAIN;
// takes every write.
class FuzzTransport : public MdpdTransport {
 public:
  FuzzTransport(const uint8_t* data, size_t size, uint8_t chunkSeed)
      : m_pData(data), m_ulSize(size), m_ucSeed(chunkSeed) {}
  ACE_HANDLE Handle() const override { return 1000; }  // never polled: no reactor
  ssize_t Read(void* buf, size_t len) override {
    if (m_ulPos == m_ulSize) {
      errno = EAGAIN;
      return -1;
    }
    static const size_t kSizes[] = {1, 2, 7, 41, 48, 100, 4096, 1 << 20};
    size_t n = kSizes[(m_ucSeed + m_ulReads++) % (sizeof(kSizes) / sizeof(kSizes[0]))];
    if (n > len) n = len;
    if (n > m_ulSize - m_ulPos) n = m_ulSize - m_ulPos;
    std::memcpy(buf, m_pData + m_ulPos, n);
    m_ulPos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Write(const void*, size_t len) override { return static_cast<ssize_t>(len); }
  SARN_SSL_Handshake_Result Handshake() override { return SARN_SSL_HANDSHAKE_DONE; }
  bool HasBuffered() const override { return false; }
  bool IsTls() const override { return false; }
  std::string PeerCertSha256() const override { return std::string(); }
  std::vector<std::string> PeerCertNames() const override { return {}; }
  void Close() override {}
  bool AllRead() const { return m_ulPos == m_ulSize; }

 private:
  const uint8_t* m_pData;
  size_t m_ulSize;
  uint8_t m_ucSeed;
  size_t m_ulPos = 0;
  size_t m_ulReads = 0;
};

// An owner that checks every frame against the stream and answers a few so
// that the output side runs too.
class FuzzOwner : public MdpdConnOwner {
 public:
  FuzzOwner(const uint8_t* stream, size_t size, unsigned int maxFrame)
      : m_pStream(stream), m_ulSize(size), m_ulMaxFrame(maxFrame) {}

  ACE_Reactor* Reactor() const override { return nullptr; }
  std::uint64_t NowMs() const override { return 0; }
  unsigned int MaxFrame() const override { return m_ulMaxFrame; }
  std::size_t MaxBacklog() const override { return 1 << 20; }
  unsigned int MaxQueriesPerSec() const override { return 1000; }
  void BacklogChanged(MdpdConn*, std::size_t, std::size_t) override {}

  void OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override {
    if (m_ulFrames != 0) __builtin_trap();
    if (head.MsgType != MSG_REG_REQ && head.MsgType != MSG_REREG_REQ) __builtin_trap();
    if (head.ReceiverProcID != SARN_MDP_PROC_ID || head.MsgLen != MDPD_REG_BODY_LEN)
      __builtin_trap();
    Check(head, body);
    conn->SetRegistration(head.SenderProcID, head.SenderProcHandle);
    CmdMSG answer = head;
    conn->QueueFrame(answer, body);
  }
  void OnFrame(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override {
    if (m_ulFrames == 0 || !conn->IsRegistered()) __builtin_trap();
    Check(head, body);
    if (head.MsgType == MSG_HEARTBEAT) {
      CmdMSG notice;
      std::memset(&notice, 0, sizeof(notice));
      notice.MsgType = MSG_MDP_NOTICE;
      conn->QueueFrame(notice, nullptr);
    } else if (head.MsgLen <= 4096) {
      conn->QueueFrame(head, body);
    }
  }
  void CloseConn(MdpdConn* conn, const char*) override {
    m_bClosed = true;
    conn->Shutdown();
  }
  void MarkDirty(MdpdConn* conn) override { m_pDirty = conn; }

  // Writes what was queued, as the server does after a dispatch.
  void Flush() {
    if (m_pDirty != nullptr) m_pDirty->FlushQueued();
    m_pDirty = nullptr;
  }
  size_t Consumed() const { return m_ulPos; }
  bool Closed() const { return m_bClosed; }

 private:
  void Check(const CmdMSG& head, const unsigned char* body) {
    if (m_bClosed) __builtin_trap();
    if (head.MsgLen > m_ulMaxFrame - CMDMSG_HEADLEN) __builtin_trap();
    if (head.Version != SARN_MSG_VERSION && head.Version != SARN_MSG_VERSION_QUERY &&
        head.Version != SARN_MSG_VERSION_RAW)
      __builtin_trap();
    const size_t total = CMDMSG_STREAM_HEADLEN + head.MsgLen;
    if (total > m_ulSize - m_ulPos) __builtin_trap();
    // The header converted back must be the bytes read, and the body too.
    CmdMSG net = head;
    SarnMsgHeaderToNetwork(&net);
    CmdMSGStreamHeader wire;
    SarnMemHeaderToWire(net, &wire);
    if (std::memcmp(&wire, m_pStream + m_ulPos, CMDMSG_STREAM_HEADLEN) != 0) __builtin_trap();
    if (head.MsgLen > 0 &&
        std::memcmp(body, m_pStream + m_ulPos + CMDMSG_STREAM_HEADLEN, head.MsgLen) != 0)
      __builtin_trap();
    m_ulPos += total;
    ++m_ulFrames;
  }

  const uint8_t* m_pStream;
  size_t m_ulSize;
  unsigned int m_ulMaxFrame;
  size_t m_ulPos = 0;
  size_t m_ulFrames = 0;
  bool m_bClosed = false;
  MdpdConn* m_pDirty = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned int maxFrame = (data[1] & 1) != 0 ? 65535 : 1u << 20;
  const uint8_t* stream = data + 2;
  const size_t len = size - 2;
  FuzzOwner owner(stream, len, maxFrame);
  FuzzTransport* source = new FuzzTransport(stream, len, data[0]);
  std::unique_ptr<MdpdTransport> transport(source);
  static const ACE_INET_Addr peer(static_cast<unsigned short>(40000), "127.0.0.1");
  MdpdConn conn(&owner, std::move(transport), peer, 0, 1);
  // Readiness events until the stream is read or the connection closed;
  // each event reads at least one byte.
  while (!owner.Closed() && !source->AllRead()) {
    conn.handle_input(ACE_INVALID_HANDLE);
    owner.Flush();
  }
  // What is left unconsumed on an open connection is less than one frame.
  if (!owner.Closed() && len - owner.Consumed() >= CMDMSG_STREAM_HEADLEN) {
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, stream + owner.Consumed(), CMDMSG_STREAM_HEADLEN);
    if (len - owner.Consumed() >= CMDMSG_STREAM_HEADLEN + SarnWireMsgLen(wire)) __builtin_trap();
  }
  return 0;
}
