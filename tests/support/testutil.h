#ifndef SARN_TESTS_SUPPORT_TESTUTIL_H_
#define SARN_TESTS_SUPPORT_TESTUTIL_H_

#include <chrono>
#include <functional>
#include <string>

namespace sarn_test {

// A private $SARN root for one test: a fresh temporary directory with etc/ and
// log/, an etc/sarn.cfg holding cfgText, and the SARN environment variable
// pointing at it.  The previous SARN value is restored and the directory
// removed on destruction.
class TempSarnRoot {
 public:
  explicit TempSarnRoot(const std::string& cfgText = "");
  ~TempSarnRoot();
  TempSarnRoot(const TempSarnRoot&) = delete;
  TempSarnRoot& operator=(const TempSarnRoot&) = delete;

  const std::string& path() const { return m_strPath; }
  std::string etc() const { return m_strPath + "/etc"; }
  std::string cfgFile() const { return m_strPath + "/etc/sarn.cfg"; }
  // Replaces etc/sarn.cfg.
  void WriteCfg(const std::string& text) const;
  // Writes a file relative to the root, creating its folder.
  void WriteFile(const std::string& relPath, const std::string& text) const;

 private:
  std::string m_strPath;
  std::string m_strOldSarn;
  bool m_bHadSarn = false;
};

// Sets the process's log level (SarnDebugMgr::SetLogLevel) for one scope,
// for tests that look at lines below the default level; the old level comes
// back on destruction.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int m_iOldLevel;
};

// A TCP port on 127.0.0.1 that the kernel reported free a moment ago.
int FreeLoopbackPort();

// A TCP port on 127.0.0.1 where connections are refused for the whole test
// program: unlike a free port, no test running beside it can take it.
int ClosedLoopbackPort();

// Moves the calling process (its calling thread, before it starts others)
// into a network namespace of its own with only a loopback interface, up:
// host names looked up afterwards never reach a name server off this
// machine.  False, with the system's reason in *why, when that is not
// permitted (it needs root); callers then skip with that reason.
bool EnterOwnNetwork(std::string* why);

// Polls cond until it holds or timeout passes; true when it held.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whole contents of a file ("" when it cannot be read), after the logging
// manager of this process has flushed what it buffered.
std::string ReadFile(const std::string& path);

// Text of every log file under root/log, one file after another.
std::string AllLogs(const std::string& root);

// Occurrences of part in text.
size_t CountOf(const std::string& text, const std::string& part);

// The program name looked up in PATH as the shell would (name itself when
// it holds a '/' or is not found).
std::string FindProgram(const std::string& name);

// Sets the process's time zone (TZ, then tzset) for the lifetime of the
// object and puts the previous one back.  Set it before the threads that
// convert local times start.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string m_strOldZone;
  bool m_bHadZone = false;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_TESTUTIL_H_
