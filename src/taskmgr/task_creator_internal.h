#ifndef SARN_TASKMGR_TASK_CREATOR_INTERNAL_H_
#define SARN_TASKMGR_TASK_CREATOR_INTERNAL_H_

// The registry behind SarnTaskCreator.  The records, their reader-writer lock
// and the ignore-module flag are process-wide and outlive the singleton; the
// singleton itself holds nothing.

#include <vector>

#include "sarn/frame.h"
#include "sarn/task_creator.h"

class SarnTaskCreatorImpl : public SarnTaskCreator {
 public:
  SarnTaskCreatorImpl();
  ~SarnTaskCreatorImpl() override;

  void RegisterTask2(const SarnTaskHandlerStru* pHandlerList) override;
  void RegisterTask1(const SarnTaskHandlerStru* pHandler) override;
  void UnregisterTask2(const SarnTaskHandlerStru* pHandlerList) override;
  void UnregisterTask1(const SarnTaskHandlerStru* pHandler) override;
  SarnTask* CreateTask(unsigned char ModuleID, int CmdCode, SarnTaskMgr* pTaskMgr) override;
  bool GetTaskHandler(unsigned char ModuleID, unsigned int CmdCode,
                      SarnTaskHandlerStru* pHandler) override;
  void Dump(FILE* fp) override;
  void GetAllRegisteredHandler(std::vector<SarnTaskHandlerStru>& handlers) override;

  // The pre-dispatch hook.  A frame with ReceiverModule 0 (any frame when
  // ignoremid is "true") is redirected to the lowest task manager id that
  // registered its CmdCode; other frames, and frames of unregistered
  // commands, are left as they are.  0 for a null frame (the frame is then
  // dropped by the caller), else 1.
  static int ForwardCommand(SarnCmdMSG* pMsg);
};

#endif  // SARN_TASKMGR_TASK_CREATOR_INTERNAL_H_
