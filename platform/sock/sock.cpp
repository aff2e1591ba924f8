// Plain and TLS streams, the connector and the server-side TLS acceptor.

#include "sock/sock.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>

#include "sock/tls_util.h"
#include "baseutil/baseutil.h"

using sarn_sock::Deadline;

namespace {

// These names open the log lines below, so a message tells which public call it came from.
const char kConnect[] = "SARN_SOCK_Connector::connect";
const char kAcceptorOpen[] = "SARN_SSL_Acceptor::open";
const char kAccept[] = "SARN_SSL_Acceptor::accept";
const char kHandshake[] = "SARN_SOCK_Stream::handshake";

// The largest piece handed to one SSL_read / SSL_write (they take an int).
const size_t kMaxTlsChunk = 1u << 30;
// The most buffers handed to one gathered write.
const int kMaxIov = 64;

// Result of one non-blocking transfer attempt: bytes moved (> 0), 0 for end
// of stream, -1 for an error (errno set); want != 0 asks to wait for those
// poll events and try again.
struct IoStep {
  ssize_t n;
  // Callers test n > 0 first and want second, because n is 0 both for a wait and for end of
  // stream: {0, POLLIN} means poll and retry, {0, 0} means the peer has finished.
  short want;
};

// SHA-256 of a certificate's DER form as lower-case hex; "" on failure.
std::string CertSha256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first: 0xa7 gives index 10, 'a', then index 7, '7'. The
  // 32 bytes of SHA-256 become 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

// The text of an ASN.1 string, false when it holds a zero byte.
bool Asn1Text(const ASN1_STRING* value, std::string* out) {
  if (value == nullptr) return false;
  const unsigned char* data = ASN1_STRING_get0_data(value);
  const int len = ASN1_STRING_length(value);
  if (data == nullptr || len < 0) return false;
  out->assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  // A zero byte would make the name look shorter to code that treats it as a C string, so it is
  // refused. By then out already holds the text, so a caller must go by the result and not by out.
  return out->find('\0') == std::string::npos;
}

// True for text starting with "DNS:" or "URI:" in any case: "dns:host" matches, while "DNS" is too
// short. CertNames uses it to drop a common name that would pass for one of the prefixed
// alternative names in its result.
bool HasNamePrefix(const std::string& text) {
  if (text.size() < 4) return false;
  std::string head = text.substr(0, 4);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "DNS:" || head == "URI:";
}

// Collects the subject's common names without a prefix, then the DNS and URI alternative names as
// "DNS:..." and "URI:...". The prefix is the only thing that tells a caller which field a name
// came from. Other kinds of alternative name, such as IP addresses, are left out.
std::vector<std::string> CertNames(X509* cert) {
  std::vector<std::string> names;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // A subject may hold several common names. The search resumes after the index passed in, so it
  // starts at -1 and ends when the lookup returns a negative value.
  for (int at = -1;
       subject != nullptr && (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
    std::string text;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    // A string type other than UTF-8 is converted first.
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len >= 0 && utf8 != nullptr) {
      text.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
      if (text.find('\0') == std::string::npos && !HasNamePrefix(text)) names.push_back(text);
    }
    // The conversion allocates the buffer, so it is released on each pass; after a failed
    // conversion the pointer is still null, which OPENSSL_free accepts.
    OPENSSL_free(utf8);
  }
  GENERAL_NAMES* alt = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    std::string text;
    if (name->type == GEN_DNS && Asn1Text(name->d.dNSName, &text))
      names.push_back("DNS:" + text);
    else if (name->type == GEN_URI && Asn1Text(name->d.uniformResourceIdentifier, &text))
      names.push_back("URI:" + text);
  }
  GENERAL_NAMES_free(alt);
  return names;
}

// Borrows the handle to ask for the peer address and gives "?" when that fails, for example
// because the peer has already gone. The wrapper lets go of the handle at the end, and the caller
// goes on owning it.
std::string PeerText(ACE_HANDLE handle) {
  ACE_SOCK_Stream sock(handle);
  ACE_INET_Addr addr;
  std::string text = sock.get_remote_addr(addr) == 0 ? sarn_sock::AddrText(addr) : "?";
  sock.set_handle(ACE_INVALID_HANDLE);
  return text;
}

// ---- Client session cache -------------------------------------------------
// Sessions a client context received, keyed by the peer they belong to.  The
// cache hangs on the SSL_CTX (freed with it) because TLS 1.3 tickets arrive
// after the handshake, while the stream reads, possibly after the connector
// that made the context is gone.

class SessionCache {
 public:
  ~SessionCache() {
    for (auto& entry : m_mapSessions) SSL_SESSION_free(entry.second);
  }
  // Takes the caller's reference to session.
  void Put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new key creates a null slot. For a known key the older session is released first, so the
    // map holds one reference for each peer and the latest session wins.
    SSL_SESSION*& slot = m_mapSessions[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
  }
  // Applies the saved session for key to ssl, when there is one.
  void Apply(const std::string& key, SSL* ssl) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapSessions.find(key);
    // The lock stays held across SSL_set_session, which takes its own reference; without it a Put
    // from another thread could free the session in between.
    if (it != m_mapSessions.end() && SSL_SESSION_is_resumable(it->second))
      SSL_set_session(ssl, it->second);
  }

 private:
  // Needed because Put runs in whichever thread is driving a stream's TLS calls, while Apply runs
  // in the thread that is connecting.
  std::mutex m_mutex;
  std::map<std::string, SSL_SESSION*> m_mapSessions;
};

// OpenSSL calls this when the last reference to the context goes. A context without a cache passes
// null, which delete ignores.
void FreeSessionCache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionCache*>(ptr);
}

void FreeSessionKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The static registers the slot once for the whole process, on first use and also when threads
// race to it. A second registration would give another index, and caches stored under the first
// would not be found.
int SessionCacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSessionCache);
  return index;
}

int SessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSessionKey);
  return index;
}

// Return value 1 tells OpenSSL that the reference to session was kept, here by the cache; 0 leaves
// it with OpenSSL to release. Mixing the two up would leak the session or free it twice.
int OnNewClientSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SessionCacheIndex()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, SessionKeyIndex()));
  if (cache == nullptr || key == nullptr) return 0;
  cache->Put(*key, session);
  return 1;
}

}  // namespace

// ---- SARN_SOCK_Stream -----------------------------------------------------

struct SARN_SOCK_Stream::Impl {
  // Guards the fields below and every call into m_pSsl.  Never held while
  // waiting for the socket.
  mutable std::mutex m_mutex;
  // Signalled when m_iUsers drops to 0 and when a close has finished.
  std::condition_variable m_cvIdle;
  // Owned by the stream while attached; ACE_INVALID_HANDLE is what marks the stream as closed.
  ACE_HANDLE m_hSocket = ACE_INVALID_HANDLE;
  // Null for a plain connection, which is how the transfer code chooses between the plain and the
  // TLS step.
  SSL* m_pSsl = nullptr;
  // "ip:port" of the peer, for log lines.
  std::string m_strPeer;
  // send_n / recv_n calls in progress; close() waits for them to leave.
  int m_iUsers = 0;
  // Set while close() tears the connection down; new transfers are refused.
  std::atomic<bool> m_bClosing{false};

  // Installs a connection into a closed stream; takes handle and ssl.
  void Attach(ACE_HANDLE handle, SSL* ssl, const std::string& peer) {
    // Whatever was attached before is overwritten without being released, so set_handle, connect,
    // accept and start all close the stream first.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hSocket = handle;
    m_pSsl = ssl;
    m_strPeer = peer;
  }

  int Close();
  int Transfer(bool write, char* buf, size_t len, int flags, const ACE_Time_Value* timeout,
               size_t* bytesTransferred);
  int TransferV(const iovec* iov, int iovcnt, const ACE_Time_Value* timeout,
                size_t* bytesTransferred);
  int ReadSome(char* buf, size_t len);

 private:
  // Registers a transfer; false (errno ENOTCONN) when not open or closing.
  bool Enter(ACE_HANDLE& handle, bool& tls);
  void Leave();
  IoStep PlainStep(ACE_HANDLE handle, bool write, char* buf, size_t len, int flags);
  IoStep TlsStep(bool write, char* buf, size_t len);
  // One gathered write of the buffers left, from iov[0] + offset on.
  IoStep PlainStepV(ACE_HANDLE handle, const iovec* iov, int iovcnt, size_t offset);
};

// Closes in a fixed order: refuse new transfers, wake those that are waiting, wait until the last
// has left, then free the SSL object and the descriptor. Freeing earlier would pull them from
// under a running transfer, and the descriptor number could already belong to another connection.
// Closing a closed stream returns 0.
int SARN_SOCK_Stream::Impl::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_bClosing) {
    // Another thread is closing; return once it has finished.
    m_cvIdle.wait(lock, [this] { return !m_bClosing; });
    return 0;
  }
  if (m_hSocket == ACE_INVALID_HANDLE) return 0;
  m_bClosing = true;
  // The close notice is tried only after a completed handshake, since SSL_shutdown fails while one
  // is still in progress.
  if (m_pSsl != nullptr && SSL_is_init_finished(m_pSsl)) {
    ERR_clear_error();
    SSL_shutdown(m_pSsl);  // one non-blocking attempt to send the close notice
  }
  // Wakes a reader or writer waiting for readiness.
  ::shutdown(m_hSocket, SHUT_RDWR);
  // The wait releases m_mutex, which the leaving transfers need in Leave and in TlsStep.
  m_cvIdle.wait(lock, [this] { return m_iUsers == 0; });
  if (m_pSsl != nullptr) SSL_free(m_pSsl);
  m_pSsl = nullptr;
  ::close(m_hSocket);
  m_hSocket = ACE_INVALID_HANDLE;
  ERR_clear_error();
  m_bClosing = false;
  // Wakes the other closers, which share this condition variable with the wait for m_iUsers.
  m_cvIdle.notify_all();
  return 0;
}

bool SARN_SOCK_Stream::Impl::Enter(ACE_HANDLE& handle, bool& tls) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_hSocket == ACE_INVALID_HANDLE || m_bClosing) {
    errno = ENOTCONN;
    return false;
  }
  // Counted under the same lock as the check above, so Close either sees this user and waits for
  // it, or has already set m_bClosing and the user is turned away. Each successful Enter needs
  // exactly one Leave.
  ++m_iUsers;
  handle = m_hSocket;
  tls = m_pSsl != nullptr;
  return true;
}

void SARN_SOCK_Stream::Impl::Leave() {
  // Locking and notifying may change errno, which the caller still has to read as the reason for
  // the failed transfer.
  int savedErrno = errno;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_iUsers == 0) m_cvIdle.notify_all();
  }
  errno = savedErrno;
}

// Runs without m_mutex, so on a plain socket one thread can send while another receives. The
// handle stays open because the caller is counted in m_iUsers, and m_bClosing is atomic so that it
// can be read here.
IoStep SARN_SOCK_Stream::Impl::PlainStep(ACE_HANDLE handle, bool write, char* buf, size_t len,
                                         int flags) {
  if (m_bClosing) {
    errno = ENOTCONN;
    return {-1, 0};
  }
  // MSG_DONTWAIT leaves all waiting to the caller's deadline, and MSG_NOSIGNAL turns a write to a
  // broken connection into an EPIPE error instead of a SIGPIPE that could end the process.
  ssize_t n = write ? ::send(handle, buf, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT)
                    : ::recv(handle, buf, len, flags | MSG_DONTWAIT);
  if (n > 0) return {n, 0};
  // An interrupted call is treated like a full or empty socket buffer: the caller goes back
  // through WaitReady and so keeps to its deadline.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return {0, static_cast<short>(write ? POLLOUT : POLLIN)};
  if (m_bClosing) {
    // The end of stream came from our own close().
    errno = ENOTCONN;
    return {-1, 0};
  }
  return {n, 0};
}

IoStep SARN_SOCK_Stream::Impl::TlsStep(bool write, char* buf, size_t len) {
  // An SSL object must not be used by two threads at once, so each attempt takes the lock. It is
  // dropped between attempts, which lets a sender and a receiver take turns on one stream.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bClosing || m_pSsl == nullptr) {
    errno = ENOTCONN;
    return {-1, 0};
  }
  const int chunk = static_cast<int>(len < kMaxTlsChunk ? len : kMaxTlsChunk);
  ERR_clear_error();
  // Cleared so that SSL_ERROR_SYSCALL with errno still 0 can be told from a real socket error. The
  // error queue is emptied for a like reason: SSL_get_error looks at it and would report an old
  // entry.
  errno = 0;
  int n = write ? SSL_write(m_pSsl, buf, chunk) : SSL_read(m_pSsl, buf, chunk);
  int savedErrno = errno;
  if (n > 0) return {n, 0};
  // The events to wait for come from TLS and not from the direction of the transfer: a write may
  // have to read first, and a read may have to write.
  switch (SSL_get_error(m_pSsl, n)) {
    case SSL_ERROR_WANT_READ:
      return {0, POLLIN};
    case SSL_ERROR_WANT_WRITE:
      return {0, POLLOUT};
    case SSL_ERROR_ZERO_RETURN:
      return {0, 0};
    case SSL_ERROR_SYSCALL:
      // The connection ended without a close notice. A read reports this as end of stream, while a
      // write has undelivered bytes and fails with EPIPE.
      if (savedErrno == 0 && !write) return {0, 0};
      errno = savedErrno != 0 ? savedErrno : EPIPE;
      return {-1, 0};
    default:
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "SARN_SOCK_Stream::%s, TLS failure with %s: %s.",
                           write ? "send_n" : "recv_n", m_strPeer.c_str(),
                           sarn_sock::TlsErrorText().c_str());
      errno = EPROTO;
      return {-1, 0};
  }
}

// Moves exactly len bytes, step by step. Returns len when done, 0 when the stream ends early and
// -1 on an error or timeout; bytesTransferred tells how far it got in each case. With len 100 and
// steps of 60 and 40 it returns 100; if the stream ends after the 60 it returns 0 with
// bytesTransferred 60. The flags apply to plain sockets only.
int SARN_SOCK_Stream::Impl::Transfer(bool write, char* buf, size_t len, int flags,
                                     const ACE_Time_Value* timeout, size_t* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  // The count is returned as an int, so a larger length could not be reported.
  if (len > static_cast<size_t>(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  // Made once, outside the loop, so the timeout covers the whole transfer and does not start
  // afresh with each wait.
  const Deadline deadline(timeout);
  ACE_HANDLE handle;
  bool tls;
  if (!Enter(handle, tls)) return -1;
  size_t done = 0;
  int result = static_cast<int>(len);
  while (done < len) {
    // While a step asks to wait, done does not move, so the next attempt repeats the same buffer
    // and length, as SSL_write requires for a retry.
    IoStep step = tls ? TlsStep(write, buf + done, len - done)
                      : PlainStep(handle, write, buf + done, len - done, flags);
    if (step.n > 0) {
      done += static_cast<size_t>(step.n);
    } else if (step.want != 0) {
      if (sarn_sock::WaitReady(handle, step.want, deadline) != 0) {
        result = -1;
        break;
      }
    } else {
      result = static_cast<int>(step.n);
      break;
    }
  }
  Leave();
  if (bytesTransferred != nullptr) *bytesTransferred = done;
  return result;
}

IoStep SARN_SOCK_Stream::Impl::PlainStepV(ACE_HANDLE handle, const iovec* iov, int iovcnt,
                                          size_t offset) {
  if (m_bClosing) {
    errno = ENOTCONN;
    return {-1, 0};
  }
  // The list is copied because the first entry has to be shortened and the caller's array is
  // const. Buffers beyond kMaxIov are left for later steps of the loop in TransferV.
  iovec local[kMaxIov];
  const int count = iovcnt < kMaxIov ? iovcnt : kMaxIov;
  for (int i = 0; i < count; ++i) local[i] = iov[i];
  // With 30 bytes of a 100-byte buffer already sent, the first entry becomes the last 70. The
  // caller must pass at least one buffer and an offset no larger than its length.
  local[0].iov_base = static_cast<char*>(local[0].iov_base) + offset;
  local[0].iov_len -= offset;
  msghdr msg{};
  msg.msg_iov = local;
  msg.msg_iovlen = static_cast<size_t>(count);
  const ssize_t n = ::sendmsg(handle, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) return {n, 0};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {0, POLLOUT};
  if (m_bClosing) {
    errno = ENOTCONN;
    return {-1, 0};
  }
  return {n, 0};
}

// Gathered counterpart of Transfer with the same return values. index and offset mark the first
// unsent byte across all buffers. Plain sockets send many buffers in one call; TLS sends from one
// buffer at a time.
int SARN_SOCK_Stream::Impl::TransferV(const iovec* iov, int iovcnt, const ACE_Time_Value* timeout,
                                      size_t* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  // A negative count skips the summing loop and leaves total at 0, so it has to be refused here by
  // itself.
  if (iovcnt < 0 || total > static_cast<size_t>(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  const Deadline deadline(timeout);
  ACE_HANDLE handle;
  bool tls;
  if (!Enter(handle, tls)) return -1;
  size_t done = 0;
  int result = static_cast<int>(total);
  int index = 0;
  size_t offset = 0;  // bytes of iov[index] already written
  while (done < total) {
    // Steps over empty buffers, which would otherwise lead to a zero-length write. Because done <
    // total, a buffer with bytes left is still ahead and index stays in range.
    while (index < iovcnt && offset == iov[index].iov_len) {
      ++index;
      offset = 0;
    }
    IoStep step = tls ? TlsStep(true, static_cast<char*>(iov[index].iov_base) + offset,
                                iov[index].iov_len - offset)
                      : PlainStepV(handle, iov + index, iovcnt - index, offset);
    if (step.n > 0) {
      done += static_cast<size_t>(step.n);
      // Spreads the written bytes over the buffers. With sizes 10, 20 and 30 and 25 bytes written,
      // the first buffer uses up 10, the other 15 fall into the second, and the next step starts
      // at index 1, offset 15.
      size_t left = static_cast<size_t>(step.n);
      while (left > 0) {
        const size_t room = iov[index].iov_len - offset;
        if (left < room) {
          offset += left;
          left = 0;
        } else {
          left -= room;
          ++index;
          offset = 0;
        }
      }
    } else if (step.want != 0) {
      if (sarn_sock::WaitReady(handle, step.want, deadline) != 0) {
        result = -1;
        break;
      }
    } else {
      result = static_cast<int>(step.n);
      break;
    }
  }
  Leave();
  if (bytesTransferred != nullptr) *bytesTransferred = done;
  return result;
}

// Makes a single attempt and never waits. Returns the bytes read, 0 at end of stream, or -1; a
// length above INT_MAX is cut down here, where Transfer would refuse it.
int SARN_SOCK_Stream::Impl::ReadSome(char* buf, size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) len = static_cast<size_t>(INT_MAX);
  ACE_HANDLE handle;
  bool tls;
  if (!Enter(handle, tls)) return -1;
  const IoStep step = tls ? TlsStep(false, buf, len) : PlainStep(handle, false, buf, len, 0);
  Leave();
  if (step.n > 0) return static_cast<int>(step.n);
  // Nothing to deliver yet. Over TLS this can happen although the socket was readable, when only
  // part of a record or a protocol message has arrived.
  if (step.want != 0) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return static_cast<int>(step.n);
}

SARN_SOCK_Stream::SARN_SOCK_Stream(SARN_Lmt_SOCK_Stream*) : m_pImpl(new Impl) {}

// close() waits for transfers still running in other threads before the state they use is deleted.
// No thread may start a new call on the stream from here on.
SARN_SOCK_Stream::~SARN_SOCK_Stream() {
  close();
  delete m_pImpl;
}

int SARN_SOCK_Stream::send_n(const void* buf, size_t len, int flags, const ACE_Time_Value* timeout,
                             size_t* bytesTransferred) {
  // The const is cast away only to share Transfer with recv_n; with write set, the buffer is only
  // read.
  return m_pImpl->Transfer(true, static_cast<char*>(const_cast<void*>(buf)), len, flags, timeout,
                           bytesTransferred);
}

int SARN_SOCK_Stream::send_n(const void* buf, size_t len, const ACE_Time_Value* timeout,
                             size_t* bytesTransferred) {
  return send_n(buf, len, 0, timeout, bytesTransferred);
}

int SARN_SOCK_Stream::recv_n(void* buf, size_t len, int flags, const ACE_Time_Value* timeout,
                             size_t* bytesTransferred) {
  return m_pImpl->Transfer(false, static_cast<char*>(buf), len, flags, timeout, bytesTransferred);
}

int SARN_SOCK_Stream::sendv_n(const iovec iov[], int iovcnt, const ACE_Time_Value* timeout,
                              size_t* bytesTransferred) {
  return m_pImpl->TransferV(iov, iovcnt, timeout, bytesTransferred);
}

int SARN_SOCK_Stream::recv(void* buf, size_t len) {
  return m_pImpl->ReadSome(static_cast<char*>(buf), len);
}

// Bytes already decrypted and held inside the SSL object. Polling the socket does not show them,
// so an event loop should read until this is 0 before it waits again.
int SARN_SOCK_Stream::pending() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  return m_pImpl->m_pSsl == nullptr ? 0 : SSL_pending(m_pImpl->m_pSsl);
}

// The stream still owns the handle: a caller must not close it, and the number stops being valid
// once close() runs.
ACE_HANDLE SARN_SOCK_Stream::get_handle() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  return m_pImpl->m_hSocket;
}

int SARN_SOCK_Stream::get_remote_addr(ACE_INET_Addr& addr) const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  if (m_pImpl->m_hSocket == ACE_INVALID_HANDLE) {
    errno = ENOTCONN;
    return -1;
  }
  ACE_SOCK_Stream sock(m_pImpl->m_hSocket);
  int rc = sock.get_remote_addr(addr);
  // Detaches the temporary wrapper, which only borrowed the handle for the query.
  sock.set_handle(ACE_INVALID_HANDLE);  // the stream keeps the handle
  return rc;
}

bool SARN_SOCK_Stream::is_ssl() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  return m_pImpl->m_pSsl != nullptr;
}

bool SARN_SOCK_Stream::session_reused() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  return m_pImpl->m_pSsl != nullptr && SSL_session_reused(m_pImpl->m_pSsl) == 1;
}

std::string SARN_SOCK_Stream::peer_certificate_sha256() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  // Before the handshake has finished there is no established peer identity to report, so an
  // unfinished session gives the same empty result as a plain or closed stream.
  if (m_pImpl->m_pSsl == nullptr || !SSL_is_init_finished(m_pImpl->m_pSsl)) return std::string();
  X509* cert = SSL_get_peer_certificate(m_pImpl->m_pSsl);
  if (cert == nullptr) return std::string();
  std::string hex = CertSha256(cert);
  // SSL_get_peer_certificate hands out a reference of its own, which has to be given back.
  X509_free(cert);
  return hex;
}

std::vector<std::string> SARN_SOCK_Stream::peer_certificate_names() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  if (m_pImpl->m_pSsl == nullptr || !SSL_is_init_finished(m_pImpl->m_pSsl))
    return std::vector<std::string>();
  X509* cert = SSL_get_peer_certificate(m_pImpl->m_pSsl);
  if (cert == nullptr) return std::vector<std::string>();
  std::vector<std::string> names = CertNames(cert);
  X509_free(cert);
  return names;
}

int SARN_SOCK_Stream::close() { return m_pImpl->Close(); }

// Takes ownership of an already connected handle as a plain stream. The old connection is closed
// first, even when the new handle turns out to be invalid, and the stream is then left closed.
int SARN_SOCK_Stream::set_handle(ACE_HANDLE handle) {
  close();
  if (handle == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  m_pImpl->Attach(handle, nullptr, PeerText(handle));
  return 0;
}

// Advances the server handshake of a stream set up by SARN_SSL_Acceptor::start, which attaches the
// SSL object without running it. A plain stream has nothing to negotiate and is done at once.
SARN_SSL_Handshake_Result SARN_SOCK_Stream::handshake() {
  std::lock_guard<std::mutex> lock(m_pImpl->m_mutex);
  if (m_pImpl->m_hSocket == ACE_INVALID_HANDLE || m_pImpl->m_bClosing) {
    errno = ENOTCONN;
    return SARN_SSL_HANDSHAKE_FAILED;
  }
  if (m_pImpl->m_pSsl == nullptr) return SARN_SSL_HANDSHAKE_DONE;
  return sarn_sock::HandshakeStep(m_pImpl->m_pSsl, kHandshake, m_pImpl->m_strPeer);
}

// ---- SARN_SOCK_Connector --------------------------------------------------

struct SARN_SOCK_Connector::Impl {
  SARN_SSL_Option m_option;
  // Client context for m_option; built by the first TLS connect after the
  // option changed, kept with its saved sessions while the option stays.
  SSL_CTX* m_pCtx = nullptr;

  ~Impl() { SSL_CTX_free(m_pCtx); }

  // Builds the context on first need. A failure leaves m_pCtx null, so the next connect tries
  // again.
  SSL_CTX* Context() {
    if (m_pCtx != nullptr) return m_pCtx;
    m_pCtx = sarn_sock::BuildTlsContext(m_option, false, kConnect);
    if (m_pCtx != nullptr && m_option.enable_session_reuse()) {
      // The cache belongs to the context and is freed through FreeSessionCache. It is set before
      // the callback that looks it up.
      SSL_CTX_set_ex_data(m_pCtx, SessionCacheIndex(), new SessionCache);
      SSL_CTX_sess_set_new_cb(m_pCtx, OnNewClientSession);
    }
    if (m_pCtx != nullptr && !m_option.enable_auth_peer())
      SarnOutputFrmtString("%s, auth_peer is off: the server certificate is not checked.", kConnect);
    return m_pCtx;
  }

  // Client TLS over a connected handle; 0, or -1 with errno set.
  int StartTls(SARN_SOCK_Stream& stream, ACE_HANDLE handle, const ACE_Addr& remote,
               const Deadline& deadline);
};

// On failure the handle is left open for connect to close; the stream takes over the handle and
// the SSL object only in the final Attach.
int SARN_SOCK_Connector::Impl::StartTls(SARN_SOCK_Stream& stream, ACE_HANDLE handle,
                                        const ACE_Addr& remote, const Deadline& deadline) {
  SSL_CTX* ctx = Context();
  if (ctx == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string addrText = sarn_sock::AddrText(remote);
  // The name the server certificate must carry: the configured peer name, or
  // the IP address connected to.
  std::string name = m_option.get_peer_name();
  // The address type is checked before the cast to ACE_INET_Addr, because remote may be another
  // kind of ACE_Addr, which has no host address to use as a name.
  if (name.empty() && (remote.get_type() == AF_INET || remote.get_type() == AF_INET6)) {
    char host[INET6_ADDRSTRLEN] = {0};
    if (static_cast<const ACE_INET_Addr&>(remote).get_host_addr(host, sizeof(host)) != nullptr)
      name = host;
  }
  if (name.empty() && m_option.enable_auth_peer()) {
    SarnOutputFrmtString("%s, no name to check the certificate of %s against.", kConnect,
                         addrText.c_str());
    errno = EINVAL;
    return -1;
  }
  SSL* ssl = sarn_sock::NewTlsSession(ctx, handle, false, name, m_option.enable_auth_peer(), kConnect);
  if (ssl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (m_option.enable_session_reuse()) {
    // Name and address both go into the key, so two peer names behind one address, or one name at
    // two addresses, never share a session. The SSL object owns the string from the next line on
    // and frees it through FreeSessionKey.
    auto* key = new std::string(name + "|" + addrText);
    SSL_set_ex_data(ssl, SessionKeyIndex(), key);
    // Must come before the handshake, because a saved session is offered in the client's first
    // message. The cache exists here since Context creates it under the same option.
    static_cast<SessionCache*>(SSL_CTX_get_ex_data(ctx, SessionCacheIndex()))->Apply(*key, ssl);
  }
  if (sarn_sock::RunHandshake(ssl, handle, deadline, kConnect, addrText) != 0) {
    // Freeing the SSL object may change errno, so the cause of the failure is kept across it.
    int err = errno;
    SSL_free(ssl);
    errno = err;
    return -1;
  }
  stream.m_pImpl->Attach(handle, ssl, addrText);
  return 0;
}

SARN_SOCK_Connector::SARN_SOCK_Connector() : m_pImpl(new Impl) {}

SARN_SOCK_Connector::~SARN_SOCK_Connector() { delete m_pImpl; }

void SARN_SOCK_Connector::set_ssl_option(const SARN_SSL_Option& option) {
  // Setting an equal option keeps the context and with it the saved sessions; a changed one drops
  // both.
  if (option == m_pImpl->m_option) return;
  m_pImpl->m_option = option;
  // Gives up only the connector's reference. Streams already connected hold their own through
  // their SSL objects and carry on.
  SSL_CTX_free(m_pImpl->m_pCtx);
  m_pImpl->m_pCtx = nullptr;
}

const SARN_SSL_Option& SARN_SOCK_Connector::get_ssl_option() const { return m_pImpl->m_option; }

// Connects the socket, then adds TLS when the option asks for it. The stream is closed first and
// stays closed on any failure.
int SARN_SOCK_Connector::connect(SARN_SOCK_Stream& stream, const ACE_Addr& remote,
                                 const ACE_Time_Value* timeout) {
  stream.close();
  // Started before the socket connect, so a given timeout covers connect and handshake together.
  // Without one, only the handshake is limited, by the option's handshake timeout.
  const Deadline total(timeout);
  ACE_SOCK_Stream sock;
  ACE_SOCK_Connector connector;
  if (connector.connect(sock, remote, timeout) == -1) {
    int err = errno;
    sock.close();
    errno = err;
    return -1;
  }
  if (!m_pImpl->m_option.enable_ssl()) {
    // The handle passes to the stream here; the destructor of ACE_SOCK_Stream does not close it,
    // which is why the failure paths call sock.close() themselves.
    stream.m_pImpl->Attach(sock.get_handle(), nullptr, sarn_sock::AddrText(remote));
    return 0;
  }
  const Deadline handshake =
      timeout != nullptr ? total : Deadline::InSeconds(m_pImpl->m_option.get_handshake_timeout());
  if (m_pImpl->StartTls(stream, sock.get_handle(), remote, handshake) != 0) {
    int err = errno;
    sock.close();
    errno = err;
    return -1;
  }
  return 0;
}

// ---- SARN_SSL_Acceptor ----------------------------------------------------

struct SARN_SSL_Acceptor::Impl {
  SARN_SSL_Option m_option;
  SSL_CTX* m_pCtx = nullptr;

  ~Impl() { SSL_CTX_free(m_pCtx); }

  // A server SSL object over handle, or null (handle closed, errno set).
  SSL* NewSession(ACE_HANDLE handle, const char* who) {
    // The handle is consumed on failure, so accept and start return straight away when they get
    // null and must not close it again.
    SSL* ssl = nullptr;
    if (m_pCtx == nullptr)
      SarnOutputFrmtString("%s, the acceptor is not open.", who);
    else
      ssl = sarn_sock::NewTlsSession(m_pCtx, handle, true, m_option.get_peer_name(),
                                     m_option.enable_auth_peer(), who);
    if (ssl == nullptr) {
      ::close(handle);
      errno = EINVAL;
    }
    return ssl;
  }
};

SARN_SSL_Acceptor::SARN_SSL_Acceptor() : m_pImpl(new Impl) {}

SARN_SSL_Acceptor::~SARN_SSL_Acceptor() { delete m_pImpl; }

int SARN_SSL_Acceptor::open(const SARN_SSL_Option& option) {
  // The new context is built before the old one is released, so a failed open leaves the acceptor
  // with its earlier context and option.
  SSL_CTX* ctx = sarn_sock::BuildTlsContext(option, true, kAcceptorOpen);
  if (ctx == nullptr) return -1;
  SSL_CTX_free(m_pImpl->m_pCtx);
  m_pImpl->m_pCtx = ctx;
  m_pImpl->m_option = option;
  if (!option.enable_auth_peer())
    SarnOutputFrmtString("%s, auth_peer is off: client certificates are not requested.", kAcceptorOpen);
  return 0;
}

bool SARN_SSL_Acceptor::is_open() const { return m_pImpl->m_pCtx != nullptr; }

// Takes over the handle and runs the whole handshake before returning. On failure the handle is
// closed and the stream stays closed, so the caller must not close the handle in either case.
int SARN_SSL_Acceptor::accept(SARN_SOCK_Stream& stream, ACE_HANDLE handle,
                              const ACE_Time_Value* timeout) {
  stream.close();
  if (handle == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  const Deadline deadline = timeout != nullptr
                                ? Deadline(timeout)
                                : Deadline::InSeconds(m_pImpl->m_option.get_handshake_timeout());
  SSL* ssl = m_pImpl->NewSession(handle, kAccept);
  if (ssl == nullptr) return -1;
  const std::string peer = PeerText(handle);
  if (sarn_sock::RunHandshake(ssl, handle, deadline, kAccept, peer) != 0) {
    int err = errno;
    SSL_free(ssl);
    ::close(handle);
    errno = err;
    return -1;
  }
  stream.m_pImpl->Attach(handle, ssl, peer);
  return 0;
}

// Non-waiting counterpart of accept: it attaches the session with the handshake still to be done,
// and the caller drives it through the stream's handshake(). It takes over the handle just as
// accept does.
int SARN_SSL_Acceptor::start(SARN_SOCK_Stream& stream, ACE_HANDLE handle) {
  stream.close();
  if (handle == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  SSL* ssl = m_pImpl->NewSession(handle, "SARN_SSL_Acceptor::start");
  if (ssl == nullptr) return -1;
  stream.m_pImpl->Attach(handle, ssl, PeerText(handle));
  return 0;
}

// ---- certificate files --------------------------------------------------------

int SARN_SSL_CertFileSha256(const std::string& path, std::vector<std::string>* fingerprints) {
  // Old contents go first, so a file that cannot be opened leaves an empty list.
  fingerprints->clear();
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    ERR_clear_error();
    return -1;
  }
  // A PEM file may hold several certificates, such as a chain; each read continues where the last
  // one stopped, and the fingerprints keep the file's order. The loop ends at the first read that
  // yields no certificate.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    std::string hex = CertSha256(cert);
    X509_free(cert);
    if (!hex.empty()) fingerprints->push_back(hex);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  // A file that opens but yields no fingerprint counts as a failure, so 0 means at least one
  // entry.
  return fingerprints->empty() ? -1 : 0;
}
