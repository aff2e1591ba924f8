/*
 * Runs threads whose end can be awaited with a limit, and inspects threads through Linux's
 * /proc/self/task. JoinWithin polls the ended flag that the thread sets last, and joins only after
 * that, so a stuck function cannot hang the caller.
 */
#include "support/threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/testutil.h"

namespace sarn_test {

BoundedThread::BoundedThread(std::function<void()> fn) : m_pState(std::make_shared<State>()) {
  // The thread holds its own reference to the state, because after a detach it may outlive this
  // object.
  std::shared_ptr<State> state = m_pState;
  m_Thread = std::thread([state, fn] {
    state->tid = static_cast<long>(::syscall(SYS_gettid));
    fn();
    state->ended = true;
  });
}

BoundedThread::~BoundedThread() {
  if (!m_Thread.joinable()) return;
  if (m_pState->ended) m_Thread.join();
  else m_Thread.detach();
}

bool BoundedThread::JoinWithin(std::chrono::milliseconds timeout) {
  if (!m_Thread.joinable()) return true;
  if (!WaitUntil([this] { return m_pState->ended.load(); }, timeout)) return false;
  m_Thread.join();
  return true;
}

bool ThreadBlockedInKernel(long tid) {
  if (tid <= 0) return false;
  std::string base = "/proc/self/task/" + std::to_string(tid);
  // stat: "tid (comm) S ..."; the state follows the last ')'.
  std::string stat = ReadFile(base + "/stat");
  // The name in parentheses may itself contain ')', so the search runs from the end; the state
  // letter is two characters on, after a space.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  if (state != 'S' && state != 'D') return false;
  // syscall: the number of the call it sleeps in, "running", or -1 when it
  // sleeps outside a call.
  std::ifstream in(base + "/syscall");
  std::string first;
  in >> first;
  return !first.empty() && first != "running" && first[0] != '-';
}

int ProcessThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are one per thread.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace sarn_test
