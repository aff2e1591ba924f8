#ifndef SARN_MSG_COM_SVC_H_
#define SARN_MSG_COM_SVC_H_

// SARNMsgComSvc, a service of the platform's service bus served by Sarn's
// workers.  An application derives from it, overrides processIdlMsg (CDR
// requests: a byte-order word and a MsgContentSeq), processAsnMsg (opaque
// payloads) and isCommandValid, and calls startService.  From then on every
// request frame for the service id reaches a universal task manager (task
// manager id = the low 8 bits of the service id), which runs one
// SarnUniversalTask per request; the task hands the payload to this object
// and sends its output back as the response.
//
// processIdlMsg and processAsnMsg are called by many worker threads at once
// and must be safe for concurrent calls.
//
// Lifetime: stopService detaches the service from its task manager and
// returns only when no task uses it any more; the object may be destroyed
// after that.  A task takes the service pointer and its reference on it in
// one step with respect to stopService.

#include <string>

#include <ace/Condition_Thread_Mutex.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include "sarn/export.h"
#include "wyrcommon/wyrcommon_stub.h"

class SarnAppMgr;
class SarnUniversalTask;
class SarnUniversalTaskMgr;

// The kinds of startService and stopService: 1 attaches the service as its
// task manager's CDR service; any other value as its ASN service.
const int SARN_SVC_KIND_CDR = 1;
const int SARN_SVC_KIND_ASN = 2;

class SARN_API SARNMsgComSvc {
 public:
  // svcId: its low 8 bits are the task manager id.  thrdNum: the thread
  // number of the task manager startService makes.  autoCtrl: automatic
  // thread control asked for; minThrd: the minimum thread number then
  // (stored as 0 or 1).  Stopped until startService.
  SARNMsgComSvc(int svcId, const std::string& svcName, int thrdNum, bool autoCtrl, bool minThrd);
  // Does not stop the service: call stopService first for every kind
  // started.
  virtual ~SARNMsgComSvc();

  SARNMsgComSvc(const SARNMsgComSvc&) = delete;
  SARNMsgComSvc& operator=(const SARNMsgComSvc&) = delete;

  // Whether CmdCode is served: a request for a CmdCode refused here creates
  // no task.  true here.
  virtual bool isCommandValid(int CmdCode);
  // An opaque request: pInBuf (inLen bytes, inside the request frame; not
  // to be kept) in; pOutBuf and outLen out.  pOutBuf, when set, must come
  // from array new (new char[]); the task releases it with delete[].  The
  // response payload is outLen bytes of pOutBuf (zero bytes when pOutBuf is
  // null); a negative outLen, or one too long for a frame, is answered as a
  // dispatch failure.  0 success; the result is not looked at further.  The
  // base returns 0 and leaves the outputs.
  virtual int processAsnMsg(int CmdCode, char* pInBuf, int inLen, char*& pOutBuf, int& outLen);
  // A CDR request: inSeq decoded from the request, outParam to be filled,
  // byteOrder the request's byte-order word.  0: outParam is answered (see
  // processWyrMsg); anything else: an empty response payload.  The base
  // returns 0 and leaves the outputs.
  virtual int processIdlMsg(int CmdCode, SARNcommon::MsgContentSeq& inSeq,
                            SARNcommon::OutParamSeq& outParam, int& byteOrder);

  int getSvcId() const;
  void getSvcName(std::string& name) const;
  int getThrdNum() const;
  void setAppMgr(SarnAppMgr* appMgr);
  SarnAppMgr* getAppMgr() const;
  void setTaskMgr(SarnUniversalTaskMgr* taskMgr);
  SarnUniversalTaskMgr* getTaskMgr() const;

  // Attaches the service to the universal task manager with the service's
  // id in the process's application manager: the running one, else a halted
  // one (run again), else a new SarnUniversalTaskMgr, registered opened.
  // kind 1 attaches as the CDR service, any other kind as the ASN service.
  // 0 on success; -1 when no task manager could be made or the id belongs
  // to a task manager that is no universal one.
  int startService(int kind);
  // Marks the service stopped, detaches it as the kind's service and waits
  // until no request uses it.  The task manager is halted (kept for the
  // next startService) once the service is attached to it as neither kind.
  // Always 0.
  int stopService(int kind);

  // Thread function (argument: the service) for a service run as its own
  // process: initialises the process's application manager with process id
  // = the service id and process name = the service name, registers a
  // SarnUniversalTaskMgr (task manager id 1, the service's thread number,
  // this service as its CDR service, automatic control, minimum 1 thread)
  // and runs the event loop until the exit flag is set.  The caller
  // destroys the application manager afterwards (SarnAppMgr::Destroy).
  // Always 0.
  static ACE_THR_FUNC_RETURN svc(void* pSvc);

  // One CDR request.  pInBuf (inLen bytes, from array new: new unsigned
  // char[] or MsgContent::allocbuf, or null for 0) is taken over and
  // released here.  The payload is a byte-order word read little-endian (0
  // big-endian, 1 little-endian) followed by a MsgContentSeq in that order.
  // While the service is stopped the outputs are left as the caller set them
  // and nothing is decoded.  Otherwise the outputs are set: when
  // processIdlMsg returns 0, pOutBuf (array new; the caller releases it with
  // delete[]) holds, all 32-bit little-endian and without padding: the word
  // 1, L and the L octets of outParam.outBuf, N = outParam.outSeq.length()
  // and each item as its length n and its n octets (12 + L + the sum of 4 +
  // n bytes); when it returns anything else, null and 0; when that payload
  // cannot be allocated or is longer than 2^31 - 1 bytes, null and -1 (a
  // response that cannot be built).  A payload that does not decode (count
  // or lengths past its end) gives processIdlMsg the sequence as far as it
  // was read whole: empty.  Always 0.
  int processWyrMsg(int CmdCode, unsigned char* pInBuf, int inLen, unsigned char*& pOutBuf,
                    int& outLen);

  // Does nothing.
  void outputDebugInfo(const char* text, int len);

 protected:
  bool m_bAutoCtrlThread;
  int m_iMinThrdNum;
  SarnAppMgr* m_pAppMgr;
  SarnUniversalTaskMgr* m_pTaskMgr;
  int m_iSvcId;
  std::string m_strSvcName;
  int m_iThrdNum;
  bool m_bRunning;
  int m_iRefCount;
  ACE_RW_Thread_Mutex m_RefLock;

 private:
  friend class SarnUniversalTask;
  friend class SarnUniversalTaskMgr;

  // A request starts or ends using the service.  DecRef wakes stopService
  // when the count reaches 0; it touches the object no more once the count
  // it lowered can be seen as 0.
  void IncRef();
  void DecRef();
  int RefCount();

  // stopService's wait for the count to reach 0: held while the count is
  // lowered and while it is looked at, so that the wake-up cannot be missed
  // and no DecRef is still inside the object when stopService returns.
  ACE_Thread_Mutex m_IdleMutex;
  ACE_Condition_Thread_Mutex m_IdleCond;
};

#endif  // SARN_MSG_COM_SVC_H_
