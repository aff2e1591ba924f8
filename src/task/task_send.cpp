// Filling and sending frames from a task.

#include <cstdio>
#include <cstring>

#include <ace/OS_NS_stdlib.h>

#include "frame/identity.h"
#include "frame/msg_access_internal.h"
#include "runtime/app_mgr_internal.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "baseutil/baseutil.h"

namespace {

// The seconds of a request's time-out timer: the low 16 bits of timeOut.
unsigned short TimerSeconds(int timeOut) { return static_cast<unsigned short>(timeOut & 0xFFFF); }

// The message types a task answers: requests to a process id, to one
// process, and to a task manager's internal task.
bool IsRequestType(unsigned char type) {
  // Answers are left out, so a failure answer can never bring about another one.
  return type == MSG_BC_REQ || type == MSG_REQ || type == MSG_INTERNAL_REQ;
}

}  // namespace

// Call this before setting any other header field, since it wipes them all, MsgLen included.
void SarnTask::FillCmdMsgHead(CmdMSG* pMsg) const {
  if (pMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::FillCmdMsgHead fail, input para pMsg=NULL!\n");
    return;
  }
  // MsgLen is read for the size before the wipe and must already match the allocation. With MsgLen
  // 10, CMDMSG_HEADLEN + 10 bytes are cleared and MsgLen itself ends up 0.
  std::memset(static_cast<void*>(pMsg), 0, CMDMSG_HEADLEN + pMsg->MsgLen);
  pMsg->Version = SARN_MSG_VERSION;
  pMsg->SenderProcIP = SARN_LOOPBACK_IP;
  SarnSetOwnSender(pMsg);
  // Gives the receiver the handle to which an answer for this task is addressed.
  pMsg->SenderCmdHandle = GetTaskID();
}

// Takes over the frame whatever the result: without an application manager it is deleted here,
// otherwise SendOneMsg_i has it. Callers must not touch the frame afterwards, even on false.
bool SarnTask::SendFrame(CmdMSG* pCmdMsg) const {
  SarnAppMgr* appMgr = m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->m_pAppMgr : nullptr;
  if (appMgr == nullptr) {
    if (pCmdMsg != nullptr) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTask::SendFrame fail, no application manager, CmdCode=%u\n",
                           pCmdMsg->CmdCode);
    }
    delete pCmdMsg;
    return false;
  }
  return appMgr->SendOneMsg_i(pCmdMsg) == 1;
}

// Returns 0 when sent and -1 otherwise. The frame is consumed in both cases, so a caller must not
// free it after a failure.
int SarnTask::SarnSendCmdMsg(CmdMSG* pCmdMsg, int totalLen) const {
  if (pCmdMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnSendCmdMsg fail, input para pCmdMsg=NULL\n");
    return -1;
  }
  const unsigned long frameLen = static_cast<unsigned long>(pCmdMsg->MsgLen) + CMDMSG_HEADLEN;
  // totalLen counts the header too: for MsgLen 100 it must be CMDMSG_HEADLEN + 100, and a plain
  // 100 is refused. The sign is tested before the cast, which would turn a negative length into a
  // huge one.
  if (frameLen > SarnGetMsgMaxLen() || totalLen < 0 ||
      static_cast<unsigned long>(totalLen) != frameLen) {
    char buf[128];
    snprintf(buf, sizeof(buf),
             "SarnTask::SarnSendCmdMsg fail, invalid length! iLen=%d,msgLen=%d,CmdCode=%u\n",
             totalLen, static_cast<int>(frameLen), pCmdMsg->CmdCode);
    SarnOutputString_i(buf);
    delete pCmdMsg;
    return -1;
  }
  return SendFrame(pCmdMsg) ? 0 : -1;
}

// The result is dropped, so the caller cannot tell whether the frame went out; either way it no
// longer owns it.
void SarnTask::SarnCmdSendAnsFrameCB(CmdMSG* pCmdMsg) const { SendFrame(pCmdMsg); }

// Builds a separate frame, so pReq stays with the caller. RecvMsg uses this for frames the runtime
// refused; a receiving task gets the answer through RecvRespMsg, like any other response.
void SarnTask::AnswerDispatchFail(const CmdMSG* pReq) const {
  if (pReq == nullptr) return;
  if (!IsRequestType(pReq->MsgType)) return;
  SarnCmdMSG* rsp = SarnBuildFailResponse(static_cast<const SarnCmdMSG*>(pReq), MSG_DISPFAIL_RSP,
                                          SARN_ERR_DISPFAIL);
  if (rsp == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
                        "SarnTask::AnswerDispatchFail, no memory for the answer, CMD=%u",
                        pReq->CmdCode);
    return;
  }
  SendFrame(rsp);
}

// The frame is consumed on each path, including the one for a negative time-out.
void SarnTask::SarnCmdSendFrameCB(CmdMSG* pCmdMsg, int timeOut, SarnTaskCallBack callBack) {
  if (timeOut < 0) {
    SarnOutputString_i("SarnTask::SarnCmdSendFrameCB iTimeOut < 0.");
    delete pCmdMsg;
    return;
  }
  if (!SendFrame(pCmdMsg)) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnCmdSendFrameCB send msg fail.\n\n");
    return;
  }
  // Started only once the send has succeeded, so a failed send leaves no timer behind. The seconds
  // are cut to 16 bits: 70000 becomes 4464.
  SetTaskTimeOut(TimerSeconds(timeOut), callBack);
}

// Takes over body, which must come from ACE_OS::malloc or be null, and frees it whether or not the
// send succeeds. The caller has already ruled out a negative bodyLen; name only labels the log
// lines.
bool SarnTask::SendBody(const char* name, unsigned char msgType, unsigned short rcvProcID,
                        unsigned short rcvDeskID, unsigned short rcvProcHandle,
                        unsigned int cmdCode, unsigned short rcvCmdHandle, void* body, int bodyLen,
                        unsigned char version) const {
  // The allocator refuses a frame above the maximum frame length.
  CmdMSG* frame = new (CMDMSG_HEADLEN + static_cast<unsigned int>(bodyLen)) CmdMSG;
  if (frame != nullptr) {
    // Has to precede the assignments below, since it clears the header; MsgLen in particular is
    // set again after it.
    FillCmdMsgHead(frame);
    frame->MsgType = msgType;
    frame->MsgLen = static_cast<unsigned int>(bodyLen);
    frame->ReceiverProcID = rcvProcID;
    frame->ReceiverDeskID = rcvDeskID;
    frame->ReceiverProcHandle = rcvProcHandle;
    frame->ReceiverCmdHandle = rcvCmdHandle;
    frame->CmdCode = cmdCode;
    // Replaces the SARN_MSG_VERSION that FillCmdMsgHead put in.
    frame->Version = version;
    // A null body leaves the zero bytes of the fresh frame.
    if (body != nullptr) std::memcpy(frame->Body(), body, static_cast<size_t>(bodyLen));
  }
  // Freed ahead of the null check so that a failed allocation releases it too; by now the frame
  // has its own copy.
  ACE_OS::free(body);
  if (frame == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s new msg return null.", name);
    return false;
  }
  if (!SendFrame(frame)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s send msg fail.\n\n", name);
    return false;
  }
  return true;
}

// Sends a request and starts its time-out timer if the frame went out. The body is consumed even
// when the arguments are refused, and no timer or callback is set up after a failure.
void SarnTask::SarnCmdSendNBC(unsigned short rcvProcID, unsigned short rcvDeskID,
                              unsigned short rcvProcHandle, unsigned int cmdCode, void* body,
                              int bodyLen, int timeOut, SarnTaskCallBack callBack,
                              unsigned char version) {
  if (bodyLen < 0 || timeOut < 0) {
    // When both values are negative, only the length is reported.
    SarnOutputString_i(bodyLen < 0 ? "SarnTask::SarnCmdSendNBC iCmdMsgLen < 0."
                                   : "SarnTask::SarnCmdSendNBC iTimeOut < 0.");
    ACE_OS::free(body);
    return;
  }
  // The 0 after cmdCode is the receiver's command handle: a new request names no task at the other
  // end.
  if (SendBody("SarnTask::SarnCmdSendNBC", MSG_REQ, rcvProcID, rcvDeskID, rcvProcHandle, cmdCode, 0,
               body, bodyLen, version)) {
    SetTaskTimeOut(TimerSeconds(timeOut), callBack);
  }
}

// Addresses by process id alone, leaving desk and process handle at 0. The frame still has type
// MSG_REQ, as it does from SarnCmdSendNBC.
void SarnTask::SarnCmdSendBC(unsigned short rcvProcID, unsigned int cmdCode, void* body,
                             int bodyLen, int timeOut, SarnTaskCallBack callBack,
                             unsigned char version) {
  SarnCmdSendNBC(rcvProcID, 0, 0, cmdCode, body, bodyLen, timeOut, callBack, version);
}

void SarnTask::SarnCmdSendFPToDP(unsigned short rcvProcID, unsigned int cmdCode, void* body,
                                 int bodyLen, int timeOut, SarnTaskCallBack callBack,
                                 unsigned char version) {
  SarnCmdSendNBC(rcvProcID, 0, 0, cmdCode, body, bodyLen, timeOut, callBack, version);
}

// rcvCmdHandle picks the task that is waiting at the other end. No timer is started and no result
// returned; a failed send shows up only in the log.
void SarnTask::SarnCmdSendRespNBC(unsigned short rcvProcID, unsigned short rcvDeskID,
                                  unsigned short rcvProcHandle, unsigned int cmdCode,
                                  unsigned short rcvCmdHandle, void* body, int bodyLen,
                                  unsigned char version) const {
  if (bodyLen < 0) {
    SarnOutputString_i("SarnTask::SarnCmdSendRespNBC iCmdMsgLen < 0.");
    ACE_OS::free(body);
    return;
  }
  SendBody("SarnTask::SarnCmdSendRespNBC", MSG_RSP, rcvProcID, rcvDeskID, rcvProcHandle, cmdCode,
           rcvCmdHandle, body, bodyLen, version);
}

void SarnTask::SarnCmdSendRespBC(unsigned short rcvProcID, unsigned int cmdCode,
                                 unsigned short rcvCmdHandle, void* body, int bodyLen,
                                 unsigned char version) const {
  SarnCmdSendRespNBC(rcvProcID, 0, 0, cmdCode, rcvCmdHandle, body, bodyLen, version);
}

// Answers one request and waits for a further message under a timer. Here rcvCmdHandle comes
// before cmdCode, the reverse of SarnCmdSendRespNBC; both are integers, so swapped arguments would
// still compile.
void SarnTask::SarnCmdRespNBCAndWaitResp(unsigned short rcvProcID, unsigned short rcvDeskID,
                                         unsigned short rcvProcHandle, unsigned short rcvCmdHandle,
                                         unsigned int cmdCode, void* body, int bodyLen, int timeOut,
                                         SarnTaskCallBack callBack, unsigned char version) {
  if (bodyLen < 0 || timeOut < 0) {
    SarnOutputString_i(bodyLen < 0 ? "SarnTask::SarnCmdRespNBCAndWaitResp iCmdMsgLen < 0."
                                   : "SarnTask::SarnCmdRespNBCAndWaitResp iTimeOut < 0.");
    ACE_OS::free(body);
    return;
  }
  if (SendBody("SarnTask::SarnCmdRespNBCAndWaitResp", MSG_RSP, rcvProcID, rcvDeskID, rcvProcHandle,
               cmdCode, rcvCmdHandle, body, bodyLen, version)) {
    SetTaskTimeOut(TimerSeconds(timeOut), callBack);
  }
}

// Answers the frame recorded for the calling thread, so it works only on the thread that is
// handling the request. Elsewhere, keep the request and use the overload that takes it.
int SarnTask::SarnCmdReply(const void* payload, unsigned int payloadLen) const {
  const CmdMSG* req = SarnGetLocalThreadMsg();
  if (req == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING,
                          "SarnTask::SarnCmdReply fail, the thread handles no request.");
    return 0;
  }
  return SarnCmdReply(req, payload, payloadLen);
}

// Returns 1 when sent and 0 otherwise, unlike the 0 and -1 of SarnSendCmdMsg. The payload is
// copied and stays with the caller, whereas the body given to the SarnCmdSend methods is freed.
int SarnTask::SarnCmdReply(const CmdMSG* req, const void* payload, unsigned int payloadLen) const {
  if (req == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTask::SarnCmdReply fail, input para req=NULL.");
    return 0;
  }
  const unsigned char type = req->MsgType;
  if (!IsRequestType(type)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
                        "SarnTask::SarnCmdReply fail, not a request, MsgType=%d, CmdCode=%u.", type,
                        req->CmdCode);
    return 0;
  }
  // The header is subtracted from the limit rather than added to payloadLen, where a length near
  // the top of the unsigned range would wrap round to a small sum and pass.
  if (payloadLen > SarnGetMsgMaxLen() - SARN_CMDMSG_HEADLEN) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
                        "SarnTask::SarnCmdReply fail, payload of %u bytes too long, CmdCode=%u.",
                        payloadLen, req->CmdCode);
    return 0;
  }
  SarnCmdMSG* rsp = new (SARN_CMDMSG_HEADLEN + payloadLen) SarnCmdMSG;
  if (rsp == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTask::SarnCmdReply new msg return null, CmdCode=%u.",
                        req->CmdCode);
    return 0;
  }
  FillCmdMsgHead(rsp);
  // MsgType 7 whatever the request's type, as every answer of the runtime:
  // the one type local delivery, synchronous waits and the exchanges of
  // code outside tasks all take.
  rsp->MsgType = MSG_RSP;
  // Comes after FillCmdMsgHead, whose wipe would erase the address.
  SarnAddressAnswer(static_cast<const SarnCmdMSG*>(req), rsp);
  // MsgLen covers two bytes more than the payload, so 10 payload bytes give 12.
  rsp->MsgLen = 2 + payloadLen;
  rsp->SenderModule = m_pTaskMgrInst != nullptr ? m_pTaskMgrInst->GetTaskMgrID() : 0;
  // An answer may have no payload at all; the test keeps memcpy away from a null pointer.
  if (payload != nullptr && payloadLen > 0) std::memcpy(rsp->Payload(), payload, payloadLen);
  // The send path owns the frame from here, sent or not.
  if (!SendFrame(rsp)) {
    // Logs from req because rsp may already have been freed by the failed send.
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTask::SarnCmdReply send msg fail, CmdCode=%u.",
                        req->CmdCode);
    return 0;
  }
  return 1;
}
