#ifndef SARN_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SARN_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/testutil.h"

namespace sarn_test {

// One line on standard output, flushed at once: what a child process tells
// the test (Child::WaitOut reads it from the child's output file).
inline void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A child process forked from the test running body, its standard output and
// error in a file; a process holds one application manager, so each Sarn
// process of a test is one of these.  Killed on destruction if still there.
class Child {
 public:
  Child() = default;
  ~Child() {
    if (m_iPid > 0) {
      kill(m_iPid, SIGKILL);
      waitpid(m_iPid, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Forks; the child runs body and exits with its return value (99 under
  // ASan when the child leaked).
  void Start(const std::string& outPath, const std::function<int()>& body) {
    m_strOut = outPath;
    std::fflush(nullptr);
    m_iPid = fork();
    if (m_iPid == 0) {
      FILE* out = std::freopen(outPath.c_str(), "w", stdout);
      if (out == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      int rc = body();
      std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
      // _exit skips the leak check that exit would run.
      if (__lsan_do_recoverable_leak_check() != 0) rc = 99;
#endif
      _exit(rc);
    }
  }
  std::string Out() const { return ReadFile(m_strOut); }
  // The child's process id, -1 once it was waited for.
  pid_t Pid() const { return m_iPid; }
  bool WaitOut(const std::string& text, std::chrono::seconds t = std::chrono::seconds(30)) const {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, t);
  }
  void Signal(int sig) {
    if (m_iPid > 0) kill(m_iPid, sig);
  }
  // Exit code, or -1 when the child did not end within the time.
  int Wait(std::chrono::seconds t = std::chrono::seconds(60)) {
    int status = 0;
    if (m_iPid <= 0) return -1;
    if (!WaitUntil([&] { return waitpid(m_iPid, &status, WNOHANG) == m_iPid; }, t)) return -1;
    m_iPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_iPid = -1;
  std::string m_strOut;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_CHILD_PROCESS_H_
