// SarnSysTask: the sender thread and the queued synchronous exchange.

#include "link/sys_task.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "baseutil/baseutil.h"
#include "frame/codec.h"
#include "frame/frame_block.h"
#include "frame/msg_access_internal.h"
#include "link/app_handler.h"
#include "link/link_host.h"
#include "sarn/task_mgr.h"

ACE_Message_Queue<ACE_MT_SYNCH>* g_NotBaseTaskMsgQueue[SARN_NOT_BASE_TASK_QUEUE_NUM] = {};

namespace {

const unsigned short NOT_BASE_TASK_ID = 22;
const size_t kQueueWaterMark = 102400000;

// Guards the pointers of g_NotBaseTaskMsgQueue (the queues themselves are
// thread-safe).
ACE_Thread_Mutex g_NotBaseTaskQueueTableMutex;

// Queue ids 0..254 are the allocated ids 1..255 minus 1.
SarnTaskIDMgr& NotBaseTaskQueueIds() {
  static SarnTaskIDMgr ids(SARN_NOT_BASE_TASK_QUEUE_NUM, 0);
  return ids;
}

// Frees every frame left in a queue of frame blocks and releases the blocks.
// Nobody else may use the queue meanwhile.
void FreeQueuedFrames(ACE_Message_Queue<ACE_MT_SYNCH>* queue) {
  ACE_Message_Block* mb = nullptr;
  ACE_Time_Value now(ACE_Time_Value::zero);
  while (!queue->is_empty() && queue->dequeue_head(mb, &now) >= 0) {
    delete SarnBlockFrame(mb);
    mb->release();
  }
}

// A block over a frame whose header is in network order.
ACE_Message_Block* NewNetworkFrameBlock(CmdMSG* frame) {
  return new (std::nothrow) ACE_Message_Block(reinterpret_cast<const char*>(frame),
                                              CMDMSG_HEADLEN + ntohl(frame->MsgLen), 0);
}

// Writes len bytes as send_n without a time-out does, except that it gives
// up once the process is exiting: a peer that stopped reading must not hold
// the sender thread, and so the shutdown, for ever.  len, or -1 with errno
// set (ETIME when given up at exit).
int SendWhole(SARN_SOCK_Stream& stream, const void* buf, size_t len) {
  const char* bytes = static_cast<const char*>(buf);
  size_t done = 0;
  for (;;) {
    const ACE_Time_Value slice(0, 200 * 1000);
    size_t sent = 0;
    const int ret = stream.send_n(bytes + done, len - done, 0, &slice, &sent);
    done += sent;
    if (ret >= 0) return static_cast<int>(len);
    if (errno != ETIME || SarnAppIsExit()) return -1;
  }
}

}  // namespace

ACE_Message_Queue<ACE_MT_SYNCH>* SarnFindNotBaseTaskQueue(unsigned int queueId) {
  if (queueId >= static_cast<unsigned int>(SARN_NOT_BASE_TASK_QUEUE_NUM)) return nullptr;
  ACE_Guard<ACE_Thread_Mutex> guard(g_NotBaseTaskQueueTableMutex);
  return g_NotBaseTaskMsgQueue[queueId];
}

SarnSysTask::SarnSysTask(SarnLinkHost* pHost, ACE_Thread_Manager* pThrMgr)
    : ACE_Task<ACE_MT_SYNCH>(pThrMgr), m_pHost(pHost) {}

SarnSysTask::~SarnSysTask() { FreeQueuedFrames(msg_queue()); }

int SarnSysTask::open(void*) { return activate(THR_NEW_LWP | THR_JOINABLE, 1); }

int SarnSysTask::close(u_long) { return 0; }

SarnAppHandler* SarnSysTask::Handler() const {
  return m_pHost != nullptr ? m_pHost->Handler() : nullptr;
}

int SarnSysTask::svc() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  SarnOutputString_i("SarnSysTask::svc start!\n");
  for (;;) {
    if (SarnAppIsExit()) {
      SarnOutputFrmtString("Systask Thread 0x%08x  exit.",
                           static_cast<unsigned int>(ACE_OS::thr_self()));
      return 0;
    }
    SarnAppHandler* handler = Handler();
    if (handler == nullptr || handler->GetConnCloseFlag() == 1) {
      ACE_OS::sleep(ACE_Time_Value(0, 100 * 1000));
      continue;
    }
    if (handler->GetStream().get_handle() == ACE_INVALID_HANDLE) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnSysTask::svc socket from Stream is ACE_INVALID_HANDLE");
      ACE_OS::sleep(ACE_Time_Value(1));
      continue;
    }
    ACE_Message_Block* mb = nullptr;
    if (getq(mb, nullptr) < 0) continue;
    WriteOne(handler, mb);
  }
}

void SarnSysTask::WriteOne(SarnAppHandler* handler, ACE_Message_Block* mb) {
  CmdMSG* frame = SarnBlockFrame(mb);
  if (frame != nullptr && m_pHost != nullptr) m_pHost->NotifyMonitor(frame, true);
  // A counter answer goes out as MsgType 7; the frame keeps its own type, so
  // that it stays uncounted when a failed write puts it back in the queue.
  const bool counted = frame->MsgType != MSG_COUNTER_RSP && frame->MsgType != MSG_COUNTER_REQ;
  const unsigned int msgLen = ntohl(frame->MsgLen);
  const unsigned int total = msgLen + CMDMSG_HEADLEN;
  if (total != mb->size()) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnSysTask::svc invalid message length! iTotalMsgLen(%d) != iLen(%d)\n",
                         total, static_cast<int>(mb->size()));
    delete frame;
    mb->release();
    return;
  }
  if (total > g_ulMaxSARNMsgLen) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnSysTask::svc invalid message length! iTotalMsgLen(%d) > g_ulMaxSARNMsgLen(%d)\n",
        total, g_ulMaxSARNMsgLen);
    delete frame;
    mb->release();
    return;
  }
  if (frame->MsgType != MSG_DISPFAIL_RSP) frame->ErrCode = 0;

  CmdMSG head = *frame;
  if (head.MsgType == MSG_COUNTER_RSP) head.MsgType = MSG_RSP;
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(head, &wire);
  SARN_SOCK_Stream& stream = handler->GetStream();
  int headRet = 0;
  int bodyRet = 0;
  int err = 0;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(handler->GetWriteMutex());
    // The connection may have gone (and a new one be registering) while this
    // thread waited for the frame: it is written after the registration.
    if (handler->GetConnCloseFlag() == 1) {
      ACE_Time_Value now(ACE_Time_Value::zero);
      if (ungetq(mb, &now) < 0) {
        delete frame;
        mb->release();
      }
      return;
    }
    // A frame counts as written only when header and body both went out
    // whole; anything less leaves the peer's stream position unknown.
    headRet = SendWhole(stream, &wire, CMDMSG_STREAM_HEADLEN);
    if (headRet == static_cast<int>(CMDMSG_STREAM_HEADLEN) && msgLen > 0) {
      bodyRet = SendWhole(stream, frame->Body(), msgLen);
    }
    err = errno;
  }
  const bool written =
      headRet == static_cast<int>(CMDMSG_STREAM_HEADLEN) && bodyRet == static_cast<int>(msgLen);
  if (!written) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnSysTask::svc - Send data failed! errno is %d,", err);
    if (msg_queue()->is_full()) {
      SarnOutputLevelString(SARN_LOG_WARNING, "SarnSysTask::svc,SysTask queue full,discard msg:");
      SarnDebugFrame(frame, 0, 0, true, true);
      delete frame;
      mb->release();
    } else {
      SarnDebugFrame(frame, 0, 0, false, true);
      if (err == EFAULT) {
        SarnOutputLevelString(SARN_LOG_WARNING, "SarnSysTask::svc Send data fail, errno is 10014, discard the msg.");
        delete frame;
        mb->release();
      } else {
        ACE_Time_Value now(ACE_Time_Value::zero);
        if (ungetq(mb, &now) < 0) {
          delete frame;
          mb->release();
        }
      }
    }
    if (err != ETIME) handler->RemoveFromReactor();
    return;
  }
  if (counted && m_pHost != nullptr) {
    const long size = static_cast<long>(mb->size());
    m_pHost->UpdateCounter(0, size);
    m_pHost->UpdateCounter(2, 1);
    m_pHost->UpdateCounter(4, size);
    m_pHost->UpdateCounter(5, 1);
  }
  SarnOutputLevelFrmt(SARN_LOG_DEBUG, "SendFrame,RPID=%d,RCH=%d,CMD=%u", ntohs(frame->ReceiverProcID),
                      ntohs(frame->ReceiverCmdHandle), ntohl(frame->CmdCode));
  delete frame;
  mb->release();
}

int SarnSysTask::SendNotBaseTaskSyncMsg(CmdMSG* req, CmdMSG*& resp, int hostOrder, int timeout) {
  if (req == nullptr) {
    SarnOutputString_i("SendNotBaseTaskSyncMsg pMsg param invailed");
    return 0;
  }
  if (resp != nullptr) {
    SarnOutputString_i("SendNotBaseTaskSyncMsg pOutMsg param must be NULL");
    resp = nullptr;
  }
  SarnMsgDropShell(req);
  const unsigned int msgLen = hostOrder != 0 ? req->MsgLen : ntohl(req->MsgLen);
  if (msgLen < 2) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SendNotBaseTaskSyncMsg MsgLen %u has no module bytes, discard", msgLen);
    delete req;
    return 0;
  }
  unsigned char* modules = req->Body();
  const unsigned char senderModule = modules[0];
  const unsigned short senderCmdHandle =
      hostOrder != 0 ? req->SenderCmdHandle : ntohs(req->SenderCmdHandle);
  const unsigned int cmdCode = hostOrder != 0 ? req->CmdCode : ntohl(req->CmdCode);
  if (hostOrder != 0) SarnMsgHeaderToNetwork(req);

  const unsigned short id = NotBaseTaskQueueIds().AllocID();
  if (id == 0) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SendNotBaseTaskSyncMsg alloc id failed");
    delete req;
    return 0;
  }
  const unsigned char queueId = static_cast<unsigned char>(id - 1);
  req->SenderCmdHandle = htons(NOT_BASE_TASK_ID);
  modules[0] = queueId;

  ACE_Message_Queue<ACE_MT_SYNCH>* queue = nullptr;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(g_NotBaseTaskQueueTableMutex);
    if (g_NotBaseTaskMsgQueue[queueId] == nullptr) {
      g_NotBaseTaskMsgQueue[queueId] =
          new ACE_Message_Queue<ACE_MT_SYNCH>(kQueueWaterMark, kQueueWaterMark);
    }
    queue = g_NotBaseTaskMsgQueue[queueId];
  }
  queue->activate();
  queue->high_water_mark(kQueueWaterMark);
  queue->low_water_mark(kQueueWaterMark);

  int result = 0;
  CmdMSG* reply = nullptr;
  const ACE_Time_Value deadline =
      ACE_OS::gettimeofday() + ACE_Time_Value(timeout > 0 ? timeout : 0);
  ACE_Message_Block* mb = NewNetworkFrameBlock(req);
  ACE_Time_Value putDeadline = deadline;
  if (mb == nullptr || putq(mb, &putDeadline) < 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SendNotBaseTaskSyncMsg putq failed,timeout=%d,errno=%d.", timeout, errno);
    if (mb != nullptr) mb->release();
    delete req;
  } else {
    ACE_Message_Queue<ACE_MT_SYNCH> setAside;
    for (;;) {
      if (SarnAppIsExit()) break;
      // Wait in slices so that an exiting process is noticed.
      ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(0, 200 * 1000);
      if (until > deadline) until = deadline;
      ACE_Message_Block* in = nullptr;
      if (queue->dequeue_head(in, &until) < 0) {
        if (errno == EWOULDBLOCK && ACE_OS::gettimeofday() < deadline) continue;
        SarnOutputLevelFrmt(SARN_LOG_WARNING, "SendNotBaseTaskSyncMsg dequeue failed,timeout=%d,errno=%d.", timeout,
                             errno);
        break;
      }
      CmdMSG* frame = SarnBlockFrame(in);
      if (frame->CmdCode == cmdCode && frame->MsgType == MSG_RSP) {
        in->release();
        frame->ReceiverCmdHandle = senderCmdHandle;
        if (frame->MsgLen >= 2) frame->Body()[1] = senderModule;
        reply = frame;
        break;
      }
      ACE_Time_Value now(ACE_Time_Value::zero);
      if (setAside.enqueue_tail(in, &now) < 0) {
        delete frame;
        in->release();
      }
    }
    if (reply != nullptr && reply->ErrCode != 0) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SendNotBaseTaskSyncMsg get dispatch failure message , SARN message ErrCode = %d",
          reply->ErrCode);
      delete reply;
      reply = nullptr;
    } else if (reply != nullptr) {
      result = 1;
    }
    // The frames set aside go back to the reply queue, which is emptied
    // below: none of them is anyone's answer any more.
    FreeQueuedFrames(&setAside);
  }
  if (reply == nullptr || SarnMsgClearShell(reply) == 0) {
    delete reply;
    reply = nullptr;
    SarnOutputLevelString(SARN_LOG_WARNING, "SendNotBaseTaskSyncMsg SarnMsgClearShell faied.Discard the msg!\n");
    result = 0;
  }
  resp = reply;
  // Closed: the receive path refuses late answers from now on.
  queue->deactivate();
  {
    ACE_Message_Queue_Iterator<ACE_MT_SYNCH> it(*queue);
    for (ACE_Message_Block* left = nullptr; it.next(left) != 0; it.advance()) {
      delete SarnBlockFrame(left);
    }
  }
  queue->flush();
  NotBaseTaskQueueIds().RevokeID(id);
  return result;
}
