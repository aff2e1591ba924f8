// Arming and cancelling a task's time-out timer (record, timer list under
// its lock, schedule and cancel at the reactor under the reactor's lock)
// beside a baseline measured in the same run: schedule_timer and
// cancel_timer of the same reactor with the same handler and a ready-made
// record.  Rounds of both alternate; prints pairs per second of both and
// the ratio of the task's rate to the baseline's.  The task's log line per
// armed timer (written to standard output before logging is set up) goes to
// /dev/null meanwhile.

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <ace/Reactor.h>

#include "bench_rounds.h"
#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kPairs = 200000;

class BenchTask : public SarnTask {
 public:
  using SarnTask::SarnTask;
  using SarnTask::TimerReactor;
  void OnTimeOut() {}
};

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Pairs per second of the task's operations.
double TaskRate(BenchTask* task) {
  const SarnTaskCallBack cb = static_cast<SarnTaskCallBack>(&BenchTask::OnTimeOut);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    const long id = task->SetTaskTimeOut(100, cb);
    task->CancelTaskTimeOut(id);
  }
  return kPairs / Seconds(start);
}

// Pairs per second of the bare reactor calls.
double BareRate(ACE_Reactor* reactor, SarnTaskMgr* handler) {
  SarnTimer record{nullptr, TIMER_TYPE_TIMEOUT, 0, 5};
  const ACE_Time_Value delay(100);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    const long id = reactor->schedule_timer(handler, &record, delay);
    reactor->cancel_timer(id, nullptr, 1);
  }
  return kPairs / Seconds(start);
}

}  // namespace

int main() {
  sarn_test::TempSarnRoot root;
  SarnAppMgr* app = new SarnAppMgr;
  // Not registered and never opened: no threads, only the timer handler.
  SarnTaskMgr* mgr = new SarnTaskMgr(app, nullptr, 1, 1, 1, false);
  BenchTask* task = new BenchTask(mgr, "bench");
  if (mgr->TMInsertStaticTask(task, 5) != 1) return 1;
  ACE_Reactor* reactor = task->TimerReactor();

  std::fflush(stdout);
  const int savedOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);
  sarn_bench::Samples taskRate;
  sarn_bench::Samples bareRate;
  TaskRate(task);  // warm-up
  const int rounds = sarn_bench::Rounds();
  for (int round = 0; round < rounds; ++round) {
    bareRate.Add(BareRate(reactor, mgr));
    taskRate.Add(TaskRate(task));
  }
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(devNull);
  close(savedOut);
  sarn_bench::Report("timer_arm_cancel", "pairs/s", "bare schedule+cancel_timer", bareRate,
                     taskRate, sarn_bench::HIGHER_IS_BETTER);

  delete mgr;  // and the task, which cancels nothing: its timers are gone
  delete app;
  return 0;
}
