#ifndef SARN_PLATFORM_SOCK_SOCK_H_
#define SARN_PLATFORM_SOCK_SOCK_H_

// The stream socket library: plain or TLS TCP streams, the connector that
// opens them, the TLS options read from an XML file, and the server-side TLS
// acceptor used by the development MDP and by tests.
//
// TLS is OpenSSL driven directly over ACE sockets.  Each stream owns its
// socket and, for TLS, its SSL object; the socket is always used with
// non-blocking calls and every wait for readiness happens outside the
// stream's lock, so one thread may read while another writes and a third
// closes.
//
// Results follow ACE: >= 0 success, -1 failure with errno set; a time-out
// sets errno to ETIME.  Failures of TLS set-up and handshakes are also logged
// through the base utility library.

#include <ace/Addr.h>
#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

// Extension point of the stream constructor; never defined, always passed null.
class SARN_Lmt_SOCK_Stream;

// TLS options.  A default-constructed option has TLS off; initialize() loads
// an XML file of this form (every attribute and element is optional):
//
//   <?xml version="1.0"?>
//   <sslOption enable="true"            TLS on (enable_ssl)
//              version="TLSv1.2"        lowest protocol: TLSv1.2 or TLSv1.3
//              cipherlist="HIGH:!aNULL" TLS 1.2 cipher list (OpenSSL syntax)
//              auth_peer="true"         verify the peer's certificate
//              session_reuse="true"     resume TLS sessions on reconnect
//              session_timeout="300"    session lifetime, seconds (> 0)
//              port_adapt="false"       carried for the caller, not acted on
//              handshake_timeout="30">  handshake bound, seconds (> 0), used
//                                       when a caller passes no time-out
//     <ca_file>ca.pem</ca_file>         trusted CA certificates (PEM)
//     <cert_file>own.pem</cert_file>    own certificate chain (PEM)
//     <key_file>own.key</key_file>      own private key (PEM, unencrypted)
//     <peer_name>mdp.example</peer_name>  expected peer host name or IP
//   </sslOption>
//
// Relative file names resolve against the directory given to initialize().
// Booleans are "true"/"false" (or "1"/"0").  Protocol names below TLSv1.2
// ("SSLv3", "SSLv23", "TLS", "TLSv1", "TLSv1.0", "TLSv1.1") are raised to
// TLSv1.2 with a log line.
//
// Peer authentication (on by default): a client verifies the server's chain
// against ca_file (the system trust store when ca_file is empty) and checks
// the server's name: peer_name when given, else the IP address connected to.
// A server with auth_peer requires a client certificate signed by ca_file
// and, when peer_name is given, carrying that name.
class SARN_SSL_Option {
 public:
  // TLS off, version "TLSv1.2", cipher list "HIGH:!aNULL:!eNULL:!MD5:!RC4",
  // auth_peer true, session_reuse true, session_timeout 300, port_adapt
  // false, handshake_timeout 30, no files, no peer name.
  SARN_SSL_Option();
  ~SARN_SSL_Option();

  // Loads dir/fileName (fileName alone when dir is empty).  0 on success.  A
  // missing, unreadable or malformed file, or an invalid value in it, is
  // logged and leaves every option as it was: -1.
  int initialize(const std::string& dir, const std::string& fileName);

  void enable_ssl(bool enable);
  bool enable_ssl() const;
  bool enable_session_reuse() const;
  bool enable_port_adapt() const;
  bool enable_auth_peer() const;
  int get_session_timeout() const;
  int get_handshake_timeout() const;
  const char* get_version() const;
  const char* get_cipherlist() const;
  const char* get_ca_file() const;
  const char* get_cert_file() const;
  const char* get_key_file() const;
  const char* get_peer_name() const;

  // Programmatic set-up, for servers and tools that build options in code.
  // Paths are used as given.
  void enable_auth_peer(bool enable);
  void set_ca_file(const std::string& path);
  void set_cert_file(const std::string& path);
  void set_key_file(const std::string& path);
  void set_peer_name(const std::string& name);

  bool operator==(const SARN_SSL_Option& other) const;
  bool operator!=(const SARN_SSL_Option& other) const { return !(*this == other); }

 private:
  bool m_bEnableSsl;
  bool m_bAuthPeer;
  bool m_bSessionReuse;
  bool m_bPortAdapt;
  int m_iSessionTimeout;
  int m_iHandshakeTimeout;
  std::string m_strVersion;
  std::string m_strCipherList;
  std::string m_strCaFile;
  std::string m_strCertFile;
  std::string m_strKeyFile;
  std::string m_strPeerName;
};

// Outcome of one non-blocking TLS handshake step (SARN_SOCK_Stream::handshake).
enum SARN_SSL_Handshake_Result {
  SARN_SSL_HANDSHAKE_FAILED = -1,
  SARN_SSL_HANDSHAKE_DONE = 0,
  SARN_SSL_HANDSHAKE_WANT_READ = 1,   // call again when the handle is readable
  SARN_SSL_HANDSHAKE_WANT_WRITE = 2,  // call again when the handle is writable
};

// A connected TCP stream, plain or TLS.
//
// Threads: one send_n and one recv_n may run at the same time on different
// threads; close() may be called from any thread at any time, wakes both and
// returns once they have left.  Two concurrent send_n (or two recv_n) calls
// are not supported.
//
// The handle's blocking mode does not matter: the stream never blocks inside
// a system call and waits for readiness itself, so a caller may set the
// handle non-blocking and register it with a reactor.  A reactor reports
// readiness of the socket only; a TLS stream may hold decrypted bytes that
// the socket no longer shows (several messages in one TLS record).  After
// each recv_n from a reactor callback, keep reading while pending() > 0.
class SARN_SOCK_Stream {
 public:
  explicit SARN_SOCK_Stream(SARN_Lmt_SOCK_Stream* lmt = nullptr);
  ~SARN_SOCK_Stream();  // closes
  SARN_SOCK_Stream(const SARN_SOCK_Stream&) = delete;
  SARN_SOCK_Stream& operator=(const SARN_SOCK_Stream&) = delete;

  // Writes all len bytes.  timeout null blocks; otherwise it bounds the whole
  // call.  Returns len, or -1 with errno set (ETIME on time-out, ENOTCONN
  // when the stream is not open or closed meanwhile, EPIPE/ECONNRESET when
  // the peer is gone, EFAULT for a bad buffer on a plain stream, EPROTO for a
  // TLS failure).  *bytesTransferred, when given, receives the count written
  // even on failure.  flags (0 from every caller) are OR-ed into send() on
  // plain streams and ignored on TLS streams.  Never raises SIGPIPE.
  int send_n(const void* buf, size_t len, int flags, const ACE_Time_Value* timeout,
             size_t* bytesTransferred);
  int send_n(const void* buf, size_t len, const ACE_Time_Value* timeout,
             size_t* bytesTransferred);

  // Reads exactly len bytes.  Returns len; 0 when the peer closed the
  // connection first (also mid-way; *bytesTransferred tells how far); -1 with
  // errno set on error or time-out (ETIME).  timeout and flags as for send_n.
  int recv_n(void* buf, size_t len, int flags, const ACE_Time_Value* timeout,
             size_t* bytesTransferred);

  // Writes all bytes of the iovcnt buffers, in order, as one stream (plain
  // streams hand them to the kernel together).  timeout, results,
  // *bytesTransferred and errno as for send_n.
  int sendv_n(const iovec iov[], int iovcnt, const ACE_Time_Value* timeout,
              size_t* bytesTransferred);

  // One read of what is there, never waiting: up to len bytes (> 0); 0 when
  // the peer closed the connection; -1 with errno set on error, EWOULDBLOCK
  // when nothing can be read now.
  int recv(void* buf, size_t len);

  // Decrypted bytes held inside the TLS layer that recv_n returns without
  // the socket becoming readable; 0 for plain streams and closed streams.
  int pending() const;

  // The socket handle, ACE_INVALID_HANDLE (-1) when there is no connection.
  ACE_HANDLE get_handle() const;
  // Peer address of the connection: 0, or -1 with errno set.
  int get_remote_addr(ACE_INET_Addr& addr) const;
  // True for a TLS stream.
  bool is_ssl() const;
  // True when the TLS session of this connection was resumed.
  bool session_reused() const;
  // SHA-256 fingerprint (64 lower-case hex digits) of the certificate the
  // peer presented in a completed TLS handshake; "" for a plain stream, a
  // handshake still running, or a peer without a certificate.
  std::string peer_certificate_sha256() const;
  // The names of that certificate, for matching it against a list of
  // names: each subject common name as it is (except one that starts with
  // "DNS:" or "URI:", which could pass for an alternative name), then each
  // DNS and URI subject alternative name as "DNS:name" and "URI:uri".  Names
  // holding a zero byte are left out.  Empty when peer_certificate_sha256
  // is.
  std::vector<std::string> peer_certificate_names() const;

  // Closes the connection (a TLS stream first sends its close notice).  0;
  // also 0 on a stream already closed.
  int close();

  // Takes a connected plain socket (e.g. from ACE_SOCK_Acceptor::accept);
  // whatever the stream held before is closed first.  0, or -1 for an
  // invalid handle.
  int set_handle(ACE_HANDLE handle);

  // One step of a server-side TLS handshake begun by SARN_SSL_Acceptor::start.
  // Never blocks.  DONE also for a stream whose handshake is complete or that
  // is plain; FAILED (logged, errno set) for a closed stream or a refused peer,
  // after which the caller closes the stream.
  SARN_SSL_Handshake_Result handshake();

 private:
  friend class SARN_SOCK_Connector;
  friend class SARN_SSL_Acceptor;
  struct Impl;
  Impl* m_pImpl;
};

// Opens streams to a remote address, with TLS when the option says so.  Used
// by one thread at a time.
class SARN_SOCK_Connector {
 public:
  SARN_SOCK_Connector();
  ~SARN_SOCK_Connector();
  SARN_SOCK_Connector(const SARN_SOCK_Connector&) = delete;
  SARN_SOCK_Connector& operator=(const SARN_SOCK_Connector&) = delete;

  // The option applies to every later connect.  Setting an option equal to
  // the current one keeps the TLS context and its saved sessions.
  void set_ssl_option(const SARN_SSL_Option& option);
  // The option of the next connect (TLS off until set_ssl_option).
  const SARN_SSL_Option& get_ssl_option() const;

  // Closes stream if open, then connects it to remote and, with TLS on, runs
  // the client handshake (with peer verification when auth_peer).  timeout
  // bounds connect and handshake together; null leaves the TCP connect
  // unbounded and bounds the handshake by the option's handshake_timeout.
  // 0 on success; -1 with errno set and the stream closed on failure.
  int connect(SARN_SOCK_Stream& stream, const ACE_Addr& remote,
              const ACE_Time_Value* timeout);

 private:
  struct Impl;
  Impl* m_pImpl;
};

// Server side of TLS: a context built once from an option, applied to
// accepted sockets.  accept() and start() may run on several threads at once;
// open() may not run concurrently with them.
class SARN_SSL_Acceptor {
 public:
  SARN_SSL_Acceptor();
  ~SARN_SSL_Acceptor();
  SARN_SSL_Acceptor(const SARN_SSL_Acceptor&) = delete;
  SARN_SSL_Acceptor& operator=(const SARN_SSL_Acceptor&) = delete;

  // Builds the server context: cert_file and key_file are required; with
  // auth_peer, ca_file is required and clients must present a certificate
  // it signs.  0, or -1 (logged).  May be called again to replace the context.
  int open(const SARN_SSL_Option& option);
  bool is_open() const;

  // Blocking: stream takes handle (a connected socket from accept) and runs
  // the server handshake, bounded by timeout (null: the option's
  // handshake_timeout).  0; -1 with errno set and the stream closed.
  int accept(SARN_SOCK_Stream& stream, ACE_HANDLE handle, const ACE_Time_Value* timeout);

  // Non-blocking: stream takes handle as a TLS stream whose handshake has
  // not run; drive it with stream.handshake() when the handle is ready.
  // send_n/recv_n also complete a pending handshake.  0, or -1 (the handle
  // is closed).
  int start(SARN_SOCK_Stream& stream, ACE_HANDLE handle);

 private:
  struct Impl;
  Impl* m_pImpl;
};

// SHA-256 fingerprints (as peer_certificate_sha256 gives them) of every
// certificate in the PEM file path, in file order.  0, or -1 when the file
// cannot be read or holds no certificate.
int SARN_SSL_CertFileSha256(const std::string& path, std::vector<std::string>* fingerprints);

#endif  // SARN_PLATFORM_SOCK_SOCK_H_
