// The task table: insertion in scan order, removal, lookups and task ids.

#include <cerrno>
#include <cstring>

#include <ace/Guard_T.h>

#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "taskmgr/task_index.h"

// Keeps the task manager's list of tasks in step with an index over the same entries, mostly under
// m_TaskMutex. An insert settles the task's id, places it in the list, records that position in
// the index and then calls NoteIfReady_i. Removal undoes this in one lock hold and gives the id
// back, to the static flags or to the id pool depending on its range. A task that is running on
// its own initiative is only marked, and goes when its worker calls RemoveTask with workerDone
// set.
void SarnTaskMgr::TMInsertTask(SarnTask* pInstance) {
  SarnTraceGuard trace("SarnTaskMgr::TMInsertTask", SARN_TRACE_FRAME);
  // Failure is reported through errno alone, so a marker left by an earlier insert must go first
  // or this one would look failed too.
  if (errno == SARN_INSERT_TASK_ERRNO) errno = 0;
  if (pInstance == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "taskmgr(%d), TMInsertTask fail, input para pInstance=NULL\n",
                         m_ucTaskMgrID);
    return;
  }
  if (m_pTaskIDMgr == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "taskmgr(%d), TMInsertTask fail, m_pTaskIDMgr=NULL, errno=%d, return error info 9999\n",
        m_ucTaskMgrID, errno);
    delete pInstance;
    errno = SARN_INSERT_TASK_ERRNO;
    return;
  }
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  IncreaseThread_i(true);
  // An id already reserved through AllocReqID is kept.
  if (pInstance->m_usTaskID == 0) pInstance->m_usTaskID = m_pTaskIDMgr->AllocID();
  if (pInstance->m_usTaskID == 0) {
    const int savedErrno = errno;
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnTaskMgr::TMInsertTask(),alloc task ID failed, delete task,taskmgr=%d, taskname[%s], "
        "errno=%d, return error info 9999\n",
        m_ucTaskMgrID, pInstance->m_pTaskName != nullptr ? pInstance->m_pTaskName : "NULL",
        savedErrno);
    delete pInstance;
    // Set after the delete, which may change errno itself. The marker tells the caller that its
    // task no longer exists.
    errno = SARN_INSERT_TASK_ERRNO;
    return;
  }
  pInstance->FreshTaskIDForTimer();
  // Dynamic tasks first, in insertion order, then static tasks: insert right
  // after the last dynamic task.
  auto pos = m_TaskList.end();
  // Walks back from the end over static tasks and null entries. With D1, D2, S1, S2 it stops with
  // pos at S1, so the new task lands between D2 and S1; with no dynamic task it lands at the
  // front.
  while (pos != m_TaskList.begin()) {
    auto prev = std::prev(pos);
    if (*prev != nullptr && (*prev)->m_usTaskID > SARN_MAX_STATIC_TASK_ID) break;
    pos = prev;
  }
  m_pTaskIndex->Add(pInstance, pInstance->m_usTaskID, SarnTaskIndex::AFTER_DYNAMIC,
                    m_TaskList.insert(pos, pInstance));
  ++TaskNum;
  NoteIfReady_i(pInstance);
}

void SarnTaskMgr::TMInitInsertTask(SarnTask* pTaskInst) {
  if (pTaskInst == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "taskmgr[%d], TMInitInsertTask fail, input para pTaskInst[NULL]\n",
                         m_ucTaskMgrID);
    return;
  }
  // Set before the insert, because other threads can reach the task once it is listed.
  pTaskInst->m_iInitiative = 1;
  TMInsertTask(pTaskInst);
}

// Returns 1 on success and 0 on refusal. Unlike TMInsertTask, a refusal does not delete the task,
// so it stays with the caller.
int SarnTaskMgr::TMInsertStaticTask(SarnTask* pInstance, unsigned short id) {
  if (pInstance == nullptr || !SarnIsStaticTaskID(id)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "taskmgr[%d], TMInsertStaticTask fail, invalid input para. pInstance[0x%p], iID[%d]\n",
        m_ucTaskMgrID, static_cast<void*>(pInstance), id);
    return 0;
  }
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    // Test and set share one lock hold, so two callers cannot both claim the same id.
    if (m_bStaticIDUsed[id] != 0) {
      guard.release();
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "taskmgr[%d], TMInsertStaticTask fail, static task id[%d] is already used\n",
          m_ucTaskMgrID, id);
      return 0;
    }
    m_bStaticIDUsed[id] = 1;
    pInstance->m_usTaskID = id;
    pInstance->SarnSetTaskStateInterior(TASK_STATE_IDLE);
    m_pTaskIndex->Add(pInstance, id, SarnTaskIndex::AT_END,
                      m_TaskList.insert(m_TaskList.end(), pInstance));
    ++TaskNum;
    pInstance->FreshTaskIDForTimer();
    NoteIfReady_i(pInstance);
  }
  SarnOutputFrmtString("SarnTaskMgr[%d] Insert a Statictask[%d], task[0x%p], taskname[%s].\n",
                       m_ucTaskMgrID, id, static_cast<void*>(pInstance),
                       pInstance->m_pTaskName != nullptr ? pInstance->m_pTaskName : "");
  return 1;
}

// Takes no lock itself; RemoveTask calls it with m_TaskMutex held.
void SarnTaskMgr::ReleaseTaskID_i(unsigned short id) {
  if (SarnIsStaticTaskID(id)) {
    m_bStaticIDUsed[id] = 0;
  } else if (id > SARN_MAX_STATIC_TASK_ID && m_pTaskIDMgr != nullptr) {
    m_pTaskIDMgr->RevokeID(id);
  }
}

void SarnTaskMgr::RemoveTask(SarnTask* pInstance) { RemoveTask(pInstance, false); }

void SarnTaskMgr::RemoveTask(SarnTask* pInstance, bool workerDone) {
  if (pInstance == nullptr || m_pTaskIDMgr == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "taskmgr(%d), RemoveTask fail, something invalid. pInstance=0x%p, m_pTaskIDMgr=0x%lx\n",
        m_ucTaskMgrID, static_cast<void*>(pInstance),
        reinterpret_cast<unsigned long>(m_pTaskIDMgr));
    return;
  }
  bool found = false;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
    // The worker that ran the task gives it up in the same lock hold as the
    // removal, so no other thread can delete it in between.
    if (workerDone && pInstance->m_iInitiative == 2) pInstance->m_iInitiative = 1;
    SarnTaskIndex::ListPos it;
    if (m_pTaskIndex->Locate(pInstance, &it)) {
      // State 2 defers the removal: the task stays listed and keeps its id, and only m_usFinish
      // records the request.
      if (pInstance->m_iInitiative == 2) {
        {
          ACE_Guard<ACE_Thread_Mutex> state(pInstance->m_StateMutex);
          pInstance->m_usFinish = 1;
        }
        SarnOutputFrmtString(
            "SarnTaskMgr::RemoveTask, initative task id(%d) running, delay remove.\n",
            pInstance->m_usTaskID);
        return;
      }
      Unlist_i(it);
      --TaskNum;
      ReleaseTaskID_i(pInstance->m_usTaskID);
      found = true;
    }
  }
  if (found) {
    // Deleted after the lock is released, so the destructor does not run under m_TaskMutex. By now
    // the task is out of both list and index, so lookups cannot return it.
    delete pInstance;
  } else {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskMgr::RemoveTask, Not found the task!!\n");
  }
}

// Neither locks nor deletes: the caller still has the object to dispose of.
void SarnTaskMgr::RemoveTask_i(SarnTask* pInstance) {
  if (pInstance == nullptr || m_pTaskIDMgr == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "taskmgr(%d), RemoveTask_i fail, something invalid. pInstance=0x%p, m_pTaskIDMgr=0x%p\n",
        m_ucTaskMgrID, static_cast<void*>(pInstance), static_cast<void*>(m_pTaskIDMgr));
    return;
  }
  SarnTaskIndex::ListPos it;
  if (m_pTaskIndex->Locate(pInstance, &it)) Unlist_i(it);
  --TaskNum;
  ReleaseTaskID_i(pInstance->m_usTaskID);
}

void SarnTaskMgr::Unlist_i(std::list<SarnTask*>::iterator it) {
  // The index entry goes first, since erase invalidates the iterator that is read here.
  m_pTaskIndex->Remove(*it);
  m_TaskList.erase(it);
}

// The lock covers the lookup only, not later use of the returned pointer.
SarnTask* SarnTaskMgr::FindTaskByID(unsigned short id) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  return FindTaskByID_i(id);
}

SarnTask* SarnTaskMgr::FindTaskByID_i(unsigned short id) { return m_pTaskIndex->Find(id); }

SarnTask* SarnTaskMgr::FindTaskByName(const char* name) {
  if (name == nullptr) return nullptr;
  ACE_Guard<ACE_Thread_Mutex> guard(m_TaskMutex);
  // Scans in list order, so if names repeat, a dynamic task is found before a static one.
  for (SarnTask* task : m_TaskList) {
    if (task != nullptr && task->m_pTaskName != nullptr &&
        std::strcmp(task->m_pTaskName, name) == 0) {
      return task;
    }
  }
  return nullptr;
}

// Repeated calls return the same id; 0 means bad input or that no id could be allocated.
unsigned short SarnTaskMgr::AllocReqID(SarnTask* pInstance) {
  if (pInstance == nullptr || m_pTaskIDMgr == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnTaskMgr::AllocReqID fail, something invalid. pInstance=0x%p, m_pTaskIDMgr=0x%lx\n",
        static_cast<void*>(pInstance), reinterpret_cast<unsigned long>(m_pTaskIDMgr));
    return 0;
  }
  if (pInstance->m_usTaskID == 0) pInstance->m_usTaskID = m_pTaskIDMgr->AllocID();
  return pInstance->m_usTaskID;
}

unsigned short SarnTaskMgr::GetFreeTaskIDNum() {
  // Static ids do not come from this pool: the stress test expects 65505 - 300 = 65205 free with
  // 300 dynamic and 30 static tasks. Without an id manager the answer is 0, as for an exhausted
  // pool.
  return m_pTaskIDMgr != nullptr ? m_pTaskIDMgr->GetFreeTaskIDNum() : 0;
}
