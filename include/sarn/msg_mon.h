#ifndef SARN_MSG_MON_H_
#define SARN_MSG_MON_H_

// SarnMsgMonTask, the message monitor an application installs with
// SarnAppMgr::StartMsgMonitor: it receives a copy of every frame the process
// writes to MDP, delivers locally or dispatches from MDP, header in host
// order, on threads of its own.  The application derives from it and
// implements ProcessMonMsg; the runtime frees each copy afterwards.  The
// monitor never delays or alters the traffic: a copy that cannot be made or
// queued is lost (and logged).

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>
#include <ace/Thread_Mutex.h>

#include "sarn/export.h"
#include "sarn/frame.h"

class SarnAppMgr;

/// The header of the stop marker a monitor thread ends on: zeros but MsgType
/// MSG_MONITOR_STOP (255) and CmdCode 0xABCD.  The marker is told apart by the
/// queue block it travels in, which only the runtime makes, never by this
/// header: a frame of MsgType 255 from MDP is monitored like any other.
const unsigned int SARN_MSGMON_STOP_CMD = 0xABCD;

class SARN_API SarnMsgMonTask : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // threadNum monitor threads (detached, on the process-wide default thread
  // manager) once installed.
  explicit SarnMsgMonTask(int threadNum);
  ~SarnMsgMonTask() override;

  SarnMsgMonTask(const SarnMsgMonTask&) = delete;
  SarnMsgMonTask& operator=(const SarnMsgMonTask&) = delete;

  // A monitor thread: takes copies off the queue and hands each to
  // ProcessMonMsg until it takes a stop marker.
  int svc() override;
  // Each copied frame, on a monitor thread; the frame stays the runtime's.
  virtual void ProcessMonMsg(CmdMSG* pMsg) = 0;

 private:
  friend class SarnAppMgr;

  // Starts the threads (the running count starts at 0).  0, or -1 when no
  // thread could be started.
  int open(void* args = 0) override;
  // Where each monitor thread leaves the object, after svc returned: the
  // running count drops here, the last use of the object by that thread, so
  // that the object may be deleted once stop returned.
  int close(u_long flags = 0) final;
  // Puts one stop marker per running thread on the queue and waits until
  // every thread has ended.  0, or -1 (without waiting) when a marker could
  // not be made.
  int stop();

  int m_iMonThreadNum;
  int m_iRunThreadNum;
  ACE_Thread_Mutex m_ThreadNumMutex;
  ACE_Condition_Thread_Mutex m_ThreadNumCond;  // signalled when a thread ends
};

#endif  // SARN_MSG_MON_H_
