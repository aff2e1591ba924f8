#ifndef SARN_TOOLS_MDPD_MDPD_TRANSPORT_H_
#define SARN_TOOLS_MDPD_MDPD_TRANSPORT_H_

// The byte stream under one sarn-mdpd connection: a plain TCP socket, or a
// TLS stream of the stream socket library.  Every call returns at once.

#include <ace/os_include/os_stddef.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "sock/sock.h"

class SARN_SSL_Acceptor;

class MdpdTransport {
 public:
  virtual ~MdpdTransport() = default;

  virtual ACE_HANDLE Handle() const = 0;

  // Reads up to len bytes: the count read (> 0); 0 when the peer closed the
  // connection; -1 with errno set, EAGAIN when nothing can be read now.
  virtual ssize_t Read(void* buf, size_t len) = 0;
  // Writes up to len bytes: the count written (> 0); -1 with errno set,
  // EAGAIN when the socket takes nothing now.
  virtual ssize_t Write(const void* buf, size_t len) = 0;

  // One step of the TLS handshake; DONE at once for a plain socket.
  virtual SARN_SSL_Handshake_Result Handshake() = 0;
  // True while bytes wait inside the transport that the socket no longer
  // reports as readable.
  virtual bool HasBuffered() const = 0;

  virtual bool IsTls() const = 0;
  // Fingerprint of the TLS client certificate (SARN_SOCK_Stream::
  // peer_certificate_sha256); "" for a plain socket.
  virtual std::string PeerCertSha256() const = 0;
  // Names of that certificate (SARN_SOCK_Stream::peer_certificate_names);
  // empty for a plain socket.
  virtual std::vector<std::string> PeerCertNames() const = 0;

  // True when the peer has closed the connection or it failed.  Looks at
  // the socket without consuming anything.
  bool PeerGone() const;

  virtual void Close() = 0;
};

// Takes a connected socket (made non-blocking here).  Null on failure, with
// the handle closed.
std::unique_ptr<MdpdTransport> MdpdMakePlainTransport(ACE_HANDLE handle);
// Takes a connected socket and starts the server side of a TLS handshake
// with acceptor's context.  Null on failure, with the handle closed.
std::unique_ptr<MdpdTransport> MdpdMakeTlsTransport(ACE_HANDLE handle, SARN_SSL_Acceptor* acceptor);

#endif  // SARN_TOOLS_MDPD_MDPD_TRANSPORT_H_
