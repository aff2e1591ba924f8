#ifndef SARN_TASKMGR_IN_TASK_H_
#define SARN_TASKMGR_IN_TASK_H_

#include "sarn/task.h"

// The internal task of every task manager: created by Dispatch for each
// MsgType 22 request, it answers with a MsgType 7 response that carries the
// request's CmdCode and only the two module bytes, then finishes.
class SarnInTask : public SarnTask {
 public:
  explicit SarnInTask(SarnTaskMgr* taskMgr) : SarnTask(taskMgr, "_SarnINTask") {}

  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override;
};
// The internal task's name as its log lines and task name give it.
typedef SarnInTask _SarnINTask;

#endif  // SARN_TASKMGR_IN_TASK_H_
