// The registry of task managers, their inbound queues and dispatch threads,
// and the hooks of the application manager.

#include "runtime/registry.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <optional>

#include "link/app_handler.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/app_mgr_link_host.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "frame/frame_block.h"
#include "support/spin_wait.h"

// Active and halted task managers are kept in two lists under one mutex, while each id's inbound
// queue sits in a global array and is drained by its own thread. Inserting a manager creates the
// queue and starts the thread, which sorts the blocks it takes and passes frames to the manager. A
// manager moved between the lists keeps its queue and thread, because the thread holds its own
// pointer and does not look at the lists. At shutdown the exit flag must be set before
// ReleaseAllThread posts wake-ups. The message hooks are separate state, each behind its own
// read/write lock.
ACE_Message_Queue<ACE_MT_SYNCH>* g_TaskmgrMsgQueue[SARN_MAX_TASKMGR_COUNT] = {};

namespace {

// The task manager's id as the dispatch thread's log lines show it.
int IdOf(SarnTaskMgr* taskMgr) { return static_cast<int>(taskMgr->GetTaskMgrID()); }

// failHost: the link host that answers a failed dispatch (the process's).
void DispatchOne(bool haveHandler, SarnLinkHost* failHost, SarnTaskMgr* taskMgr, CmdMSG* frame) {
  if (taskMgr->Dispatch(frame) >= 0) return;
  if (haveHandler) {
    if (SarnAppHandler::SendDispatchFailMsg(failHost, static_cast<SarnCmdMSG*>(frame)) == -1)
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskmgrMsgDisp_svc invoke SendDispatchFailMsg return TMGR_FAIL");
  } else {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskmgrMsgDisp_svc appmgr or handler null");
  }
  char line[128];
  std::snprintf(line, sizeof(line),
                "SarnTaskmgrMsgDisp_svc, CMD=%u, TaskmgrID=%d, TaskID=%d, Disptch fail!\n",
                frame->CmdCode, IdOf(taskMgr), static_cast<int>(frame->ReceiverCmdHandle));
  SarnOutputLevelString(SARN_LOG_WARNING, line);
  delete frame;
}

}  // namespace

ACE_THR_FUNC_RETURN SarnTaskmgrMsgDisp_svc(void* arg) {
  SarnTaskmgrDispArg* disp = static_cast<SarnTaskmgrDispArg*>(arg);
  SarnAppMgr* appMgr = disp->pAppMgr;
  SarnTaskMgr* taskMgr = disp->pTaskMgr;
  const int id = IdOf(taskMgr);
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = g_TaskmgrMsgQueue[id];
  std::optional<SarnTraceGuard> guard;
  guard.emplace("SarnTaskmgrMsgDisp_svc", SARN_TRACE_FRAME);
  SarnOutputFrmtString("SarnTaskmgrMsgDisp_svc [%d]thread start.", id);
  while (!SarnIsExit()) {
    int level = g_bSarnRunTimePrintFlag.load(std::memory_order_relaxed);
    // emplace ends the current guard (its exit line) before the new one opens.
    if (level >= 1 && !guard->IsOpen()) {
      guard.emplace("SarnTaskmgrMsgDisp_svc adjusted", SARN_TRACE_FRAME);
    } else if (level < 1 && guard->IsOpen()) {
      guard.emplace("SarnTaskmgrMsgDisp_svc", SARN_TRACE_FRAME);
    }

    ACE_Message_Block* block = nullptr;
    // A frame that follows the last one closely is taken without sleeping.
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (!SarnSpinUntil([&] { return queue->dequeue_head(block, &noWait) != -1; }) &&
        queue->dequeue_head(block) == -1) {
      continue;
    }
    if (block == nullptr) continue;
    if (block->msg_type() == ACE_Message_Block::MB_PROTO &&
        block->size() == SARN_DISP_WAKEUP_BLOCK_SIZE) {
      block->release();
      continue;
    }
    if (block->msg_type() == ACE_Message_Block::MB_PROTO &&
        block->size() == SARN_DISP_AUTOCTRL_BLOCK_SIZE) {
      block->release();
      if (taskMgr != nullptr) taskMgr->ThreadsAutoCtrl();
      continue;
    }
    CmdMSG* frame = SarnBlockFrame(block);
    block->release();
    if (frame != nullptr)
      DispatchOne(appMgr != nullptr && appMgr->m_pHandler != nullptr,
                  SarnAppMgr::InstanceLinkHost(), taskMgr, frame);
  }
  SarnOutputFrmtString("SarnTaskmgrMsgDisp_svc [%d]thread exit.", id);
  delete disp;
  return 0;
}

// The registry keeps the pointer itself. A second manager with an id already in use is listed, but
// gets no queue or thread of its own.
void SarnAppMgr::TMInsertTaskMgr(SarnTaskMgr* pTaskMgr, bool openNow) {
  if (pTaskMgr == nullptr) return;
  // Used directly as an index into the queue array and the ownership flags, so it must be below
  // SARN_MAX_TASKMGR_COUNT.
  const unsigned char id = pTaskMgr->GetTaskMgrID();
  if (m_pThdMgr != nullptr && g_TaskmgrMsgQueue[id] == nullptr) {
    ACE_Message_Queue<ACE_MT_SYNCH>* queue = new ACE_Message_Queue<ACE_MT_SYNCH>(16384, 16384);
    // These calls replace the marks given to the constructor. With both equal, a writer blocked on
    // a full queue may go on as soon as the queue is back down to the mark.
    queue->high_water_mark(SARN_TASK_QUEUE_WATERMARK);
    queue->low_water_mark(SARN_TASK_QUEUE_WATERMARK);
    // Must be stored before the spawn: the new thread reads this slot once, at its start.
    g_TaskmgrMsgQueue[id] = queue;
    m_bOwnTaskMgrQueue[id] = true;
    SarnTaskmgrDispArg* disp = new SarnTaskmgrDispArg{this, pTaskMgr};
    if (m_pThdMgr->spawn(SarnTaskmgrMsgDisp_svc, disp, THR_NEW_LWP | THR_JOINABLE) == -1) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnAppMgr::TMInsertTaskMgr spawn dispatch thread fail, TaskmgrID=%d",
                           static_cast<int>(id));
      // A thread that never started cannot delete its argument.
      delete disp;
    }
  }
  // Opened before it is listed, so lookups cannot find it half-way through open. With openNow
  // false, Check opens it later.
  if (openNow) pTaskMgr->open(0);
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  m_lstTaskMgr.push_back(pTaskMgr);
}

void SarnAppMgr::TMDynInsertTaskMgr(SarnTaskMgr* pTaskMgr) { TMInsertTaskMgr(pTaskMgr, true); }

namespace {

// Moves every occurrence of taskMgr from one list to the end of the other.
void MoveAll(std::list<SarnTaskMgr*>& from, std::list<SarnTaskMgr*>& to, SarnTaskMgr* taskMgr) {
  // The two lists must differ, or appended entries would be met again without end. Moving A from
  // {A, B, A} to {C} leaves {B} and {C, A, A}; if A is absent, nothing changes.
  for (std::list<SarnTaskMgr*>::iterator it = from.begin(); it != from.end();) {
    if (*it == taskMgr) {
      to.push_back(*it);
      it = from.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds the list mutex. If several managers share an id, the one nearest the front
// wins.
SarnTaskMgr* FirstWithId(const std::list<SarnTaskMgr*>& list, unsigned char id) {
  for (SarnTaskMgr* taskMgr : list) {
    if (taskMgr != nullptr && taskMgr->GetTaskMgrID() == id) return taskMgr;
  }
  return nullptr;
}

}  // namespace

// Both lists change under one lock, so no lookup sees the manager missing from both. Its queue is
// still served while it is halted.
void SarnAppMgr::TMHaltTaskMgr(SarnTaskMgr* pTaskMgr) {
  if (pTaskMgr == nullptr) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  MoveAll(m_lstTaskMgr, m_lstHaltTaskMgr, pTaskMgr);
}

// The manager returns at the end of the list: halting and rerunning A in {A, B} gives {B, A},
// which changes the order of later searches.
void SarnAppMgr::TMRerunTaskMgr(SarnTaskMgr* pTaskMgr) {
  if (pTaskMgr == nullptr) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  MoveAll(m_lstHaltTaskMgr, m_lstTaskMgr, pTaskMgr);
}

// The mutex covers the search only, not the caller's use of the result.
SarnTaskMgr* SarnAppMgr::FindTaskMgrByID(unsigned char taskMgrID) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  return FirstWithId(m_lstTaskMgr, taskMgrID);
}

SarnTaskMgr* SarnAppMgr::FindHaltTaskMgrByID(unsigned char taskMgrID) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  return FirstWithId(m_lstHaltTaskMgr, taskMgrID);
}

SarnTask* SarnAppMgr::GetCurrentTask() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  for (SarnTaskMgr* taskMgr : m_lstTaskMgr) {
    if (taskMgr == nullptr) continue;
    // Runs with the list mutex held, so it must not call back into methods that take that mutex,
    // which is not recursive.
    SarnTask* task = taskMgr->GetCurrentTask();
    if (task != nullptr) return task;
  }
  return nullptr;
}

// Halted managers are left alone. open runs under the list mutex here, unlike in TMInsertTaskMgr,
// so it must not call the registry's locking methods.
void SarnAppMgr::Check() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMgrListMutex);
  for (SarnTaskMgr* taskMgr : m_lstTaskMgr) {
    if (taskMgr != nullptr && !taskMgr->IsOpen()) taskMgr->open(0);
  }
}

int SarnPostDispWakeUp(int id) {
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = g_TaskmgrMsgQueue[id];
  if (queue == nullptr) return 0;
  ACE_Message_Block* block =
      new ACE_Message_Block(SARN_DISP_WAKEUP_BLOCK_SIZE, ACE_Message_Block::MB_PROTO);
  // Never waits for room: a full queue has a frame for its thread anyway.
  ACE_Time_Value now = ACE_OS::gettimeofday();
  if (queue->enqueue_tail(block, &now) == -1) {
    // The queue owns a block only once it has accepted it.
    block->release();
    return -1;
  }
  return 0;
}

void SarnFreeQueuedBlocks(ACE_Message_Queue<ACE_MT_SYNCH>* queue) {
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value now = ACE_OS::gettimeofday();
  // The deadline has passed before the loop begins, so the dequeue cannot block even if another
  // thread takes the last block after the is_empty test.
  while (!queue->is_empty() && queue->dequeue_head(block, &now) != -1) {
    // Only data blocks carry a frame address; the marker blocks have none to delete.
    if (block->msg_type() == ACE_Message_Block::MB_DATA) delete SarnBlockFrame(block);
    block->release();
  }
}

// Walks the lists without the registry mutex: called at shutdown only, when
// no list changes any more.
void SarnAppMgr::ReleaseAllThread() {
  // Halted managers are included because their threads must end too. Each is asked to release as
  // many waiters as it has threads.
  for (const std::list<SarnTaskMgr*>* list : {&m_lstTaskMgr, &m_lstHaltTaskMgr}) {
    for (SarnTaskMgr* taskMgr : *list) {
      if (taskMgr != nullptr) taskMgr->ReleaseWaitingThread(taskMgr->GetThreadNum());
    }
  }
  // A dispatch thread blocks on its queue until a block arrives; without one
  // it would never see the exit flag.
  for (int id = 0; id < SARN_MAX_TASKMGR_COUNT; ++id) {
    // Without the exit flag set beforehand, a thread would consume the wake-up, find no reason to
    // stop and sleep again.
    if (m_bOwnTaskMgrQueue[id]) SarnPostDispWakeUp(id);
  }
}

int SarnAppMgr::SetPreHandleMsgFunc(SarnHandleMsgFunc func) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_HandleMsgBefDispLock);
  m_pfunHandleMsgBefDisp = func;
  return 0;
}

// Returns a copy of the pointer, so a caller may still run the previous hook just after it was
// replaced.
SarnHandleMsgFunc SarnAppMgr::GetPreHandleMsgFunc() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_HandleMsgBefDispLock);
  return m_pfunHandleMsgBefDisp;
}

int SetPreWorkTaskMsgFunc(SarnHandleMsgFunc func) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(g_HandleMsgBefTaskWorkLock);
  g_pfunHandleMsgBefTaskWork = func;
  return 0;
}

namespace {

// Stores func in slot under the write side of lock and logs setLine with its
// address; 0.
template <typename Func>
int StoreHook(Func& slot, ACE_RW_Thread_Mutex& lock, Func func, const char* setLine) {
  // Logging under the lock keeps the log lines in the order of the stores. setLine is a format
  // string and must take exactly one pointer.
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(lock);
  slot = func;
  SarnOutputFrmtString(setLine, reinterpret_cast<void*>(func));
  return 0;
}

}  // namespace

// A null func or a type other than 0 or 1 returns 1 and leaves the stored hooks as they were, so a
// hook can be replaced here but not cleared.
int SarnAppMgr::RegEventMsgHandler(int type, SarnEventMsgFunc func) {
  SarnTraceGuard trace("SarnAppHandler::RegEventMsgHandler");
  if (func == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::RegEventMsgHandler pFunc is null.");
    return 1;
  }
  if (type == 0)
    return StoreHook(m_pProcInFunc, m_ProcInFuncLock, func,
                     "SarnAppMgr::RegEventMsgHandler set m_pProcInFunc=0x%p.");
  if (type == 1)
    return StoreHook(m_pProcBtwFunc, m_ProcBtwFuncLock, func,
                     "SarnAppMgr::RegEventMsgHandler set m_pProcBtwFunc=0x%p.");
  SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::RegEventMsgHandler iType is error.");
  return 1;
}

// Follows the rules of RegEventMsgHandler, but factories have their own slots and locks, so
// storing one does not wait for readers of the event hooks.
int SarnAppMgr::RegTaskFactory(int type, SarnGnlTaskFactory func) {
  SarnTraceGuard trace("SarnAppHandler::RegTaskFactory");
  if (func == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::RegTaskFactory pFunc is null.");
    return 1;
  }
  if (type == 0)
    return StoreHook(m_pProcInFactoryFunc, m_ProcInFactoryLock, func,
                     "SarnAppMgr::RegTaskFactory set m_pProcInFactoryFunc=0x%p.");
  if (type == 1)
    return StoreHook(m_pProcBtwFactoryFunc, m_ProcBtwFactoryLock, func,
                     "SarnAppMgr::RegTaskFactory set m_pProcBtwFactoryFunc=0x%p.");
  SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppMgr::RegTaskFactory iType is error.");
  return 1;
}
