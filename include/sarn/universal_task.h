#ifndef SARN_UNIVERSAL_TASK_H_
#define SARN_UNIVERSAL_TASK_H_

// The universal task manager and its task: the bridge between request
// frames and a SARNMsgComSvc (sarn/msg_com_svc.h).
//
// A frame whose operation bit (SarnMsgGetOperation) is set is a CDR request
// for the task manager's CDR service; any other frame an ASN request for its
// ASN service.  Each request accepted by the service's isCommandValid gets
// one SarnUniversalTask, which hands the payload to the service, answers
// with the service's output and finishes.

#include <ace/RW_Thread_Mutex.h>

#include "sarn/export.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"

class ACE_Thread_Manager;
class SarnAppMgr;
class SARNMsgComSvc;

class SARN_API SarnUniversalTaskMgr : public SarnTaskMgr {
 public:
  // A task manager of maxThreads = thrdNum threads, with minThreads =
  // minThrd when autoCtrl is asked for and the process enables automatic
  // thread control, else thrdNum (SarnTaskMgr clamps both).  pMsgComSvc
  // (not owned, may be null) is its CDR service; it has no ASN service.
  SarnUniversalTaskMgr(SarnAppMgr* appMgr, ACE_Thread_Manager* thrMgr, unsigned char taskMgrID,
                       int thrdNum, SARNMsgComSvc* pMsgComSvc, bool autoCtrl, int minThrd);
  ~SarnUniversalTaskMgr() override;

  // Both 1.
  int InitEnv() override;
  virtual int UnInitEnv();

  // The services, not owned.  A set replaces the pointer for requests that
  // arrive afterwards; once it has returned no new request can take the old
  // service (requests already under way hold a reference on it).
  SARNMsgComSvc* getMsgComSvc();
  void setMsgComSvc(SARNMsgComSvc* pSvc);
  SARNMsgComSvc* getMsgAsnSvc();
  void setMsgAsnSvc(SARNMsgComSvc* pSvc);

  // A SarnUniversalTask named "SarnUniversalTask" for a request whose
  // service (by operation bit) is attached and accepts its CmdCode; null
  // otherwise (and for a null frame).
  SarnTask* SarnCreateTask(CmdMSG* pCmdMsg) override;

 private:
  friend class SarnUniversalTask;

  // The CDR (cdr true) or ASN service with a reference taken on it, or
  // null.  The caller gives the reference back with DecRef.
  SARNMsgComSvc* AcquireSvc(bool cdr);

  SARNMsgComSvc* m_pMsgComSvc;
  SARNMsgComSvc* m_pMsgAsnSvc;
  // Guards both pointers; a task holds the read side while it takes its
  // reference, the setters the write side.
  ACE_RW_Thread_Mutex m_SvcLock;
};

// One request to a universal task manager's service; lives for that request.
class SARN_API SarnUniversalTask : public SarnTask {
 public:
  SarnUniversalTask(SarnTaskMgr* taskMgr, const char* taskName);

  // Hands the request to the service and answers it:
  // - a null frame, a CDR request of Version 0 (logged) or a request whose
  //   service is no longer attached: no answer;
  // - a CDR request: the payload goes to processWyrMsg (output preset to no
  //   buffer and 50 bytes, which a stopped service leaves: 50 zero bytes);
  // - an ASN request: the payload, in place, to processAsnMsg;
  // - the response (MsgType 7, Version 10) copies the request's header and
  //   module bytes, swaps sender and receiver, takes the own process
  //   identity and this task's id, and carries the output; an output that
  //   gives no valid frame length, or no frame, is answered with a dispatch
  //   failure instead.
  // The task finishes in every case.
  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override;
};

#endif  // SARN_UNIVERSAL_TASK_H_
