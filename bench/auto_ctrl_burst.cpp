// A bursty load on a task manager with automatic thread control (minimum 1,
// maximum 16) beside a task manager with a fixed 16 workers, rounds
// alternating in one run: idle, then 10,000 requests dispatched as fast as
// the bench thread can, each handled by a new task that waits 200 us (a
// blocking call), then idle again.  Reports the burst's throughput of both
// (ratio: automatic / fixed), the workers over time of one automatic round,
// and how long the automatic task manager takes to shrink back to its
// minimum.  The automatic-control ticks come from a ticker thread every
// 100 ms in place of the timer (AutoctrlThreadInterval counts whole seconds;
// the shrink time scales with the interval).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/Message_Block.h>

#include <stdlib.h>

#include "baseutil/baseutil.h"
#include "bench_rounds.h"
#include "runtime/config_internal.h"
#include "runtime/registry.h"
#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kRequests = 10000;
const std::chrono::microseconds kWork(200);
const std::chrono::milliseconds kTickPeriod(100);
const unsigned char kAutoId = 1;
const unsigned char kFixedId = 2;
const int kMaxWorkers = 16;

// Counts handled requests of a round and wakes the bench thread at the end.
class Done {
 public:
  void Expect(long n) { m_lTarget = n; }
  void Add() {
    if (m_lCount.fetch_add(1) + 1 >= m_lTarget.load()) {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Cond.notify_all();
    }
  }
  void Wait(const std::string& what) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    sarn_bench::WaitOrFail(m_Cond, lock, [this] { return m_lCount >= m_lTarget; }, what);
  }

 private:
  std::atomic<long> m_lCount{0};
  std::atomic<long> m_lTarget{0};
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
};

// One request: the wait, then the task finishes.
class WorkTask : public SarnTask {
 public:
  WorkTask(SarnTaskMgr* mgr, Done* done) : SarnTask(mgr, "burst"), m_pDone(done) {}
  void SarnTaskCmdRecv(CmdMSG* frame) override {
    if (frame->CmdCode != 1 || frame->MsgLen != 2) sarn_bench::Fail("a request arrived wrong");
    std::this_thread::sleep_for(kWork);
    m_pDone->Add();
    SarnSetTaskState(TASK_STATE_FINISH);
  }

 private:
  Done* m_pDone;
};

class WorkTaskMgr : public SarnTaskMgr {
 public:
  WorkTaskMgr(SarnAppMgr* app, unsigned char id, int minThreads, bool autoCtrl)
      : SarnTaskMgr(app, nullptr, id, minThreads, kMaxWorkers, autoCtrl) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new WorkTask(this, &m_Done); }
  Done m_Done;
};

SarnCmdMSG* NewRequest() {
  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  frame->Version = SARN_MSG_VERSION;
  frame->MsgType = MSG_REQ;
  frame->CmdCode = 1;
  frame->MsgLen = 2;
  return frame;
}

// Requests per second of one burst.
double Burst(WorkTaskMgr* mgr, long* sent) {
  *sent += kRequests;
  mgr->m_Done.Expect(*sent);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (mgr->Dispatch(NewRequest()) != 0) sarn_bench::Fail("dispatch refused a request");
  }
  mgr->m_Done.Wait("the burst's tasks");
  return kRequests / std::chrono::duration<double>(Clock::now() - start).count();
}

// Puts an automatic-control tick on the inbound queue of id every period
// while it runs.
class Ticker {
 public:
  explicit Ticker(unsigned char id) : m_Thread([this, id] { Run(id); }) {}
  ~Ticker() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_bStop = true;
      m_Cond.notify_all();
    }
    m_Thread.join();
  }

 private:
  void Run(unsigned char id) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Cond.wait_for(lock, kTickPeriod, [this] { return m_bStop; })) {
      ACE_Message_Block* tick =
          new ACE_Message_Block(SARN_DISP_AUTOCTRL_BLOCK_SIZE, ACE_Message_Block::MB_PROTO);
      if (g_TaskmgrMsgQueue[id]->enqueue_tail(tick, nullptr) == -1) tick->release();
    }
  }
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_bStop = false;
  std::thread m_Thread;
};

// Samples a task manager's worker count every 10 ms.
class Sampler {
 public:
  explicit Sampler(SarnTaskMgr* mgr)
      : m_Start(Clock::now()), m_Thread([this, mgr] {
          while (!m_bStop) {
            {
              std::lock_guard<std::mutex> lock(m_Mutex);
              m_vecSamples.emplace_back(
                  std::chrono::duration<double, std::milli>(Clock::now() - m_Start).count(),
                  mgr->GetThreadNum());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }
  // "ms:workers" at every change of the count.
  std::string Timeline() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::string out;
    int last = -1;
    for (const auto& s : m_vecSamples) {
      if (s.second == last) continue;
      last = s.second;
      char item[32];
      std::snprintf(item, sizeof(item), " %.0f:%d", s.first, s.second);
      out += item;
    }
    return out;
  }

 private:
  Clock::time_point m_Start;
  std::atomic<bool> m_bStop{false};
  std::mutex m_Mutex;
  std::vector<std::pair<double, int>> m_vecSamples;
  std::thread m_Thread;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main() {
  // The runtime's log lines go to a throwaway log directory, not the console.
  std::string logDir = (std::filesystem::temp_directory_path() / "sarn-bench-XXXXXX").string();
  if (mkdtemp(logDir.data()) == nullptr) return 1;
  SarnDebugMgr::Instance()->Init("bench", logDir, "", "", true, false);
  g_bEnableAutoTaskThread = true;
  g_iAutoCtrlThreadInterval = 0;  // the ticker stands in for the timer
  SarnAppMgr* app = new SarnAppMgr;
  WorkTaskMgr* autoMgr = new WorkTaskMgr(app, kAutoId, 1, true);
  WorkTaskMgr* fixedMgr = new WorkTaskMgr(app, kFixedId, kMaxWorkers, false);
  app->TMInsertTaskMgr(autoMgr, true);
  app->TMInsertTaskMgr(fixedMgr, true);
  {
    Ticker ticker(kAutoId);
    sarn_bench::Samples fixedRate, autoRate, shrinkMs, peak;
    long fixedSent = 0, autoSent = 0;
    std::string timeline;
    const int rounds = sarn_bench::Rounds();
    for (int round = 0; round < rounds; ++round) {
      fixedRate.Add(Burst(fixedMgr, &fixedSent));
      // Idle: the automatic task manager is back at its minimum.
      if (!WaitFor([&] { return autoMgr->GetThreadNum() == 1; }, std::chrono::seconds(60)))
        sarn_bench::Fail("the automatic task manager did not shrink to 1 worker");
      Sampler sampler(autoMgr);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      autoRate.Add(Burst(autoMgr, &autoSent));
      peak.Add(autoMgr->GetThreadNum());
      const Clock::time_point burstEnd = Clock::now();
      if (!WaitFor([&] { return autoMgr->GetThreadNum() == 1; }, std::chrono::seconds(60)))
        sarn_bench::Fail("the automatic task manager did not shrink back to 1 worker");
      shrinkMs.Add(std::chrono::duration<double, std::milli>(Clock::now() - burstEnd).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sampler.Stop();
      if (round == 0) timeline = sampler.Timeline();
    }
    std::printf("workers over time, first automatic round (ms:workers):%s\n", timeline.c_str());
    std::printf("workers at the end of the burst: median %.0f [%.0f .. %.0f]\n", peak.Median(),
                peak.Min(), peak.Max());
    std::printf("shrink back to 1 worker after the burst, ticks every %lld ms (ms): median %.0f "
                "[%.0f .. %.0f]\n",
                static_cast<long long>(kTickPeriod.count()), shrinkMs.Median(), shrinkMs.Min(),
                shrinkMs.Max());
    sarn_bench::Report("burst_throughput", "requests/s", "fixed 16 workers", fixedRate, autoRate,
                       sarn_bench::HIGHER_IS_BETTER);
  }
  SarnSetExitFlag();
  app->ReleaseAllThread();
  app->getThrdMgr()->wait();
  delete app;
  std::filesystem::remove_all(logDir);
  return 0;
}
