// SarnAppHandler: the receive path.  One read per readiness report (and one
// more while a TLS record still holds bytes) into the receive buffer, then
// every complete frame in it, in order: serves the frames the handler
// answers itself and routes every other frame to the inbound queue of its
// task manager or to the reply queue of a synchronous caller that is not a
// task.  Everything here runs on the reactor thread.

#include <ace/Message_Block.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "baseutil/baseutil.h"
#include "frame/codec.h"
#include "frame/compress.h"
#include "frame/frame_block.h"
#include "frame/identity.h"
#include "link/app_handler.h"
#include "link/link_host.h"
#include "link/sys_task.h"
#include "sarn/msg_access.h"
#include "sarn/trace.h"

namespace {

const int READ_CONNERROR = -1;
const int READ_NEED_MORE = 0;
const int READ_FRAME = 3;
const unsigned short NOT_BASE_TASK_ID = 22;

// ReceiverModule of a frame, 0 when the body is too short to hold it.
unsigned char ReceiverModuleOf(const CmdMSG* frame) {
  return frame->MsgLen >= 2 ? frame->Body()[1] : 0;
}

}  // namespace

int SarnAppHandler::handle_input(ACE_HANDLE) {
  SarnTraceGuard trace("SarnAppHandler::handle_input", SARN_TRACE_FRAME);
  // A TLS record may hold several frames the socket no longer shows.
  do {
    if (GetConnCloseFlag() == 1) return 0;
    bool failed = ReadInput() < 0;
    // Every complete frame the buffer holds, in order; the bytes of a
    // frame not yet complete wait for the next report.
    while (!failed && !SarnAppIsExit()) {
      const int ret = RevCmdMsg();
      if (ret == READ_NEED_MORE) break;
      if (ret != READ_FRAME) {
        failed = true;
        break;
      }
      m_iRecvFrameFlag = 1;
      ProcessFrame();
      if (GetConnCloseFlag() == 1) return 0;
    }
    if (failed) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::handle_input invoke RevCmdMsg return READ_CONNERROR.");
      RemoveFromReactor();
      return 0;
    }
  } while (!SarnAppIsExit() && m_Stream.pending() > 0);
  return 0;
}

int SarnAppHandler::ReadInput() {
  SarnTraceGuard trace("SarnAppHandler::ReadFixedLenData()", SARN_TRACE_FRAME);
  size_t room = 0;
  char* space = m_Reader.Space(&room);
  // A buffer full of complete frames (the exit flag stopped their routing)
  // takes nothing more.
  if (room == 0) return 0;
  const int ret = m_Stream.recv(space, room);
  if (ret > 0) {
    m_Reader.Commit(static_cast<size_t>(ret));
    return ret;
  }
  if (ret < 0 && errno == EWOULDBLOCK) return 0;
  SarnOutputFrmtString("SarnAppHandler::ReadFixedLenData errno is %d when recv_n return %d.\n",
                       errno, ret);
  return -1;
}

int SarnAppHandler::RevCmdMsg() {
  SarnTraceGuard trace("SarnAppHandler::RevCmdMsg()", SARN_TRACE_FRAME);
  m_pRead = nullptr;
  CmdMSG* frame = nullptr;
  // A SarnCmdMSG, so that the trace of a frame whose body was never read
  // finds zero module bytes after the header instead of reading beyond it.
  SarnCmdMSG head;
  switch (m_Reader.Next(&frame, &head)) {
    case SarnFrameReader::kFrame:
      m_pRead = frame;
      return READ_FRAME;
    case SarnFrameReader::kTooLong: {
      const unsigned int limit = g_ulMaxSARNMsgLen - CMDMSG_HEADLEN;
      SarnOutputFrmtString("SarnAppHandler::RevCmdMsg iMsgLen > %d, iMsgLen = %d", limit,
                           ntohl(head.MsgLen));
      SarnDebugFrame(&head, 0, SARN_LOOPBACK_IP, false, true);
      return READ_CONNERROR;
    }
    case SarnFrameReader::kNoMemory:
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::RevCmdMsg new pReadMsg return NULL");
      SarnDebugFrame(&head, 0, SARN_LOOPBACK_IP, false, true);
      return READ_CONNERROR;
    case SarnFrameReader::kNeedMore:
      break;
  }
  return READ_NEED_MORE;
}

int SarnAppHandler::ProcessFrame() {
  SarnTraceGuard trace("SarnAppHandler::ProcessFrame", SARN_TRACE_FRAME);
  if (m_pRead == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::ProcessFrame m_pRead is null.");
    return 0;
  }
  CmdMSG* frame = m_pRead;
  m_pRead = nullptr;
  SarnMsgHeaderToHost(frame);
  if ((frame->CommuFlag & SARN_FLAG_COMPRESSED) != 0) SarnUncompressMsg(frame);
  SarnOutputLevelFrmt(SARN_LOG_DEBUG, "ProcessFrame,SPID=%d,SCH=%d,CMD=%u", frame->SenderProcID,
                      frame->SenderCmdHandle, frame->CmdCode);
  bool taken = false;
  switch (frame->MsgType) {
    case MSG_MDP_NOTICE:
      break;
    case MSG_EXIT:
      SarnOutputFrmtString("Receive EXIT MSG. SIP=%08x,CMD=%u,SPID=%d,SPH=%d,SCM=%d\n",
                           frame->SenderProcIP, frame->CmdCode, frame->SenderProcID,
                           frame->SenderProcHandle, frame->SenderCmdHandle);
      if (m_pHost != nullptr) m_pHost->OnExitNotice();
      handle_signal(SIGINT);
      break;
    case MSG_COUNTER_REQ:
      HandleGetCounter(frame);
      break;
    case MSG_SVRSTATE_REQ:
      HandleGetSvrState(frame);
      break;
    case MSG_DUMP_REQ:
      SarnOutputFrmtString("SarnAppHandler::ProcessFrame dump request CMD=%u, SPID=%d",
                           frame->CmdCode, frame->SenderProcID);
      taken = m_pHost != nullptr && m_pHost->StartDump(frame);
      if (!taken) {
        SarnOutputLevelFrmt(SARN_LOG_WARNING,
                            "SarnAppHandler::ProcessFrame spawn dump thread fail, errno=%d",
                            errno);
      }
      break;
    default:
      taken = HandleDispatch(frame);
      break;
  }
  if (!taken) delete frame;
  return 0;
}

bool SarnAppHandler::HandleDispatch(CmdMSG* pMsg) {
  SarnTraceGuard trace("SarnAppHandler::HandleDispatch", SARN_TRACE_FRAME);
  if (pMsg == nullptr) return false;
  if (pMsg->Version != SARN_MSG_VERSION_RAW && pMsg->Version != SARN_MSG_VERSION &&
      pMsg->Version != SARN_MSG_VERSION_QUERY) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::HandleDispatch Protocol version error!");
    return false;
  }
  if (m_pHost != nullptr) m_pHost->NotifyMonitor(pMsg, false);
  if (m_pHost != nullptr && !m_pHost->PassPreDispatchHook(static_cast<SarnCmdMSG*>(pMsg), trace)) {
    SarnOutputFrmtString("Not need dispatch,SPID=%d,CMD=%u", pMsg->SenderProcID, pMsg->CmdCode);
    return false;
  }
  const unsigned char taskMgrId =
      pMsg->Version == SARN_MSG_VERSION_RAW ? 0 : ReceiverModuleOf(pMsg);
  ACE_Message_Block* mb = SarnNewFrameBlock(pMsg);
  if (mb == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnAppHandler::HandleDispatch new ACE_Message_Block fail, CMD=%u",
                         pMsg->CmdCode);
    return false;
  }
  if (pMsg->ReceiverCmdHandle != NOT_BASE_TASK_ID) {
    bool taken = false;
    ACE_Message_Queue<ACE_MT_SYNCH>* queue =
        m_pHost != nullptr ? m_pHost->InboundQueue(taskMgrId) : nullptr;
    if (queue != nullptr) {
      if (queue->enqueue_tail(mb, nullptr) >= 0) {
        taken = true;
      } else {
        SarnOutputLevelFrmt(SARN_LOG_WARNING,
            "SarnAppHandler::ProcessFrame enqueue_tail fail. RTaskMgrID=%d, CmdCode=%d", taskMgrId,
            pMsg->CmdCode);
        mb->release();
      }
    } else {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "ProcessFrame, CMD=%u, TaskmgrID=%d, not found taskmgr!\n",
                           pMsg->CmdCode, taskMgrId);
      mb->release();
    }
    if (!taken && SendDispatchFailMsg(m_pHost, static_cast<SarnCmdMSG*>(pMsg)) == -1) {
      SarnOutputLevelString(SARN_LOG_WARNING,
          "SarnAppHandler::ProcessFrame invoke SendDispatchFailMsg return TMGR_FAIL");
    }
    return taken;
  }

  SarnOutputString_i("coming a msg-not-base-task");
  SarnDebugFrame(pMsg, 0, SARN_LOOPBACK_IP, false, false);
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = SarnFindNotBaseTaskQueue(taskMgrId);
  if (queue == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "ProcessFrame, CMD=%u, task queue ID=%d, task ID=%d, not found msg queue!\n", pMsg->CmdCode,
        taskMgrId, pMsg->ReceiverCmdHandle);
    mb->release();
    return false;
  }
  if (queue->enqueue_tail(mb, nullptr) < 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "ProcessFrame, CMD=%u, task queue ID=%d, task ID=%d, enqueue_tail g_NotBaseTaskMsgQueue "
        "failed, errno=%d\n",
        pMsg->CmdCode, taskMgrId, pMsg->ReceiverCmdHandle, errno);
    mb->release();
    return false;
  }
  return true;
}

void SarnAppHandler::HandleGetSvrState(const CmdMSG* pMsg) {
  SarnTraceGuard trace("SarnAppHandler::HandleGetSvrState", SARN_TRACE_FRAME);
  // Addressed back like a failure response; a query too short to hold its
  // SenderModule is answered to module 0.
  SarnCmdMSG* rsp =
      SarnBuildFailResponse(static_cast<const SarnCmdMSG*>(pMsg), MSG_RSP, SARN_ERR_OK);
  if (rsp == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::HandleGetSvrState new pRspMsg return null.");
    return;
  }
  if (m_pHost == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::HandleGetSvrState g_pAppMgrInst is null.");
    delete rsp;
    return;
  }
  m_pHost->SendFrame(rsp);
}

void SarnAppHandler::HandleGetCounter(const CmdMSG* pMsg) {
  SarnTraceGuard trace("SarnAppHandler::HandleGetCounter", SARN_TRACE_FRAME);
  if (m_pHost == nullptr || !m_pHost->CountersEnabled()) {
    SarnOutputString_i("SarnAppHandler::HandleGetCounter g_bSarnCounterEnable is false.");
    return;
  }
  if (pMsg->MsgLen != 8) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::HandleGetCounter Msg length is error.");
    return;
  }
  const unsigned char* query = pMsg->Body() + 2;
  const unsigned char counterId = query[4];
  const unsigned char selector = query[5];
  const unsigned int value =
      static_cast<unsigned int>(m_pHost->GetCounterValue(counterId, selector));
  // The 50-byte header of the answer as for the server state, then the payload.
  SarnCmdMSG* head =
      SarnBuildFailResponse(static_cast<const SarnCmdMSG*>(pMsg), MSG_COUNTER_RSP, SARN_ERR_OK);
  SarnCmdMSG* rsp = head != nullptr ? new (SARN_CMDMSG_HEADLEN + 6) SarnCmdMSG : nullptr;
  if (rsp == nullptr) {
    delete head;
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::HandleGetCounter new pRspMsg return null.");
    return;
  }
  std::memcpy(static_cast<void*>(rsp), head, SARN_CMDMSG_HEADLEN);
  delete head;
  rsp->MsgLen = 8;
  unsigned char* payload = rsp->Payload();
  SarnPutBe32(payload, value);
  payload[4] = counterId;
  payload[5] = selector;
  m_pHost->SendFrame(rsp);
}
