// SARNMsgComSvc: starting and stopping a service on its universal task
// manager, the reference count of requests under way, and the handling of
// one CDR request.

#include "sarn/msg_com_svc.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>
#include <ace/OS_NS_sys_time.h>

#include "baseutil/baseutil.h"
#include "sarn/app_mgr.h"
#include "sarn/cdr_stream.h"
#include "sarn/trace.h"
#include "sarn/universal_task.h"

namespace {

// The response payload to a CDR request is written little-endian whatever
// the host.
unsigned char* PutLe32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
  return at + 4;
}

unsigned char* PutOctets(unsigned char* at, const SARNcommon::MsgContent& content) {
  at = PutLe32(at, content.length());
  if (content.length() > 0) std::memcpy(at, content.get_buffer(), content.length());
  return at + content.length();
}

// Longest wait between two looks at the reference count while stopping; the
// last request's end wakes the wait before that.
const int kStopRecheckSeconds = 1;

}  // namespace

SARNMsgComSvc::SARNMsgComSvc(int svcId, const std::string& svcName, int thrdNum, bool autoCtrl,
                             bool minThrd)
    : m_bAutoCtrlThread(autoCtrl),
      m_iMinThrdNum(minThrd ? 1 : 0),
      m_pAppMgr(nullptr),
      m_pTaskMgr(nullptr),
      m_iSvcId(svcId),
      m_strSvcName(svcName),
      m_iThrdNum(thrdNum),
      m_bRunning(false),
      m_iRefCount(0),
      m_IdleCond(m_IdleMutex) {}

SARNMsgComSvc::~SARNMsgComSvc() = default;

bool SARNMsgComSvc::isCommandValid(int) { return true; }

int SARNMsgComSvc::processAsnMsg(int, char*, int, char*&, int&) { return 0; }

int SARNMsgComSvc::processIdlMsg(int, SARNcommon::MsgContentSeq&, SARNcommon::OutParamSeq&, int&) {
  return 0;
}

int SARNMsgComSvc::getSvcId() const { return m_iSvcId; }
void SARNMsgComSvc::getSvcName(std::string& name) const { name = m_strSvcName; }
int SARNMsgComSvc::getThrdNum() const { return m_iThrdNum; }
void SARNMsgComSvc::setAppMgr(SarnAppMgr* appMgr) { m_pAppMgr = appMgr; }
SarnAppMgr* SARNMsgComSvc::getAppMgr() const { return m_pAppMgr; }
void SARNMsgComSvc::setTaskMgr(SarnUniversalTaskMgr* taskMgr) { m_pTaskMgr = taskMgr; }
SarnUniversalTaskMgr* SARNMsgComSvc::getTaskMgr() const { return m_pTaskMgr; }

void SARNMsgComSvc::outputDebugInfo(const char*, int) {}

// ---- reference count ----

void SARNMsgComSvc::IncRef() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
  ++m_iRefCount;
}

void SARNMsgComSvc::DecRef() {
  // m_IdleMutex is the last thing touched: stopService sees the count only
  // while it holds that mutex, so it cannot return before it is released.
  ACE_Guard<ACE_Thread_Mutex> idle(m_IdleMutex);
  bool last = false;
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    --m_iRefCount;
    last = m_iRefCount <= 0;
  }
  if (last) m_IdleCond.broadcast();
}

int SARNMsgComSvc::RefCount() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
  return m_iRefCount;
}

// ---- start and stop ----

int SARNMsgComSvc::startService(int kind) {
  SarnTraceGuard trace("SARNMsgComSvc::startService");
  m_pAppMgr = SarnAppMgr::Instance();
  m_pTaskMgr = nullptr;
  const unsigned char id = static_cast<unsigned char>(m_iSvcId & 0xFF);

  SarnTaskMgr* found = m_pAppMgr->FindTaskMgrByID(id);
  bool halted = false;
  if (found == nullptr) {
    found = m_pAppMgr->FindHaltTaskMgrByID(id);
    halted = found != nullptr;
  }
  SarnUniversalTaskMgr* taskMgr = nullptr;
  if (found != nullptr) {
    taskMgr = dynamic_cast<SarnUniversalTaskMgr*>(found);
    if (taskMgr == nullptr) {
      SarnOutputFrmtString(
          "SARNMsgComSvc::startService, task manager %d is no SarnUniversalTaskMgr!", id);
      return -1;
    }
    if (halted) m_pAppMgr->TMRerunTaskMgr(taskMgr);
  } else {
    // A new task manager serves this kind only: an ASN service does not
    // become the CDR service as well.
    taskMgr = new (std::nothrow)
        SarnUniversalTaskMgr(m_pAppMgr, m_pAppMgr->getThrdMgr(), id, m_iThrdNum,
                             kind == SARN_SVC_KIND_CDR ? this : nullptr, m_bAutoCtrlThread,
                             m_iMinThrdNum);
    if (taskMgr == nullptr || taskMgr->InitEnv() == 0) {
      SarnOutputLevelString(SARN_LOG_WARNING, "pUTskMgr->InitEnv() return fail.");
      delete taskMgr;
      return -1;
    }
    m_pAppMgr->TMInsertTaskMgr(taskMgr, true);
  }

  if (kind == SARN_SVC_KIND_CDR) {
    taskMgr->setMsgComSvc(this);
  } else {
    taskMgr->setMsgAsnSvc(this);
  }
  m_pTaskMgr = taskMgr;
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
  m_bRunning = true;
  return 0;
}

int SARNMsgComSvc::stopService(int kind) {
  SarnTraceGuard trace("SARNMsgComSvc::stopService");
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    m_bRunning = false;
  }
  // Without an application manager its task managers are gone with it.
  SarnAppMgr* appMgr = SarnGetAppMgr();
  if (m_pTaskMgr != nullptr && appMgr != nullptr) {
    // Detach only this service: another one may serve the other kind.
    if (kind == SARN_SVC_KIND_CDR) {
      if (m_pTaskMgr->getMsgComSvc() == this) m_pTaskMgr->setMsgComSvc(nullptr);
    } else {
      if (m_pTaskMgr->getMsgAsnSvc() == this) m_pTaskMgr->setMsgAsnSvc(nullptr);
    }
    const bool stillAttached =
        m_pTaskMgr->getMsgComSvc() == this || m_pTaskMgr->getMsgAsnSvc() == this;
    if (!stillAttached) {
      // Halted, not deleted: the next startService of the id reuses it.
      if (m_pTaskMgr->getMsgComSvc() == nullptr && m_pTaskMgr->getMsgAsnSvc() == nullptr)
        appMgr->TMHaltTaskMgr(m_pTaskMgr);
      m_pTaskMgr = nullptr;
    }
  } else if (appMgr == nullptr) {
    m_pTaskMgr = nullptr;
  }

  // From here no new request can take the service; wait for those that did.
  ACE_Guard<ACE_Thread_Mutex> idle(m_IdleMutex);
  while (RefCount() > 0) {
    ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(kStopRecheckSeconds);
    m_IdleCond.wait(&until);
  }
  return 0;
}

// ---- a service run as its own process ----

ACE_THR_FUNC_RETURN SARNMsgComSvc::svc(void* pSvc) {
  SARNMsgComSvc* service = static_cast<SARNMsgComSvc*>(pSvc);
  if (service == nullptr) return 0;
  SarnAppMgr* appMgr = SarnAppMgr::Instance();
  if (appMgr->InitProcessEnv(static_cast<unsigned short>(service->m_iSvcId),
                             service->m_strSvcName.c_str(), false, 0, nullptr) != 1) {
    SarnAppMgr::Destroy();
    return 0;
  }
  SarnUniversalTaskMgr* taskMgr = new (std::nothrow) SarnUniversalTaskMgr(
      appMgr, ACE_Thread_Manager::instance(), 1, service->m_iThrdNum, service, true, 1);
  if (taskMgr == nullptr || taskMgr->InitEnv() == 0) {
    delete taskMgr;
    SarnAppMgr::Destroy();
    return 0;
  }
  appMgr->TMInsertTaskMgr(taskMgr, true);
  service->setAppMgr(appMgr);
  service->setTaskMgr(taskMgr);
  {
    // Running while the loop runs, so that its CDR requests are served.
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(service->m_RefLock);
    service->m_bRunning = true;
  }
  appMgr->Run();
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(service->m_RefLock);
    service->m_bRunning = false;
  }
  service->setAppMgr(nullptr);
  service->setTaskMgr(nullptr);
  return 0;
}

// ---- one CDR request ----

int SARNMsgComSvc::processWyrMsg(int CmdCode, unsigned char* pInBuf, int inLen,
                                 unsigned char*& pOutBuf, int& outLen) {
  SarnTraceGuard trace("SARNMsgComSvc::processWyrMsg", SARN_TRACE_FRAME);
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    if (!m_bRunning) {
      delete[] pInBuf;
      return 0;
    }
  }
  pOutBuf = nullptr;
  outLen = 0;

  const unsigned int length = (pInBuf != nullptr && inLen > 0) ? static_cast<unsigned int>(inLen) : 0;
  SARNcommon::MsgContent content(length, length, pInBuf, true);
  SARNcommon::MsgContentSeq inSeq;
  SARNcommon::OutParamSeq outParam;

  SARN_InputCDR in(reinterpret_cast<const char*>(content.get_buffer()), content.length(),
                   ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN, 1, 2);
  int byteOrder = static_cast<int>(in.m_uiByteOrder);
  // A sequence that does not decode leaves inSeq empty; the service still
  // answers.
  in >> inSeq;

  if (processIdlMsg(CmdCode, inSeq, outParam, byteOrder) != 0) return 0;

  uint64_t total = 12 + static_cast<uint64_t>(outParam.outBuf.length());
  for (unsigned int i = 0; i < outParam.outSeq.length(); ++i)
    total += 4 + static_cast<uint64_t>(outParam.outSeq[i].length());
  if (total > static_cast<uint64_t>(INT_MAX)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SARNMsgComSvc::processWyrMsg, CMD=%d response of %llu bytes too long!",
                         CmdCode, static_cast<unsigned long long>(total));
    outLen = -1;
    return 0;
  }
  unsigned char* buffer = new (std::nothrow) unsigned char[total];
  if (buffer == nullptr) {
    SarnOutputFrmtString("SARNMsgComSvc::processWyrMsg, CMD=%d no memory for %llu bytes!",
                         CmdCode, static_cast<unsigned long long>(total));
    outLen = -1;
    return 0;
  }
  unsigned char* at = PutLe32(buffer, 1);
  at = PutOctets(at, outParam.outBuf);
  at = PutLe32(at, outParam.outSeq.length());
  for (unsigned int i = 0; i < outParam.outSeq.length(); ++i) at = PutOctets(at, outParam.outSeq[i]);
  pOutBuf = buffer;
  outLen = static_cast<int>(total);
  return 0;
}
