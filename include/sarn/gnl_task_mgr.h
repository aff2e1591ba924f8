#ifndef SARN_GNL_TASK_MGR_H_
#define SARN_GNL_TASK_MGR_H_

// SarnGnlTaskMgr, the task manager of general ASN.1 tasks (sarn/gnl_task.h),
// and the table-driven way of creating several:
//
//   const SarnGnlTaskMgrDesc desc[] = {{5, 4}, {6, 2}, {0, 0}};
//   SarnCreateGnlTaskmgrFromDesc(desc);   // after InitProcessEnv
//
// Each request without a receiver task id creates one general task, which
// answers it and ends.

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/task_mgr.h"

class ACE_Thread_Manager;
class SarnAppMgr;
class SarnGnlTask;

class SARN_API SarnGnlTaskMgr : public SarnTaskMgr {
 public:
  // A task manager whose thread limits follow the process setting
  // EnableAutoTaskThread: when on, 1 worker at the start, growing up to
  // threadNum (automatic control on); when off, threadNum workers and at
  // most 50 (automatic control off).  The task manager's own limits apply
  // on top (sarn/task_mgr.h).
  SarnGnlTaskMgr(SarnAppMgr* appMgr, ACE_Thread_Manager* thrMgr, unsigned char taskMgrID,
                 int threadNum);
  ~SarnGnlTaskMgr() override;

  // The task for a new request: the task creator's (CreateTask of this id
  // and the frame's CmdCode) first.  For CmdCode 0xC001 and 0xC002 only,
  // then the application manager's task factory of that code (under its
  // read lock), then a plain general task named "SarnGnlTask".  Null for
  // any other CmdCode without a registration (or a null frame).
  SarnTask* SarnCreateTask(CmdMSG* pCmdMsg) override;
};

// The task factory of general tasks, for the CreateTaskFunc of handler
// records: a new general task named "SarnGnlTask" for pTaskMgr, or null.
SARN_API SarnTask* CreateSarnGnlTask(SarnTaskMgr* pTaskMgr);

// One entry of a descriptor table.  Only the low 8 bits of TaskMgrID
// become the task manager id; an entry whose TaskMgrID is 0 ends the
// table.
struct SarnGnlTaskMgrDesc {
  unsigned int TaskMgrID;
  int ThreadNum;  // as for the SarnGnlTaskMgr constructor
};

// Creates, initialises (InitEnv) and registers (not opened: the application
// manager opens it when the event loop starts) one SarnGnlTaskMgr per
// entry, in order, with the process's application manager and thread
// manager.  0 when every entry was done; -1 for a null table, a process
// without an application manager, or at the first entry that fails, whose
// task manager is then deleted.  Task managers of earlier entries stay
// registered.
SARN_API int SarnCreateGnlTaskmgrFromDesc(const SarnGnlTaskMgrDesc* taskMgrArray);

#endif  // SARN_GNL_TASK_MGR_H_
