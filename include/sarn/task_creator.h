#ifndef SARN_TASK_CREATOR_H_
#define SARN_TASK_CREATOR_H_

// The process-wide registry of task handlers.  For a task manager id and a
// command code the application registers a record naming the function that
// creates the task for a request of that command and, for general ASN.1
// tasks, the functions that create the request and response values and
// handle the request.  The registry also forwards inbound frames to the task
// manager that registered their command (ForwardCommand, installed as the
// application manager's pre-dispatch hook).
//
// Any thread may register, unregister and look up.  Records are copied in and
// out by value; a key (ModuleID, CmdCode) holds at most one record and a
// duplicate registration never replaces it.  Records survive Destroy.

#include <cstdio>
#include <vector>

#include "sarn/export.h"

class AsnType;
class SarnGnlTask;
class SarnTask;
class SarnTaskMgr;

// Creates the task for a request of the record's command, for that task
// manager; null when it cannot.
typedef SarnTask* (*SarnCreateTaskFunc)(SarnTaskMgr* pTaskMgr);
// Creates an empty request or response value.
typedef AsnType* (*SarnCreateAsnFunc)();
// Handles a decoded request and returns a new response value (or null).
typedef AsnType* (*SarnMsgHandlerFunc)(SarnGnlTask* pTask, AsnType* pReq);
// Alternative handler: fills pRsp or answers by itself; its result is not
// used.  Called only when the record has no MsgHandler.
typedef int (*SarnExtMsgHandlerFunc)(AsnType* pReq, AsnType* pRsp, SarnGnlTask* pTask);

// One handler record.  CreateTaskFunc is required; the other four matter
// only when CreateTaskFunc creates a general task.
struct SarnTaskHandlerStru {
  unsigned char ModuleID;  // task manager id
  unsigned int CmdCode;
  SarnCreateTaskFunc CreateTaskFunc;
  SarnCreateAsnFunc CreateReqFunc;
  SarnCreateAsnFunc CreateRspFunc;
  SarnMsgHandlerFunc MsgHandler;
  SarnExtMsgHandlerFunc ExtMsgHandler;
};

// Command codes whose missing registration CreateTask does not log.
const unsigned int SARN_CMD_PROC_IN = 0xC001;
const unsigned int SARN_CMD_PROC_BTW = 0xC002;
// Key of the general task's creation function, the reference of Dump.
const unsigned char SARN_GNL_TASK_MODULE_ID = 1;
const unsigned int SARN_GNL_TASK_CMD = 0x3F02;

class SARN_API SarnTaskCreator {
 public:
  // The singleton, made at the first call (which reads the key ignoremid of
  // sarn.cfg and installs ForwardCommand as the pre-dispatch hook).  Null
  // only when ACE's process-wide static object lock cannot be taken.
  static SarnTaskCreator* Instance();
  // Removes the pre-dispatch hook and deletes the singleton; the records
  // stay registered.
  static void Destroy();

  virtual ~SarnTaskCreator();

  // Registers every record of an array ended by a record with CmdCode 0,
  // under one write lock; an already registered key is logged and skipped.
  // Records with a null CreateTaskFunc are stored (Dump reports them).
  virtual void RegisterTask2(const SarnTaskHandlerStru* pHandlerList) = 0;
  // Registers one record; a null CreateTaskFunc or an already registered key
  // is logged and changes nothing.
  virtual void RegisterTask1(const SarnTaskHandlerStru* pHandler) = 0;
  // Remove the keys of an array ended by CmdCode 0 / of one record; absent
  // keys are ignored.
  virtual void UnregisterTask2(const SarnTaskHandlerStru* pHandlerList) = 0;
  virtual void UnregisterTask1(const SarnTaskHandlerStru* pHandler) = 0;

  // Calls the CreateTaskFunc registered for the key with pTaskMgr (outside
  // the registry lock) and returns its result; null when pTaskMgr is null or
  // nothing is registered (logged, except for 0xC001 and 0xC002).
  virtual SarnTask* CreateTask(unsigned char ModuleID, int CmdCode, SarnTaskMgr* pTaskMgr) = 0;
  // Copies the record of the key into *pHandler; false when pHandler is null
  // or the key is not registered.
  virtual bool GetTaskHandler(unsigned char ModuleID, unsigned int CmdCode,
                              SarnTaskHandlerStru* pHandler) = 0;
  // Writes every record in key order with the checks of its functions.
  virtual void Dump(FILE* fp) = 0;
  // Replaces handlers with a copy of every record in key order.
  virtual void GetAllRegisteredHandler(std::vector<SarnTaskHandlerStru>& handlers) = 0;

 protected:
  SarnTaskCreator();

 private:
  SarnTaskCreator(const SarnTaskCreator&) = delete;
  SarnTaskCreator& operator=(const SarnTaskCreator&) = delete;
};

#endif  // SARN_TASK_CREATOR_H_
