// Several producers dispatch interleaved frames to hundreds of tasks of one
// task manager with several workers, while short-lived tasks are created and
// removed beside them.  Every task must see the frames of each producer in
// order, never run on two threads at once, and nothing may be lost or leak.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "support/taskmgr_testutil.h"

namespace {

using sarn_test::NewFrame;
using sarn_test::ProbeTaskMgr;
using sarn_test::Runtime;
using sarn_test::WaitUntil;

#if defined(__SANITIZE_THREAD__)
const int kFramesPerTaskAndProducer = 6;
#else
const int kFramesPerTaskAndProducer = 25;
#endif
const int kProducers = 4;
const int kDynamicTasks = 300;
const int kStaticTasks = 30;
const unsigned int kEphemeralCmd = 900;

struct Violations {
  std::atomic<int> concurrent{0};
  std::atomic<int> outOfOrder{0};
  std::atomic<int> wrongCurrent{0};
};

// Checks, inside its handler, that no other thread runs it and that the
// frames of each producer arrive with rising sequence numbers.
class OrderedTask : public SarnTask {
 public:
  OrderedTask(SarnTaskMgr* mgr, Violations* v, std::atomic<long>* handled)
      : SarnTask(mgr, "ordered"),
        m_pViolations(v),
        m_pHandled(handled),
        m_next(kProducers + 1, 1) {}

  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* frame) override {
    if (m_bInside.exchange(true)) ++m_pViolations->concurrent;
    if (m_pTaskMgrInst->GetCurrentTask() != this) ++m_pViolations->wrongCurrent;
    unsigned int producer = frame->Body()[2];
    unsigned int seq = 0;
    std::memcpy(&seq, frame->Body() + 3, 4);
    if (producer >= m_next.size() || seq != m_next[producer]) {
      ++m_pViolations->outOfOrder;
    } else {
      ++m_next[producer];
    }
    std::this_thread::yield();  // widen the window in which a second runner would show
    m_bInside = false;
    ++*m_pHandled;
  }

  const std::vector<unsigned int>& Next() const { return m_next; }

 private:
  Violations* m_pViolations;
  std::atomic<long>* m_pHandled;
  std::atomic<bool> m_bInside{false};
  std::vector<unsigned int> m_next;  // touched only by the running worker
};

// A task made per request that ends after its one frame.
class EphemeralTask : public SarnTask {
 public:
  EphemeralTask(SarnTaskMgr* mgr, std::atomic<long>* handled)
      : SarnTask(mgr, "ephemeral"), m_pHandled(handled) {}
  void SarnTaskCmdRecv(CmdMSG*) override {
    ++*m_pHandled;
    SarnSetTaskState(TASK_STATE_FINISH);
  }

 private:
  std::atomic<long>* m_pHandled;
};

class StressTaskMgr : public ProbeTaskMgr {
 public:
  using ProbeTaskMgr::ProbeTaskMgr;
  SarnTask* SarnCreateTask(CmdMSG* frame) override {
    if (frame->CmdCode != kEphemeralCmd) return nullptr;
    return new EphemeralTask(this, &ephemeralHandled);
  }
  std::atomic<long> ephemeralHandled{0};
};

TEST(DispatchStress, EveryTaskSeesItsFramesInOrderOnOneThreadAtATime) {
  Runtime rt;
  StressTaskMgr* mgr = rt.Add(new StressTaskMgr(rt.app(), nullptr, 5, 8, 8, false), true);
  Violations violations;
  std::atomic<long> handled(0);
  std::vector<OrderedTask*> tasks;
  std::vector<unsigned short> ids;
  for (int i = 0; i < kDynamicTasks + kStaticTasks; ++i) {
    OrderedTask* task = new OrderedTask(mgr, &violations, &handled);
    if (i < kStaticTasks) {
      ASSERT_EQ(1, mgr->TMInsertStaticTask(task, static_cast<unsigned short>(i + 1)));
    } else {
      mgr->TMInsertTask(task);
    }
    tasks.push_back(task);
    ids.push_back(task->GetTaskID());
  }

  std::atomic<int> refused(0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer sends its frames to every task in a shuffled order,
      // with a rising sequence number per task.
      std::vector<int> order;
      for (int round = 0; round < kFramesPerTaskAndProducer; ++round) {
        for (size_t t = 0; t < ids.size(); ++t) order.push_back(static_cast<int>(t));
      }
      std::mt19937 rng(1234 + p);
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<unsigned int> seq(ids.size(), 0);
      for (size_t k = 0; k < order.size(); ++k) {
        const int t = order[k];
        SarnCmdMSG* frame = NewFrame(MSG_RSP, ids[t], 1, 5);
        frame->Payload()[0] = static_cast<unsigned char>(p);
        unsigned int s = ++seq[t];
        std::memcpy(frame->Payload() + 1, &s, 4);
        if (mgr->Dispatch(frame) != 0) {
          ++refused;
          delete frame;
        }
        if (k % 16 == 0) {
          SarnCmdMSG* request = NewFrame(MSG_REQ, 0, kEphemeralCmd);
          if (mgr->Dispatch(request) != 0) {
            ++refused;
            delete request;
          }
        }
      }
    });
  }
  for (auto& th : producers) th.join();

  const long expected =
      static_cast<long>(kProducers) * kFramesPerTaskAndProducer * (kDynamicTasks + kStaticTasks);
  const long expectedEphemeral =
      kProducers *
      ((static_cast<long>(kFramesPerTaskAndProducer) * (kDynamicTasks + kStaticTasks) + 15) / 16);
  EXPECT_EQ(0, refused.load());
  ASSERT_TRUE(
      WaitUntil([&] { return handled == expected && mgr->ephemeralHandled == expectedEphemeral; },
                std::chrono::seconds(120)))
      << handled << " of " << expected << ", " << mgr->ephemeralHandled << " of "
      << expectedEphemeral;
  EXPECT_EQ(0, violations.concurrent.load());
  EXPECT_EQ(0, violations.outOfOrder.load());
  EXPECT_EQ(0, violations.wrongCurrent.load());
  for (OrderedTask* task : tasks) {
    for (int p = 0; p < kProducers; ++p) ASSERT_EQ(kFramesPerTaskAndProducer + 1u, task->Next()[p]);
  }
  // Every short-lived task has gone and given its id back.
  ASSERT_TRUE(WaitUntil([&] { return mgr->TaskCount() == kDynamicTasks + kStaticTasks; }));
  EXPECT_EQ(65505 - kDynamicTasks, mgr->GetFreeTaskIDNum());
  // Every worker is idle again, with every task given back.
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 8; }));
  for (OrderedTask* task : tasks) EXPECT_EQ(TASK_STATE_IDLE, task->GetTaskState());

  // Single frames while every worker sleeps: each must wake one.
  std::vector<unsigned int> seq(ids.size(), 0);
  long total = handled;
  for (int k = 0; k < 40; ++k) {
    ASSERT_TRUE(WaitUntil([&] { return mgr->GetIdleThreadNum() == 8; }));
    const size_t t = (k * 37) % ids.size();
    SarnCmdMSG* frame = NewFrame(MSG_RSP, ids[t], 1, 5);
    frame->Payload()[0] = kProducers;
    unsigned int s = ++seq[t];
    std::memcpy(frame->Payload() + 1, &s, 4);
    ASSERT_EQ(0, mgr->Dispatch(frame));
    ++total;
    ASSERT_TRUE(WaitUntil([&] { return handled == total; })) << "frame " << k << " not delivered";
  }
  EXPECT_EQ(0, violations.outOfOrder.load());
}

}  // namespace
