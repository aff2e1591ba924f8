// Timer expiries of a task manager: every timer scheduled with the task
// manager as handler ends here, on the reactor thread, and leaves as a block
// on the task manager's inbound queue.  Tasks see their timers only as timer
// frames on their own worker thread.

#include <cstring>
#include <new>

#include <ace/Message_Block.h>

#include "runtime/registry.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"

namespace {

// Storage of a timer frame: the header and the record's address, rounded up.
const unsigned int kTimerFrameLen = 64;

}  // namespace

int SarnTaskMgr::handle_timeout(const ACE_Time_Value& current_time, const void* act) {
  SarnMsgQueue* queue = g_TaskmgrMsgQueue[m_ucTaskMgrID];
  if (queue == nullptr) {
    SarnOutputFrmtString(
        "SarnTaskMgr::handle_timeout TaskMgrInstance[0x%p][%d]not init or destroyed",
        static_cast<void*>(this), m_ucTaskMgrID);
    return 0;
  }
  if (queue->is_full()) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskMgr::handle_timeout error: [TMGRID=%d] is full!", m_ucTaskMgrID);
    return 0;
  }
  if (act == nullptr) return 0;
  // The task owns the record; it cancels the timer here before it frees or
  // retires it, so the record lives while this runs.
  SarnTimer* record = static_cast<SarnTimer*>(const_cast<void*>(act));

  if (AutoCtrlThread && m_pAutoCtrlTimer != nullptr &&
      m_pAutoCtrlTimer->m_lTimerID == record->m_lTimerID) {
    ACE_Message_Block* tick = new (std::nothrow)
        ACE_Message_Block(SARN_DISP_AUTOCTRL_BLOCK_SIZE, ACE_Message_Block::MB_PROTO);
    if (tick == nullptr) return 0;
    if (queue->enqueue_tail(tick, nullptr) == -1) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnTaskMgr::handle_timeout AutoCtrlThread Timer[TMGRID=%d], enqueue_tail fail.",
          m_ucTaskMgrID);
      tick->release();
    }
    return 0;
  }

  // A task timer.  A record armed before its task had an id addresses
  // nobody.
  const unsigned short taskId = record->m_usTaskID;
  if (taskId == 0) return 0;
  CmdMSG* frame = new (kTimerFrameLen) CmdMSG;
  if (frame == nullptr) return 0;
  frame->MsgType = MSG_TIMER;
  frame->ReceiverCmdHandle = taskId;
  // The body holds the record's address in native pointer width.
  frame->MsgLen = sizeof(record);
  std::memcpy(frame->Body(), &record, sizeof(record));

  queue = g_TaskmgrMsgQueue[m_ucTaskMgrID];
  if (queue == nullptr) {
    delete frame;
    return 0;
  }
  ACE_Message_Block* block = SarnNewFrameBlock(frame);
  ++record->m_iFramesOut;  // before the task can see the frame
  if (block == nullptr || queue->enqueue_tail(block, nullptr) == -1) {
    --record->m_iFramesOut;
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnTaskMgr::handle_timeout Timer[TMGRID=%d,TASKID=%d,TIMERID=%d]enqueue_tail fail.",
        m_ucTaskMgrID, taskId, static_cast<int>(record->m_lTimerID));
    if (block != nullptr) block->release();
    delete frame;
  }
  return 0;
}
