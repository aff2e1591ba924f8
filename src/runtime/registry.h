#ifndef SARN_RUNTIME_REGISTRY_H_
#define SARN_RUNTIME_REGISTRY_H_

// The inbound queues of the task managers and their dispatch threads.
//
// Every task manager id has at most one inbound queue, made at the first
// insertion of that id and never removed, served by one dispatch thread
// (SarnTaskmgrMsgDisp_svc) that hands the frames to the task manager given
// at that first insertion.  The reactor thread appends inbound frames and
// timer frames; ExitThreads appends wake-up blocks.  Block kinds:
//  - frame: data type, size 48 + MsgLen, rd_ptr() is the CmdMSG* itself; the
//    block does not own the frame;
//  - wake-up: MB_PROTO, size SARN_DISP_WAKEUP_BLOCK_SIZE; the thread then
//    looks at the exit flag;
//  - auto-control tick: MB_PROTO, size SARN_DISP_AUTOCTRL_BLOCK_SIZE;
//    ThreadsAutoCtrl of the task manager.
// A frame whose Dispatch fails is answered (dispatch failure) and freed by
// the dispatch thread.

#include <ace/Message_Queue.h>
#include <ace/Synch_Traits.h>

#include "sarn/app_mgr.h"

extern ACE_Message_Queue<ACE_MT_SYNCH>* g_TaskmgrMsgQueue[SARN_MAX_TASKMGR_COUNT];

const size_t SARN_DISP_WAKEUP_BLOCK_SIZE = 3;
const size_t SARN_DISP_AUTOCTRL_BLOCK_SIZE = 1;

// Appends a wake-up block to the inbound queue of id, if any.  0 appended or
// no queue, -1 when the queue refused it.
int SarnPostDispWakeUp(int id);
// Empties a queue of the three block kinds, freeing the frames of frame
// blocks.
void SarnFreeQueuedBlocks(ACE_Message_Queue<ACE_MT_SYNCH>* queue);

// What a dispatch thread serves: the application manager that made it and
// the task manager of the first insertion of the id.
struct SarnTaskmgrDispArg {
  SarnAppMgr* pAppMgr;
  SarnTaskMgr* pTaskMgr;
};

// The dispatch thread of one task manager id; arg is a SarnTaskmgrDispArg
// made with new, which the thread deletes when it ends.
ACE_THR_FUNC_RETURN SarnTaskmgrMsgDisp_svc(void* arg);

#endif  // SARN_RUNTIME_REGISTRY_H_
