// The task manager of general tasks and its creation from descriptor tables.

#include "sarn/gnl_task_mgr.h"

#include <new>

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>

#include "runtime/config_internal.h"
#include "sarn/app_mgr.h"
#include "sarn/gnl_task.h"
#include "sarn/task_creator.h"
#include "baseutil/baseutil.h"

namespace {

// Maximum threads of a general task manager without automatic control.
const int kFixedMaxThreads = 50;

// With automatic control the descriptor's thread number is the ceiling and the pool starts at one;
// without it the number is the starting count. A threadNum of 4 gives limits 1 to 4 with control
// and 4 to 50 without.
int MinThreads(int threadNum) { return g_bEnableAutoTaskThread ? 1 : threadNum; }
int MaxThreads(int threadNum) { return g_bEnableAutoTaskThread ? threadNum : kFixedMaxThreads; }

}  // namespace

SarnGnlTaskMgr::SarnGnlTaskMgr(SarnAppMgr* appMgr, ACE_Thread_Manager* thrMgr,
                               unsigned char taskMgrID, int threadNum)
    : SarnTaskMgr(appMgr, thrMgr, taskMgrID, MinThreads(threadNum), MaxThreads(threadNum),
                  g_bEnableAutoTaskThread) {}

SarnGnlTaskMgr::~SarnGnlTaskMgr() = default;

// A record in the task creator wins for any CmdCode. Only the two event codes go on to a factory
// and then to a plain task; any other code without a record yields null.
SarnTask* SarnGnlTaskMgr::SarnCreateTask(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) return nullptr;
  const unsigned int cmd = pCmdMsg->CmdCode;
  SarnTaskCreator* creator = SarnTaskCreator::Instance();
  SarnTask* task =
      creator != nullptr ? creator->CreateTask(m_ucTaskMgrID, static_cast<int>(cmd), this) : nullptr;
  if (task != nullptr) return task;
  if (cmd != SARN_CMD_PROC_IN && cmd != SARN_CMD_PROC_BTW) return nullptr;

  if (m_pAppMgr != nullptr) {
    if (cmd == SARN_CMD_PROC_IN) {
      // The read lock stays held across the factory call, so a holder of the write lock cannot
      // swap the pointer between the null test and its use.
      ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_pAppMgr->m_ProcInFactoryLock);
      if (m_pAppMgr->m_pProcInFactoryFunc != nullptr) task = m_pAppMgr->m_pProcInFactoryFunc(this);
    } else {
      ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_pAppMgr->m_ProcBtwFactoryLock);
      if (m_pAppMgr->m_pProcBtwFactoryFunc != nullptr) task = m_pAppMgr->m_pProcBtwFactoryFunc(this);
    }
  }
  if (task != nullptr) return task;
  SarnOutputString_i("SarnGnlTaskMgr::SarnCreateTask return new SarnGnlTask.");
  return new (std::nothrow) SarnGnlTask(this, "SarnGnlTask");
}

SarnTask* CreateSarnGnlTask(SarnTaskMgr* pTaskMgr) {
  return new (std::nothrow) SarnGnlTask(pTaskMgr, "SarnGnlTask");
}

int SarnCreateGnlTaskmgrFromDesc(const SarnGnlTaskMgrDesc* taskMgrArray) {
  if (taskMgrArray == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnCreateGnlTaskmgrFromDesc, input para taskMgrArray=null\n");
    return -1;
  }
  SarnAppMgr* app = SarnGetAppMgr();
  if (app == nullptr) {
    SarnOutputString_i("SarnCreateGnlTaskmgrFromDesc, no application manager\n");
    return -1;
  }
  // An entry with TaskMgrID 0 ends the table. If a later entry fails, the managers already
  // inserted stay registered although -1 is returned.
  for (const SarnGnlTaskMgrDesc* desc = taskMgrArray; desc->TaskMgrID != 0; ++desc) {
    // Only the low 8 bits become the id, so 0x105 registers as 5.
    const unsigned char id = static_cast<unsigned char>(desc->TaskMgrID & 0xFF);
    SarnGnlTaskMgr* mgr = new (std::nothrow) SarnGnlTaskMgr(app, SarnGetThrMgr(), id, desc->ThreadNum);
    if (mgr == nullptr) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Alloc TaskMgr-%d failed\n", desc->TaskMgrID);
      return -1;
    }
    if (mgr->InitEnv() == 0) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Init TaskMgr-%d failed\n", desc->TaskMgrID);
      // The application manager has not been given this object yet, so it is deleted here.
      delete mgr;
      return -1;
    }
    // Inserted without being opened; the application manager's Check() opens it later.
    app->TMInsertTaskMgr(mgr, false);
  }
  return 0;
}
