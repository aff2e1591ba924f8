#ifndef SARN_BENCH_MDPD_BENCH_PEER_H_
#define SARN_BENCH_MDPD_BENCH_PEER_H_

// Pieces of the sarn-mdpd benchmarks: loopback sockets whose every blocking
// call is bounded, wire frames numbered in their body and checked by the
// receiver, and sarn-mdpd as a child process.
//
// A numbered body holds the frame's sequence number (8 bytes, host order)
// followed by bytes that depend on it, so that a receiver sees a lost,
// repeated, reordered or damaged frame.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "frame/codec.h"
#include "sarn/frame.h"
#include "support/link_peer.h"

namespace sarn_bench {

// ---- sockets -------------------------------------------------------------------

// Every blocking send and receive of a bench socket gives up after this long.
const int kSocketTimeoutSec = 10;

inline bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

inline bool RecvAll(int fd, char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// No Nagle delay, and the bounded blocking calls.
inline void PrepareSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{kSocketTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  PrepareSocket(fd);
  return fd;
}

// ---- frames ----------------------------------------------------------------------

struct Addr {
  unsigned short m_usProc = 0, m_usHandle = 0;
};

// Wire form of a frame of type from one process to another with body bytes
// of body (CMDMSG_STREAM_HEADLEN + body in all), made by the frame codec.
inline std::string MakeFrame(unsigned char type, Addr from, Addr to, unsigned int body,
                             unsigned int cmd = 7) {
  CmdMSG* f = new (CMDMSG_HEADLEN + body) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = type;
  f->SenderProcID = from.m_usProc;
  f->SenderProcHandle = from.m_usHandle;
  f->ReceiverProcID = to.m_usProc;
  f->ReceiverProcHandle = to.m_usHandle;
  f->CmdCode = cmd;
  f->MsgLen = body;
  std::memset(f->Body(), 'x', body);
  std::string wire = SarnFrameToWire(*f);
  delete f;
  return wire;
}

inline std::string Registration(Addr self) {
  CmdMSG* f = new (CMDMSG_HEADLEN + 17) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = MSG_REG_REQ;
  f->SenderProcID = self.m_usProc;
  f->SenderProcHandle = self.m_usHandle;
  f->ReceiverProcID = SARN_MDP_PROC_ID;
  f->SenderCmdHandle = 1;
  f->ReceiverCmdHandle = 1;
  f->MsgLen = 17;
  std::string wire = SarnFrameToWire(*f);
  delete f;
  return wire;
}

// Registers self on fd and reads the answer; false when the hub did not
// grant the requested handle.
inline bool Register(int fd, Addr self) {
  const std::string reg = Registration(self);
  char answer[CMDMSG_STREAM_HEADLEN + 17];
  if (!SendAll(fd, reg.data(), reg.size()) || !RecvAll(fd, answer, sizeof(answer))) return false;
  CmdMSGStreamHeader wire;
  std::memcpy(&wire, answer, sizeof(wire));
  CmdMSG head;
  SarnWireHeaderToMem(wire, &head);
  SarnMsgHeaderToHost(&head);
  return head.ReceiverProcHandle == self.m_usHandle;
}

// The bytes that follow the sequence number in a numbered body.
class Pattern {
 public:
  Pattern() : m_vec(256 + 65536) {
    for (size_t i = 0; i < m_vec.size(); ++i) m_vec[i] = static_cast<char>(i & 0xFF);
  }
  const char* For(std::uint64_t seq) const { return m_vec.data() + ((seq * 7) & 0xFF); }

 private:
  std::vector<char> m_vec;
};

inline const Pattern& ThePattern() {
  static const Pattern p;
  return p;
}

const size_t kSeqBytes = 8;

// Writes seq and its pattern into body of len bytes (at least kSeqBytes).
inline void NumberBody(char* body, size_t len, std::uint64_t seq) {
  std::memcpy(body, &seq, kSeqBytes);
  std::memcpy(body + kSeqBytes, ThePattern().For(seq), len - kSeqBytes);
}

// True when body of len bytes is the numbered body of seq.
inline bool BodyIs(const char* body, size_t len, std::uint64_t seq) {
  std::uint64_t got;
  if (len < kSeqBytes) return false;
  std::memcpy(&got, body, kSeqBytes);
  return got == seq && std::memcmp(body + kSeqBytes, ThePattern().For(seq), len - kSeqBytes) == 0;
}

// Cuts the byte stream of a socket into frames.
class FrameReader {
 public:
  explicit FrameReader(int fd) : m_iFd(fd), m_vecBuf(512 * 1024) {}

  // The next whole frame (wire form, *len bytes), valid until the next call;
  // null when the peer closed, the socket failed or nothing came for
  // kSocketTimeoutSec.
  const char* Next(size_t* len) {
    for (;;) {
      const size_t have = m_ulEnd - m_ulStart;
      if (have >= CMDMSG_STREAM_HEADLEN) {
        CmdMSGStreamHeader h;
        std::memcpy(&h, m_vecBuf.data() + m_ulStart, sizeof(h));
        const size_t total = CMDMSG_STREAM_HEADLEN + SarnWireMsgLen(h);
        if (total > m_vecBuf.size()) return nullptr;
        if (have >= total) {
          const char* frame = m_vecBuf.data() + m_ulStart;
          m_ulStart += total;
          *len = total;
          return frame;
        }
      }
      if (m_ulStart > 0 && m_ulEnd + 64 * 1024 > m_vecBuf.size()) {
        std::memmove(m_vecBuf.data(), m_vecBuf.data() + m_ulStart, have);
        m_ulStart = 0;
        m_ulEnd = have;
      }
      ssize_t n = ::recv(m_iFd, m_vecBuf.data() + m_ulEnd, m_vecBuf.size() - m_ulEnd, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      m_ulEnd += static_cast<size_t>(n);
    }
  }

 private:
  int m_iFd;
  std::vector<char> m_vecBuf;
  size_t m_ulStart = 0, m_ulEnd = 0;
};

// Header of a wire frame, host order.
inline CmdMSG HeadOf(const char* frame) {
  CmdMSGStreamHeader wire;
  std::memcpy(&wire, frame, sizeof(wire));
  CmdMSG head;
  SarnWireHeaderToMem(wire, &head);
  SarnMsgHeaderToHost(&head);
  return head;
}

// ---- sarn-mdpd ---------------------------------------------------------------------

// $SARN_MDPD, else ../bin/sarn-mdpd beside this executable (the build tree).
inline std::string MdpdPath() {
  if (const char* env = std::getenv("SARN_MDPD")) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "sarn-mdpd";
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  return dir + "/../bin/sarn-mdpd";
}

// True when the hub's --help lists option (e.g. "--threads").
inline bool MdpdHasOption(const std::string& option) {
  const std::string cmd = MdpdPath() + " --help 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  pclose(p);
  return text.find(option + " ") != std::string::npos || text.find(option + "=") != std::string::npos;
}

// sarn-mdpd on a free loopback port, stopped with SIGTERM at destruction.
class MdpdDaemon {
 public:
  MdpdDaemon() = default;
  MdpdDaemon(const MdpdDaemon&) = delete;
  MdpdDaemon& operator=(const MdpdDaemon&) = delete;
  ~MdpdDaemon() {
    if (m_iPid > 0) {
      kill(m_iPid, SIGTERM);
      waitpid(m_iPid, nullptr, 0);
    }
  }
  // False, after saying so, when it did not start.
  bool Start(const std::vector<std::string>& args = {}) {
    const std::string path = MdpdPath();
    m_iPort = sarn_test::StartMdpdOnFreePort(path, &m_iPid, args);
    if (m_iPort == 0) std::fprintf(stderr, "%s did not start\n", path.c_str());
    return m_iPort != 0;
  }
  int Port() const { return m_iPort; }

 private:
  pid_t m_iPid = -1;
  int m_iPort = 0;
};

}  // namespace sarn_bench

#endif  // SARN_BENCH_MDPD_BENCH_PEER_H_
