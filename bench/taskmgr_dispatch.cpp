// Frames per second from SarnTaskMgr::Dispatch to a task's handler, for one
// busy task and for frames spread over 1,000 tasks, beside a baseline
// measured in the same run: two threads handing the same frames over a bare
// ACE message queue.  Also the time to dispatch a frame to the last of 10,
// 1,000 and 10,000 idle tasks and pick that task as the one ready to run.
// Rounds of every figure alternate; every receiver checks that its frames
// arrive complete and in sequence.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/Message_Block.h>

#include <stdlib.h>

#include "bench_rounds.h"
#include "sarn/app_mgr.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kFrames = 100000;  // frames per dispatch round
const int kPicks = 5000;     // picks per pick round
const unsigned int kCmd = 1;

// Counts handled frames and frames that arrived wrong.
class Counter {
 public:
  void Add(bool right) {
    if (!right) m_wrong.fetch_add(1);
    if (m_count.fetch_add(1) + 1 >= m_target.load()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cond.notify_all();
    }
  }
  void Expect(long target) { m_target = target; }
  void Wait(const char* what) {
    std::unique_lock<std::mutex> lock(m_mutex);
    sarn_bench::WaitOrFail(m_cond, lock, [this] { return m_count.load() >= m_target.load(); },
                           what);
    if (m_wrong.load() != 0) sarn_bench::Fail(std::string(what) + ": frames arrived wrong");
  }
  long Count() const { return m_count; }

 private:
  std::atomic<long> m_count{0};
  std::atomic<long> m_target{0};
  std::atomic<long> m_wrong{0};
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

// A response frame for taskId carrying its sequence number.
SarnCmdMSG* NewFrame(unsigned short taskId, uint32_t seq) {
  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + 16) SarnCmdMSG;
  frame->Version = SARN_MSG_VERSION;
  frame->MsgType = MSG_RSP;
  frame->ReceiverCmdHandle = taskId;
  frame->CmdCode = kCmd;
  frame->MsgLen = 18;
  std::memcpy(frame->Body() + 2, &seq, sizeof(seq));
  return frame;
}

// True when frame is the one with sequence number expect (then expect moves on).
bool InSequence(const CmdMSG* frame, uint32_t* expect) {
  uint32_t seq = 0;
  std::memcpy(&seq, frame->Body() + 2, sizeof(seq));
  return frame->CmdCode == kCmd && frame->MsgLen == 18 && seq == (*expect)++;
}

// Baseline: the bench thread allocates frames and puts them in blocks on a
// queue; a second thread takes them, checks and frees each frame and block.
class QueueBaseline {
 public:
  QueueBaseline() : m_consumer([this] { Consume(); }) {
    m_queue.high_water_mark(SARN_TASK_QUEUE_WATERMARK);
  }
  ~QueueBaseline() {
    m_queue.enqueue_tail(new ACE_Message_Block(static_cast<size_t>(0)));
    m_consumer.join();
  }
  // Frames per second of one round.
  double Round() {
    m_sent += kFrames;
    m_counter.Expect(m_sent);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      m_queue.enqueue_tail(SarnNewFrameBlock(NewFrame(0, m_next++)));
    }
    m_counter.Wait("the bare queue's consumer");
    return kFrames / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void Consume() {
    uint32_t expect = 0;
    for (;;) {
      ACE_Message_Block* block = nullptr;
      if (m_queue.dequeue_head(block) == -1) return;
      CmdMSG* frame = SarnBlockFrame(block);
      const bool stop = frame == nullptr;
      if (!stop) m_counter.Add(InSequence(frame, &expect));
      delete frame;
      block->release();
      if (stop) return;
    }
  }
  SarnMsgQueue m_queue;
  Counter m_counter;
  long m_sent = 0;
  uint32_t m_next = 0;
  std::thread m_consumer;
};

class CountingTask : public SarnTask {
 public:
  CountingTask(SarnTaskMgr* mgr, Counter* counter) : SarnTask(mgr, "bench"), m_pCounter(counter) {}
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* frame) override {
    m_pCounter->Add(InSequence(frame, &m_uExpect));
  }
  SarnMsgQueue* Queue() { return m_pMsgQueue; }

 private:
  Counter* m_pCounter;
  uint32_t m_uExpect = 0;
};

// One application manager for the run, shut down the way the process does it.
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

// Dispatch to the tasks of a task manager with one worker: frames go to the
// tasks in turn, so with one task it stays busy and keeps its worker.
class DispatchRun {
 public:
  DispatchRun(SarnAppMgr* app, unsigned char mgrId, int taskCount)
      : m_pMgr(new SarnTaskMgr(app, nullptr, mgrId, 1, 1, false)) {
    app->TMInsertTaskMgr(m_pMgr, true);
    for (int i = 0; i < taskCount; ++i) {
      CountingTask* task = new CountingTask(m_pMgr, &m_counter);
      m_pMgr->TMInsertTask(task);
      m_ids.push_back(task->GetTaskID());
    }
    m_next.assign(m_ids.size(), 0);
  }
  double Round() {
    m_sent += kFrames;
    m_counter.Expect(m_sent);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      SarnCmdMSG* frame = NewFrame(m_ids[m_task], m_next[m_task]++);
      if (++m_task == m_ids.size()) m_task = 0;
      if (m_pMgr->Dispatch(frame) != 0) sarn_bench::Fail("dispatch refused a frame");
    }
    m_counter.Wait("the tasks' handlers");
    return kFrames / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  SarnTaskMgr* m_pMgr;
  Counter m_counter;
  std::vector<unsigned short> m_ids;
  std::vector<uint32_t> m_next;
  size_t m_task = 0;
  long m_sent = 0;
};

// A task manager without workers exposing the pick and the give-back.
class PickTaskMgr : public SarnTaskMgr {
 public:
  using SarnTaskMgr::SarnTaskMgr;
  // Takes the ready task, frees its frame without running it and gives the
  // task back; takes back the ready signal the frame gave.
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

// Dispatch one frame to the last of n idle tasks, then pick the ready one.
class PickRun {
 public:
  PickRun(SarnAppMgr* app, unsigned char mgrId, int taskCount)
      : m_pMgr(new PickTaskMgr(app, nullptr, mgrId, 1, 1, false)) {
    app->TMInsertTaskMgr(m_pMgr, false);  // no workers: the bench thread picks
    for (int i = 0; i < taskCount; ++i) {
      m_pLast = new CountingTask(m_pMgr, &m_counter);
      m_pMgr->TMInsertTask(m_pLast);
    }
  }
  // Nanoseconds per dispatch and pick.
  double Round() {
    const unsigned short lastId = m_pLast->GetTaskID();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kPicks; ++i) {
      SarnCmdMSG* frame = NewFrame(lastId, 0);
      if (m_pMgr->Dispatch(frame) != 0) sarn_bench::Fail("dispatch refused a frame");
      if (m_pMgr->PickAndRelease() != m_pLast) sarn_bench::Fail("another task was picked");
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPicks;
  }

 private:
  PickTaskMgr* m_pMgr;
  Counter m_counter;
  SarnTask* m_pLast = nullptr;
};

}  // namespace

int main() {
  // The runtime's log lines go to a throwaway log directory, not the console.
  std::string logDir = (std::filesystem::temp_directory_path() / "sarn-bench-XXXXXX").string();
  if (mkdtemp(logDir.data()) == nullptr) return 1;
  SarnDebugMgr::Instance()->Init("bench", logDir, "", "", true, false);
  {
    BenchRuntime rt;
    QueueBaseline baseline;
    DispatchRun one(rt.app(), 1, 1);
    DispatchRun spread(rt.app(), 2, 1000);
    PickRun pick10(rt.app(), 3, 10);
    PickRun pick1000(rt.app(), 4, 1000);
    PickRun pick10000(rt.app(), 5, 10000);

    sarn_bench::Samples queueRate, oneRate, spreadRate, pick10Ns, pick1000Ns, pick10000Ns;
    // Warm-up: every task has run once, every page is touched.
    baseline.Round();
    one.Round();
    spread.Round();
    const int rounds = sarn_bench::Rounds();
    for (int r = 0; r < rounds; ++r) {
      queueRate.Add(baseline.Round());
      oneRate.Add(one.Round());
      spreadRate.Add(spread.Round());
      pick10Ns.Add(pick10.Round());
      pick1000Ns.Add(pick1000.Round());
      pick10000Ns.Add(pick10000.Round());
    }
    sarn_bench::Report("dispatch_1_task", "frames/s", "bare ACE queue, two threads", queueRate,
                       oneRate, sarn_bench::HIGHER_IS_BETTER);
    sarn_bench::Report("dispatch_1000_tasks", "frames/s", "bare ACE queue, two threads", queueRate,
                       spreadRate, sarn_bench::HIGHER_IS_BETTER);
    sarn_bench::Report("dispatch_1000_vs_1_task", "frames/s", "dispatch to 1 task", oneRate,
                       spreadRate, sarn_bench::HIGHER_IS_BETTER);
    sarn_bench::Report("pick_among_1000_vs_10", "ns per dispatch+pick", "among 10 tasks",
                       pick10Ns, pick1000Ns, sarn_bench::LOWER_IS_BETTER);
    sarn_bench::Report("pick_among_10000_vs_10", "ns per dispatch+pick", "among 10 tasks",
                       pick10Ns, pick10000Ns, sarn_bench::LOWER_IS_BETTER);
  }
  SarnDebugMgr::Destroy();
  std::error_code ec;
  std::filesystem::remove_all(logDir, ec);
  return 0;
}
