#ifndef SARN_TESTS_SUPPORT_SCRIPTED_MDP_H_
#define SARN_TESTS_SUPPORT_SCRIPTED_MDP_H_

// A scripted MDP for the link's tests: a loopback listener that records each
// registration request and answers it as told, and the byte builders its
// scripts use.  For the faults and byte-exact exchanges a real sarn-mdpd does
// not make; everything else runs against sarn-mdpd itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/codec.h"
#include "link/app_handler.h"
#include "support/testutil.h"

namespace sarn_test {

inline std::string Be16(unsigned v) {
  std::string s;
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
  return s;
}

inline std::string Be32(unsigned v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }

// The 41-byte wire header of a host-order header.
inline std::string WireHeader(const CmdMSG& hostOrder) {
  CmdMSG head = hostOrder;
  SarnMsgHeaderToNetwork(&head);
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(head, &wire);
  return std::string(reinterpret_cast<const char*>(&wire), sizeof(wire));
}

// A registration answer: handle in ReceiverProcHandle, the body's flag byte
// and largest frame length, and marker bytes in the uninterpreted fields.
inline std::string RegAnswer(unsigned short handle, unsigned char flags, unsigned int maxLen,
                      unsigned char marker = 0) {
  CmdMSG head;
  std::memset(static_cast<void*>(&head), 0, sizeof(head));
  head.Version = SARN_MSG_VERSION;
  head.ReceiverProcHandle = handle;
  head.MsgType = MSG_REG_REQ;
  head.MsgLen = SARN_REG_BODY_LEN;
  std::string wire = WireHeader(head);
  std::string body(6, static_cast<char>(marker));
  body.push_back(static_cast<char>(flags));
  body += Be32(maxLen);
  body += std::string(6, static_cast<char>(marker));
  return wire + body;
}

// Reads up to len bytes from fd, waiting at most 10 s for them; <= 0 on
// failure or time-out.
inline ssize_t ReadBounded(int fd, char* buf, size_t len) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 10000) <= 0) return -1;
  return read(fd, buf, len);
}

// Reads one frame from fd (header and body), or "" on failure.
inline std::string ReadFrame(int fd) {
  std::string bytes(CMDMSG_STREAM_HEADLEN, '\0');
  for (size_t got = 0; got < bytes.size();) {
    ssize_t n = ReadBounded(fd, &bytes[got], bytes.size() - got);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  CmdMSGStreamHeader wire;
  std::memcpy(&wire, bytes.data(), sizeof(wire));
  const size_t total = CMDMSG_STREAM_HEADLEN + SarnWireMsgLen(wire);
  bytes.resize(total);
  for (size_t got = CMDMSG_STREAM_HEADLEN; got < total;) {
    ssize_t n = ReadBounded(fd, &bytes[got], total - got);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// A peer that accepts connections, records each registration request and
// answers it with the configured answer (empty: close instead).
class ScriptedMdp {
 public:
  ScriptedMdp() {
    m_iListen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(m_iListen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_iPort = ntohs(addr.sin_port);
    listen(m_iListen, 8);
    m_Thread = std::thread([this] { Loop(); });
  }
  ~ScriptedMdp() {
    m_bStop = true;
    m_Thread.join();
    close(m_iListen);
    for (int fd : m_vecConns) close(fd);
  }

  int Port() const { return m_iPort; }
  void SetAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_strAnswer = answer;
  }
  // The registration requests received so far, 58 bytes each.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecRequests;
  }
  bool WaitRequests(size_t n) {
    return sarn_test::WaitUntil([&] { return Requests().size() >= n; });
  }
  // Writes raw bytes on the newest connection.
  void SendLatest(const std::string& bytes) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      fd = m_vecConns.back();
    }
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  }
  int LatestFd() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecConns.back();
  }
  void CloseLatest() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    close(m_vecConns.back());
    m_vecConns.pop_back();
  }
  // Closes the newest connection with a reset instead of an orderly end.
  void ResetLatest() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    linger reset{1, 0};
    setsockopt(m_vecConns.back(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(m_vecConns.back());
    m_vecConns.pop_back();
  }
  // True when the newest connection was closed by the other side.
  bool LatestClosed() {
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      fd = m_vecConns.back();
    }
    return sarn_test::WaitUntil([&] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      char c;
      return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    });
  }

 private:
  void Loop() {
    while (!m_bStop) {
      pollfd p{m_iListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(m_iListen, nullptr, nullptr);
      if (fd < 0) continue;
      std::string req(CMDMSG_STREAM_HEADLEN + SARN_REG_BODY_LEN, '\0');
      size_t got = 0;
      while (got < req.size()) {
        ssize_t n = ReadBounded(fd, &req[got], req.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecRequests.push_back(req.substr(0, got));
        answer = m_strAnswer;
      }
      if (answer.empty()) {
        close(fd);
        continue;
      }
      {
        // Listed before the answer goes out: once the handler has its answer
        // the test may use the connection.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecConns.push_back(fd);
      }
      if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) continue;
    }
  }

  int m_iListen = -1;
  int m_iPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::string m_strAnswer;
  std::vector<std::string> m_vecRequests;
  std::vector<int> m_vecConns;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_SCRIPTED_MDP_H_
