#ifndef SARN_LINK_SYS_TASK_H_
#define SARN_LINK_SYS_TASK_H_

// SarnSysTask, the sender thread: the only thread that writes frames from
// the sender queue to the MDP connection.  The queue is the task's own
// message queue; each block points at one frame (48 + MsgLen bytes, already
// in network order) without owning it, and the sender thread frees the frame
// and then the block.

#include <ace/Task.h>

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

  // A synchronous exchange with MDP through the sender thread, the answer
  // routed back by the receive path into a reply queue (task id 22).  req is
  // taken over; hostOrder 0 means it is already in network order.  1 with
  // resp set (host order; the caller frees it), 0 otherwise.
  int SendNotBaseTaskSyncMsg(CmdMSG* req, CmdMSG*& resp, int hostOrder, int timeout);

 private:
  SarnAppHandler* Handler() const;
  // Writes one queued frame; a failed write re-queues it at the head (or
  // drops it) and tears the connection down.  A write still waiting for the
  // peer when the process exits is given up (the frame re-queued, the
  // connection kept).
  void WriteOne(SarnAppHandler* handler, ACE_Message_Block* mb);

  SarnLinkHost* m_pHost;
};

#endif  // SARN_LINK_SYS_TASK_H_
