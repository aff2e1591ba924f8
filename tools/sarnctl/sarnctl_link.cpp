/*
 * Connects to the MDP over TCP, TLS or a Unix-domain socket, registers there and then carries
 * whole frames in both directions. Open walks the address list and stops at the first address
 * where both the connect and Register succeed; a failure adds to the error text, in some cases
 * after a probe that tests for a TLS mismatch. Register works through Send and Recv and stores the
 * process id, the handle and the frame limit used afterwards. The attempts share one stream
 * member, so Open closes it when a registration fails.
 */
#include "sarnctl/sarnctl_link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/codec.h"

namespace {

// Registration body: 17 bytes; the answer carries the largest frame at
// offset 7 (big-endian).
const unsigned int kRegBodyLen = 17;
const unsigned int kRegMaxLenOffset = 7;
// Register compares the error text with this constant to recognise an orderly close, so Recv must
// report that case with exactly this text.
const char kClosedText[] = "the MDP closed the connection";

// Time left until the deadline, as seconds and microseconds: 1,500,000 microseconds become 1 s and
// 500,000. A deadline already past gives zero, not a negative timeout.
ACE_Time_Value Remaining(SarnCtlLink::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                    SarnCtlLink::Clock::now());
  if (left.count() < 0) left = std::chrono::microseconds(0);
  return ACE_Time_Value(static_cast<time_t>(left.count() / 1000000),
                        static_cast<suseconds_t>(left.count() % 1000000));
}

std::string ErrnoText(int err) { return err == ETIME ? "timed out" : std::strerror(err); }

// A connection the peer closed or reset.
bool ClosedByPeer(int err) { return err == ECONNRESET || err == EPIPE; }

}  // namespace

std::string SarnCtlTlsHint(bool tls) {
  if (tls)
    return "TLS is the likely cause: this port answers a registration in the clear, not TLS "
           "(set MDPTls = 0 in sarn.cfg, or give --no-tls)";
  return "TLS is the likely cause: this port serves TLS "
         "(set MDPTls = 1 in sarn.cfg, or give --tls)";
}

int SarnCtlLink::Open(const std::vector<SarnCtlAddress>& addrs, const SARN_SSL_Option& tls,
                      unsigned short selfProcId, int timeoutSec, std::string* err) {
  err->clear();
  for (const SarnCtlAddress& a : addrs) {
    if (!a.m_strUnixPath.empty()) {
      const std::string text = "unix:" + a.m_strUnixPath;
      std::string why;
      bool unanswered = false;
      if (ConnectUnix(a.m_strUnixPath) != 0) {
        *err += "  " + text + ": " + ErrnoText(errno) + "\n";
      } else if (Register(selfProcId, timeoutSec, &why, &unanswered) != 0) {
        *err += "  " + text + ": registration failed: " + why + "\n";
        m_Stream.close();
      } else {
        m_strPeer = text;
        return 0;
      }
      continue;
    }
    const std::string text = a.m_strHost + ":" + std::to_string(a.m_usPort);
    ACE_INET_Addr addr;
    if (addr.set(a.m_usPort, a.m_strHost.c_str(), 1, AF_INET) != 0) {
      *err += "  " + text + ": cannot resolve the host\n";
      continue;
    }
    // Work on a copy, because the TLS switch is set for each address and the caller's option is
    // const.
    SARN_SSL_Option option = tls;
    option.enable_ssl(a.m_bTls);
    m_Connector.set_ssl_option(option);
    ACE_Time_Value timeout(timeoutSec);
    if (m_Connector.connect(m_Stream, addr, &timeout) != 0) {
      // Keep errno now: building the message and running the probe below make calls that can
      // change it, and the branches still have to test the original code.
      const int why = errno;
      *err += "  " + text + (a.m_bTls ? " (TLS)" : "") + ": " + ErrnoText(why) + "\n";
      // The TCP connect itself fails with other codes (refused, unreachable).
      if (a.m_bTls && ClosedByPeer(why) && AnswersInTheClear(addr, selfProcId, timeoutSec))
        *err += "    " + SarnCtlTlsHint(true) + "\n";
      else if (a.m_bTls && why == EPROTO)
        *err += "    the TLS handshake failed: check ca_file, cert_file and key_file of "
                "option.xml and the MDP's certificate (-v shows the TLS library's reason)\n";
      continue;
    }
    std::string why;
    bool unanswered = false;
    if (Register(selfProcId, timeoutSec, &why, &unanswered) != 0) {
      *err += "  " + text + ": registration failed: " + why + "\n";
      // Closed before the probe and before the next address, which connects the same stream again.
      // The probe runs only when the MDP closed the connection unanswered; a timeout or an
      // unexpected answer does not point to TLS.
      m_Stream.close();
      if (!a.m_bTls && unanswered && ServesTls(addr, timeoutSec))
        *err += "    " + SarnCtlTlsHint(false) + "\n";
      continue;
    }
    m_strPeer = text;
    return 0;
  }
  if (addrs.empty()) *err = "  no MDP address\n";
  return -1;
}

int SarnCtlLink::ConnectUnix(const std::string& path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, because the zeroed structure supplies
  // the terminating null byte and needs room for it.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A Unix-domain connect does not wait for the peer to accept.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, which Open turns into the error text.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // From here the descriptor belongs to m_Stream, and Open closes it through the stream if the
  // registration fails.
  return m_Stream.set_handle(fd);
}

bool SarnCtlLink::ServesTls(const ACE_INET_Addr& addr, int timeoutSec) {
  // Only whether the port speaks TLS at all: no certificate is checked or
  // offered, and nothing is sent after the handshake.
  SARN_SSL_Option probe;
  probe.enable_ssl(true);
  probe.enable_auth_peer(false);
  // The probe has its own connector and stream, so the TLS options set here do not reach the
  // members that Open uses.
  SARN_SOCK_Connector connector;
  connector.set_ssl_option(probe);
  SARN_SOCK_Stream stream;
  ACE_Time_Value timeout(timeoutSec);
  const bool tls = connector.connect(stream, addr, &timeout) == 0;
  stream.close();
  return tls;
}

bool SarnCtlLink::AnswersInTheClear(const ACE_INET_Addr& addr, unsigned short selfProcId,
                                    int timeoutSec) {
  // This probe borrows the member connector and stream, since Register works on m_Stream. Open
  // sets the connector's option anew before each TCP connect, so the one left here does not carry
  // over to the next address.
  m_Connector.set_ssl_option(SARN_SSL_Option());
  ACE_Time_Value timeout(timeoutSec);
  if (m_Connector.connect(m_Stream, addr, &timeout) != 0) return false;
  std::string why;
  bool unanswered = false;
  const bool registered = Register(selfProcId, timeoutSec, &why, &unanswered) == 0;
  m_Stream.close();
  return registered;
}

int SarnCtlLink::Register(unsigned short selfProcId, int timeoutSec, std::string* err,
                          bool* unanswered) {
  *unanswered = false;
  CmdMSG head;
  std::memset(&head, 0, sizeof(head));
  head.Version = SARN_MSG_VERSION;
  head.SenderProcID = selfProcId;
  head.ReceiverProcID = SARN_MDP_PROC_ID;
  head.MsgType = MSG_REG_REQ;
  head.SenderCmdHandle = 1;
  head.ReceiverCmdHandle = 1;
  head.MsgLen = kRegBodyLen;
  if (!Send(head, std::string(kRegBodyLen, '\0'))) {
    *unanswered = ClosedByPeer(errno);
    *err = ErrnoText(errno);
    return -1;
  }
  CmdMSG answer;
  std::string body;
  // Recv can fail without a system error, for example on an oversized frame. Clearing errno keeps
  // an old ECONNRESET from being taken for a connection closed by the MDP.
  errno = 0;
  int rc = Recv(Clock::now() + std::chrono::seconds(timeoutSec), &answer, &body, err);
  const int readErr = errno;
  if (rc < 0 && (*err == kClosedText || ClosedByPeer(readErr))) *unanswered = true;
  if (rc == 0) *err = "no answer to the registration";
  if (rc <= 0) return -1;
  if ((answer.MsgType != MSG_REG_REQ && answer.MsgType != MSG_REREG_REQ) ||
      body.size() != kRegBodyLen || answer.ReceiverProcHandle == 0) {
    *err = "unexpected answer to the registration (MsgType " + std::to_string(answer.MsgType) + ")";
    return -1;
  }
  // Bytes 7 to 10 of the body are not aligned for an int, so they are copied out before the byte
  // order is changed. Recv holds later frames to this limit.
  unsigned int maxLen = 0;
  std::memcpy(&maxLen, body.data() + kRegMaxLenOffset, sizeof(maxLen));
  m_ulMaxFrame = ntohl(maxLen);
  m_usProcID = selfProcId;
  m_usProcHandle = answer.ReceiverProcHandle;
  return 0;
}

bool SarnCtlLink::Send(const CmdMSG& head, const std::string& body) {
  CmdMSG net = head;
  SarnMsgHeaderToNetwork(&net);
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(net, &wire);
  // Header and body go out as one buffer, and a short write counts as failure. The conversion to
  // network order was done on a copy, so the caller's head stays in host order.
  std::string bytes(reinterpret_cast<const char*>(&wire), sizeof(wire));
  bytes += body;
  ACE_Time_Value timeout(10);
  return m_Stream.send_n(bytes.data(), bytes.size(), &timeout, nullptr) ==
         static_cast<int>(bytes.size());
}

int SarnCtlLink::Recv(Clock::time_point deadline, CmdMSG* head, std::string* body,
                      std::string* err) {
  CmdMSGStreamHeader wire;
  ACE_Time_Value left = Remaining(deadline);
  int n = m_Stream.recv_n(&wire, sizeof(wire), 0, &left, nullptr);
  if (n < 0 && errno == ETIME) return 0;
  if (n != static_cast<int>(sizeof(wire))) {
    *err = n == 0 ? kClosedText : "read from the MDP failed: " + ErrnoText(errno);
    return -1;
  }
  const unsigned int len = SarnWireMsgLen(wire);
  // The announced limit covers the header as well, so the header length comes off before the body
  // length is compared. The check precedes the allocation, which is sized by a number from the
  // peer.
  if (len > m_ulMaxFrame - CMDMSG_HEADLEN) {
    *err = "the MDP sent a frame of " + std::to_string(len) + " body bytes, more than it allows";
    return -1;
  }
  body->assign(len, '\0');
  // The rest of a frame that has begun is waited for beyond the deadline,
  // so that a late frame never leaves the stream mid-frame.
  ACE_Time_Value rest(10);
  if (len > 0 && m_Stream.recv_n(&(*body)[0], len, 0, &rest, nullptr) != static_cast<int>(len)) {
    *err = "the MDP connection broke in the middle of a frame";
    return -1;
  }
  // The caller's head is filled only once the whole frame has arrived, whereas body may already
  // have been overwritten when an error is returned.
  SarnWireHeaderToMem(wire, head);
  SarnMsgHeaderToHost(head);
  return 1;
}
