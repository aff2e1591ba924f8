// SarnUniversalTaskMgr: the task manager of a service id, which makes one
// SarnUniversalTask per request its service accepts.

#include "sarn/universal_task.h"

#include <new>

#include <ace/Guard_T.h>

#include "baseutil/baseutil.h"
#include "runtime/config_internal.h"
#include "sarn/msg_access.h"
#include "sarn/msg_com_svc.h"
#include "sarn/trace.h"

// The base class gets minThrd as its minimum only when both autoCtrl and the process-wide
// g_bEnableAutoTaskThread are true; otherwise the minimum equals thrdNum. With thrdNum 6 and
// minThrd 2 that passes 2 and 6, or 6 and 6 if either flag is false. The ASN service starts out
// null and is attached through setMsgAsnSvc.
SarnUniversalTaskMgr::SarnUniversalTaskMgr(SarnAppMgr* appMgr, ACE_Thread_Manager* thrMgr,
                                           unsigned char taskMgrID, int thrdNum,
                                           SARNMsgComSvc* pMsgComSvc, bool autoCtrl, int minThrd)
    : SarnTaskMgr(appMgr, thrMgr, taskMgrID,
                  (autoCtrl && g_bEnableAutoTaskThread) ? minThrd : thrdNum, thrdNum, autoCtrl),
      m_pMsgComSvc(pMsgComSvc),
      m_pMsgAsnSvc(nullptr) {
  SarnOutputFrmtString("SarnUniversalTaskMgr::SarnUniversalTaskMgr(%p)", static_cast<void*>(this));
}

SarnUniversalTaskMgr::~SarnUniversalTaskMgr() {
  SarnOutputFrmtString("SarnUniversalTaskMgr::~SarnUniversalTaskMgr(%p)", static_cast<void*>(this));
}

int SarnUniversalTaskMgr::InitEnv() { return 1; }

int SarnUniversalTaskMgr::UnInitEnv() { return 1; }

// Returns the bare pointer without counting a reference, so the lock covers the read alone;
// AcquireSvc is the way to keep the service in use.
SARNMsgComSvc* SarnUniversalTaskMgr::getMsgComSvc() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_SvcLock);
  return m_pMsgComSvc;
}

// The write lock waits for an AcquireSvc in progress. Once a call with null returns, no new
// reference to the CDR service can be taken here, though earlier ones may still be held.
void SarnUniversalTaskMgr::setMsgComSvc(SARNMsgComSvc* pSvc) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_SvcLock);
  m_pMsgComSvc = pSvc;
}

SARNMsgComSvc* SarnUniversalTaskMgr::getMsgAsnSvc() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_SvcLock);
  return m_pMsgAsnSvc;
}

void SarnUniversalTaskMgr::setMsgAsnSvc(SARNMsgComSvc* pSvc) {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_SvcLock);
  m_pMsgAsnSvc = pSvc;
}

// A non-null result carries one reference that the caller must give back with DecRef; null means
// nothing is attached and nothing is owed.
SARNMsgComSvc* SarnUniversalTaskMgr::AcquireSvc(bool cdr) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_SvcLock);
  SARNMsgComSvc* svc = cdr ? m_pMsgComSvc : m_pMsgAsnSvc;
  // Counted while the read lock is still held: after unlocking, a setter could detach the service
  // before the count showed this user.
  if (svc != nullptr) svc->IncRef();
  return svc;
}

SarnTask* SarnUniversalTaskMgr::SarnCreateTask(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnUniversalTaskMgr::SarnCreateTask", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) return nullptr;
  // Any operation other than SARN_OPERATION_SET selects the ASN service.
  const bool cdr = SarnMsgGetOperation(pCmdMsg) == SARN_OPERATION_SET;
  // Held over isCommandValid, so that stopService cannot return meanwhile.
  SARNMsgComSvc* svc = AcquireSvc(cdr);
  if (svc == nullptr) return nullptr;
  const bool valid = svc->isCommandValid(static_cast<int>(pCmdMsg->CmdCode));
  svc->DecRef();
  if (!valid) return nullptr;
  // A failed allocation yields null, so the caller sees the same result as for a refused command.
  return new (std::nothrow) SarnUniversalTask(this, "SarnUniversalTask");
}
