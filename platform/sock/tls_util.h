#ifndef SARN_PLATFORM_SOCK_TLS_UTIL_H_
#define SARN_PLATFORM_SOCK_TLS_UTIL_H_

// Internal pieces of the stream socket library: deadlines, readiness waits
// and the OpenSSL plumbing shared by the connector, the acceptor and streams.

#include <openssl/ssl.h>

#include <ace/Time_Value.h>

#include <chrono>
#include <string>

#include "sock/sock.h"

namespace sarn_sock {

// An optional point in time after which waits fail with ETIME.
class Deadline {
 public:
  // Unbounded for a null timeout, else now + *timeout.
  explicit Deadline(const ACE_Time_Value* timeout);
  // now + seconds.
  static Deadline InSeconds(int seconds);

  // Milliseconds left, for poll(): -1 when unbounded, 0 once passed.
  int RemainingMs() const;

 private:
  Deadline() = default;
  bool m_bBounded = false;
  std::chrono::steady_clock::time_point m_tEnd;
};

// Waits until handle reports events (POLLIN / POLLOUT), an error or hang-up.
// 0 when ready; -1 with errno ETIME when the deadline passed, or the poll error.
int WaitReady(ACE_HANDLE handle, short events, const Deadline& deadline);

// "ip:port" of an INET address, "?" for any other address.
std::string AddrText(const ACE_Addr& addr);

// The queued OpenSSL errors as one text (empty when none); clears the queue.
std::string TlsErrorText();

// A context for the client or the server side from option (version, ciphers,
// certificates, CA, verification mode, session lifetime).  Null on failure,
// logged with who as the operation name.
SSL_CTX* BuildTlsContext(const SARN_SSL_Option& option, bool server, const char* who);

// A new SSL object over handle through non-blocking, SIGPIPE-free socket I/O.
// When name is non-empty and verify is set, the peer certificate must carry
// name (an IP address or a DNS name); a DNS name is also sent as SNI.  Null on
// failure (logged).
SSL* NewTlsSession(SSL_CTX* ctx, ACE_HANDLE handle, bool server, const std::string& name,
                   bool verify, const char* who);

// One non-blocking handshake step.  A failure is logged (who, peer) and sets
// errno.
SARN_SSL_Handshake_Result HandshakeStep(SSL* ssl, const char* who, const std::string& peer);

// Handshake steps with readiness waits until done, failed or past deadline.
// 0, or -1 with errno set (ETIME on time-out, logged).
int RunHandshake(SSL* ssl, ACE_HANDLE handle, const Deadline& deadline, const char* who,
                 const std::string& peer);

}  // namespace sarn_sock

#endif  // SARN_PLATFORM_SOCK_TLS_UTIL_H_
