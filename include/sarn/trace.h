#ifndef SARN_TRACE_H_
#define SARN_TRACE_H_

// Operation traces, plain text lines and printouts of ASN.1 values, all
// written through the process's logging manager.

#include <atomic>

#include "sarn/export.h"
#include "sarn/types.h"

class AsnType;

// The process-wide trace level: 0 off; 1 only the PrintAppend lines of
// level-1 guards; 2 also the entry and exit lines of level-1 guards; 3 also
// those of every other guard.  Read without a lock whenever a guard opens or
// closes; a change takes effect at the next guard.
extern SARN_API std::atomic<int> g_bSarnRunTimePrintFlag;

// Guard levels: the per-frame path traces at level 1, other operations at 3.
const int SARN_TRACE_FRAME = 1;
const int SARN_TRACE_CALL = 3;

// A scoped trace of one call, kept on the caller's stack.  It opens when the
// trace level is at least its level (levels below 1 count as 1) and writes
// "<name> " on entry and "<name> exit" when it goes out of scope, except that
// a level-1 guard writes neither at trace level 1.  The line holds at most
// 128 characters: a name of 128 characters or more is cut to 128 with no
// blank, and its exit line repeats the entry line.  A closed guard costs one
// integer comparison and one flag test, and nothing allocates.
class SARN_API SarnTraceGuard {
 public:
  SarnTraceGuard(const char* name, int level = SARN_TRACE_CALL) : m_bOpen(false) {
    if (g_bSarnRunTimePrintFlag.load(std::memory_order_relaxed) >= (level < 1 ? 1 : level))
      Open(name, level < 1 ? 1 : level);
  }
  ~SarnTraceGuard() {
    if (m_bOpen) Close();
  }
  SarnTraceGuard(const SarnTraceGuard&) = delete;
  SarnTraceGuard& operator=(const SarnTraceGuard&) = delete;

  // When open: formats after "<name> " within the 128-character line (cut
  // when longer) and writes it with SarnOutputString.  A null fmt writes the
  // line as it stands.  The exit line replaces the appended text.
  void PrintAppend(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  bool IsOpen() const { return m_bOpen; }

 private:
  void Open(const char* name, int level);
  void Close();

  char m_szText[129];
  unsigned int m_uiLength;  // characters of the name and its blank
  int m_iLevel;
  bool m_bOpen;
};

// Writes text as one line (level 3) under the sub-module "UNDEF", printed
// when sarn.cfg's EnablePrint is not 0 (default off) and logged unless
// EnableLog is 0 (default on).  The two switches are read at the first
// output of the process.  The int arguments are not used.  Lines of the
// application at a level of its own, under LogLevel, in the process's own
// log: sarn/log.h.
SARN_API void SarnOutputString(const char* text, int = 0, int = 0);

// Writes "ASN Trace:\n" and the value's printout (cut after 10190
// characters with "\n...More ASN not print.\n" when it exceeds 10240) at the
// ASN trace level under "UNDEF"; printed when both the ASN print setting
// and EnablePrint are on, logged when both the ASN log setting and
// EnableLog are on.
SARN_API void SarnASNTrace(const AsnType& value);
// The ASN trace level and its print and log settings (1 on, 0 off).
SARN_API void SarnGetASNTrace(SarnLogLevel& level, int& print, int& log);
// Sets them; a level other than 0, 1, 2, 3 or 32 is logged and changes
// nothing.  Level 32 turns the ASN trace off.
SARN_API void SarnSetASNTrace(SarnLogLevel level, int print, int log);

#endif  // SARN_TRACE_H_
