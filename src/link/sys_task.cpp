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

// What one wake-up of the sender writes at most: whole frames up to this
// many bytes (a larger frame goes alone), and at most this many frames.
const size_t kBatchBytes = 64 * 1024;
const size_t kBatchFrames = 64;

// One 200 ms slice of a write; a write goes on slice after slice until it is
// done, fails, or the process exits.
const ACE_Time_Value kWriteSlice(0, 200 * 1000);

// Drops the first n bytes of the buffers.
void SkipBytes(iovec*& iov, int& iovcnt, size_t n) {
  while (iovcnt > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --iovcnt;
  }
  if (iovcnt > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

// Writes the iovcnt buffers as send_n without a time-out does, except that
// it gives up once the process is exiting: a peer that stopped reading must
// not hold the writer, and so the shutdown, for ever.  tryOnly: one attempt
// that does not wait.  1 written; with tryOnly 0 when nothing and 2 when
// only a part could be written; -1 with errno set (ETIME when given up at
// exit).  *done: bytes written.  The buffers are used up.
int SendWholeV(SARN_SOCK_Stream& stream, iovec* iov, int iovcnt, bool tryOnly, size_t* done) {
  *done = 0;
  for (;;) {
    size_t sent = 0;
    ACE_Time_Value slice = tryOnly ? ACE_Time_Value::zero : kWriteSlice;
    const int ret = stream.sendv_n(iov, iovcnt, &slice, &sent);
    *done += sent;
    if (ret >= 0) return 1;
    if (errno != ETIME) return -1;
    if (tryOnly) return *done == 0 ? 0 : 2;
    if (SarnAppIsExit()) return -1;
    SkipBytes(iov, iovcnt, sent);
  }
}

}  // namespace

ACE_Message_Queue<ACE_MT_SYNCH>* SarnFindNotBaseTaskQueue(unsigned int queueId) {
  if (queueId >= static_cast<unsigned int>(SARN_NOT_BASE_TASK_QUEUE_NUM)) return nullptr;
  ACE_Guard<ACE_Thread_Mutex> guard(g_NotBaseTaskQueueTableMutex);
  return g_NotBaseTaskMsgQueue[queueId];
}

SarnSysTask::SarnSysTask(SarnLinkHost* pHost, ACE_Thread_Manager* pThrMgr)
    : ACE_Task<ACE_MT_SYNCH>(pThrMgr),
      m_pHost(pHost),
      m_pPartial(nullptr),
      m_nPartialDone(0),
      m_uPartialConn(0) {}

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
    // Frames leave the queue only under the write mutex (WriteQueued), so
    // that a direct write (Send) never overtakes a frame taken but not yet
    // written.
    ACE_Message_Block* head = nullptr;
    if (msg_queue()->peek_dequeue_head(head, nullptr) < 0) continue;
    WriteQueued(handler);
  }
}

int SarnSysTask::Send(ACE_Message_Block* mb, ACE_Time_Value* deadline) {
  SarnAppHandler* handler = Handler();
  if (handler != nullptr && mb->size() <= kBatchBytes && msg_queue()->is_empty()) {
    ACE_Guard<ACE_Thread_Mutex> guard(handler->GetWriteMutex(), 0);
    if (guard.locked() && handler->GetConnCloseFlag() == 0 && msg_queue()->is_empty()) {
      Outgoing out;
      if (!Prepare(mb, &out, false)) return 0;
      // Nothing is queued before this frame: written now when the
      // connection takes it without waiting, else queued (the queue being
      // empty, without waiting for room).
      if (WriteLocked(handler, &out, 1, 0, true, &guard) != 0) return 0;
      ACE_Time_Value now(ACE_Time_Value::zero);
      return putq(mb, &now) < 0 ? -1 : 0;
    }
  }
  return putq(mb, deadline) < 0 ? -1 : 0;
}

bool SarnSysTask::Prepare(ACE_Message_Block* mb, Outgoing* out, bool notify) {
  CmdMSG* frame = SarnBlockFrame(mb);
  // Each take shows the frame to the message monitor; a direct write shows
  // it once it is written or begun.
  if (notify && frame != nullptr && m_pHost != nullptr) m_pHost->NotifyMonitor(frame, true);
  const unsigned int msgLen = ntohl(frame->MsgLen);
  const unsigned int total = msgLen + CMDMSG_HEADLEN;
  if (total != mb->size()) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnSysTask::svc invalid message length! iTotalMsgLen(%d) != iLen(%d)\n",
                         total, static_cast<int>(mb->size()));
    delete frame;
    mb->release();
    return false;
  }
  if (total > g_ulMaxSARNMsgLen) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnSysTask::svc invalid message length! iTotalMsgLen(%d) > g_ulMaxSARNMsgLen(%d)\n",
        total, g_ulMaxSARNMsgLen);
    delete frame;
    mb->release();
    return false;
  }
  out->mb = mb;
  out->frame = frame;
  out->msgLen = msgLen;
  // A counter answer goes out as MsgType 7; the frame keeps its own type, so
  // that it stays uncounted when a failed write puts it back in the queue.
  out->counted = frame->MsgType != MSG_COUNTER_RSP && frame->MsgType != MSG_COUNTER_REQ;
  if (frame->MsgType != MSG_DISPFAIL_RSP) frame->ErrCode = 0;
  CmdMSG head = *frame;
  if (head.MsgType == MSG_COUNTER_RSP) head.MsgType = MSG_RSP;
  SarnMemHeaderToWire(head, &out->wire);
  return true;
}

bool SarnSysTask::HasBegunFrame(SarnAppHandler* handler) const {
  return m_pPartial != nullptr && m_uPartialConn == handler->ConnectionCount();
}

void SarnSysTask::WriteQueued(SarnAppHandler* handler) {
  ACE_Guard<ACE_Thread_Mutex> guard(handler->GetWriteMutex());
  // The connection may have gone (and a new one be registering) while this
  // thread waited for a frame: the frames are written after the
  // registration.
  if (handler->GetConnCloseFlag() == 1) return;
  // A frame begun on a connection that is gone is written whole on this one.
  if (m_pPartial != nullptr && m_uPartialConn != handler->ConnectionCount()) m_pPartial = nullptr;
  Outgoing batch[kBatchFrames];
  size_t count = 0;
  size_t bytes = 0;
  bool partialFound = false;
  ACE_Time_Value now(ACE_Time_Value::zero);
  // Frames put at the head of the queue (heartbeat, shutdown wake-up) may
  // stand before a frame begun by a direct write: the batch goes on until it
  // holds that frame, which is finished first.
  while (count < kBatchFrames) {
    ACE_Message_Block* head = nullptr;
    if (msg_queue()->peek_dequeue_head(head, &now) < 0) break;
    const bool needed = m_pPartial != nullptr && !partialFound;
    if (!needed && count > 0 && bytes + head->size() > kBatchBytes) break;
    ACE_Message_Block* mb = nullptr;
    if (getq(mb, &now) < 0) break;
    if (mb == m_pPartial) {
      partialFound = true;
      // Checked and laid out when it was begun.
      batch[count] = m_Partial;
      for (size_t i = count; i > 0; --i) std::swap(batch[i], batch[i - 1]);
    } else if (!Prepare(mb, &batch[count], true)) {
      continue;
    }
    bytes += mb->size();
    ++count;
  }
  size_t skip = 0;
  if (m_pPartial != nullptr) {
    if (!partialFound) {
      // The rest of a frame begun on this connection is gone: the peer's
      // stream position is unknown.
      m_pPartial = nullptr;
      for (size_t i = count; i-- > 0;) {
        if (ungetq(batch[i].mb, &now) < 0) Discard(batch[i]);
      }
      guard.release();
      handler->RemoveFromReactor();
      return;
    }
    skip = m_nPartialDone;
    m_pPartial = nullptr;
  }
  if (count > 0) WriteLocked(handler, batch, count, skip, false, &guard);
}

int SarnSysTask::WriteLocked(SarnAppHandler* handler, Outgoing* frames, size_t count, size_t skip,
                             bool tryOnly, ACE_Guard<ACE_Thread_Mutex>* guard) {
  iovec iov[2 * kBatchFrames];
  int iovcnt = 0;
  for (size_t i = 0; i < count; ++i) {
    iov[iovcnt++] = iovec{&frames[i].wire, CMDMSG_STREAM_HEADLEN};
    if (frames[i].msgLen > 0) iov[iovcnt++] = iovec{frames[i].frame->Body(), frames[i].msgLen};
  }
  iovec* from = iov;
  SkipBytes(from, iovcnt, skip);
  size_t done = 0;
  const int ret = SendWholeV(handler->GetStream(), from, iovcnt, tryOnly, &done);
  int err = errno;
  if (ret == 0) return 0;
  if (tryOnly && m_pHost != nullptr) m_pHost->NotifyMonitor(frames[0].frame, true);
  if (ret == 2) {
    // Begun: the sender thread writes the rest, before anything else.
    ACE_Time_Value now(ACE_Time_Value::zero);
    if (ungetq(frames[0].mb, &now) >= 0) {
      m_pPartial = frames[0].mb;
      m_Partial = frames[0];
      m_nPartialDone = done;
      m_uPartialConn = handler->ConnectionCount();
      return 2;
    }
    err = errno;
  }
  // A frame counts as written only when header and body both went out
  // whole; anything less leaves the peer's stream position unknown.
  size_t written = 0;
  for (size_t left = done + skip; written < count; ++written) {
    const size_t len = CMDMSG_STREAM_HEADLEN + frames[written].msgLen;
    if (left < len) break;
    left -= len;
  }
  if (written < count) {
    // The frames after the failed one were never begun: back to the head of
    // the queue, in order, before the failed one is dealt with.
    for (size_t i = count; i-- > written + 1;) {
      ACE_Time_Value now(ACE_Time_Value::zero);
      if (ungetq(frames[i].mb, &now) < 0) Discard(frames[i]);
    }
    FailOne(frames[written], err);
  }
  guard->release();
  for (size_t i = 0; i < written; ++i) Written(frames[i]);
  if (written < count && err != ETIME) handler->RemoveFromReactor();
  return 1;
}

void SarnSysTask::FailOne(const Outgoing& out, int err) {
  SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnSysTask::svc - Send data failed! errno is %d,", err);
  if (msg_queue()->is_full()) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnSysTask::svc,SysTask queue full,discard msg:");
    SarnDebugFrame(out.frame, 0, 0, true, true);
    delete out.frame;
    out.mb->release();
    return;
  }
  SarnDebugFrame(out.frame, 0, 0, false, true);
  if (err == EFAULT) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnSysTask::svc Send data fail, errno is 10014, discard the msg.");
    delete out.frame;
    out.mb->release();
    return;
  }
  ACE_Time_Value now(ACE_Time_Value::zero);
  if (ungetq(out.mb, &now) < 0) {
    delete out.frame;
    out.mb->release();
  }
}

void SarnSysTask::Discard(const Outgoing& out) {
  SarnOutputLevelString(SARN_LOG_WARNING, "SarnSysTask::svc,SysTask queue full,discard msg:");
  SarnDebugFrame(out.frame, 0, 0, true, true);
  delete out.frame;
  out.mb->release();
}

void SarnSysTask::Written(const Outgoing& out) {
  if (out.counted && m_pHost != nullptr) {
    const long size = static_cast<long>(out.mb->size());
    m_pHost->UpdateCounter(0, size);
    m_pHost->UpdateCounter(2, 1);
    m_pHost->UpdateCounter(4, size);
    m_pHost->UpdateCounter(5, 1);
  }
  const CmdMSG* frame = out.frame;
  SarnOutputLevelFrmt(SARN_LOG_DEBUG, "SendFrame,RPID=%d,RCH=%d,CMD=%u", ntohs(frame->ReceiverProcID),
                       ntohs(frame->ReceiverCmdHandle), ntohl(frame->CmdCode));
  delete out.frame;
  out.mb->release();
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
