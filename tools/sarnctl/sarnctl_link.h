#ifndef SARN_TOOLS_SARNCTL_SARNCTL_LINK_H_
#define SARN_TOOLS_SARNCTL_SARNCTL_LINK_H_

// sarnctl's connection to sarn-mdpd: it connects to the first address of a
// list that answers, registers like a process (MsgType 3, a handle chosen by
// the MDP) and then sends and reads whole frames.  One thread.

#include <chrono>
#include <string>
#include <vector>

#include "sarn/frame.h"
#include "sock/sock.h"

struct SarnCtlAddress {
  std::string m_strHost;  // IPv4 address or a name
  unsigned short m_usPort = 0;
  bool m_bTls = false;
  // A Unix-domain socket (sarn-mdpd --admin-socket) instead of host and
  // port when not empty; never TLS.
  std::string m_strUnixPath;
};

// The second line sarnctl prints under an address whose failure a TLS
// mismatch explains, naming the setting to change: tls true when a TLS
// handshake was closed by the MDP and a plain registration to the same
// address is answered; tls false when a plain registration was closed
// unanswered and a TLS handshake with the same address succeeds.
std::string SarnCtlTlsHint(bool tls);

class SarnCtlLink {
 public:
  typedef std::chrono::steady_clock Clock;

  SarnCtlLink() = default;
  SarnCtlLink(const SarnCtlLink&) = delete;
  SarnCtlLink& operator=(const SarnCtlLink&) = delete;

  // Tries each address in list order; a TLS address uses tls, a Unix-domain
  // one is plain.  timeoutSec
  // bounds the connect, handshake and registration of each address.  0 on
  // success; -1 with one line per failed address in err, followed by the
  // line of SarnCtlTlsHint when a probe shows a TLS mismatch.
  int Open(const std::vector<SarnCtlAddress>& addrs, const SARN_SSL_Option& tls,
           unsigned short selfProcId, int timeoutSec, std::string* err);

  unsigned short ProcId() const { return m_usProcID; }
  unsigned short Handle() const { return m_usProcHandle; }
  // "host:port" of the MDP connected to.
  const std::string& Peer() const { return m_strPeer; }

  // Writes head (host order; its MsgLen must equal body.size()) and body.
  bool Send(const CmdMSG& head, const std::string& body);

  // Reads the next frame: 1 with head (host order) and body; 0 when the
  // deadline passed first; -1 when the connection failed or closed, or the
  // frame is longer than the MDP announced (err tells).
  int Recv(Clock::time_point deadline, CmdMSG* head, std::string* body, std::string* err);

 private:
  // After a failure that a TLS mismatch may explain, whether the address
  // completes a TLS handshake (no certificate checked or offered), or
  // answers a plain registration (the probe connection is closed at once).
  bool ServesTls(const ACE_INET_Addr& addr, int timeoutSec);
  bool AnswersInTheClear(const ACE_INET_Addr& addr, unsigned short selfProcId, int timeoutSec);
  // 0 once registered; -1 with the reason in err, and *unanswered true when
  // the MDP closed or reset the connection before any answer.
  int Register(unsigned short selfProcId, int timeoutSec, std::string* err, bool* unanswered);
  // Connects m_Stream to a Unix-domain socket: 0, or -1 with errno.
  int ConnectUnix(const std::string& path);

  SARN_SOCK_Connector m_Connector;
  SARN_SOCK_Stream m_Stream;
  std::string m_strPeer;
  unsigned short m_usProcID = 0;
  unsigned short m_usProcHandle = 0;
  unsigned int m_ulMaxFrame = 65535;
};

#endif  // SARN_TOOLS_SARNCTL_SARNCTL_LINK_H_
