// SarnUniversalTask: one request handed to a service and answered.

#include "sarn/universal_task.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "baseutil/baseutil.h"
#include "frame/identity.h"
#include "sarn/msg_access.h"
#include "sarn/msg_com_svc.h"
#include "sarn/trace.h"

namespace {

// The output length a CDR request starts with: what a stopped service
// leaves, answered as that many zero bytes.
const int kStoppedOutputLen = 50;

}  // namespace

SarnUniversalTask::SarnUniversalTask(SarnTaskMgr* taskMgr, const char* taskName)
    : SarnTask(taskMgr, taskName) {}

// Takes the service, lets it build the output, then wraps that in a response frame and sends it. A
// null message, a raw-version frame or a missing service ends the task with no answer, while a
// failure after the service was taken is answered through AnswerDispatchFail.
void SarnUniversalTask::SarnTaskCmdRecv(CmdMSG* pCmdMsg) {
  SarnTraceGuard trace("SarnUniversalTask::SarnTaskCmdRecv", SARN_TRACE_FRAME);
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnUniversalTask: receive msg = null!");
    SarnSetTaskState(TASK_STATE_FINISH);
    return;
  }
  SarnCmdMSG* req = static_cast<SarnCmdMSG*>(pCmdMsg);
  SarnUniversalTaskMgr* taskMgr = dynamic_cast<SarnUniversalTaskMgr*>(m_pTaskMgrInst);
  const bool cdr = SarnMsgGetOperation(pCmdMsg) == SARN_OPERATION_SET;
  // MsgLen counts the two module bytes, so a 4-byte payload arrives as 6. A MsgLen below 2 gives 0
  // instead of wrapping to a huge unsigned value.
  const unsigned int payloadLen = req->MsgLen > 2 ? req->MsgLen - 2 : 0;

  // The output: one of the two buffers (array new of the service), and its
  // length as the service set it.
  std::unique_ptr<unsigned char[]> cdrOut;
  std::unique_ptr<char[]> asnOut;
  // Wider than the int the service fills, so adding the header cannot overflow and a negative
  // length stays negative for the range checks below.
  long long outLen = 0;

  if (req->Version == SARN_MSG_VERSION_RAW) {
    SarnSetTaskState(TASK_STATE_FINISH);
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "E_CDR Msg ProtocolVer==OLDVERSION! CMD=%u discard!", req->CmdCode);
    return;
  }
  // The reference taken here keeps stopService waiting until DecRef. Null is possible even though
  // a task was created, since the service can be detached before the task runs.
  SARNMsgComSvc* svc = taskMgr != nullptr ? taskMgr->AcquireSvc(cdr) : nullptr;
  if (svc == nullptr) {
    SarnSetTaskState(TASK_STATE_FINISH);
    return;
  }
  bool built = payloadLen <= static_cast<unsigned int>(INT_MAX);
  if (built && cdr) {
    // The CDR branch hands over a copy of the payload, whereas the ASN branch passes a pointer
    // into the request frame. Both pass an empty payload as null with length 0.
    unsigned char* in = nullptr;
    if (payloadLen > 0) {
      in = new (std::nothrow) unsigned char[payloadLen];
      if (in != nullptr) std::memcpy(in, req->Payload(), payloadLen);
      built = in != nullptr;
    }
    if (built) {
      unsigned char* out = nullptr;
      int len = kStoppedOutputLen;
      svc->processWyrMsg(static_cast<int>(req->CmdCode), in, static_cast<int>(payloadLen), out,
                         len);
      cdrOut.reset(out);
      outLen = len;
    }
  } else if (built) {
    char* out = nullptr;
    int len = 0;
    svc->processAsnMsg(static_cast<int>(req->CmdCode),
                       payloadLen > 0 ? reinterpret_cast<char*>(req->Payload()) : nullptr,
                       static_cast<int>(payloadLen), out, len);
    asnOut.reset(out);
    outLen = len;
  }
  // The output is held locally by now and nothing below uses svc, so the reference is dropped
  // before the response is built.
  svc->DecRef();
  const void* outData = cdr ? static_cast<const void*>(cdrOut.get()) : asnOut.get();

  // The response: header and module bytes, then the output.
  const long long total = outLen + 2 + CMDMSG_HEADLEN;
  SarnCmdMSG* rsp = nullptr;
  if (!built) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnUniversalTask::SarnTaskCmdRecv,pNewCmdMsg is NULL!");
  } else if (total > static_cast<long long>(g_ulMaxSARNMsgLen)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnUniversalTask::SarnTaskCmdRecv fail, MsgLen(%lld) > %u!\n", total,
                         g_ulMaxSARNMsgLen);
  } else if (total < static_cast<long long>(SARN_CMDMSG_HEADLEN)) {
    // An output length of -4 gives a total of 46 and ends here, before it could be cast to a huge
    // unsigned size.
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnUniversalTask::SarnTaskCmdRecv fail, MsgLen(%lld) < SARN_CMDMSG_HEADLEN!\n", total);
  } else {
    rsp = new (static_cast<unsigned int>(total)) SarnCmdMSG;
    if (rsp == nullptr) SarnOutputLevelString(SARN_LOG_WARNING, "SarnUniversalTask::SarnTaskCmdRecv,pNewCmdMsg is NULL!");
  }
  if (rsp == nullptr) {
    SarnSetTaskState(TASK_STATE_FINISH);
    AnswerDispatchFail(req);
    return;
  }

  // Fields not set below, such as CmdCode, ErrCode and Extension, thus return to the sender
  // unchanged.
  std::memcpy(static_cast<void*>(rsp), req, SARN_CMDMSG_HEADLEN);
  rsp->Version = SARN_MSG_VERSION;
  rsp->MsgType = MSG_RSP;
  rsp->SenderCmdHandle = m_pTaskMgrInst->AllocReqID(this);
  rsp->SenderProcIP = 0;
  rsp->SenderProcID = g_AppInstProcID;
  rsp->SenderProcHandle = g_AppInstProcHandle;
  rsp->SenderDeskID = 0;
  rsp->ReceiverCmdHandle = req->SenderCmdHandle;
  rsp->ReceiverProcID = req->SenderProcID;
  rsp->ReceiverDeskID = req->SenderDeskID;
  rsp->ReceiverProcHandle = req->SenderProcHandle;
  // The swap reads req, because the first assignment already overwrites the copy in rsp.
  rsp->SenderModule = req->ReceiverModule;
  rsp->ReceiverModule = req->SenderModule;
  // The header is not counted: 5 output bytes give 7.
  rsp->MsgLen = static_cast<unsigned int>(outLen + 2);
  // Without an output buffer the payload is zero bytes, never what the
  // memory held before.
  if (outData != nullptr && outLen > 0) {
    std::memcpy(rsp->Payload(), outData, static_cast<size_t>(outLen));
  } else if (outLen > 0) {
    std::memset(rsp->Payload(), 0, static_cast<size_t>(outLen));
  }
  cdrOut.reset();
  asnOut.reset();
  SarnCmdSendAnsFrameCB(rsp);
  SarnSetTaskState(TASK_STATE_FINISH);
}
