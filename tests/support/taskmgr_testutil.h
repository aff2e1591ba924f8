#ifndef SARN_TESTS_SUPPORT_TASKMGR_TESTUTIL_H_
#define SARN_TESTS_SUPPORT_TASKMGR_TESTUTIL_H_

// Helpers shared by the task manager and task tests: frames, a latch, test
// subclasses that expose protected state, and a runtime that is shut down
// the way the process shuts down (exit flag, release of waiting workers,
// bounded wait for every thread).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include "runtime/registry.h"
#include "sarn/app_mgr.h"
#include "sarn/frame.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "support/testutil.h"

namespace sarn_test {

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A frame built as tasks build them: Version 10, the given type, receiver
// task id and CmdCode, and payloadLen payload bytes after the module bytes.
inline SarnCmdMSG* NewFrame(unsigned char type, unsigned short rch, unsigned int cmd,
                            unsigned int payloadLen = 0) {
  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + payloadLen) SarnCmdMSG;
  if (frame == nullptr) return nullptr;
  frame->Version = SARN_MSG_VERSION;
  frame->MsgType = type;
  frame->ReceiverCmdHandle = rch;
  frame->CmdCode = cmd;
  frame->MsgLen = payloadLen + 2;
  return frame;
}

// A one-shot latch: Wait blocks until Open (bounded).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cond.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [this] { return m_bOpen; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bOpen = false;
};

// A task manager whose protected state tests may look at.
class ProbeTaskMgr : public SarnTaskMgr {
 public:
  using SarnTaskMgr::AcquireIdleTask;
  using SarnTaskMgr::EnqueueMsg;
  using SarnTaskMgr::ReleaseTask;
  using SarnTaskMgr::SarnTaskMgr;
  void Remove(SarnTask* pTask) { RemoveTask(pTask); }

  std::vector<SarnTask*> Tasks() {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    return std::vector<SarnTask*>(m_TaskList.begin(), m_TaskList.end());
  }
  int MinThreads() const { return m_iMinThreadNum; }
  int MaxThreads() const { return m_iMaxThreadNum; }
  bool AutoCtrl() const { return AutoCtrlThread; }
  unsigned short ReadySignals() const { return ReadyTask; }
  unsigned short TaskCount() const { return TaskNum; }
  bool HasIdAllocator() const { return m_pTaskIDMgr != nullptr; }
  int PendingRetirements() const { return ReleaseThreadNum; }
  // Adds n pending retirements without waking a worker, as a tick does just
  // before it gives its wake-ups.
  void AskRetirementsQuietly(int n) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_AutoCtrlMutex);
    ReleaseThreadNum += n;
  }
  SarnTimer* AutoCtrlTimer() const { return m_pAutoCtrlTimer; }
};

// A task that exposes its protected state.
class ProbeTask : public SarnTask {
 public:
  using SarnTask::SarnTask;
  void SetId(unsigned short id) { m_usTaskID = id; }
  void SetInitiative(int mode) { m_iInitiative = mode; }
  int Initiative() const { return m_iInitiative; }
  unsigned short Finish() {
    ACE_Guard<ACE_Thread_Mutex> guard(m_StateMutex);
    return m_usFinish;
  }
  size_t QueuedFrames() const { return m_pMsgQueue->message_count(); }
  // The frame at the head of the queue (still queued), or null.
  CmdMSG* PeekHead() {
    ACE_Message_Block* block = nullptr;
    if (m_pMsgQueue->peek_dequeue_head(block, const_cast<ACE_Time_Value*>(&ACE_Time_Value::zero)) ==
        -1) {
      return nullptr;
    }
    return reinterpret_cast<CmdMSG*>(block->base());
  }
  void AddTimer(SarnTimer* timer) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    m_TimerList.push_back(timer);
  }
  size_t TimerCount() {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    return m_TimerList.size();
  }
  using SarnTask::FillCmdMsgHead;
};

// What a task saw of one frame it handled.
struct Delivery {
  char kind;  // 'Q' SarnTaskCmdRecv, 'R' SarnTaskCmdResp
  unsigned char msgType;
  unsigned int cmdCode;
  SarnErrorCode errCode;
  unsigned int seq;  // first four payload bytes, 0 without them
  ACE_thread_t thread;
  unsigned char state;  // the task's state while handling
  SarnTask* current;    // the task manager's GetCurrentTask while handling
};

inline void PutSeq(SarnCmdMSG* frame, unsigned int seq) { std::memcpy(frame->Payload(), &seq, 4); }

// A task that records every request and response it handles and then runs
// onFrame (set before the task can receive frames).  destroyed, when given,
// is set by the destructor.
class RecordingTask : public ProbeTask {
 public:
  RecordingTask(SarnTaskMgr* taskMgr, const char* name, std::atomic<bool>* destroyed = nullptr)
      : ProbeTask(taskMgr, name), m_pDestroyed(destroyed) {}
  ~RecordingTask() override {
    if (m_pDestroyed != nullptr) *m_pDestroyed = true;
  }

  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override { Record('Q', SARN_ERR_OK, pCmdMsg); }
  void SarnTaskCmdResp(SarnErrorCode errCode, CmdMSG* pCmdMsg) override {
    Record('R', errCode, pCmdMsg);
  }

  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries.size();
  }

  std::function<void(RecordingTask*, CmdMSG*)> onFrame;

 private:
  void Record(char kind, SarnErrorCode errCode, CmdMSG* pCmdMsg) {
    Delivery d{};
    d.kind = kind;
    d.msgType = pCmdMsg->MsgType;
    d.cmdCode = pCmdMsg->CmdCode;
    d.errCode = errCode;
    if (pCmdMsg->MsgLen >= 6) std::memcpy(&d.seq, pCmdMsg->Body() + 2, 4);
    d.thread = ACE_Thread::self();
    d.state = GetTaskState();
    d.current = m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->GetCurrentTask() : nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_deliveries.push_back(d);
    }
    if (onFrame) onFrame(this, pCmdMsg);
  }

  std::mutex m_mutex;
  std::vector<Delivery> m_deliveries;
  std::atomic<bool>* m_pDestroyed;
};

// One test's runtime: its own $SARN, an application manager, and a shutdown
// that ends every worker before anything is deleted.  Frames still live at
// the end (beyond those live at the start) are reported as leaks.
class Runtime {
 public:
  // instance: the process's own application manager (SarnAppMgr::Instance),
  // the one SarnGetAppMgr and the exported functions reach; released with
  // SarnAppMgr::Destroy once its threads have ended.
  explicit Runtime(bool instance = false)
      : m_lFramesBefore(SarnGetLiveFrameCount()),
        m_bInstance(instance),
        m_pAppMgr(instance ? SarnAppMgr::Instance() : new SarnAppMgr) {}
  ~Runtime() { Shutdown(); }

  SarnAppMgr* app() { return m_pAppMgr; }

  // Registers (and so later deletes) a task manager.  Returns once the
  // dispatch thread this made and, when opened now, the workers have started
  // and gone quiet, so that output a test captures afterwards holds none of
  // their start lines.
  template <typename Mgr>
  Mgr* Add(Mgr* taskMgr, bool openNow) {
    const unsigned char id = taskMgr->GetTaskMgrID();
    const bool newQueue = g_TaskmgrMsgQueue[id] == nullptr;
    m_pAppMgr->TMInsertTaskMgr(taskMgr, openNow);
    if (openNow) {
      EXPECT_TRUE(WaitUntil(
          [taskMgr] { return taskMgr->GetIdleThreadNum() == taskMgr->GetThreadNum(); }))
          << "workers of task manager " << int(id) << " did not start";
    }
    // The dispatch thread has written its start line once it took a wake-up
    // block off the queue.
    ACE_Message_Queue<ACE_MT_SYNCH>* queue = g_TaskmgrMsgQueue[id];
    if (newQueue && queue != nullptr && SarnPostDispWakeUp(id) == 0) {
      EXPECT_TRUE(WaitUntil([queue] { return queue->message_count() == 0; }))
          << "dispatch thread of task manager " << int(id) << " did not start";
    }
    return taskMgr;
  }

  // Sets the exit flag, wakes every sleeping worker and waits (bounded) for
  // all threads of the thread manager; true when they all ended.
  bool StopThreads() {
    SarnSetExitFlag();
    m_pAppMgr->ReleaseAllThread();
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(20);
    return m_pAppMgr->getThrdMgr()->wait(&deadline) == 0;
  }

  void Shutdown() {
    if (m_pAppMgr == nullptr) return;
    EXPECT_TRUE(StopThreads()) << "workers did not end";
    if (m_bInstance) {
      SarnAppMgr::Destroy();
    } else {
      delete m_pAppMgr;
    }
    m_pAppMgr = nullptr;
    SetSarnAppExit(false);
    EXPECT_EQ(m_lFramesBefore, SarnGetLiveFrameCount()) << "frames leaked";
  }

 private:
  TempSarnRoot m_root;
  long m_lFramesBefore;
  bool m_bInstance;
  SarnAppMgr* m_pAppMgr;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_TASKMGR_TESTUTIL_H_
