// Frames per second from SarnTaskMgr::Dispatch to a task's handler, for one
// busy task and for frames spread over 1,000 tasks, beside a baseline
// measured in the same run: two threads handing the same frames over a bare
// ACE message queue.  Also the cost of picking the one ready task among 10,
// 1,000 and 10,000 idle tasks (a linear scan of the task list).  Prints each
// figure and its ratio to its baseline.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Thread_Manager.h>

#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"

namespace {

const int kBatch = 1000;  // frames per iteration of the throughput runs

// Counts handled frames; Wait returns once a target count is reached.
class Counter {
 public:
  void Add() {
    if (m_count.fetch_add(1) + 1 >= m_target.load()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cond.notify_all();
    }
  }
  void Expect(long target) { m_target = target; }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count.load() >= m_target.load(); });
  }
  long Count() const { return m_count; }

 private:
  std::atomic<long> m_count{0};
  std::atomic<long> m_target{0};
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

SarnCmdMSG* NewFrame(unsigned short taskId) {
  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + 16) SarnCmdMSG;
  frame->Version = SARN_MSG_VERSION;
  frame->MsgType = MSG_RSP;
  frame->ReceiverCmdHandle = taskId;
  frame->CmdCode = 1;
  frame->MsgLen = 18;
  return frame;
}

// Baseline: the benchmark thread allocates frames and puts them in blocks on
// a queue; a second thread takes them, frees each frame and its block.
void BM_QueueBaseline(benchmark::State& state) {
  SarnMsgQueue queue;
  queue.high_water_mark(SARN_TASK_QUEUE_WATERMARK);
  Counter counter;
  std::thread consumer([&] {
    for (;;) {
      ACE_Message_Block* block = nullptr;
      if (queue.dequeue_head(block) == -1) return;
      CmdMSG* frame = SarnBlockFrame(block);
      const bool stop = frame == nullptr;
      delete frame;
      block->release();
      if (stop) return;
      counter.Add();
    }
  });
  long sent = 0;
  for (auto _ : state) {
    sent += kBatch;
    counter.Expect(sent);
    for (int i = 0; i < kBatch; ++i) queue.enqueue_tail(SarnNewFrameBlock(NewFrame(0)));
    counter.Wait();
  }
  queue.enqueue_tail(new ACE_Message_Block(static_cast<size_t>(0)));
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

class CountingTask : public SarnTask {
 public:
  CountingTask(SarnTaskMgr* mgr, Counter* counter) : SarnTask(mgr, "bench"), m_pCounter(counter) {}
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG*) override { m_pCounter->Add(); }
  SarnMsgQueue* Queue() { return m_pMsgQueue; }

 private:
  Counter* m_pCounter;
};

// A task manager exposing the scan and the give-back for the pick benchmark.
class BenchTaskMgr : public SarnTaskMgr {
 public:
  using SarnTaskMgr::SarnTaskMgr;
  // Takes the ready task the scan finds, frees its frame without running it
  // and gives the task back; takes back the ready signal the frame gave.
  // Every task is a CountingTask.
  SarnTask* PickAndRelease() {
    SarnTask* task = AcquireIdleTask();
    ACE_Message_Block* block = nullptr;
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (task != nullptr &&
        static_cast<CountingTask*>(task)->Queue()->dequeue_head(block, &noWait) != -1) {
      delete SarnBlockFrame(block);
      block->release();
    }
    ReleaseTask(task);
    m_WaitThreadEnterCond.tryacquire();
    return task;
  }
};

// One application manager per run, shut down the way the process does it.
class BenchRuntime {
 public:
  BenchRuntime() : m_pApp(new SarnAppMgr) {}
  ~BenchRuntime() {
    SarnSetExitFlag();
    m_pApp->ReleaseAllThread();
    m_pApp->getThrdMgr()->wait();
    delete m_pApp;
    SetSarnAppExit(false);
  }
  SarnAppMgr* app() { return m_pApp; }

 private:
  SarnAppMgr* m_pApp;
};

// Dispatch to tasks of a task manager with one worker: frames go to the
// tasks in turn, so with one task it stays busy and keeps its worker.
void DispatchThroughput(benchmark::State& state, int taskCount) {
  BenchRuntime rt;
  SarnTaskMgr* mgr = new SarnTaskMgr(rt.app(), nullptr, 1, 1, 1, false);
  rt.app()->TMInsertTaskMgr(mgr, true);
  Counter counter;
  std::vector<unsigned short> ids;
  for (int i = 0; i < taskCount; ++i) {
    CountingTask* task = new CountingTask(mgr, &counter);
    mgr->TMInsertTask(task);
    ids.push_back(task->GetTaskID());
  }
  long sent = 0;
  size_t next = 0;
  for (auto _ : state) {
    sent += kBatch;
    counter.Expect(sent);
    for (int i = 0; i < kBatch; ++i) {
      SarnCmdMSG* frame = NewFrame(ids[next]);
      if (++next == ids.size()) next = 0;
      if (mgr->Dispatch(frame) != 0) {
        delete frame;
        state.SkipWithError("dispatch refused a frame");
        return;
      }
    }
    counter.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DispatchOneTask(benchmark::State& state) { DispatchThroughput(state, 1); }
void BM_DispatchSpread(benchmark::State& state) { DispatchThroughput(state, 1000); }

// Dispatch one frame to the last of n idle tasks, then let the scan find it.
void BM_PickReadyTask(benchmark::State& state) {
  BenchRuntime rt;
  BenchTaskMgr* mgr = new BenchTaskMgr(rt.app(), nullptr, 1, 1, 1, false);
  rt.app()->TMInsertTaskMgr(mgr, false);  // no workers: the benchmark thread picks
  Counter counter;
  SarnTask* last = nullptr;
  for (int64_t i = 0; i < state.range(0); ++i) {
    last = new CountingTask(mgr, &counter);
    mgr->TMInsertTask(last);
  }
  const unsigned short lastId = last->GetTaskID();
  for (auto _ : state) {
    SarnCmdMSG* frame = NewFrame(lastId);
    if (mgr->Dispatch(frame) != 0) {
      delete frame;
      state.SkipWithError("dispatch refused a frame");
      return;
    }
    if (mgr->PickAndRelease() != last) {
      state.SkipWithError("the scan picked another task");
      return;
    }
  }
}

BENCHMARK(BM_QueueBaseline)->UseRealTime();
BENCHMARK(BM_DispatchOneTask)->UseRealTime();
BENCHMARK(BM_DispatchSpread)->UseRealTime();
BENCHMARK(BM_PickReadyTask)->Arg(10)->Arg(1000)->Arg(10000);

// Console output plus the real time per iteration of every run by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    auto it = m_times.find(name);
    return it == m_times.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The runtime's log lines go to a throwaway log directory, not the console.
  std::string logDir = (std::filesystem::temp_directory_path() / "sarn-bench-XXXXXX").string();
  if (mkdtemp(logDir.data()) == nullptr) return 1;
  SarnDebugMgr::Instance()->Init("bench", logDir, "", "", true, false);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double baseline = reporter.Time("BM_QueueBaseline/real_time");
  const double one = reporter.Time("BM_DispatchOneTask/real_time");
  const double spread = reporter.Time("BM_DispatchSpread/real_time");
  if (baseline > 0 && one > 0 && spread > 0) {
    std::printf("bare queue: %.0f frames/s\n", kBatch * 1e9 / baseline);
    std::printf("dispatch, one busy task: %.0f frames/s, time ratio to bare queue %.2f\n",
                kBatch * 1e9 / one, one / baseline);
    std::printf("dispatch, 1000 tasks: %.0f frames/s, time ratio to bare queue %.2f\n",
                kBatch * 1e9 / spread, spread / baseline);
  }
  const double pick10 = reporter.Time("BM_PickReadyTask/10");
  for (int n : {10, 1000, 10000}) {
    const double t = reporter.Time("BM_PickReadyTask/" + std::to_string(n));
    if (pick10 > 0 && t > 0) {
      std::printf("pick the ready task among %d: %.0f ns, ratio to 10 tasks %.1f\n", n, t,
                  t / pick10);
    }
  }
  SarnDebugMgr::Destroy();
  std::error_code ec;
  std::filesystem::remove_all(logDir, ec);
  benchmark::Shutdown();
  return 0;
}
