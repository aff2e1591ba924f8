#ifndef SARN_TESTS_SUPPORT_TASK_TALK_TESTUTIL_H_
#define SARN_TESTS_SUPPORT_TASK_TALK_TESTUTIL_H_

// Helpers of the timer, send and synchronous-wait tests: a thread that runs
// a reactor's event loop, and a task that records what its timers and
// handlers saw and exposes the queue and serial-number state.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <ace/Reactor.h>
#include <ace/Thread.h>

#include "runtime/app_mgr_internal.h"
#include "sarn/task.h"
#include "frame/frame_block.h"
#include "support/taskmgr_testutil.h"

namespace sarn_test {

// Runs the event loop of a reactor on its own thread until Stop (or
// destruction), as the application's thread does in a process.
class ReactorLoop {
 public:
  explicit ReactorLoop(ACE_Reactor* reactor) : m_pReactor(reactor) {
    m_thread = std::thread([this] {
      m_pReactor->owner(ACE_Thread::self());
      while (!m_bStop.load()) {
        ACE_Time_Value wait(0, 100000);  // bounds Stop even without the wake-up
        m_pReactor->handle_events(wait);
      }
    });
  }
  ~ReactorLoop() { Stop(); }
  ReactorLoop(const ReactorLoop&) = delete;
  ReactorLoop& operator=(const ReactorLoop&) = delete;

  // Ends the loop through a flag of its own and a wake-up: the reactor's
  // stop flag is read by the loop's thread without a lock, so no other
  // thread may set it while the loop runs.
  void Stop() {
    if (!m_thread.joinable()) return;
    m_bStop = true;
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    m_pReactor->notify(nullptr, ACE_Event_Handler::EXCEPT_MASK, &noWait);
    m_thread.join();
  }

 private:
  ACE_Reactor* m_pReactor;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// The process identity frames are built from, for one test: set on
// construction, cleared on destruction.
class OwnIdentity {
 public:
  OwnIdentity(unsigned short procId, unsigned short handle, unsigned short desk) {
    g_AppInstProcID = procId;
    g_AppInstProcHandle = handle;
    g_AppInstDeskID = desk;
  }
  ~OwnIdentity() { g_AppInstProcID = g_AppInstProcHandle = g_AppInstDeskID = 0; }
  OwnIdentity(const OwnIdentity&) = delete;
  OwnIdentity& operator=(const OwnIdentity&) = delete;
};

// A frame as task from builds one: the sender half filled by FillCmdMsgHead,
// addressed to task manager receiverModule of process procId/procHandle, and
// payloadLen zeroed payload bytes after the module bytes.
inline SarnCmdMSG* NewTaskFrame(const SarnTask& from, unsigned char type, unsigned short procId,
                                unsigned short procHandle, unsigned int cmd,
                                unsigned char senderModule, unsigned char receiverModule,
                                unsigned int payloadLen = 0) {
  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + payloadLen) SarnCmdMSG;
  if (frame == nullptr) return nullptr;
  frame->MsgLen = 2 + payloadLen;  // the extent FillCmdMsgHead clears
  from.FillCmdMsgHead(frame);
  frame->MsgType = type;
  frame->ReceiverProcID = procId;
  frame->ReceiverProcHandle = procHandle;
  frame->CmdCode = cmd;
  frame->MsgLen = 2 + payloadLen;
  frame->SenderModule = senderModule;
  frame->ReceiverModule = receiverModule;
  return frame;
}

// One time-out callback or interval expiry as the task saw it.
struct TimerEvent {
  long timerId;  // interval expiries; -1 for a time-out callback
  int callback;  // which time-out callback (1 or 2), 0 for intervals
  ACE_thread_t thread;
  SarnTask* current;  // the task manager's GetCurrentTask meanwhile
};

class TalkTask : public RecordingTask {
 public:
  using RecordingTask::RecordingTask;
  using SarnTask::SarnSendCmdMsg;
  using SarnTask::TimerReactor;

  void OnTimeOut() { Note(-1, 1); }
  void OnOtherTimeOut() { Note(-1, 2); }
  void SarnTaskTimeInterval(long timerId) override { Note(timerId, 0); }

  static SarnTaskCallBack TimeOutCB() {
    return static_cast<SarnTaskCallBack>(&TalkTask::OnTimeOut);
  }
  static SarnTaskCallBack OtherCB() {
    return static_cast<SarnTaskCallBack>(&TalkTask::OnOtherTimeOut);
  }

  std::vector<TimerEvent> TimerEvents() {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_events;
  }
  // Time-out callbacks of that kind / expiries of that interval timer.
  int Fired(int callback) {
    int n = 0;
    for (const TimerEvent& e : TimerEvents()) n += (e.callback == callback && callback != 0);
    return n;
  }
  int Expiries(long timerId) {
    int n = 0;
    for (const TimerEvent& e : TimerEvents()) n += (e.callback == 0 && e.timerId == timerId);
    return n;
  }

  // Appends a frame to the task's own queue as Dispatch does.
  void QueueTail(CmdMSG* frame) {
    ACE_Message_Block* block = SarnNewFrameBlock(frame);
    ASSERT_NE(nullptr, block);
    ASSERT_NE(-1, m_pMsgQueue->enqueue_tail(block, nullptr));
  }
  // Takes every queued frame out (the caller deletes them).
  std::vector<CmdMSG*> DrainQueue() {
    std::vector<CmdMSG*> frames;
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    ACE_Message_Block* block = nullptr;
    while (!m_pMsgQueue->is_empty() && m_pMsgQueue->dequeue_head(block, &noWait) != -1) {
      frames.push_back(SarnBlockFrame(block));
      block->release();
    }
    return frames;
  }

  // Records kept after cancellation until their frames are handled.
  size_t RetiredTimers() {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TimerMutex);
    return m_RetiredTimers.size();
  }

  void SetLastSn(unsigned short sn) { m_usLastMsgSn = sn; }
  unsigned short LastSn() const { return m_usLastMsgSn; }
  std::set<unsigned short> SnInUse() {
    ACE_Guard<ACE_Thread_Mutex> guard(m_MsgSnMutex);
    return m_SyncMsgSnSet;
  }
  void MarkSnInUse(unsigned short from, unsigned short to) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_MsgSnMutex);
    for (unsigned int sn = from; sn <= to; ++sn) {
      m_SyncMsgSnSet.insert(static_cast<unsigned short>(sn));
    }
  }

 private:
  void Note(long timerId, int callback) {
    TimerEvent e{timerId, callback, ACE_Thread::self(),
                 m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->GetCurrentTask() : nullptr};
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_events.push_back(e);
  }

  std::mutex m_eventMutex;
  std::vector<TimerEvent> m_events;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_TASK_TALK_TESTUTIL_H_
