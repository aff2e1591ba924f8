#ifndef SARN_TESTS_SUPPORT_THREADS_H_
#define SARN_TESTS_SUPPORT_THREADS_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace sarn_test {

// A test thread whose join is bounded: a thread that does not end in time
// fails the test with a message and is left detached, so a regression can
// never hang the test program.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> fn);
  // Joins when the thread has ended, otherwise detaches it.
  ~BoundedThread();
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // Waits up to timeout for the thread to end; true when it ended and was
  // joined.
  bool JoinWithin(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The thread's kernel id, once it has started (0 before).
  long tid() const { return m_pState->tid.load(); }
  bool ended() const { return m_pState->ended.load(); }

 private:
  struct State {
    std::atomic<long> tid{0};
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<State> m_pState;
  std::thread m_Thread;
};

// True when the thread of this process with kernel id tid is asleep inside a
// system call (for instance blocked in a read) rather than running.
bool ThreadBlockedInKernel(long tid);

// Threads of this process that the kernel still lists (/proc/self/task).
int ProcessThreadCount();

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_THREADS_H_
