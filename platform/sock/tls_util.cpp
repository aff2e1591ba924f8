// Deadlines, readiness waits and OpenSSL plumbing of the stream socket library.

#include "sock/tls_util.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <ace/INET_Addr.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "baseutil/baseutil.h"

namespace sarn_sock {

// ---- Deadline -------------------------------------------------------------

Deadline::Deadline(const ACE_Time_Value* timeout) {
  // A null timeout leaves m_bBounded false, and m_tEnd is then not read.
  if (timeout == nullptr) return;
  m_bBounded = true;
  // The timeout is a duration counted from now, not an absolute time. The steady clock keeps the
  // end point fixed when the system time is adjusted.
  m_tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(timeout->sec()) +
           std::chrono::microseconds(timeout->usec());
}

Deadline Deadline::InSeconds(int seconds) {
  Deadline deadline;
  // The private default constructor yields an unbounded deadline, so the flag has to be set along
  // with the end point.
  deadline.m_bBounded = true;
  deadline.m_tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  return deadline;
}

int Deadline::RemainingMs() const {
  if (!m_bBounded) return -1;
  auto left = m_tEnd - std::chrono::steady_clock::now();
  // A passed deadline must become 0, because poll() takes a negative timeout as "wait forever". Of
  // the positive remainders, 400 microseconds become 1 ms and 2.3 ms become 3 ms.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Round up so that a sub-millisecond remainder still waits.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int WaitReady(ACE_HANDLE handle, short events, const Deadline& deadline) {
  for (;;) {
    pollfd pfd{handle, events, 0};
    // The remaining time is worked out again on each pass, so a wait interrupted by a signal
    // continues with what is left instead of starting the full timeout again.
    int ready = ::poll(&pfd, 1, deadline.RemainingMs());
    // The reported events are not examined: an error or hang-up also counts as ready, and the
    // caller learns of it from its next I/O call.
    if (ready > 0) return 0;
    if (ready == 0) {
      errno = ETIME;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

std::string AddrText(const ACE_Addr& addr) {
  // The type test has to come before the downcast, which is valid only for an INET address.
  if (addr.get_type() != AF_INET && addr.get_type() != AF_INET6) return "?";
  char text[INET6_ADDRSTRLEN + 16] = {0};
  if (static_cast<const ACE_INET_Addr&>(addr).addr_to_string(text, sizeof(text)) != 0) return "?";
  return text;
}

std::string TlsErrorText() {
  std::string text;
  unsigned long code;
  // ERR_get_error removes the oldest entry each time, so the loop empties this thread's queue and
  // lists the errors in the order they occurred, joined by "; ".
  while ((code = ERR_get_error()) != 0) {
    char line[256];
    ERR_error_string_n(code, line, sizeof(line));
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// ---- Socket BIO -----------------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// closed peer, and blocks on a blocking handle.  This one uses send/recv with
// MSG_NOSIGNAL | MSG_DONTWAIT whatever the handle's mode.

namespace {

// The handle number itself is stored in the BIO's data pointer, so nothing needs freeing. No
// destroy callback is installed either, so freeing the BIO leaves the socket open for its owner to
// close.
int HandleOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool IsRetryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int SocketBioWrite(BIO* bio, const char* data, int len) {
  // Flags left from an earlier call would make a hard error look like a temporary one, so they are
  // cleared before each transfer.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(HandleOf(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE instead of SYSCALL, which sends
  // RunHandshake into a wait instead of a failure.
  if (n < 0 && IsRetryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketBioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(HandleOf(bio), data, static_cast<size_t>(len), MSG_DONTWAIT);
  // A result of 0 means that the peer closed its side; no retry flag is set for it, so it is not
  // taken for a lack of data.
  if (n < 0 && IsRetryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during a handshake and treats 0 as a failure. There is no buffer here,
// so reporting success is enough.
long SocketBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketBioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // The method table is built once, on first use, and shared by all sessions; initialisation of a
  // static local is thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sarn socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_create(m, SocketBioCreate);
    return m;
  }();
  return method;
}

// Encrypted keys are not supported: refuse instead of prompting on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

bool LoadOwnCertificate(SSL_CTX* ctx, const SARN_SSL_Option& option, const char* who) {
  if (SSL_CTX_use_certificate_chain_file(ctx, option.get_cert_file()) != 1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, cannot load certificate %s: %s.", who, option.get_cert_file(),
                         TlsErrorText().c_str());
    return false;
  }
  // The key is loaded after the certificate, and the final check confirms that the two belong
  // together.
  if (SSL_CTX_use_PrivateKey_file(ctx, option.get_key_file(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, cannot load private key %s for %s: %s.", who, option.get_key_file(),
                         option.get_cert_file(), TlsErrorText().c_str());
    return false;
  }
  return true;
}

bool SetUpVerification(SSL_CTX* ctx, const SARN_SSL_Option& option, bool server, const char* who) {
  if (!option.enable_auth_peer()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  const char* ca = option.get_ca_file();
  // Without a CA file a client falls back to OpenSSL's default trust locations, whereas a server
  // is refused.
  if (*ca == '\0') {
    if (server) {
      SarnOutputFrmtString("%s, auth_peer needs ca_file on the server side.", who);
      return false;
    }
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, cannot load CA file %s: %s.", who, ca, TlsErrorText().c_str());
    return false;
  }
  // These are the CA names a server sends with its certificate request, which help the client
  // choose a certificate. They do not add trust; that comes from the locations loaded above. The
  // context takes ownership of the list.
  if (server && *ca != '\0') SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(ca));
  // On a server, SSL_VERIFY_PEER alone would accept a client that sends no certificate, hence the
  // extra flag. It has no meaning on the client side.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     nullptr);
  return true;
}

void SetUpSessions(SSL_CTX* ctx, const SARN_SSL_Option& option, bool server) {
  SSL_CTX_set_timeout(ctx, option.get_session_timeout());
  if (server) {
    static const unsigned char kContext[] = "sarn";
    // OpenSSL needs a session id context to resume sessions on a server that verifies its peers.
    // The length leaves out the terminating null, giving 4 bytes.
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof(kContext) - 1);
  }
  if (!option.enable_session_reuse()) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // With TLS 1.3, SSL_OP_NO_TICKET only switches to stateful tickets, so the count must be 0 as
    // well to stop them being sent.
    if (server) SSL_CTX_set_num_tickets(ctx, 0);
  } else if (!server) {
    // The connector keeps sessions itself (new-session callback).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  }
}

bool IsIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

void LogHandshakeFailure(SSL* ssl, const char* who, const std::string& peer) {
  // The queue is drained even if the verification text replaces the cause below, so old entries
  // cannot leak into a later message.
  std::string cause = TlsErrorText();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    cause = std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")";
  if (cause.empty()) cause = "connection closed";
  SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, TLS handshake with %s failed: %s.", who, peer.c_str(), cause.c_str());
}

}  // namespace

SSL_CTX* BuildTlsContext(const SARN_SSL_Option& option, bool server, const char* who) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, SSL_CTX_new failed: %s.", who, TlsErrorText().c_str());
    return nullptr;
  }
  const bool tls13 = std::strcmp(option.get_version(), "TLSv1.3") == 0;
  // Only the minimum is set, so "TLSv1.2" still lets both sides agree on TLS 1.3.
  SSL_CTX_set_min_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With these modes SSL_write may return after sending part of the data, and a retry may pass the
  // same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassword);

  bool ok = true;
  // This list governs TLS 1.2 ciphers; OpenSSL configures the TLS 1.3 suites separately.
  if (SSL_CTX_set_cipher_list(ctx, option.get_cipherlist()) != 1) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, invalid cipher list %s: %s.", who, option.get_cipherlist(),
                         TlsErrorText().c_str());
    ok = false;
  }
  const bool haveCert = *option.get_cert_file() != '\0';
  // A certificate is optional for a client but required for a server, which also needs its key.
  if (ok && server && (!haveCert || *option.get_key_file() == '\0')) {
    SarnOutputFrmtString("%s, the server side needs cert_file and key_file.", who);
    ok = false;
  }
  if (ok && haveCert) ok = LoadOwnCertificate(ctx, option, who);
  if (ok) ok = SetUpVerification(ctx, option, server, who);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SetUpSessions(ctx, option, server);
  return ctx;
}

SSL* NewTlsSession(SSL_CTX* ctx, ACE_HANDLE handle, bool server, const std::string& name,
                   bool verify, const char* who) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  BIO* bio = SocketBioMethod() == nullptr ? nullptr : BIO_new(SocketBioMethod());
  if (ssl == nullptr || bio == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, cannot create the TLS session: %s.", who, TlsErrorText().c_str());
    // The two are not joined yet, so each is freed separately; both functions accept null.
    BIO_free(bio);
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
  // One BIO serves both directions and now belongs to ssl, so from here on SSL_free releases both.
  SSL_set_bio(ssl, bio, bio);
  if (server)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  if (name.empty()) return ssl;

  const bool ip = IsIpAddress(name);
  bool ok = true;
  // SNI carries host names only, so an IP address is not sent.
  if (!server && !ip) ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  if (ok && verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses patterns such as "f*.example.com"; a whole-label wildcard such as "*.example.com"
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // This only records the expected name; the comparison takes place during the handshake, as
    // part of certificate verification.
    ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
            : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
  }
  if (!ok) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, invalid peer name %s: %s.", who, name.c_str(), TlsErrorText().c_str());
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

SARN_SSL_Handshake_Result HandshakeStep(SSL* ssl, const char* who, const std::string& peer) {
  if (SSL_is_init_finished(ssl)) return SARN_SSL_HANDSHAKE_DONE;
  ERR_clear_error();
  // Clearing errno first, and saving it straight after the call, keeps stale values and later
  // library calls from distorting the reported cause.
  errno = 0;
  int rc = SSL_do_handshake(ssl);
  int savedErrno = errno;
  if (rc == 1) return SARN_SSL_HANDSHAKE_DONE;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return SARN_SSL_HANDSHAKE_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
      return SARN_SSL_HANDSHAKE_WANT_WRITE;
    case SSL_ERROR_SYSCALL:
      LogHandshakeFailure(ssl, who, peer);
      // The connection can end without any system error, which leaves savedErrno at 0; ECONNRESET
      // then gives the caller a non-zero reason.
      errno = savedErrno != 0 ? savedErrno : ECONNRESET;
      return SARN_SSL_HANDSHAKE_FAILED;
    default:
      LogHandshakeFailure(ssl, who, peer);
      errno = EPROTO;
      return SARN_SSL_HANDSHAKE_FAILED;
  }
}

int RunHandshake(SSL* ssl, ACE_HANDLE handle, const Deadline& deadline, const char* who,
                 const std::string& peer) {
  for (;;) {
    SARN_SSL_Handshake_Result step = HandshakeStep(ssl, who, peer);
    if (step == SARN_SSL_HANDSHAKE_DONE) return 0;
    if (step == SARN_SSL_HANDSHAKE_FAILED) return -1;
    // The direction follows what TLS needs next, not the local role: either side may have to wait
    // for reading or for writing.
    short events = step == SARN_SSL_HANDSHAKE_WANT_READ ? POLLIN : POLLOUT;
    if (WaitReady(handle, events, deadline) != 0) {
      // Logging may overwrite errno, so it is saved here and restored before returning.
      int err = errno;
      SarnOutputFrmtString("%s, TLS handshake with %s did not complete: %s (errno %d).", who,
                           peer.c_str(), err == ETIME ? "timed out" : std::strerror(err), err);
      errno = err;
      return -1;
    }
  }
}

}  // namespace sarn_sock
