/*
 * Puts a plain socket and a TLS stream behind the same non-blocking read, write and close calls,
 * so a caller can run either one from an event loop. Both factory functions first switch the
 * handle to non-blocking mode; the plain one then wraps it, the TLS one has the acceptor start a
 * handshake on it. From then on the transport owns the handle and closes it when destroyed. Both
 * kinds report "nothing now" as -1 with errno EAGAIN, whatever the layer below calls it.
 */
#include "mdpd/mdpd_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool MakeNonBlocking(ACE_HANDLE handle) {
  int flags = fcntl(handle, F_GETFL, 0);
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  // The result of setsockopt is not checked: without the option the socket still works, only with
  // more delay.
  int one = 1;
  // Frames are written in batches; small answers must not wait for Nagle.
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return true;
}

class PlainTransport : public MdpdTransport {
 public:
  explicit PlainTransport(ACE_HANDLE handle) : m_hSock(handle) {}
  ~PlainTransport() override { Close(); }

  ACE_HANDLE Handle() const override { return m_hSock; }

  ssize_t Read(void* buf, size_t len) override {
    ssize_t n;
    do {
      n = ::recv(m_hSock, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
    return n;
  }

  ssize_t Write(const void* buf, size_t len) override {
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
      // by default end the process.
      n = ::send(m_hSock, buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
    return n;
  }

  SARN_SSL_Handshake_Result Handshake() override { return SARN_SSL_HANDSHAKE_DONE; }
  bool HasBuffered() const override { return false; }
  bool IsTls() const override { return false; }
  std::string PeerCertSha256() const override { return std::string(); }
  std::vector<std::string> PeerCertNames() const override { return std::vector<std::string>(); }

  void Close() override {
    if (m_hSock != ACE_INVALID_HANDLE) ::close(m_hSock);
    // Forgetting the handle makes a second Close, such as the destructor's, do nothing. The number
    // may by then belong to another connection.
    m_hSock = ACE_INVALID_HANDLE;
  }

 private:
  ACE_HANDLE m_hSock;
};

// A TLS stream driven without waiting: a zero time-out makes the stream's
// exact-length calls return what could be moved at once.
class TlsTransport : public MdpdTransport {
 public:
  TlsTransport() = default;
  ~TlsTransport() override { Close(); }

  SARN_SOCK_Stream& Stream() { return m_Stream; }

  ACE_HANDLE Handle() const override { return m_Stream.get_handle(); }

  ssize_t Read(void* buf, size_t len) override {
    if (m_bPeerClosed) return 0;
    size_t moved = 0;
    int rc = m_Stream.recv_n(buf, len, 0, &ACE_Time_Value::zero, &moved);
    // If 300 bytes arrive ahead of the close, this call returns 300 and the flag makes the next
    // one return 0.
    if (rc == 0) m_bPeerClosed = true;  // the bytes before the close still count
    if (moved > 0) return static_cast<ssize_t>(moved);
    if (rc == 0) return 0;
    if (rc < 0 && errno == ETIME) errno = EAGAIN;
    return rc < 0 ? -1 : static_cast<ssize_t>(rc);
  }

  ssize_t Write(const void* buf, size_t len) override {
    size_t moved = 0;
    int rc = m_Stream.send_n(buf, len, 0, &ACE_Time_Value::zero, &moved);
    // A partial write counts as success; the caller must keep the rest and offer it again.
    if (moved > 0) return static_cast<ssize_t>(moved);
    if (rc < 0 && errno == ETIME) errno = EAGAIN;
    return rc < 0 ? -1 : static_cast<ssize_t>(rc);
  }

  SARN_SSL_Handshake_Result Handshake() override { return m_Stream.handshake(); }
  // After the close Read returns 0 without touching the stream, so nothing pending there may be
  // announced.
  bool HasBuffered() const override { return !m_bPeerClosed && m_Stream.pending() > 0; }
  bool IsTls() const override { return true; }
  std::string PeerCertSha256() const override { return m_Stream.peer_certificate_sha256(); }
  std::vector<std::string> PeerCertNames() const override {
    return m_Stream.peer_certificate_names();
  }
  void Close() override { m_Stream.close(); }

 private:
  SARN_SOCK_Stream m_Stream;
  bool m_bPeerClosed = false;
};

}  // namespace

bool MdpdTransport::PeerGone() const {
  ACE_HANDLE h = Handle();
  if (h == ACE_INVALID_HANDLE) return true;
  char probe;
  ssize_t n = ::recv(h, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  // These three errors mean only that there is nothing to read at this moment; other errors count
  // as a lost connection.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::unique_ptr<MdpdTransport> MdpdMakePlainTransport(ACE_HANDLE handle) {
  if (!MakeNonBlocking(handle)) {
    ::close(handle);
    return nullptr;
  }
  return std::unique_ptr<MdpdTransport>(new PlainTransport(handle));
}

std::unique_ptr<MdpdTransport> MdpdMakeTlsTransport(ACE_HANDLE handle, SARN_SSL_Acceptor* acceptor) {
  if (!MakeNonBlocking(handle)) {
    ::close(handle);
    return nullptr;
  }
  std::unique_ptr<TlsTransport> t(new TlsTransport());
  if (acceptor->start(t->Stream(), handle) != 0) return nullptr;  // start closed the handle
  return std::unique_ptr<MdpdTransport>(t.release());
}
