#ifndef SARN_SUPPORT_TRACE_INTERNAL_H_
#define SARN_SUPPORT_TRACE_INTERNAL_H_

// Process-wide trace state shared inside the runtime; the public part is
// sarn/trace.h.

#include <atomic>
#include <string>

#include <ace/Thread_Mutex.h>

#include "sarn/trace.h"
#include "sarn/types.h"

// The header handed to the logging manager for every new log file.
extern const char SARN_FRAME_LEGEND[];

// Switches of SarnOutputString and the ASN trace (sarn.cfg EnablePrint,
// EnableLog), read once when g_bOutputSwitchLoaded is false.
extern std::atomic<bool> g_bEnablePrint;
extern std::atomic<bool> g_bEnableLog;
extern std::atomic<bool> g_bOutputSwitchLoaded;
// Sub-module under which SarnOutputString and the ASN trace write: "UNDEF".
extern const std::string g_SarnCommSubModuleUnDef;
// Set when InitSarnDebugMgr initialised the logging manager.
extern std::atomic<bool> g_bSarnCommInitDebugMgr;

// ASN trace settings (defaults off, on, 3), set from sarn.cfg SarnAsnPrint
// and SarnAsnLog at process initialisation and by SarnSetASNTrace.
extern std::atomic<bool> g_bSarnAsnPrint;
extern std::atomic<bool> g_bSarnAsnLog;
extern std::atomic<SarnLogLevel> g_SarnAsnLogLevel;

// The ASN text buffer and the mutex guarding it and its stream.
const unsigned int ASN_STRBUF_LEN = 10240;
extern char g_strSarnAsnBuf[ASN_STRBUF_LEN + 1];
extern ACE_Thread_Mutex g_mutexAsnBuffer;

// Reads EnablePrint and EnableLog from SarnGetDefaultCfgFile() when they have
// not been read yet.
void SarnLoadOutputSwitch();

// Initialises the logging manager for the process unless it already is:
// sub-module "<moduleName>_p<procId>_", or "SARNBase_p<procId>_" for a null
// or empty moduleName, with SARN_FRAME_LEGEND.  True when it is ready.
bool InitSarnDebugMgr(const char* moduleName, unsigned short procId);
// Releases the logging manager when InitSarnDebugMgr initialised it.
void ReleaseSarnDebugMgr();

#endif  // SARN_SUPPORT_TRACE_INTERNAL_H_
