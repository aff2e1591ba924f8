/*
 * Gives tests a private directory tree, process settings that are put back afterwards, loopback
 * ports, and ways to wait for and read what the code under test produced. The scoped objects save
 * the old SARN, TZ or log level when constructed and restore it when destroyed, so nested ones
 * must end in reverse order of creation. Those settings belong to the whole process, not to one
 * thread. AllLogs reads through ReadFile, which flushes the logger first.
 */
#include "support/testutil.h"

#include "baseutil/baseutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace sarn_test {

TempSarnRoot::TempSarnRoot(const std::string& cfgText) {
  std::string tmpl = (fs::temp_directory_path() / "sarn-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_strPath = tmpl;
  fs::create_directories(m_strPath + "/etc");
  fs::create_directories(m_strPath + "/log");
  WriteCfg(cfgText);
  // The value is copied because setenv below may invalidate the pointer from getenv; the flag
  // tells an unset variable from an empty one.
  if (const char* old = std::getenv("SARN")) {
    m_bHadSarn = true;
    m_strOldSarn = old;
  }
  setenv("SARN", m_strPath.c_str(), 1);
}

TempSarnRoot::~TempSarnRoot() {
  if (m_bHadSarn)
    setenv("SARN", m_strOldSarn.c_str(), 1);
  else
    unsetenv("SARN");
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(m_strPath, ec);
}

ScopedLogLevel::ScopedLogLevel(int level) : m_iOldLevel(SarnDebugMgr::Instance()->GetLogLevel()) {
  SarnDebugMgr::Instance()->SetLogLevel(level);
}

ScopedLogLevel::~ScopedLogLevel() { SarnDebugMgr::Instance()->SetLogLevel(m_iOldLevel); }

void TempSarnRoot::WriteCfg(const std::string& text) const { WriteFile("etc/sarn.cfg", text); }

void TempSarnRoot::WriteFile(const std::string& relPath, const std::string& text) const {
  // relPath must be relative: joining an absolute path would drop the root.
  fs::path p = fs::path(m_strPath) / relPath;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

// Binds a TCP socket to a kernel-chosen port on 127.0.0.1: the socket
// (-1 on failure) and its port in *port.
int BindLoopback(int* port) {
  *port = -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

bool EnterOwnNetwork(std::string* why) {
  // Moves only the calling thread, and threads it starts later, into the new namespace; sockets
  // opened earlier stay in the old one.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no network namespace of its own (unshare: ") + std::strerror(errno) + ")";
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    // Adds IFF_UP to the flags just read, so the others keep their values.
    ifr.ifr_flags |= IFF_UP;
    up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // Must come before close, which could overwrite errno.
  if (!up) *why = std::string("loopback not up in the new namespace: ") + std::strerror(errno);
  if (fd >= 0) close(fd);
  return up;
}

int FreeLoopbackPort() {
  int port = -1;
  int fd = BindLoopback(&port);
  // Closing lets the caller bind the port, but nothing reserves it from here on; -1 means none was
  // found.
  if (fd >= 0) close(fd);
  return port;
}

int ClosedLoopbackPort() {
  // Bound for the whole program and never listening: connections are
  // refused, and no other program can listen on the port meanwhile.
  static const int port = [] {
    int p = -1;
    BindLoopback(&p);
    return p;
  }();
  return port;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // A last look catches a condition that came true since the loop's test, so cond runs at least
    // twice even with a zero timeout unless it holds at once.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  // Log lines below warning level wait in the logger's buffer for up to a
  // second; a test reading a log of its own process sees all it wrote.
  SarnDebugMgr::Instance()->Flush();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string AllLogs(const std::string& root) {
  std::string text;
  std::error_code ec;
  // With ec, a missing log directory gives an empty range and so empty text.
  for (const fs::directory_entry& e : fs::directory_iterator(root + "/log", ec)) {
    if (e.path().extension() == ".log") text += ReadFile(e.path().string());
  }
  return text;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string all = env != nullptr ? env : "/usr/bin:/bin";
  std::size_t at = 0;
  // For "/a:/b" (size 5), at goes 0, 3, 6: the last entry ends at the size, and the next start
  // passes it.
  while (at <= all.size()) {
    std::size_t colon = all.find(':', at);
    if (colon == std::string::npos) colon = all.size();
    const std::string candidate = all.substr(at, colon - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return name;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  if (part.empty()) return 0;
  // Matches don't overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. An empty part would never
  // advance, hence the early return.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  if (const char* old = std::getenv("TZ")) {
    m_bHadZone = true;
    m_strOldZone = old;
  }
  setenv("TZ", zone.c_str(), 1);
  // Makes the C library take up the changed TZ.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (m_bHadZone)
    setenv("TZ", m_strOldZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace sarn_test
