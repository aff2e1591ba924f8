#ifndef SARN_RUNTIME_DUMP_H_
#define SARN_RUNTIME_DUMP_H_

// The diagnostic dumps MDP can ask a process for with a dump request
// (MsgType 23), written to the process's log.

#include <ace/Thread_Mutex.h>

#include <ctime>
#include <map>
#include <string>

#include "sarn/frame.h"

// Arrival time by frame address, for the message-arrival dump.  The runtime
// itself adds no entries.
extern std::map<void*, time_t> g_mapMsgArriveTime;
extern ACE_Thread_Mutex g_mutexMsgArriveTimeMap;

// Serves one dump request and frees it; runs on a detached thread of its
// own (SarnStartDumpThread).  CmdCode 1 DumpInfo, 2 the message-arrival
// dump, 3 DumpGlobalObj, 4 trace level 0, 5 a line only, 11..13 trace level
// 1..3; any other code runs the three dumps and toggles the trace level
// between 0 and 1 (from 1 to 0, from anything else to 1).  Always 0.
ACE_THR_FUNC_RETURN DumpTaskMgr(CmdMSG* pMsg);
// Starts DumpTaskMgr(frame) on a detached thread of the application
// manager's thread manager.  True when started (the thread frees the frame);
// false with the frame still the caller's.
bool SarnStartDumpThread(CmdMSG* frame);

// "Msg map[size n] begin[s]:" and "Msg map end[s]", s counting each run.
void SarnDumpMsgArrival();

// The process-wide variables, one line each: the label padded to 48
// characters, "val %10ld [%8lx]" (floats "val %10f [%8lx]") with the value
// and the address, between " DumpGlobalObj begin " and the end line.
std::string SarnDumpGlobalText();
// Logs SarnDumpGlobalText in one line call, then " DumpGlobalObj end. ".
void DumpGlobalObj();

#endif  // SARN_RUNTIME_DUMP_H_
