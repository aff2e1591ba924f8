// The general ASN.1 task: header views, the request handling of one task,
// the ASN.1 send and wait operations, and the tracing proxy.

#include "sarn/gnl_task.h"

#include <arpa/inet.h>

#include <asn-incl.h>
#include <cstdio>
#include <cstring>

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>

#include "sarn/app_mgr.h"
#include "sarn/msg_access.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "services/asn_codec.h"
#include "baseutil/baseutil.h"

namespace {

// SarnTaskCmdResp passes responses on to the event callbacks only for this task id.
const unsigned short kProcInTaskID = SARN_ONDEMAND_TASK_ID;  // static task 30

// In these versions the body starts with the sender and receiver module bytes, which must be
// skipped to reach the payload. In others the whole body is payload.
bool HasModuleBytes(unsigned char version) {
  return version == SARN_MSG_VERSION || version == SARN_MSG_VERSION_QUERY;
}

// The longest payload a frame can carry behind its module bytes.
long MaxPayloadLen() { return static_cast<long>(SarnGetMsgMaxLen()) - SARN_CMDMSG_HEADLEN; }

// A zeroed frame of len payload bytes behind the module bytes (MsgLen len +
// 2), holding a copy of buf when it is not null; null when the allocator
// refuses it.
SarnCmdMSG* NewPayloadFrame(const char* buf, int len) {
  SarnCmdMSG* frame = new (static_cast<unsigned int>(len) + SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  if (frame == nullptr) return nullptr;
  // MsgLen counts the module bytes too, so 5 payload bytes give 7 and an empty payload gives 2.
  frame->MsgLen = static_cast<unsigned int>(len) + 2;
  if (len > 0 && buf != nullptr) std::memcpy(frame->Payload(), buf, static_cast<size_t>(len));
  return frame;
}

// The response to the request pCmdMsg describes (Version 10, MsgType 7, the
// request's SN, the addresses swapped) with len payload bytes of buf.
SarnCmdMSG* CreateRspMsg(const TECmdMsg* pCmdMsg, const char* buf, int len) {
  // Zero is allowed here and yields an empty response, which is how failed requests are answered.
  if (len < 0) {
    SarnOutputString_i("CmdMSG* CreateRspMsg() nBufLength < 0!\n");
    return nullptr;
  }
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "CmdMSG* CreateRspMsg() pCmdMsg is NULL!\n");
    return nullptr;
  }
  SarnCmdMSG* rsp = NewPayloadFrame(buf, len);
  if (rsp == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "CmdMSG* CreateRspMsg new pRspMsg return NULL!\n");
    return nullptr;
  }
  rsp->Version = SARN_MSG_VERSION;
  rsp->MsgType = MSG_RSP;
  rsp->CmdCode = pCmdMsg->CmdCode;
  rsp->ReceiverProcID = pCmdMsg->SenderProcID;
  rsp->ReceiverProcHandle = pCmdMsg->SenderProcHandle;
  rsp->ReceiverDeskID = pCmdMsg->SenderDeskID;
  rsp->ReceiverModule = pCmdMsg->SenderModule;
  // The requester's handle goes back as the receiver handle, so its side can match the response to
  // the waiting task.
  rsp->ReceiverCmdHandle = pCmdMsg->SenderCmdHandle;
  rsp->SenderModule = pCmdMsg->ReceiverModule;
  rsp->SenderCmdHandle = pCmdMsg->ReceiverCmdHandle;
  // Process, handle and desk come from this process and not from the request's receiver fields,
  // which can be 0: AsnSendBC sends desk and handle as 0.
  rsp->SenderProcID = SarnGetProcId();
  rsp->SenderProcHandle = SarnGetProcHandle();
  rsp->SenderDeskID = SarnGetDeskId();
  SarnMsgSetSn(rsp, pCmdMsg->GetMsgSn());
  return rsp;
}

// A request with the addresses, CmdCode and MsgType of the view pMsgHead,
// Version 10 and len payload bytes of buf.
SarnCmdMSG* CreateMsg(const TECmdMsg* pMsgHead, const char* buf, int len) {
  // Unlike CreateRspMsg, this refuses an empty payload, so AsnSynSendCB returns false when the
  // encoding has no bytes.
  if (len < 1) {
    SarnOutputString_i("CmdMSG* CreateMsg() nBufLength < 0!\n");
    return nullptr;
  }
  if (pMsgHead == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "CmdMSG* CreateMsg() pMsgHead is NULL!\n");
    return nullptr;
  }
  SarnCmdMSG* msg = NewPayloadFrame(buf, len);
  if (msg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "CmdMSG* CreateMsg() new pMsg return NULL!\n");
    return nullptr;
  }
  msg->CmdCode = pMsgHead->CmdCode;
  msg->MsgType = pMsgHead->MsgType;
  msg->ReceiverCmdHandle = pMsgHead->ReceiverCmdHandle;
  msg->SenderCmdHandle = pMsgHead->SenderCmdHandle;
  msg->ReceiverDeskID = pMsgHead->ReceiverDeskID;
  msg->ReceiverProcHandle = pMsgHead->ReceiverProcHandle;
  msg->ReceiverProcID = pMsgHead->ReceiverProcID;
  msg->SenderModule = pMsgHead->SenderModule;
  msg->ReceiverModule = pMsgHead->ReceiverModule;
  // The sender's desk, handle and process are always this process's own; values the caller put in
  // the view are ignored.
  msg->SenderDeskID = SarnGetDeskId();
  msg->SenderProcHandle = SarnGetProcHandle();
  msg->SenderProcID = SarnGetProcId();
  msg->Version = SARN_MSG_VERSION;
  return msg;
}

}  // namespace

// ---- TECmdMsg ----

TECmdMsg::TECmdMsg() { Reset(); }

// Payload is a borrowed pointer, so nothing is freed here. Clearing it matters because the frame
// it pointed into may be gone once the request is finished.
void TECmdMsg::Reset() {
  Version = SARN_MSG_VERSION;
  SenderProcIP = 0;
  SenderDeskID = ReceiverDeskID = 0;
  SenderProcHandle = ReceiverProcHandle = 0;
  SenderProcID = ReceiverProcID = 0;
  CmdCode = 0;
  MsgType = MSG_REQ;
  ErrCode = 0;
  CommuFlag = 0;
  std::memset(Extension, 0, sizeof(Extension));
  SenderCmdHandle = ReceiverCmdHandle = 0;
  SenderModule = ReceiverModule = 0;
  PayloadLen = 0;
  Payload = nullptr;
}

// Copies the header fields but only points at the payload, so the view is usable no longer than
// pMsg lives. A null message leaves the view's earlier values in place.
void TECmdMsg::FromCmdMsg(const CmdMSG* pMsg) {
  if (pMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "TECmdMsg::FromCmdMsg pMsg is NULL!\n");
    return;
  }
  Version = pMsg->Version;
  SenderProcIP = pMsg->SenderProcIP;
  SenderDeskID = pMsg->SenderDeskID;
  ReceiverDeskID = pMsg->ReceiverDeskID;
  SenderProcHandle = pMsg->SenderProcHandle;
  ReceiverProcHandle = pMsg->ReceiverProcHandle;
  SenderProcID = pMsg->SenderProcID;
  ReceiverProcID = pMsg->ReceiverProcID;
  CmdCode = pMsg->CmdCode;
  MsgType = pMsg->MsgType;
  ErrCode = pMsg->ErrCode;
  CommuFlag = pMsg->CommuFlag;
  std::memcpy(Extension, pMsg->Extension, sizeof(Extension));
  SenderCmdHandle = pMsg->SenderCmdHandle;
  ReceiverCmdHandle = pMsg->ReceiverCmdHandle;
  const unsigned char* body = pMsg->Body();
  if (!HasModuleBytes(pMsg->Version)) {
    SenderModule = ReceiverModule = 0;
    PayloadLen = pMsg->MsgLen;
    Payload = PayloadLen > 0 ? body : nullptr;
    return;
  }
  // A body shorter than the two module bytes carries no payload.
  SenderModule = pMsg->MsgLen >= 1 ? body[0] : 0;
  // A body of one byte gives a sender module, receiver module 0 and no payload.
  ReceiverModule = pMsg->MsgLen >= 2 ? body[1] : 0;
  // The test comes before the subtraction because the length is unsigned: 1 - 2 would wrap to a
  // huge value, while 7 gives 5.
  PayloadLen = pMsg->MsgLen > 2 ? pMsg->MsgLen - 2 : 0;
  Payload = PayloadLen > 0 ? body + 2 : nullptr;
}

void TECmdMsg::FromCmdMsg(const SarnCmdMSG* pMsg) {
  // The cast picks the CmdMSG overload; without it this function would call itself forever.
  FromCmdMsg(static_cast<const CmdMSG*>(pMsg));
}

// The SN sits in the first two bytes of Extension in network byte order, so 0x0102 is stored as 01
// 02. The memcpy avoids depending on the array's alignment.
unsigned short TECmdMsg::GetMsgSn() const {
  unsigned short sn = 0;
  std::memcpy(&sn, Extension, sizeof(sn));
  return ntohs(sn);
}

void TECmdMsg::SetMsgSn(unsigned short sn) {
  const unsigned short wire = htons(sn);
  std::memcpy(Extension, &wire, sizeof(wire));
}

SarnErrorCode TECmdMsg::GetMsgErrCode() const { return static_cast<SarnErrorCode>(ErrCode); }

// ---- SarnGnlTaskProxy ----

std::atomic<SarnGnlTaskProxy*> SarnGnlTaskProxy::_instance{nullptr};

// The proxy built last becomes the active one, replacing any earlier one without deleting it.
SarnGnlTaskProxy::SarnGnlTaskProxy() { _instance.store(this); }

SarnGnlTaskProxy::~SarnGnlTaskProxy() {
  SarnGnlTaskProxy* self = this;
  // The pointer is cleared only if it still names this object, so destroying an older proxy does
  // not unregister a newer one.
  _instance.compare_exchange_strong(self, nullptr);
}

// Returns null, after printing a notice, when no proxy is registered. TraceAsn reads the pointer
// directly and so falls back to the default trace without that notice.
SarnGnlTaskProxy* SarnGnlTaskProxy::Instance() {
  SarnGnlTaskProxy* proxy = _instance.load();
  if (proxy == nullptr) {
    std::fputs("SarnGnlTaskProxy has not been overwrited\n", stdout);
    std::fflush(stdout);
  }
  return proxy;
}

// ---- SarnGnlTask ----

SarnGnlTask::SarnGnlTask(SarnTaskMgr* pTaskMgr, const char* taskName)
    : SarnTask(pTaskMgr, taskName) {}

SarnGnlTask::~SarnGnlTask() = default;

// The message is ignored here, but HandleReqMsgContent still goes on to DoCleanWork, which answers
// it with an empty response.
void SarnGnlTask::HandleNoAsn1Msg(TECmdMsg*) {}

// The view holds the request only while it is being handled; DoCleanWork resets it after the
// answer.
const TECmdMsg* SarnGnlTask::GetCurReqMsg() const { return &m_CurReqMsg; }

unsigned char SarnGnlTask::OwnTaskMgrID() const {
  return m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->GetTaskMgrID() : 0;
}

// The result says whether the command is one of the two event commands, not whether a callback
// ran. It is true even with no application manager or no callback set, so SarnTaskCmdRecv never
// treats an event as an ordinary request.
bool SarnGnlTask::CallEventMsgHandler(CmdMSG* pCmdMsg) {
  const unsigned int cmd = pCmdMsg->CmdCode;
  if (cmd != SARN_CMD_PROC_IN && cmd != SARN_CMD_PROC_BTW) return false;
  SarnAppMgr* app = SarnGetAppMgr();
  if (app == nullptr) return true;
  if (cmd == SARN_CMD_PROC_IN) {
    // The read lock is held through the callback, so the pointer cannot be changed by a writer
    // during the call. A callback that itself takes the write lock on the same mutex would block
    // on itself.
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(app->m_ProcInFuncLock);
    if (app->m_pProcInFunc != nullptr) app->m_pProcInFunc(pCmdMsg);
  } else {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(app->m_ProcBtwFuncLock);
    if (app->m_pProcBtwFunc != nullptr) app->m_pProcBtwFunc(pCmdMsg);
  }
  return true;
}

void SarnGnlTask::TraceAsn(AsnType* pAsn) {
  SarnGnlTaskProxy* proxy = SarnGnlTaskProxy::_instance.load();
  if (proxy != nullptr) {
    proxy->TraceAsnValue(pAsn);
  } else {
    // The value is dereferenced here, so callers must pass a non-null one; HandleReqMsgContent
    // checks before each call.
    SarnASNTrace(*pAsn);
  }
}

// Event commands go to the callbacks. Other commands are put into m_CurReqMsg, which serves both
// the handlers and the later answer. The task is marked finished on both paths, but not for a null
// message.
void SarnGnlTask::SarnTaskCmdRecv(CmdMSG* pCmdMsg) {
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnGnlTask::SarnTaskCmdRecv(CmdMSG* CmdMsg), input para CmdMsg=null\n");
    return;
  }
  if (!CallEventMsgHandler(pCmdMsg)) {
    // The view points into pCmdMsg, so that message must stay alive until HandleReqMsgContent
    // returns.
    m_CurReqMsg.FromCmdMsg(pCmdMsg);
    HandleReqMsgContent(m_CurReqMsg.PayloadLen, m_CurReqMsg.Payload);
  }
  SarnSetTaskState(TASK_STATE_FINISH);
}

void SarnGnlTask::SarnTaskCmdResp(SarnErrorCode errCode, CmdMSG* pCmdMsg) {
  // Errors and responses to other tasks are dropped here without a log entry.
  if (m_usTaskID != kProcInTaskID || errCode != SARN_ERR_OK || pCmdMsg == nullptr) return;
  CallEventMsgHandler(pCmdMsg);
}

// Looks up the handler by manager id and command, decodes the request, runs the handler and traces
// the values. Each exit passes through DoCleanWork, which answers and frees both values. A failure
// leaves pRspAsn null, so the requester gets an empty response, unless the handler is one that
// answers for itself.
void SarnGnlTask::HandleReqMsgContent(unsigned int payloadLen, const unsigned char* payload) {
  SarnTaskHandlerStru handler = {};
  AsnType* pReqAsn = nullptr;
  AsnType* pRspAsn = nullptr;
  const unsigned int cmd = m_CurReqMsg.CmdCode;

  SarnTaskCreator* creator = SarnTaskCreator::Instance();
  if (creator == nullptr || !creator->GetTaskHandler(OwnTaskMgrID(), cmd, &handler)) {
    // Clearing the record makes DoCleanWork see no ExtMsgHandler, so an unknown command is still
    // answered with an empty response.
    handler = SarnTaskHandlerStru{};
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "CmdCode %d: SarnGnlTask GetHandle Failed!\n", cmd);
    DoCleanWork(handler, pReqAsn, pRspAsn);
    return;
  }
  // Without a create function the payload is not decoded and the handler is called with a null
  // request; it can still reach the raw bytes through GetCurReqMsg.
  if (handler.CreateReqFunc != nullptr) {
    pReqAsn = handler.CreateReqFunc();
    if (pReqAsn == nullptr) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "CmdCode %d: New Request Asn failed!\n", cmd);
      DoCleanWork(handler, pReqAsn, pRspAsn);
      return;
    }
    if (!SarnAsnDecode(*pReqAsn, payload, payloadLen)) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "CmdCode %d: Asn Decode failed!\n", cmd);
      DoCleanWork(handler, pReqAsn, pRspAsn);
      return;
    }
    TraceAsn(pReqAsn);
  }
  if (handler.MsgHandler != nullptr) {
    // MsgHandler wins when both handlers are set. The value it returns is deleted in DoCleanWork,
    // so it must come from new and must not be kept by the handler. Null leads to an empty
    // response.
    pRspAsn = handler.MsgHandler(this, pReqAsn);
    if (pRspAsn == nullptr) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "CmdCode %d: User defined MsgHandler 0x%p returned NULL!\n", cmd,
                           reinterpret_cast<void*>(handler.MsgHandler));
    } else {
      TraceAsn(pRspAsn);
    }
  } else if (handler.ExtMsgHandler != nullptr) {
    // With a create function the response object is made here for the handler to fill in, and is
    // sent afterwards. Without one the handler gets null and the warning below is logged even
    // though it may have answered itself.
    if (handler.CreateRspFunc != nullptr) {
      pRspAsn = handler.CreateRspFunc();
      if (pRspAsn == nullptr) {
        SarnOutputLevelFrmt(SARN_LOG_WARNING, "CmdCode %d: New Response Asn failed!\n", cmd);
        DoCleanWork(handler, pReqAsn, pRspAsn);
        return;
      }
    }
    handler.ExtMsgHandler(pReqAsn, pRspAsn, this);
    if (pRspAsn == nullptr) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "CmdCode %d: User defined ExtMsgHandler 0x%p returned NULL!\n", cmd,
                           reinterpret_cast<void*>(handler.ExtMsgHandler));
    } else {
      TraceAsn(pRspAsn);
    }
  } else {
    SarnOutputFrmtString("CmdCode %d: Handle NOT Asn1 Message!\n", cmd);
    // This needs the view before DoCleanWork resets it.
    HandleNoAsn1Msg(&m_CurReqMsg);
  }
  DoCleanWork(handler, pReqAsn, pRspAsn);
}

void SarnGnlTask::DoCleanWork(const SarnTaskHandlerStru& handler, AsnType*& pReqAsn,
                              AsnType*& pRspAsn) {
  // With an ExtMsgHandler and no CreateRspFunc the handler answers itself.
  if (handler.ExtMsgHandler == nullptr || handler.CreateRspFunc != nullptr) {
    // Sending comes before the reset because the response takes its addresses, command and SN from
    // m_CurReqMsg. A null pRspAsn is sent as an empty response.
    AsnSendAnsFrameCB(pRspAsn, &m_CurReqMsg);
  }
  m_CurReqMsg.Reset();
  // A handler may answer with the request value itself: delete it once.
  if (pRspAsn == pReqAsn) pRspAsn = nullptr;
  delete pReqAsn;
  delete pRspAsn;
  // The pointers are references to the caller's variables, so clearing them leaves no dangling
  // pointer there.
  pReqAsn = nullptr;
  pRspAsn = nullptr;
}

int SarnGnlTask::AsnSendAnsFrameCB(AsnType* pRspAsn, const TECmdMsg* pReqMsg,
                                   unsigned char) const {
  // The unnamed last argument has no effect; the response version is set in CreateRspMsg.
  return AsnSendAnsFrameCB(pRspAsn, pReqMsg);
}

// Encodes the value, copies the bytes into a response frame and hands that over. The result 0
// means handed over, not delivered; -1 means that the real answer was not sent.
int SarnGnlTask::AsnSendAnsFrameCB(AsnType* pRspAsn, const TECmdMsg* pReqMsg) const {
  if (pReqMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnGnlTask::AsnSendAnsFrameCB, input para pReqMsg=null\n");
    return -1;
  }
  char* buf = nullptr;
  int len = 0;
  if (pRspAsn != nullptr) {
    if (!SarnAsnEncode(*pRspAsn, buf, len)) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "AsnEncode failed in SarnGnlTask::AsnSendAnsFrameCB! CmdCode = %d\n",
                           pReqMsg->CmdCode);
      return -1;
    }
    // An oversized answer is replaced by an empty one so that the requester still gets a response.
    // The result is -1 all the same, since the data was lost.
    if (len > MaxPayloadLen()) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Error: Response message too long! CmdCode = 0x%x, length=%d\n",
                           pReqMsg->CmdCode, len);
      delete[] buf;
      SarnCmdMSG* empty = CreateRspMsg(pReqMsg, nullptr, 0);
      if (empty != nullptr) SarnCmdSendAnsFrameCB(empty);
      return -1;
    }
  }
  SarnCmdMSG* rsp = CreateRspMsg(pReqMsg, buf, len);
  // CreateRspMsg has copied the bytes into the frame, so the encode buffer is freed here whether
  // or not the frame was made.
  delete[] buf;
  if (rsp == nullptr) return -1;
  SarnCmdSendAnsFrameCB(rsp);
  return 0;
}

// A null pAsn sends a request with an empty payload. When encoding fails or the result is too
// long, the request is only logged and dropped: callBack is not called from here, and the void
// result gives the caller no sign of it.
void SarnGnlTask::AsnSendNBC(unsigned short rcvProcID, unsigned short rcvDeskID,
                             unsigned short rcvProcHandle, unsigned char rcvModule,
                             unsigned int cmdCode, AsnType* pAsn, int timeOut,
                             SarnTaskCallBack callBack, unsigned char version) {
  char* buf = nullptr;
  int len = 0;
  if (pAsn != nullptr) {
    if (!SarnAsnEncode(*pAsn, buf, len)) {
      SarnOutputFrmtString("SarnGnlTask::AsnSendNBC[A] AsnEncode return 0! CmdCode = 0x%x", cmdCode);
      return;
    }
    if (len > MaxPayloadLen()) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Error: Request message too long! CmdCode = 0x%x\n", cmdCode);
      delete[] buf;
      return;
    }
  }
  SendAsnRequest(MSG_REQ, rcvProcID, rcvDeskID, rcvProcHandle, rcvModule, cmdCode, buf, len,
                 timeOut, callBack, version);
}

// Sends the broadcast type with receiver desk and process handle 0, so only process id and module
// select the receivers. As in AsnSendNBC, a null pAsn gives an empty payload, and an encoding
// failure is only logged.
void SarnGnlTask::AsnSendBC(unsigned short rcvProcID, unsigned char rcvModule,
                            unsigned int cmdCode, AsnType* pAsn, int timeOut,
                            SarnTaskCallBack callBack, unsigned char version) {
  char* buf = nullptr;
  int len = 0;
  if (pAsn != nullptr && !SarnAsnEncode(*pAsn, buf, len)) {
    SarnOutputFrmtString("SarnGnlTask::AsnSendNBC[B] AsnEncode return 0! CmdCode = 0x%x", cmdCode);
    return;
  }
  // The allocator refuses a frame longer than the maximum.
  SendAsnRequest(MSG_BC_REQ, rcvProcID, 0, 0, rcvModule, cmdCode, buf, len, timeOut, callBack,
                 version);
}

void SarnGnlTask::SendAsnRequest(unsigned char msgType, unsigned short rcvProcID,
                                 unsigned short rcvDeskID, unsigned short rcvProcHandle,
                                 unsigned char rcvModule, unsigned int cmdCode, char* buf, int len,
                                 int timeOut, SarnTaskCallBack callBack, unsigned char version) {
  // This function takes over buf: its bytes are copied into the frame and it is freed at once,
  // also when no frame could be made. Callers must not use or delete it afterwards.
  SarnCmdMSG* req = NewPayloadFrame(buf, len);
  delete[] buf;
  if (req == nullptr) return;
  req->Version = version;
  req->SenderProcIP = 0;
  req->SenderDeskID = SarnGetDeskId();
  req->SenderProcHandle = SarnGetProcHandle();
  req->SenderProcID = SarnGetProcId();
  req->ReceiverDeskID = rcvDeskID;
  req->ReceiverProcHandle = rcvProcHandle;
  req->ReceiverProcID = rcvProcID;
  req->CmdCode = cmdCode;
  req->MsgType = msgType;
  req->ReceiverCmdHandle = 0;
  // The id registers this task as the one waiting, and CreateRspMsg on the other side returns it
  // as the receiver handle. Without a manager it is 0.
  req->SenderCmdHandle = m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->AllocReqID(this) : 0;
  req->SenderModule = OwnTaskMgrID();
  req->ReceiverModule = rcvModule;
  SarnCmdSendFrameCB(req, timeOut, callBack);
}

bool SarnGnlTask::DecodeAsn(SarnCmdMSG* pMsg, AsnType* pAsn) {
  // The length test keeps MsgLen - 2 from wrapping below zero; a MsgLen of exactly 2 passes and
  // decodes an empty payload. The version is not tested here, so that is up to the caller.
  if (pMsg == nullptr || pAsn == nullptr || pMsg->MsgLen < 2) return false;
  return SarnAsnDecode(*pAsn, pMsg->Payload(), pMsg->MsgLen - 2);
}

// Waits for a response and decodes it into pAsn. False covers a null argument, a failed wait and a
// failed decode alike, so a caller cannot tell them apart.
bool SarnGnlTask::AsnSynRecv(AsnType* pAsn, int timeOut) {
  if (pAsn == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnGnlTask::AsnSynRecv, input para pAsn=null\n");
    return false;
  }
  CmdMSG* rsp = nullptr;
  if (SarnSynRecv(&rsp, timeOut, 0, 0) != 1 || rsp == nullptr) return false;
  const bool decoded =
      HasModuleBytes(rsp->Version) && DecodeAsn(static_cast<SarnCmdMSG*>(rsp), pAsn);
  // The frame belongs to this function after a successful wait, so it is deleted whether or not it
  // could be decoded.
  delete rsp;
  return decoded;
}

// Sends pInAsn to the address in pMsgHead, blocks for the response and decodes it into pOutAsn.
// The result is true only if all steps worked, and a head whose version has no module bytes gives
// false without anything being sent.
bool SarnGnlTask::AsnSynSendCB(TECmdMsg* pMsgHead, AsnType* pInAsn, AsnType* pOutAsn,
                               int timeOut) {
  if (pMsgHead == nullptr || pInAsn == nullptr || pOutAsn == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING,
        "SarnGnlTask::AsnSynSendCB, input para pMsgHead=null or pInAsn=null or pOutAsn=null\n");
    return false;
  }
  char* buf = nullptr;
  int len = 0;
  if (!SarnAsnEncode(*pInAsn, buf, len)) return false;
  if (len > MaxPayloadLen()) {
    delete[] buf;
    return false;
  }
  // This changes the caller's head, and the new module id stays in it after the call, also when
  // the send fails.
  pMsgHead->SenderModule = OwnTaskMgrID();
  bool decoded = false;
  if (HasModuleBytes(pMsgHead->Version)) {
    SarnCmdMSG* req = CreateMsg(pMsgHead, buf, len);
    if (req != nullptr) {
      // The response is routed back by this id: without one it could never
      // reach the wait.
      if (req->SenderCmdHandle == 0 && m_pTaskMgrInst != nullptr) {
        // A handle the caller has already set in the head is kept; an id is allocated only for 0.
        req->SenderCmdHandle = m_pTaskMgrInst->AllocReqID(this);
      }
      CmdMSG* rsp = nullptr;
      // Only a result of 1 means that rsp holds a frame to decode and delete.
      if (SarnCmdSynSendCB(req, &rsp, timeOut) == 1) {
        decoded = DecodeAsn(static_cast<SarnCmdMSG*>(rsp), pOutAsn);
        delete rsp;
      }
    }
  }
  // CreateMsg has copied the bytes, so this single delete serves each path from the version test
  // on, sent or not.
  delete[] buf;
  return decoded;
}
