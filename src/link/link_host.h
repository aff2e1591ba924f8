#ifndef SARN_LINK_LINK_HOST_H_
#define SARN_LINK_LINK_HOST_H_

// What the link needs from the process it connects: the link's one view of
// the runtime above it.  The application manager implements it; the link's
// own tests use a small host of their own.  Every call may come from the
// reactor thread; UpdateCounter and Handler also from the sender thread.

#include <ace/Message_Queue.h>
#include <ace/Synch_Traits.h>

#include <string>

#include "sarn/frame.h"

class ACE_Reactor;
class ACE_Thread_Manager;
class SarnAppHandler;
class SarnSysTask;
class SarnTraceGuard;

class SarnLinkHost {
 public:
  virtual ~SarnLinkHost() = default;

  // ---- Inbound frames ----
  // Shows a frame to the pre-dispatch hook, if any, under the hook's lock
  // (trace: the guard of the caller, which names the hook).  False when the
  // hook dropped the frame; the frame stays the caller's either way.
  virtual bool PassPreDispatchHook(SarnCmdMSG* frame, SarnTraceGuard& trace) = 0;
  // The inbound queue of a task manager id, null when no task manager of the
  // id was ever inserted.
  virtual ACE_Message_Queue<ACE_MT_SYNCH>* InboundQueue(unsigned char taskMgrId) = 0;
  // The send path (answers the link builds: dispatch failures, server state,
  // counters).  1 sent; the frame is taken whatever the result.
  virtual int SendFrame(CmdMSG* frame) = 0;

  // ---- Counters ----
  virtual bool CountersEnabled() = 0;
  virtual void UpdateCounter(int index, long delta) = 0;
  virtual unsigned long GetCounterValue(int index, int reset) = 0;

  // ---- Diagnostics ----
  // Shows the message monitor, if one is installed, a copy of frame:
  // inNetworkOrder for the sender thread's frames, whose header is already
  // converted.  The frame is never changed.
  virtual void NotifyMonitor(const CmdMSG* frame, bool inNetworkOrder) = 0;
  // A dump request (MsgType 23), served on a thread of its own.  True when
  // taken (that thread frees the frame); false leaves it with the caller.
  virtual bool StartDump(CmdMSG* frame) = 0;

  // ---- Notices ----
  // MDP sent the exit notice: stop the process's threads.
  virtual void OnExitNotice() = 0;
  // The connection was lost (broken) or came back; runs on the thread that
  // saw the change.
  virtual void OnConnectionChange(bool broken) = 0;

  // ---- Configuration ----
  // Rebuilds the MDP address list from sarn.cfg; 1 read, 0 failed (the list
  // may be partly rebuilt).  firstAddr as SarnLoadIpAddrFromCfg gives it.
  virtual int ReloadAddresses(std::string& firstAddr) = 0;
  // Reads the trace level (SarnRunTimePrintFlag) from cfgFile.
  virtual void LoadTraceLevel(const char* cfgFile) = 0;
  // The folder of option.xml named by cfgFile (SarnSslCfgPath).
  virtual std::string SslCfgDir(const char* cfgFile) = 0;
  // More than one instance of the process id may run.
  virtual bool IsMultiprocess() = 0;

  // ---- The process's parts the link runs on ----
  // Null while the process has none.
  virtual ACE_Reactor* Reactor() = 0;
  virtual ACE_Thread_Manager* ThreadManager() = 0;
  virtual SarnAppHandler* Handler() = 0;
  virtual SarnSysTask* Sender() = 0;
};

#endif  // SARN_LINK_LINK_HOST_H_
