// The message monitor's threads: started by StartMsgMonitor, fed copies by
// NotifyMsgMonTask, stopped by StopMsgMontor with one stop marker each.

#include "sarn/msg_mon.h"

#include <new>

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread_Manager.h>

#include "baseutil/baseutil.h"
#include "frame/frame_block.h"

namespace {

unsigned long SelfID() { return static_cast<unsigned long>(ACE_OS::thr_self()); }

// A stop marker travels in a block of type MB_STOP, which only stop() makes:
// copies of frames always come in data blocks, so no frame from the wire can
// end a monitor thread, whatever its header holds.
bool IsStopMarker(const ACE_Message_Block* block) {
  return block->msg_type() == ACE_Message_Block::MB_STOP;
}

}  // namespace

SarnMsgMonTask::SarnMsgMonTask(int threadNum)
    : ACE_Task<ACE_MT_SYNCH>(ACE_Thread_Manager::instance()),
      m_iMonThreadNum(threadNum),
      m_iRunThreadNum(0),
      m_ThreadNumCond(m_ThreadNumMutex) {}

SarnMsgMonTask::~SarnMsgMonTask() {
  // Copies no thread took (a monitor never opened, or stopped early).
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value now = ACE_OS::gettimeofday();
  // The deadline is the current time, so getq does not block if the queue turns out to be empty.
  while (!msg_queue()->is_empty() && getq(block, &now) != -1) {
    // The block does not free the frame, so the frame is deleted separately, and first, while the
    // block can still be asked for it.
    delete SarnBlockFrame(block);
    block->release();
  }
}

int SarnMsgMonTask::open(void*) {
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_ThreadNumMutex);
    m_iRunThreadNum = 0;
  }
  // A count below 1 is not an error: open succeeds and no thread runs.
  if (m_iMonThreadNum < 1) return 0;
  return activate(THR_NEW_LWP | THR_DETACHED, m_iMonThreadNum) == -1 ? -1 : 0;
}

int SarnMsgMonTask::svc() {
  SarnOutputFrmtString("SarnMsgMonTask thread start, thread id is 0x%lx.\n", SelfID());
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_ThreadNumMutex);
    ++m_iRunThreadNum;
  }
  CmdMSG* marker = nullptr;
  ACE_Message_Block* markerBlock = nullptr;
  while (marker == nullptr) {
    ACE_Message_Block* block = nullptr;
    if (getq(block) == -1) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnMsgMonTask::svc getq failed.\n");
      // A closed queue gives nothing more; stop asking.
      if (msg_queue()->deactivated()) break;
      continue;
    }
    CmdMSG* frame = SarnBlockFrame(block);
    if (frame == nullptr) {
      block->release();
      continue;
    }
    if (IsStopMarker(block)) {
      marker = frame;
      markerBlock = block;
      break;
    }
    ProcessMonMsg(frame);
    delete frame;
    block->release();
  }
  delete marker;
  if (markerBlock != nullptr) markerBlock->release();
  SarnOutputFrmtString("SarnMsgMonTask thread exit, thread id is 0x%lx.\n", SelfID());
  return 0;
}

// ACE calls this on each thread as its svc returns. The count changes under the mutex stop waits
// with, so the wakeup cannot slip between its test and its wait.
int SarnMsgMonTask::close(u_long) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_ThreadNumMutex);
  --m_iRunThreadNum;
  m_ThreadNumCond.broadcast();
  return 0;
}

int SarnMsgMonTask::stop() {
  int running = 0;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_ThreadNumMutex);
    running = m_iRunThreadNum;
  }
  for (int i = 0; i < running; ++i) {
    CmdMSG* marker = new (SARN_CMDMSG_HEADLEN) CmdMSG;
    if (marker == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnMsgMonTask::stop,failed to new CMDMSG\n");
      return -1;
    }
    marker->MsgType = MSG_MONITOR_STOP;
    marker->CmdCode = SARN_MSGMON_STOP_CMD;
    ACE_Message_Block* block = new (std::nothrow)
        ACE_Message_Block(reinterpret_cast<const char*>(marker), SARN_CMDMSG_HEADLEN);
    if (block == nullptr) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnMsgMonTask::stop,failed to new ACE_Message_Block\n");
      delete marker;
      return -1;
    }
    block->msg_type(ACE_Message_Block::MB_STOP);
    if (putq(block) == -1) {
      delete marker;
      block->release();
      return -1;
    }
  }
  // Each thread signals as it leaves; a look at least every second.
  ACE_Guard<ACE_Thread_Mutex> guard(m_ThreadNumMutex);
  while (m_iRunThreadNum >= 1) {
    ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(1);
    m_ThreadNumCond.wait(&until);
  }
  return 0;
}
