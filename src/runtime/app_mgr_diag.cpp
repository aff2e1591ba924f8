// SarnAppMgr: the message monitor's installation and copies, and DumpInfo.

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>

#include "baseutil/baseutil.h"
#include "frame/codec.h"
#include "frame/frame_block.h"
#include "link/app_handler.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/config_internal.h"
#include "sarn/app_mgr.h"
#include "sarn/msg_mon.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"

namespace {

// Passes copies of frames to an installed monitor task and writes the manager's state to the
// trace. StartMsgMonitor installs the one monitor, NotifyMsgMonTask queues a private host-order
// copy of each frame to it, and StopMsgMontor detaches it. All three take m_MsgMonMutex, so no
// copy is queued to a monitor that has been detached.
std::atomic<int> g_iDumpInfoSeq(0);

}  // namespace

// A second monitor is refused until the first has been stopped. The manager keeps only a borrowed
// pointer.
bool SarnAppMgr::StartMsgMonitor(SarnMsgMonTask* pTask) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgMonMutex);
  if (pTask == nullptr || m_pMsgMonTask != nullptr) return false;
  m_pMsgMonTask = pTask;
  pTask->open(0);
  return true;
}

SarnMsgMonTask* SarnAppMgr::StopMsgMontor() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgMonMutex);
  SarnMsgMonTask* task = m_pMsgMonTask;
  if (task == nullptr) return nullptr;
  // Stopped while the lock is held; a notifier waiting for the lock then finds the pointer null
  // and leaves. The caller gets the task back undeleted.
  task->stop();
  m_pMsgMonTask = nullptr;
  return task;
}

void SarnAppMgr::NotifyMsgMonTask(const CmdMSG* pMsg, bool inNetworkOrder) {
  SarnTraceGuard trace("SarnAppMgr::NotifyMsgMonTask", SARN_TRACE_FRAME);
  // A shortcut for when no monitor is installed; the test under the lock decides, as the monitor
  // may go in between.
  if (pMsg == nullptr || m_pMsgMonTask == nullptr) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_MsgMonMutex);
  SarnMsgMonTask* monitor = m_pMsgMonTask;
  if (monitor == nullptr) return;
  trace.PrintAppend("m_pMsgMonTask[0x%p]", static_cast<void*>(monitor));
  // The size needs the length in host order: a body of 2 read unconverted on a little-endian
  // machine would be 33554432.
  const unsigned int msgLen = inNetworkOrder ? ntohl(pMsg->MsgLen) : pMsg->MsgLen;
  const unsigned int total = CMDMSG_HEADLEN + msgLen;
  CmdMSG* copy = new (total) CmdMSG;
  if (copy == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::NotifyMsgMonTask, failed to new CmdMSG");
    return;
  }
  // The body is copied as it stands and only the copy's header is converted, so the caller's frame
  // is unchanged.
  std::memcpy(static_cast<void*>(copy), pMsg, total);
  if (inNetworkOrder) SarnMsgHeaderToHost(copy);
  ACE_Message_Block* block = SarnNewFrameBlock(copy);
  if (block == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::NotifyMsgMonTask, failed to new ACE_Message_Block");
    delete copy;
    return;
  }
  // On success frame and block pass to the monitor; on failure both are freed here.
  if (monitor->putq(block) == -1) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::NotifyMsgMonTask, failed to putq");
    delete copy;
    block->release();
  }
}

void SarnAppMgr::DumpInfo() {
  SarnTraceGuard trace("SarnAppMgr::DumpInfo");
  // The number pairs the begin and end lines when several dumps interleave.
  const int seq = g_iDumpInfoSeq++;
  SarnOutputFrmtString("SarnAppMgr[0x%p] DumpInfo begin[%d]", static_cast<void*>(this), seq);
  SarnOutputFrmtString(
      "LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR=%d, LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR=%d.",
      LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR.load(), LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR.load());
  if (m_pHandler != nullptr) {
    ACE_INET_Addr peer;
    m_pHandler->GetStream().get_remote_addr(peer);
    char line[1024];
    std::snprintf(line, sizeof(line), "MDP IP is %x:[%d](%d), ConfigDir is %s",
                  peer.get_ip_address(), peer.get_port_number(),
                  static_cast<int>(m_pHandler->get_handle()), g_SarnCfgFileName.c_str());
    SarnOutputString_i(line);
  }
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
    for (SarnTaskMgr* taskMgr : m_lstTaskMgr) {
      if (taskMgr != nullptr) taskMgr->DumpInfo();
    }
  }
  SarnOutputFrmtString("SarnAppMgr[0x%p] DumpInfo end[%d]", static_cast<void*>(this), seq);
}
