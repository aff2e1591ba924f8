// Trace guards, SarnOutputString, the ASN trace and the process's logging
// manager set-up.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>

#include <ace/Guard_T.h>
#include <asn-incl.h>

#include "baseutil/baseutil.h"
#include "support/trace_internal.h"

const char SARN_FRAME_LEGEND[] =
    "S     Sender          \t\tR     Receiver\n"
    "SIP   SenderProcIP    \t\tRIP   ReceiveProcIP\n"
    "SPID  SenderProcID    \t\tRPID  ReceiverProcID\n"
    "SDID  SenderDeskID    \t\tRDID  ReceiverDeskID\n"
    "SPH   SenderProcHandle\t\tRPH   ReceiverProcHandle\n"
    "SM    SenderModule    \t\tRM    ReceiverModule     (=taskmgr id)\n"
    "SCH   SenderCmdHandle \t\tRCH   ReceiverCmdHandle  (=task id)\n"
    "ERR   ErrCode         \t\tFLG   CommuFlag\n\n";

// Holds a trace level, not just on or off: the guards compare it with SARN_TRACE_FRAME.
std::atomic<int> g_bSarnRunTimePrintFlag{0};

// These values stand when sarn.cfg lacks the key or has a malformed number for it.
std::atomic<bool> g_bEnablePrint{false};
std::atomic<bool> g_bEnableLog{true};
std::atomic<bool> g_bOutputSwitchLoaded{false};
const std::string g_SarnCommSubModuleUnDef = "UNDEF";
std::atomic<bool> g_bSarnCommInitDebugMgr{false};

std::atomic<bool> g_bSarnAsnPrint{false};
std::atomic<bool> g_bSarnAsnLog{true};
std::atomic<SarnLogLevel> g_SarnAsnLogLevel{SARN_LOG_DEBUG};

char g_strSarnAsnBuf[ASN_STRBUF_LEN + 1];
ACE_Thread_Mutex g_mutexAsnBuffer;

namespace {

// Bytes of text in a guard's line; the terminating zero at index 128 comes on top.
const unsigned int kLineLen = 128;
// The cut-off notice starts at 10190 and may take 50 bytes, so it ends inside the buffer.
const unsigned int kAsnMarkerPos = ASN_STRBUF_LEN - 50;
// Must hold the 11 bytes of heading, up to 10240 bytes of text and the zero, 10252 in all.
const unsigned int kAsnTraceLen = 11264;

// An output buffer over a fixed array; output beyond its end is refused,
// which leaves the stream failed and the array full.
class SarnFixedStreamBuf : public std::streambuf {
 public:
  // Also moves the write position back to the start, which discards the previous text.
  void Reset(char* buf, size_t len) { setp(buf, buf + len); }
  size_t Used() const { return static_cast<size_t>(pptr() - pbase()); }
};

SarnFixedStreamBuf g_asnStreamBuf;
// Shared by all callers, so it may be used only with g_mutexAsnBuffer held.
std::ostream g_asnStream(&g_asnStreamBuf);

// The trace level at this moment.
int TraceLevel() { return g_bSarnRunTimePrintFlag.load(std::memory_order_relaxed); }

}  // namespace

// Stores the name and a blank, and leaves m_uiLength where later text is to go. A null name gives
// just the blank; a name of 128 bytes or more fills the line and leaves no room for anything after
// it.
void SarnTraceGuard::Open(const char* name, int level) {
  std::memset(m_szText, 0, sizeof(m_szText));
  unsigned int len = name == nullptr ? 0 : static_cast<unsigned int>(strnlen(name, kLineLen));
  m_iLevel = level;
  m_bOpen = true;
  if (len > 0) std::memcpy(m_szText, name, len);
  if (len < kLineLen) m_szText[len++] = ' ';
  m_uiLength = len;
  // The line is held back only when the guard's level and the process's level are both
  // SARN_TRACE_FRAME.
  if (!(level == SARN_TRACE_FRAME && TraceLevel() == SARN_TRACE_FRAME)) SarnOutputString_i(m_szText);
}

void SarnTraceGuard::Close() {
  if (m_iLevel == SARN_TRACE_FRAME && TraceLevel() == SARN_TRACE_FRAME) return;
  // "exit" and its zero, cut at byte 128; byte 128 always stays zero.
  unsigned int room = kLineLen - m_uiLength;
  // Overwrites whatever PrintAppend put after the name. A name of 125 bytes and its blank leave
  // room for 2 bytes, so the line ends in "ex" and the zero at index 128 closes it.
  std::memcpy(m_szText + m_uiLength, "exit", room < 5 ? room : 5);
  SarnOutputString_i(m_szText);
}

// Writes at m_uiLength without advancing it, so each call replaces the text of the one before and
// the name stays. A null fmt prints the line as it stands.
void SarnTraceGuard::PrintAppend(const char* fmt, ...) {
  if (!m_bOpen) return;
  if (fmt != nullptr) {
    unsigned int room = kLineLen - m_uiLength;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(m_szText + m_uiLength, room, fmt, ap);
    va_end(ap);
    // Ends the line after a cut or a formatting error. With no room left, byte 127 belongs to the
    // name and is kept.
    if ((n < 0 || static_cast<unsigned int>(n) >= room) && m_uiLength < kLineLen)
      m_szText[kLineLen - 1] = '\0';
  }
  SarnOutputString(m_szText);
}

void SarnLoadOutputSwitch() {
  if (g_bOutputSwitchLoaded.load()) return;
  std::string cfg = SarnGetDefaultCfgFile();
  int value = 0;
  if (SarnGetCfgInt("EnablePrint", value, cfg.c_str())) g_bEnablePrint = value != 0;
  if (SarnGetCfgInt("EnableLog", value, cfg.c_str())) g_bEnableLog = value != 0;
  // Set last, so a thread that sees it true also sees both switches loaded.
  g_bOutputSwitchLoaded = true;
}

// The two unnamed arguments have no effect.
void SarnOutputString(const char* text, int, int) {
  SarnLoadOutputSwitch();
  SarnDebugMgr::Instance()->Trace(g_SarnCommSubModuleUnDef, SARN_LOG_DEBUG, text, nullptr,
                                  g_bEnablePrint.load(), g_bEnableLog.load());
}

// Renders the value into the shared buffer under the mutex, copies it to a local array and logs
// after the unlock, so writing the log does not hold up other threads' rendering.
void SarnASNTrace(const AsnType& value) {
  if (!g_bSarnAsnPrint.load() && !g_bSarnAsnLog.load()) return;
  char text[kAsnTraceLen];
  {
    ACE_Guard<ACE_Thread_Mutex> lock(g_mutexAsnBuffer);
    // A value that overflowed earlier left the stream failed, and it would print nothing more.
    g_asnStream.clear();
    g_asnStreamBuf.Reset(g_strSarnAsnBuf, ASN_STRBUF_LEN + 1);
    value.Print(g_asnStream);
    // The stream was given one byte beyond ASN_STRBUF_LEN to tell a full fit from an overflow:
    // 10240 bytes leave index 10240 for the zero, while 10241 mean that text may be lost and the
    // notice replaces the tail.
    size_t used = g_asnStreamBuf.Used();
    if (used <= ASN_STRBUF_LEN)
      g_strSarnAsnBuf[used] = '\0';
    else
      std::snprintf(g_strSarnAsnBuf + kAsnMarkerPos, 50, "\n...More ASN not print.\n");
    std::snprintf(text, sizeof(text), "ASN Trace:\n%s", g_strSarnAsnBuf);
  }
  SarnLoadOutputSwitch();
  // Each output needs both its ASN switch and the general one.
  SarnDebugMgr::Instance()->Trace(g_SarnCommSubModuleUnDef, g_SarnAsnLogLevel.load(), text, nullptr,
                                  g_bSarnAsnPrint.load() && g_bEnablePrint.load(),
                                  g_bSarnAsnLog.load() && g_bEnableLog.load());
}

void SarnGetASNTrace(SarnLogLevel& level, int& print, int& log) {
  SarnTraceGuard guard("SarnGetASNTrace");
  level = g_SarnAsnLogLevel.load();
  print = g_bSarnAsnPrint.load() ? 1 : 0;
  log = g_bSarnAsnLog.load() ? 1 : 0;
}

void SarnSetASNTrace(SarnLogLevel level, int print, int log) {
  SarnTraceGuard guard("SarnSetASNTrace");
  // The level is checked before anything is stored, so a bad one leaves print and log unchanged
  // too.
  if (level != SARN_LOG_ERROR && level != SARN_LOG_WARNING && level != SARN_LOG_INFO &&
      level != SARN_LOG_DEBUG && level != SARN_LOG_OFF) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnSetASNTrace failed, log level[%d] is invalid.", level);
    return;
  }
  g_SarnAsnLogLevel = level;
  g_bSarnAsnPrint = print != 0;
  g_bSarnAsnLog = log != 0;
}

bool InitSarnDebugMgr(const char* moduleName, unsigned short procId) {
  SarnDebugMgr* mgr = SarnDebugMgr::Instance();
  // A manager set up elsewhere is left alone and not marked, so ReleaseSarnDebugMgr will not
  // destroy it.
  if (mgr->IsInit()) return true;
  // Set ahead of Init, so ReleaseSarnDebugMgr also destroys a manager whose Init failed.
  g_bSarnCommInitDebugMgr = true;
  std::string subModule = moduleName != nullptr && moduleName[0] != '\0' ? moduleName : "SARNBase";
  subModule += "_p" + std::to_string(procId) + "_";
  return mgr->Init(subModule, "", "", SARN_FRAME_LEGEND, true, false);
}

void ReleaseSarnDebugMgr() {
  // The exchange lets just one caller go on to Destroy, even when several arrive together.
  if (!g_bSarnCommInitDebugMgr.exchange(false)) return;
  SarnDebugMgr::Destroy();
}
