#ifndef SARN_LINK_SYS_TASK_H_
#define SARN_LINK_SYS_TASK_H_

// SarnSysTask, the sender thread: it writes the frames of the sender queue
// to the MDP connection, as many as one gathered write takes per wake-up.  A
// sending thread may write its frame itself when nothing is queued (Send).
// The queue is the task's own message queue; each block points at one frame
// (48 + MsgLen bytes, already in network order) without owning it, and the
// writer frees the frame and then the block.

#include <ace/Guard_T.h>
#include <ace/Task.h>

#include "frame/codec.h"
#include "sarn/frame.h"

class SarnAppHandler;
class SarnLinkHost;

// Reply queues of synchronous callers that are not tasks, indexed by the
// queue id (0..254) such a caller puts into SenderModule; created on first
// use and kept until SarnAppMgr::Destroy deletes them.
const int SARN_NOT_BASE_TASK_QUEUE_NUM = 255;
extern ACE_Message_Queue<ACE_MT_SYNCH>* g_NotBaseTaskMsgQueue[SARN_NOT_BASE_TASK_QUEUE_NUM];

// The reply queue of queueId, null when the id is 255 or more or the queue
// was never made.  Safe against a concurrent first use of the id.
ACE_Message_Queue<ACE_MT_SYNCH>* SarnFindNotBaseTaskQueue(unsigned int queueId);

class SarnSysTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  SarnSysTask(SarnLinkHost* pHost, ACE_Thread_Manager* pThrMgr);
  // Frees every frame still queued.
  ~SarnSysTask() override;

  // Starts the one sender thread.  0 on success, -1 otherwise.
  int open(void* args = nullptr) override;
  // Does nothing; 0.
  int close(u_long flags = 0) override;
  // The sender loop; ends when it sees the exit flag.
  int svc() override;

  // Sends a frame block (a frame in network order, as in the queue).  When
  // nothing is queued, no other frame is being written and the connection
  // takes the frame without waiting, the calling thread writes it at once
  // (as the sender thread would: counters, log line, failure handling);
  // otherwise it is queued for the sender thread as putq(mb, deadline)
  // does.  Frames of one thread keep their order on the connection.  0 when
  // written, queued or dropped by the send path's checks; -1 when the queue
  // refused it (the block and frame stay the caller's).
  int Send(ACE_Message_Block* mb, ACE_Time_Value* deadline);

  // A synchronous exchange with MDP through the sender thread, the answer
  // routed back by the receive path into a reply queue (task id 22).  req is
  // taken over; hostOrder 0 means it is already in network order.  1 with
  // resp set (host order; the caller frees it), 0 otherwise.
  int SendNotBaseTaskSyncMsg(CmdMSG* req, CmdMSG*& resp, int hostOrder, int timeout);

  // True while a frame a sending thread began on handler's current
  // connection waits for the sender thread to write its rest: until then no
  // other byte may be written on the connection.  Under the write mutex.
  bool HasBegunFrame(SarnAppHandler* handler) const;

 private:
  // A frame on its way to the connection.
  struct Outgoing {
    ACE_Message_Block* mb = nullptr;
    CmdMSG* frame = nullptr;
    unsigned int msgLen = 0;  // host order
    bool counted = false;     // goes into the traffic counters once written
    CmdMSGStreamHeader wire;
  };

  SarnAppHandler* Handler() const;
  // Checks a frame block and lays out its wire header; notify: shows it to
  // the message monitor first.  False when the frame is refused (logged,
  // freed with its block).
  bool Prepare(ACE_Message_Block* mb, Outgoing* out, bool notify);
  // Takes what is queued, up to one batch, and writes it: one wake-up.
  void WriteQueued(SarnAppHandler* handler);
  // Writes frames[0..count) in order as one gathered write, the first skip
  // bytes (of a frame begun earlier) left out; guard holds the write mutex
  // and is released here.  A failed write puts the frames not begun back at
  // the head of the queue, re-queues the failed one at the head (or drops
  // it) and tears the connection down; a write still waiting for the peer
  // when the process exits is given up (the frame re-queued, the connection
  // kept).  1 when done so.  tryOnly (one frame, the direct write): one
  // attempt that does not wait; 0 when the connection took no byte (nothing
  // done, the guard still held), 2 when it took a part (the frame goes back
  // to the head of the queue as begun, for the sender thread to finish; the
  // guard still held).
  int WriteLocked(SarnAppHandler* handler, Outgoing* frames, size_t count, size_t skip,
                  bool tryOnly, ACE_Guard<ACE_Thread_Mutex>* guard);
  void FailOne(const Outgoing& out, int err);
  void Discard(const Outgoing& out);
  // Counters, log line, and the frame and its block freed.
  void Written(const Outgoing& out);

  SarnLinkHost* m_pHost;
  // A queued frame whose first m_nPartialDone bytes a direct write put on
  // connection m_uPartialConn (SarnAppHandler::ConnectionCount); the sender
  // thread writes the rest before any other byte.  Under the write mutex.
  ACE_Message_Block* m_pPartial;
  Outgoing m_Partial;
  size_t m_nPartialDone;
  unsigned int m_uPartialConn;
};

#endif  // SARN_LINK_SYS_TASK_H_
