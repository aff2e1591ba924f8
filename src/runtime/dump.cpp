/*
 * Turns a dump request into log output or a change of trace level. SarnStartDumpThread hands the
 * request frame to a detached thread, whose entry function calls DumpTaskMgr; that picks the work
 * by CmdCode and frees the frame at the end. The arrival dump copies the shared map under its
 * mutex and logs after letting go of it. The dump of globals is first built as one string of
 * fixed-width lines, so a caller can also get the text without logging it.
 */
#include "runtime/dump.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Thread_Manager.h>

#include "baseutil/baseutil.h"
#include "frame/identity.h"
#include "link/app_handler.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/config_internal.h"
#include "runtime/registry.h"
#include "sarn/app_mgr.h"
#include "sarn/trace.h"
#include "support/trace_internal.h"

// In this file it is read only under g_mutexMsgArriveTimeMap; any code that changes it must hold
// the same mutex, or the copy in SarnDumpMsgArrival could race with it.
std::map<void*, time_t> g_mapMsgArriveTime;
ACE_Thread_Mutex g_mutexMsgArriveTimeMap;

namespace {

// Atomic because each request has its own thread, so two arrival dumps can overlap and must still
// draw different numbers.
std::atomic<int> g_iMsgArrivalDumpSeq(0);

const int kLabelWidth = 48;

// The width of 8 is a minimum: 0x1a2b gets four leading spaces, while a longer value is printed in
// full and widens the line.
std::string Address(const void* addr) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%8lx",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(addr)));
  return buf;
}

// A label of 48 characters or more is kept whole with no padding; the size test also keeps the
// unsigned subtraction from wrapping.
std::string Padded(const char* label) {
  std::string text = label;
  if (text.size() < static_cast<size_t>(kLabelWidth)) text.append(kLabelWidth - text.size(), ' ');
  return text;
}

std::string IntLine(const char* label, long value, const void* addr) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "val %10ld [", value);
  return Padded(label) + buf + Address(addr) + "]\n";
}

// The largest float prints 39 digits before the point, so sign, digits, point, six decimals and
// the fixed text come to 53 characters, which fit in buf.
std::string FloatLine(const char* label, float value, const void* addr) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "val %10f [", static_cast<double>(value));
  return Padded(label) + buf + Address(addr) + "]\n";
}

// ACE's spawn wants a function taking void*, so this restores the frame's type before passing it
// on.
ACE_THR_FUNC_RETURN DumpThreadEntry(void* arg) { return DumpTaskMgr(static_cast<CmdMSG*>(arg)); }

}  // namespace

ACE_THR_FUNC_RETURN DumpTaskMgr(CmdMSG* pMsg) {
  SarnTraceGuard trace("DumpTaskMgr");
  if (pMsg == nullptr) {
    SarnOutputString_i("DumpTaskMgr, pMsg==NULL");
    return 0;
  }
  SarnAppMgr* appMgr = g_pAppMgrInst;
  switch (pMsg->CmdCode) {
    case 1:
      if (appMgr != nullptr) appMgr->DumpInfo();
      break;
    case 2:
      SarnDumpMsgArrival();
      break;
    case 3:
      DumpGlobalObj();
      break;
    case 4:
      g_bSarnRunTimePrintFlag = 0;
      break;
    case 5:
      SarnOutputString_i("DumpTaskMgr, action flag undefine");
      break;
    case 11:
    case 12:
    case 13:
      // Subtracting 10 turns the code into the level, so 12 gives 2; a new code in this group must
      // keep that offset.
      g_bSarnRunTimePrintFlag = static_cast<int>(pMsg->CmdCode) - 10;
      break;
    default:
      if (appMgr != nullptr) appMgr->DumpInfo();
      SarnDumpMsgArrival();
      DumpGlobalObj();
      // Only level 1 counts as on here, so from level 3 one such request gives 1 and a second
      // gives 0.
      if (g_bSarnRunTimePrintFlag == 1) {
        g_bSarnRunTimePrintFlag = 0;
        SarnOutputString_i("DumpTaskMgr, close runtime log.");
      } else {
        g_bSarnRunTimePrintFlag = 1;
        SarnOutputString_i("DumpTaskMgr, open runtime log.");
      }
      break;
  }
  // The switch cases leave by break, not return, so that they all reach this delete; a case that
  // returned early would leak the frame.
  delete pMsg;
  return 0;
}

bool SarnStartDumpThread(CmdMSG* frame) {
  SarnAppMgr* appMgr = g_pAppMgrInst;
  ACE_Thread_Manager* thrMgr =
      appMgr != nullptr ? appMgr->getThrdMgr() : ACE_Thread_Manager::instance();
  // spawn gives -1 on failure. After success the new thread may already have deleted the frame, so
  // the caller must not touch it again.
  return thrMgr->spawn(DumpThreadEntry, frame, THR_NEW_LWP | THR_DETACHED) != -1;
}

void SarnDumpMsgArrival() {
  std::map<void*, time_t> copy;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(g_mutexMsgArriveTimeMap);
    copy = g_mapMsgArriveTime;
  }
  // Taken once and used in both lines, so the end line can be matched to its begin line even when
  // dumps interleave in the log.
  const int seq = g_iMsgArrivalDumpSeq++;
  SarnOutputFrmtString("Msg map[size %d] begin[%d]:", static_cast<int>(copy.size()), seq);
  SarnOutputFrmtString("Msg map end[%d]", seq);
}

// Labels are plain text, not tied to the variables, so a rename needs both changed.
// GlobalLinesByteForByte expects 30 newlines, so adding or removing a line means changing that
// count too.
std::string SarnDumpGlobalText() {
  std::string text = " DumpGlobalObj begin \n";
  text += IntLine("bool g_bSarnCommInitDebugMgr", g_bSarnCommInitDebugMgr ? 1 : 0,
                  &g_bSarnCommInitDebugMgr);
  text += IntLine("bool g_bReceiveSIGINT", g_bReceiveSIGINT ? 1 : 0, &g_bReceiveSIGINT);
  text += IntLine("bool g_bSarnTmgrReloadIPFlag", g_bSarnTmgrReloadIPFlag ? 1 : 0,
                  &g_bSarnTmgrReloadIPFlag);
  text += IntLine("bool g_bEnableAutoTaskThread", g_bEnableAutoTaskThread ? 1 : 0,
                  &g_bEnableAutoTaskThread);
  text += IntLine("BOOL g_bSarnAsnPrint", g_bSarnAsnPrint ? 1 : 0, &g_bSarnAsnPrint);
  text += IntLine("BOOL g_bSarnAsnLog", g_bSarnAsnLog ? 1 : 0, &g_bSarnAsnLog);
  // Objects with no single number to show, such as mutexes, strings and the map, print -1 as their
  // value; only the address is informative.
  text += IntLine("ACE_Thread_Mutex g_mutexAsnBuffer;", -1, &g_mutexAsnBuffer);
  // The value and the address are the same pointer here, the value in decimal and the address in
  // hex: 4096 would pair with 1000.
  text += IntLine("char g_strSarnAsnBuf[ASN_STRBUF_LEN + 1]",
                  static_cast<long>(reinterpret_cast<std::uintptr_t>(g_strSarnAsnBuf)),
                  g_strSarnAsnBuf);
  text += IntLine("BOOL g_bSarnCounterEnable", g_bSarnCounterEnable ? 1 : 0,
                  &g_bSarnCounterEnable);
  text += IntLine("BOOL g_bSarnRunTimePrintFlag", g_bSarnRunTimePrintFlag.load(),
                  &g_bSarnRunTimePrintFlag);
  text += IntLine("bool g_bSSLMode", g_bSSLMode ? 1 : 0, &g_bSSLMode);
  text += IntLine("bool g_bNMSSSLMode", g_bNMSSSLMode ? 1 : 0, &g_bNMSSSLMode);
  text += IntLine("_US g_AppInstProcHandle", g_AppInstProcHandle, &g_AppInstProcHandle);
  text += IntLine("_US g_AppInstDeskID", g_AppInstDeskID, &g_AppInstDeskID);
  text += IntLine("_US g_AppInstProcID", g_AppInstProcID, &g_AppInstProcID);
  text += IntLine("_UL g_ulMaxSARNMsgLen", static_cast<long>(g_ulMaxSARNMsgLen),
                  &g_ulMaxSARNMsgLen);
  text += IntLine("int g_iMaxIncThrNum", g_iMaxIncThrNum, &g_iMaxIncThrNum);
  text += IntLine("int g_iMaxDecThrNum", g_iMaxDecThrNum, &g_iMaxDecThrNum);
  text += IntLine("g_TaskmgrMsgQueue[SARN_MAX_TASKMGR_COUNT]",
                  static_cast<long>(reinterpret_cast<std::uintptr_t>(g_TaskmgrMsgQueue)),
                  g_TaskmgrMsgQueue);
  text += IntLine("class SarnAppMgr * g_pAppMgrInst",
                  static_cast<long>(reinterpret_cast<std::uintptr_t>(g_pAppMgrInst)),
                  &g_pAppMgrInst);
  ACE_Thread_Manager* defaultThrMgr = ACE_Thread_Manager::instance();
  // The pointer comes from ACE's singleton and is held in a local, so the manager's own address is
  // shown rather than that of a variable.
  text += IntLine("ACE_Thread_Manager * g_pThrMgrInst",
                  static_cast<long>(reinterpret_cast<std::uintptr_t>(defaultThrMgr)),
                  defaultThrMgr);
  text += IntLine("std::string g_SarnCommSubModuleUnDef", -1, &g_SarnCommSubModuleUnDef);
  text += IntLine("std::string g_SarnCfgFileName", -1, &g_SarnCfgFileName);
  text += IntLine("std::map<void*, time_t> g_mapMsgArriveTime", -1, &g_mapMsgArriveTime);
  text += IntLine("ACE_Thread_Mutex g_mutexMsgArriveTimeMap", -1, &g_mutexMsgArriveTimeMap);
  text += FloatLine("float g_fThrWaitVThrTotalOnInc", g_fThrWaitVThrTotalOnInc,
                    &g_fThrWaitVThrTotalOnInc);
  text += FloatLine("float g_fTskReadyVThrTotalOnInc", g_fTskReadyVThrTotalOnInc,
                    &g_fTskReadyVThrTotalOnInc);
  text += FloatLine("float g_fThrWaitVThrTotalOnDec", g_fThrWaitVThrTotalOnDec,
                    &g_fThrWaitVThrTotalOnDec);
  text += FloatLine("float g_fTskReadyVThrTotalOnDec", g_fTskReadyVThrTotalOnDec,
                    &g_fTskReadyVThrTotalOnDec);
  return text;
}

void DumpGlobalObj() {
  // The text goes in as an argument of "%s", so a percent sign in it would not be read as a
  // format.
  SarnOutputFrmtString("%s", SarnDumpGlobalText().c_str());
  SarnOutputString_i(" DumpGlobalObj end. ");
}
