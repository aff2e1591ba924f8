// The members of SarnAppMgr that belong to the link: synchronous exchanges
// with MDP (direct on the socket before the event loop runs, through the
// sender thread afterwards), the two MDP queries, the exported registration
// request and the connection monitor.

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "frame/compress.h"
#include "frame/msg_access_internal.h"
#include "link/app_handler.h"
#include "link/mdp_answer.h"
#include "link/sys_task.h"
#include "runtime/app_mgr_internal.h"
#include "sarn/link.h"
#include "baseutil/baseutil.h"

namespace {

// Carries out request and answer exchanges with MDP. The queries and the registration request
// build a frame in host order and pass it to SarnSendSynMsgToMDP, which consumes it, turns its
// header to network order and hands back an answer the caller must delete. g_bEventLoopRunning
// decides who reads the socket, and g_mutexEventLoop keeps that from changing during a direct
// exchange. The connection monitor is a separate pointer under its own mutex.
const int kQueryTimeoutSec = 60;
// A body gets this limit of its own, not what is left of the caller's time-out: with a time-out of
// 5, a header arriving after 4 seconds can still be followed by a long body read.
const int kBodyReadTimeoutSec = 60;
// The packed size of the registration record: 1 + 6 * 2 + 1 + 2 + 4 = 20 bytes.
const unsigned int kRegReqPayloadLen = 20;

// A MsgType 29 query to MDP (Version 11) for procId.
SarnCmdMSG* NewMdpQuery(unsigned int cmdCode, unsigned short procId) {
  SarnCmdMSG* req = SarnNewOwnFrame(SARN_MSG_VERSION_QUERY, MSG_MDP_QUERY, SARN_CMDMSG_HEADLEN + 2);
  if (req == nullptr) return nullptr;
  req->CmdCode = cmdCode;
  // The payload is put in big-endian order here because the send converts just the header; procId
  // 258 becomes the bytes 01 02.
  SarnPutBe16(req->Payload(), procId);
  return req;
}

// Whole seconds since start.
long ElapsedSec(const ACE_Time_Value& start) { return (ACE_OS::gettimeofday() - start).sec(); }

}  // namespace

// Takes over req on success and failure alike, so callers must not touch it afterwards. In direct
// mode 1 means resp holds a new frame owned by the caller; 0 covers failures, but also a completed
// send with a time-out below 1, where no answer is awaited.
int SarnAppMgr::SarnSendSynMsgToMDP(CmdMSG* req, CmdMSG*& resp, int timeout) {
  if (req == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "Sending Msg is NULL !");
    return 0;
  }
  // Both values are saved in host order before the header is converted; they are needed for
  // matching and logging after req is deleted.
  const unsigned int cmdCode = req->CmdCode;
  const unsigned int msgLen = req->MsgLen;
  if (IsConnectedMdp() == 0 || m_pHandler == nullptr || m_pSysTask == nullptr) {
    delete req;
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnAppMgr::SarnSendSynMsgToMDP send msg CMD=%u fail, because not connect with mdp.",
        cmdCode);
    return 0;
  }
  const ACE_Time_Value start = ACE_OS::gettimeofday();
  req->SenderProcID = g_AppInstProcID;
  req->SenderCmdHandle = 0;
  SarnMsgHeaderToNetwork(req);

  // The first test spares callers the mutex once the loop runs. The second is needed because the
  // loop may have started while this thread waited for the mutex, which is then released so that
  // waiting for the answer does not block its other users.
  if (g_bEventLoopRunning) return m_pSysTask->SendNotBaseTaskSyncMsg(req, resp, 0, timeout);
  ACE_Guard<ACE_Thread_Mutex> guard(g_mutexEventLoop);
  if (g_bEventLoopRunning) {
    guard.release();
    return m_pSysTask->SendNotBaseTaskSyncMsg(req, resp, 0, timeout);
  }

  // Direct mode: nothing else reads the socket before the event loop runs.
  SARN_SOCK_Stream& stream = m_pHandler->GetStream();
  SarnMsgDropShell(req);
  CmdMSGStreamHeader wire;
  // The header is sent from its own wire-format struct, so a frame takes two sends; the write
  // mutex is held across both to keep other writers' bytes from landing between them.
  SarnMemHeaderToWire(*req, &wire);
  const ACE_Time_Value sendTimeout(timeout > 0 ? timeout : 0);
  int sent = 0;
  int err = 0;
  size_t headDone = 0;
  size_t bodyDone = 0;
  {
    // The sender thread may be writing queued frames meanwhile, and a frame
    // a sending thread began is finished by the sender thread before any
    // other byte: wait for that (at most the time-out, at least a second)
    // rather than write into the middle of it.
    ACE_Guard<ACE_Thread_Mutex> writeGuard(m_pHandler->GetWriteMutex());
    const ACE_Time_Value waitUntil =
        ACE_OS::gettimeofday() + ACE_Time_Value(timeout > 1 ? timeout : 1);
    bool clear = true;
    while (m_pSysTask != nullptr && m_pSysTask->HasBegunFrame(m_pHandler)) {
      // The mutex is let go around the sleep of 500 microseconds so the sender thread can finish
      // its frame, and is taken again before the next test.
      writeGuard.release();
      if (ACE_OS::gettimeofday() >= waitUntil) {
        clear = false;
        writeGuard.acquire();
        break;
      }
      ACE_OS::sleep(ACE_Time_Value(0, 500));
      writeGuard.acquire();
    }
    if (clear) {
      sent = stream.send_n(&wire, CMDMSG_STREAM_HEADLEN, 0, &sendTimeout, &headDone);
      // The body follows only a complete header. A failed body send makes sent negative, which
      // hides the header bytes already out; headDone and bodyDone keep the true counts.
      if (sent == static_cast<int>(CMDMSG_STREAM_HEADLEN) && msgLen > 0) {
        const int bodySent = stream.send_n(req->Body(), msgLen, 0, &sendTimeout, &bodyDone);
        sent = bodySent < 0 ? bodySent : sent + bodySent;
      }
      // Saved at once, since unlocking and logging may overwrite errno.
      err = errno;
    } else {
      err = ETIME;
    }
  }
  if (sent != static_cast<int>(CMDMSG_STREAM_HEADLEN + msgLen)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnAppMgr::SarnSendSynMsgToMDP Send Sync Msg CMD=%u to MDP Fail, errno=%d!", cmdCode,
        err);
    printf("The send bytes is %d\n", sent);
    delete req;
    // Part of the frame went out: MDP can no longer find where the next
    // frame starts.
    if (headDone + bodyDone > 0) m_pHandler->RemoveFromReactor();
    return 0;
  }
  SarnOutputFrmtString(
      "SarnAppMgr::SarnSendSynMsgToMDP Send Sync Msg CMD=%u to MDP %d bytes success", cmdCode,
      sent);
  delete req;
  if (timeout < 1) return 0;

  // Reads one whole frame per pass and discards those that do not answer this command. Elapsed
  // time is cut to whole seconds: with a time-out of 5, after 4.9 seconds one more read of 1
  // second is allowed, after 5.0 none.
  for (long remain = timeout - ElapsedSec(start); remain >= 1;
       remain = timeout - ElapsedSec(start)) {
    const ACE_Time_Value headTimeout(remain);
    CmdMSGStreamHeader in;
    if (stream.recv_n(&in, CMDMSG_STREAM_HEADLEN, 0, &headTimeout, nullptr) !=
        static_cast<int>(CMDMSG_STREAM_HEADLEN)) {
      const int err = errno;
      // After a failed or partial header read the next frame boundary is unknown, so the
      // connection is given up, even when the cause is just the time-out.
      m_pHandler->RemoveFromReactor();
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnAppMgr::SarnSendSynMsgToMDP receive response CMD=%u from socket Fail, errno=%d!",
          cmdCode, err);
      return 0;
    }
    CmdMSG head;
    std::memset(static_cast<void*>(&head), 0, sizeof(head));
    SarnWireHeaderToMem(in, &head);
    SarnMsgHeaderToHost(&head);
    // Checked before the body is allocated. The header size is taken off the limit rather than
    // added to MsgLen, so a huge length cannot wrap around and pass.
    if (head.MsgLen > g_ulMaxSARNMsgLen - CMDMSG_HEADLEN) {
      m_pHandler->RemoveFromReactor();
      SarnOutputFrmtString(
          "SarnAppMgr::SarnSendSynMsgToMDP receive CMD=%u, msg length exceeds  "
          "MAX_FRAMEBUF_SIZE.Disconnect the connect with MDP.",
          cmdCode);
      return 0;
    }
    std::vector<unsigned char> body;
    if (head.MsgLen > 0) {
      body.resize(head.MsgLen);
      const ACE_Time_Value bodyTimeout(kBodyReadTimeoutSec);
      if (stream.recv_n(body.data(), head.MsgLen, 0, &bodyTimeout, nullptr) !=
          static_cast<int>(head.MsgLen)) {
        const int err = errno;
        m_pHandler->RemoveFromReactor();
        SarnOutputLevelFrmt(SARN_LOG_WARNING,
            "SarnAppMgr::SarnSendSynMsgToMDP receive response body CMD=%u from socket Fail, "
            "errno=%d!",
            cmdCode, err);
        return 0;
      }
    }
    // MDP could not deliver the request, so the wait ends now instead of running to the time-out.
    // The same message type with another ErrCode is skipped like an unrelated frame.
    if (head.MsgType == MSG_DISPFAIL_RSP && head.CmdCode == cmdCode &&
        (head.ErrCode == SARN_ERR_MDP_DISPFAIL || head.ErrCode == SARN_ERR_DISPFAIL)) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnAppMgr::SarnSendSynMsgToMDP get dispatch failure message , SARN message ErrCode = "
          "%d",
          head.ErrCode);
      return 0;
    }
    if (head.MsgType == MSG_RSP && head.CmdCode == cmdCode) {
      // The frame is built from the untouched wire header; head was a host-order copy for the
      // checks.
      CmdMSG* frame = SarnFrameFromWire(in, body.data(), head.MsgLen);
      if (frame == nullptr) return 0;
      if ((frame->CommuFlag & SARN_FLAG_COMPRESSED) != 0) SarnUncompressMsg(frame);
      if (SarnMsgClearShell(frame) == 0) {
        SarnOutputLevelFrmt(SARN_LOG_WARNING,
            "SarnAppMgr::SarnSendSynMsgToMDP CMD=%u Sync Response SarnMsgClearShell faied.Discard "
            "the msg!",
            cmdCode);
        delete frame;
        resp = nullptr;
        return 0;
      }
      SarnOutputFrmtString("SarnAppMgr::SarnSendSynMsgToMDP CMD=%u Sync Response Message OK!",
                           cmdCode);
      resp = frame;
      return 1;
    }
  }
  SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnAppMgr::SarnSendSynMsgToMDP CMD=%u Sync Response Message Timeout !",
                       cmdCode);
  return 0;
}

int SarnAppMgr::GetProcHandleByProcId(unsigned short procId,
                                      std::map<std::string, std::list<unsigned short>>& handles) {
  CmdMSG* resp = nullptr;
  SarnCmdMSG* req = NewMdpQuery(SARN_MDP_CMD_PROC_HANDLES, procId);
  // The order of the tests matters: a request that could not be allocated is never sent.
  if (req == nullptr || SarnSendSynMsgToMDP(req, resp, kQueryTimeoutSec) == 0 || resp == nullptr) {
    SarnOutputString_i("SarnAppMgr::GetProcHandleByProcId invoke SarnSendSynMsgToMDP return FALSE");
    return -1;
  }
  std::unique_ptr<CmdMSG> owner(resp);
  // MsgLen counts 2 bytes ahead of the payload, so 2 means an empty answer and 12 leaves 10 bytes
  // to parse.
  if (resp->MsgLen <= 2 || resp->MsgLen > g_ulMaxSARNMsgLen - CMDMSG_HEADLEN) {
    SarnOutputFrmtString("SarnAppMgr::GetProcHandleByProcId get info Length illegal, Length = %d.",
                         static_cast<int>(resp->MsgLen));
    return -1;
  }
  return SarnReadProcHandles(static_cast<SarnCmdMSG*>(resp)->Payload(),
                             static_cast<int>(resp->MsgLen) - 2, handles);
}

int SarnAppMgr::GetMdpConInfo(unsigned short procId, std::list<_MDPCONINFO>& conns) {
  CmdMSG* resp = nullptr;
  SarnCmdMSG* req = NewMdpQuery(SARN_MDP_CMD_CONN_INFO, procId);
  if (req == nullptr || SarnSendSynMsgToMDP(req, resp, kQueryTimeoutSec) == 0 || resp == nullptr) {
    SarnOutputString_i("SarnAppMgr::GetMdpConInfo invoke SarnSendSynMsgToMDP return FALSE");
    return -1;
  }
  std::unique_ptr<CmdMSG> owner(resp);
  // Besides catching an empty answer, this keeps the unsigned MsgLen - 2 below from wrapping.
  if (resp->MsgLen <= 2) {
    SarnOutputLevelString(SARN_LOG_WARNING,
        "SarnAppMgr::GetMdpConInfo can`t get mdp info from slave mdp,please configurate "
        "MDPAddress for master mdp ip in sarn.cfg");
    return -1;
  }
  return SarnReadMdpConInfo(static_cast<SarnCmdMSG*>(resp)->Payload(), resp->MsgLen - 2, conns);
}

// The record is left converted, so it must be filled again before another send: a usField2 of 1
// reads as 256 afterwards on a little-endian host. pResp is set only on success, to an object the
// caller must delete.
int SarnAppMgr::SarnSendRegReqMsgToMDP(unsigned char msgType, RegReqFrame* pReq,
                                       RespToRegFrame*& pResp, int timeout) {
  if (pReq == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnSendRegReqMsgToMDP pSendFrame is NULL!\n");
    return 0;
  }
  SarnCmdMSG* req =
      SarnNewOwnFrame(SARN_MSG_VERSION, msgType, SARN_CMDMSG_HEADLEN + kRegReqPayloadLen);
  if (req == nullptr) return 0;
  // The caller's record is turned to network order in place, then laid out.
  pReq->usField2 = htons(pReq->usField2);
  pReq->usField3 = htons(pReq->usField3);
  pReq->usField4 = htons(pReq->usField4);
  pReq->usField5 = htons(pReq->usField5);
  pReq->usField6 = htons(pReq->usField6);
  pReq->usField7 = htons(pReq->usField7);
  pReq->usField9 = htons(pReq->usField9);
  pReq->ulField10 = htonl(pReq->ulField10);
  unsigned char* p = req->Payload();
  p[0] = pReq->ucField1;
  // The fields are packed without padding, so several start at odd offsets; memcpy avoids
  // unaligned stores.
  std::memcpy(p + 1, &pReq->usField2, 2);
  std::memcpy(p + 3, &pReq->usField3, 2);
  std::memcpy(p + 5, &pReq->usField4, 2);
  std::memcpy(p + 7, &pReq->usField5, 2);
  std::memcpy(p + 9, &pReq->usField6, 2);
  std::memcpy(p + 11, &pReq->usField7, 2);
  p[13] = pReq->ucField8;
  std::memcpy(p + 14, &pReq->usField9, 2);
  std::memcpy(p + 16, &pReq->ulField10, 4);

  CmdMSG* resp = nullptr;
  if (SarnSendSynMsgToMDP(req, resp, timeout) == 1 && resp != nullptr) {
    std::unique_ptr<CmdMSG> owner(resp);
    pResp = new RespToRegFrame;
    pResp->usResult = 0;
    // The result sits in body bytes 2 and 3; a body shorter than 4 bytes leaves it at 0.
    if (resp->MsgLen >= 4) std::memcpy(&pResp->usResult, resp->Body() + 2, 2);
    return 1;
  }
  SarnOutputLevelString(SARN_LOG_WARNING, "SarnSendRegReqMsgToMDP is failed!\n");
  return 0;
}

bool SarnAppMgr::StartMdpConnMonitor(SarnMdpConnMon* pMon) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MdpConnMonMutex);
  // One monitor at a time: a second is refused until StopMdpConnMonitor runs.
  if (pMon == nullptr || m_pMdpConnMon != nullptr) return false;
  m_pMdpConnMon = pMon;
  return true;
}

void SarnAppMgr::StopMdpConnMonitor() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MdpConnMonMutex);
  // LinkHost::OnConnectionChange calls the monitor under this same mutex, so once this returns no
  // callback from there is still running on it.
  m_pMdpConnMon = nullptr;
}
