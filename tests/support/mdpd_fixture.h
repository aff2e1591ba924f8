#ifndef SARN_TESTS_SUPPORT_MDPD_FIXTURE_H_
#define SARN_TESTS_SUPPORT_MDPD_FIXTURE_H_

// Test pieces for sarn-mdpd: the real daemon as a child process, and a
// client that speaks the wire protocol over the stream socket library.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "sarn/frame.h"
#include "sarn/msg_access.h"
#include "sock/sock.h"
#include "support/pki.h"
#include "support/testutil.h"

namespace mdpd_test {

// ---- byte helpers ----------------------------------------------------------

// The value of counter name in the daemon's stop line (0 when it is not
// there), or -1 without a stop line.
inline long long Counter(const std::string& log, const std::string& name) {
  const size_t line = log.rfind("stopped; counters: ");
  if (line == std::string::npos) return -1;
  const size_t end = log.find('\n', line);
  const std::string counters = " " + log.substr(line + 19, end - line - 19) + " ";
  const size_t at = counters.find(" " + name + "=");
  if (at == std::string::npos) return 0;
  return std::atoll(counters.c_str() + at + name.size() + 2);
}

inline void PutBe16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

inline void PutBe32(std::string* out, unsigned v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}

inline unsigned GetBe16(const std::string& s, size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

inline unsigned GetBe32(const std::string& s, size_t at) {
  return (GetBe16(s, at) << 16) | GetBe16(s, at + 2);
}

inline std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// ---- frames ------------------------------------------------------------------

// Header fields of a test frame, host order.  sn is written to the SN bytes.
struct Head {
  unsigned char version = SARN_MSG_VERSION;
  unsigned sip = 0;
  unsigned short sdid = 0, rdid = 0, sph = 0, rph = 0, spid = 0, rpid = 0;
  unsigned cmd = 0;
  unsigned char type = MSG_REQ;
  unsigned short err = 0;
  unsigned char flag = 0;
  unsigned short sn = 0;
  unsigned short sch = 0, rch = 0;
};

// A MsgType 6 request from (spid, sph) to (rpid, rph) with cmd.
inline Head Request(unsigned short spid, unsigned short sph, unsigned short rpid,
                    unsigned short rph, unsigned cmd = 0) {
  Head h;
  h.spid = spid;
  h.sph = sph;
  h.rpid = rpid;
  h.rph = rph;
  h.cmd = cmd;
  return h;
}

// The wire form of a frame with head and body, made by the frame codec.
inline std::string WireFrame(const Head& h, const std::string& body) {
  CmdMSG* f = new (CMDMSG_HEADLEN + static_cast<unsigned>(body.size())) CmdMSG;
  if (f == nullptr) return std::string();
  f->Version = h.version;
  f->SenderProcIP = h.sip;
  f->SenderDeskID = h.sdid;
  f->ReceiverDeskID = h.rdid;
  f->SenderProcHandle = h.sph;
  f->ReceiverProcHandle = h.rph;
  f->SenderProcID = h.spid;
  f->ReceiverProcID = h.rpid;
  f->CmdCode = h.cmd;
  f->MsgType = h.type;
  f->ErrCode = h.err;
  f->CommuFlag = h.flag;
  SarnMsgSetSn(f, h.sn);
  f->SenderCmdHandle = h.sch;
  f->ReceiverCmdHandle = h.rch;
  f->MsgLen = static_cast<unsigned>(body.size());
  if (!body.empty()) std::memcpy(f->Body(), body.data(), body.size());
  std::string wire = SarnFrameToWire(*f);
  delete f;
  return wire;
}

// A frame read back: its wire bytes and its header in host order.
struct Received {
  std::string wire;
  CmdMSG head;
  std::string body() const { return wire.substr(CMDMSG_STREAM_HEADLEN); }
  unsigned sn() const {
    CmdMSG copy = head;
    return SarnMsgGetSn(&copy);
  }
};

// A registration request: MsgType 3 or 17 to process id 2, 17-byte body,
// SenderDeskID desk.
inline std::string RegistrationFrame(unsigned short procId, unsigned short handle,
                                     unsigned char type = MSG_REG_REQ,
                                     const std::string& body = std::string(17, '\0'),
                                     unsigned short desk = 0) {
  Head h;
  h.sdid = desk;
  h.type = type;
  h.spid = procId;
  h.sph = handle;
  h.rpid = SARN_MDP_PROC_ID;
  h.sch = 1;
  h.rch = 1;
  return WireFrame(h, body);
}

// An MDP query (MsgType 29, Version 11) of cmd from asker's process id and
// handle: 3317 asks for the handles of procId, 3327 for the connections per
// endpoint.
inline std::string QueryFrame(const Head& asker, unsigned short procId, unsigned cmd = 3317) {
  Head h = asker;
  h.version = SARN_MSG_VERSION_QUERY;
  h.type = MSG_MDP_QUERY;
  h.cmd = cmd;
  h.rpid = SARN_MDP_PROC_ID;
  std::string body;
  body.push_back(5);  // SenderModule: the asker's queue id
  body.push_back(0);
  PutBe16(&body, procId);
  return WireFrame(h, body);
}

// ---- the daemon ---------------------------------------------------------------

class MdpdProcess {
 public:
  MdpdProcess() = default;
  ~MdpdProcess() { Kill(); }
  MdpdProcess(const MdpdProcess&) = delete;
  MdpdProcess& operator=(const MdpdProcess&) = delete;

  // The descriptor limit (soft and hard) the next Start gives the daemon;
  // 0 keeps the test's own.
  void LimitDescriptors(rlim_t limit) { m_ulNoFile = limit; }

  // Starts sarn-mdpd with args, standard error into logPath and standard
  // output into logPath + ".out", and waits until it printed "listening on"
  // for endpoints endpoints.  False when it did not within 20 s.
  bool Start(const std::vector<std::string>& args, const std::string& logPath,
             size_t endpoints = 1) {
    m_strLog = logPath;
    m_vecEndpoints.clear();
    // Opened here, so that no output of an earlier run can be read.
    int out = open((logPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) {
      if (out >= 0) close(out);
      if (err >= 0) close(err);
      return false;
    }
    m_iPid = fork();
    if (m_iPid == 0) {
      dup2(out, 1);
      dup2(err, 2);
      // Nothing of the test (client sockets, files) stays open in the daemon.
      closefrom(3);
      if (m_ulNoFile != 0) {
        rlimit lim{m_ulNoFile, m_ulNoFile};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(SARN_MDPD_PATH));
      // SARN_TEST_MDPD_THREADS=N runs the hub with N event loops unless the
      // test chose its own (first, so that the test's last option may be
      // one that lacks its value).
      static char threadsFlag[] = "--threads";
      const char* threads = getenv("SARN_TEST_MDPD_THREADS");
      if (threads != nullptr && *threads != '\0' &&
          std::find(args.begin(), args.end(), "--threads") == args.end()) {
        argv.push_back(threadsFlag);
        argv.push_back(const_cast<char*>(threads));
      }
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SARN_MDPD_PATH, argv.data());
      _exit(127);
    }
    close(out);
    close(err);
    if (m_iPid < 0) return false;
    bool up = sarn_test::WaitUntil(
        [&] {
          ReadEndpoints();
          return m_vecEndpoints.size() >= endpoints || waitpid(m_iPid, &m_iStatus, WNOHANG) == m_iPid;
        },
        std::chrono::seconds(20));
    if (m_vecEndpoints.size() >= endpoints) return true;
    if (up) m_bExited = true;
    return false;
  }

  const std::vector<std::string>& Endpoints() const { return m_vecEndpoints; }
  int Port(size_t i = 0) const {
    const std::string& ep = m_vecEndpoints.at(i);
    return std::stoi(ep.substr(ep.rfind(':') + 1));
  }
  // Standard error and standard output so far.
  std::string Log() const {
    return sarn_test::ReadFile(m_strLog) + sarn_test::ReadFile(m_strLog + ".out");
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text) const {
    return sarn_test::WaitUntil([&] { return LogHas(text); });
  }

  void Signal(int sig) {
    if (m_iPid > 0) kill(m_iPid, sig);
  }
  // Exit status after the process ended within timeout, or -1.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (m_iPid <= 0) return -1;
    bool done = m_bExited || sarn_test::WaitUntil(
                                 [&] { return waitpid(m_iPid, &m_iStatus, WNOHANG) == m_iPid; },
                                 timeout);
    if (!done) return -1;
    m_iPid = -1;
    m_bExited = false;
    return WIFEXITED(m_iStatus) ? WEXITSTATUS(m_iStatus) : 128 + WTERMSIG(m_iStatus);
  }

  bool Running() const { return m_iPid > 0 && !m_bExited; }
  // Resident memory of the daemon in KiB (VmRSS), or -1.
  long RssKiB() const {
    const std::string status = sarn_test::ReadFile("/proc/" + std::to_string(m_iPid) + "/status");
    const size_t at = status.find("VmRSS:");
    return m_iPid > 0 && at != std::string::npos ? std::atol(status.c_str() + at + 6) : -1;
  }
  // SIGTERM, then the exit status as for Wait.
  int Stop() {
    Signal(SIGTERM);
    return Wait();
  }

  void Kill() {
    if (m_iPid > 0 && !m_bExited) {
      kill(m_iPid, SIGKILL);
      waitpid(m_iPid, nullptr, 0);
    }
    m_iPid = -1;
  }

 private:
  void ReadEndpoints() {
    m_vecEndpoints.clear();
    const std::string text = sarn_test::ReadFile(m_strLog + ".out");
    const std::string prefix = "listening on ";
    size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      m_vecEndpoints.push_back(text.substr(at + prefix.size(), nl - at - prefix.size()));
      at = nl;
    }
  }

  pid_t m_iPid = -1;
  rlim_t m_ulNoFile = 0;
  int m_iStatus = 0;
  bool m_bExited = false;
  std::string m_strLog;
  std::vector<std::string> m_vecEndpoints;
};

// ---- the client -------------------------------------------------------------

// A process's end of the wire: a plain or TLS stream to sarn-mdpd.
// A test with one sarn-mdpd (m_Mdpd) in its own $SARN root (m_Root).  At
// its end the test process's live frames are back at their count, and a
// daemon still running stops cleanly: with the sanitizers, a fault or a
// leak in the daemon shows there.
class MdpdFixture : public ::testing::Test {
 protected:
  void SetUp() override { m_lFramesBefore = SarnGetLiveFrameCount(); }
  void TearDown() override {
    EXPECT_EQ(SarnGetLiveFrameCount(), m_lFramesBefore);
    if (m_Mdpd.Running()) {
      EXPECT_EQ(m_Mdpd.Stop(), 0) << m_Mdpd.Log();
    }
  }

  sarn_test::TempSarnRoot m_Root;
  MdpdProcess m_Mdpd;
  long m_lFramesBefore = 0;
};

class WireClient {
 public:
  // Plain TCP to 127.0.0.1:port, from localIp when given (any 127.x.y.z);
  // false when the connection is not made within timeoutMs.
  // To another IPv4 address than 127.0.0.1 (a host of a test's network
  // namespaces): remoteIp.
  bool Connect(int port, const char* localIp = nullptr, int rcvBuf = 0, int timeoutMs = 10000,
               const char* remoteIp = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    if (localIp != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, localIp, &local.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return false;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (remoteIp != nullptr) inet_pton(AF_INET, remoteIp, &addr.sin_addr);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      pollfd p{fd, POLLOUT, 0};
      int soErr = 0;
      socklen_t soLen = sizeof(soErr);
      if (errno != EINPROGRESS || poll(&p, 1, timeoutMs) != 1 ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0 || soErr != 0) {
        close(fd);
        return false;
      }
    }
    fcntl(fd, F_SETFL, flags);
    return m_Stream.set_handle(fd) == 0;
  }

  // The Unix-domain socket path (sarn-mdpd --admin-socket); false with
  // errno set when the connection is not made.
  bool ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    return m_Stream.set_handle(fd) == 0;
  }

  // TLS to 127.0.0.1:port with option (TLS enabled by the caller).
  bool ConnectTls(int port, const SARN_SSL_Option& option) {
    SARN_SOCK_Connector connector;
    connector.set_ssl_option(option);
    ACE_INET_Addr addr(static_cast<unsigned short>(port), "127.0.0.1");
    ACE_Time_Value timeout(10);
    return connector.connect(m_Stream, addr, &timeout) == 0;
  }

  bool Send(const std::string& bytes) {
    ACE_Time_Value timeout(10);
    return m_Stream.send_n(bytes.data(), bytes.size(), &timeout, nullptr) ==
           static_cast<int>(bytes.size());
  }

  // Reads one frame; false on time-out or close.
  bool Recv(Received* out, int timeoutMs = 10000) {
    ACE_Time_Value timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    CmdMSGStreamHeader wire;
    if (m_Stream.recv_n(&wire, sizeof(wire), 0, &timeout, nullptr) != sizeof(wire)) return false;
    unsigned len = SarnWireMsgLen(wire);
    std::string bytes(reinterpret_cast<const char*>(&wire), sizeof(wire));
    bytes.resize(sizeof(wire) + len);
    if (len > 0 &&
        m_Stream.recv_n(&bytes[sizeof(wire)], len, 0, &timeout, nullptr) != static_cast<int>(len))
      return false;
    out->wire = bytes;
    SarnWireHeaderToMem(wire, &out->head);
    SarnMsgHeaderToHost(&out->head);
    return true;
  }

  // Sends a registration and reads its answer.
  bool Register(unsigned short procId, unsigned short handle, Received* answer,
                unsigned char type = MSG_REG_REQ,
                const std::string& body = std::string(17, '\0')) {
    return Send(RegistrationFrame(procId, handle, type, body)) && Recv(answer);
  }

  // True once the daemon closed the connection (within timeoutMs).
  bool WaitClosed(int timeoutMs = 10000) {
    ACE_Time_Value timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    char byte;
    for (;;) {
      int n = m_Stream.recv_n(&byte, 1, 0, &timeout, nullptr);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
  }

  void Close() { m_Stream.close(); }
  // Half-closes the sending side (the daemon sees end of stream).
  void ShutdownWrite() { ::shutdown(m_Stream.get_handle(), SHUT_WR); }
  SARN_SOCK_Stream& Stream() { return m_Stream; }

 private:
  SARN_SOCK_Stream m_Stream;
};

// ---- checks --------------------------------------------------------------------

// Occurrences of text in s.
inline size_t CountOf(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// Shows that c's stream is still served: a 3327 query from (procId,
// handle) gets its answer as the next frame.  Frames queued before it would
// arrive first, so this also shows that nothing else was sent to c.
inline void ExpectNextIsAnswer(WireClient* c, unsigned short procId, unsigned short handle) {
  Head h;
  h.version = SARN_MSG_VERSION_QUERY;
  h.type = MSG_MDP_QUERY;
  h.cmd = 3327;
  h.rpid = SARN_MDP_PROC_ID;
  h.spid = procId;
  h.sph = handle;
  h.sn = 0x7777;
  std::string body;
  body.push_back(5);  // SenderModule
  body.push_back(0);
  PutBe16(&body, 0);
  ASSERT_TRUE(c->Send(WireFrame(h, body)));
  Received r;
  ASSERT_TRUE(c->Recv(&r));
  EXPECT_EQ(r.head.MsgType, MSG_RSP);
  EXPECT_EQ(r.head.CmdCode, 3327u);
  EXPECT_EQ(r.sn(), 0x7777u);
}

// ---- TLS ---------------------------------------------------------------------

// TLS for sarn-mdpd in dir: a trusted CA, a server certificate for
// 127.0.0.1 and dir/option.xml asking clients for a certificate of that CA
// (sarn-mdpd --tls-dir dir); client certificates come from Issue.
class MdpdTls {
 public:
  explicit MdpdTls(const std::string& dir) : m_strDir(dir), m_Pki(dir, "trusted") {
    if (!m_Pki.ok() || !m_Pki.Issue("server", "IP:127.0.0.1", &m_Server)) return;
    std::ofstream xml(dir + "/option.xml");
    xml << "<?xml version=\"1.0\"?>\n"
        << "<sslOption enable=\"true\" auth_peer=\"true\" version=\"TLSv1.2\">\n"
        << "  <ca_file>trusted-ca.pem</ca_file>\n"
        << "  <cert_file>server.pem</cert_file>\n"
        << "  <key_file>server.key</key_file>\n"
        << "</sslOption>\n";
    m_bOk = static_cast<bool>(xml);
  }

  bool ok() const { return m_bOk; }
  const std::string& dir() const { return m_strDir; }
  // A client certificate with subject CN leaf and the subjectAltName san
  // ("" none), signed by the trusted CA.
  bool Issue(const std::string& leaf, const std::string& san, sarn_test::TestCert* out) const {
    return m_Pki.Issue(leaf, san, out);
  }
  // Client options presenting cert and verifying the server.
  SARN_SSL_Option ClientOption(const sarn_test::TestCert& cert) const {
    SARN_SSL_Option o;
    o.enable_ssl(true);
    o.enable_auth_peer(true);
    o.set_ca_file(m_Pki.caFile());
    o.set_cert_file(cert.cert);
    o.set_key_file(cert.key);
    return o;
  }

 private:
  std::string m_strDir;
  sarn_test::TestPki m_Pki;
  sarn_test::TestCert m_Server;
  bool m_bOk = false;
};

}  // namespace mdpd_test

#endif  // SARN_TESTS_SUPPORT_MDPD_FIXTURE_H_
