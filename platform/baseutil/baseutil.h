#ifndef SARN_PLATFORM_BASEUTIL_BASEUTIL_H_
#define SARN_PLATFORM_BASEUTIL_BASEUTIL_H_

// The operations the runtime imports from the platform's base utility library
// and its common utility library.  The stand-in under platform/baseutil
// implements exactly these declarations; the platform's own library could be
// linked in its place.

#include <string>

#include "sarn/types.h"

class AsnType;

// Writes one finished text as one log line (level 2) of the default
// sub-module.  Before the logging manager is initialised the text goes to
// standard output.
void SarnOutputString_i(const char* text);
// Formats like printf, then writes as SarnOutputString_i.
void SarnOutputFrmtString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// sarn.cfg getters: "Key = Value" lines (blanks around '=' optional), '#'
// starts a comment line; keys match exactly (case-sensitive) and the first
// line with the key wins.  A missing file counts as every key absent.
// SarnGetCfgInt is true and sets value only for a well-formed signed 32-bit
// decimal integer (a malformed one is logged and counts as absent).
// SarnGetCfgString copies at most len - 1 characters and always
// NUL-terminates; len (the capacity, > 0) is not changed.
bool SarnGetCfgInt(const char* key, int& value, const char* file);
bool SarnGetCfgString(const char* key, char* buf, int& len, const char* file);

// $SARN/etc/sarn.cfg, $SARN, $SARN/etc, $SARN/etc/ssl and $SARN/log (trailing
// slashes of $SARN dropped).  With SARN unset the root is empty and the paths
// are relative to the working directory ("etc/sarn.cfg", ...).
std::string SarnGetDefaultCfgFile();
std::string SarnGetRootPath();
std::string SarnGetDefaultCfgPath();
std::string SarnGetDefaultSslPath();
std::string SarnGetDefaultLogPath();

// Printable name of a message type: the constant's name in sarn/frame.h
// ("MSG_REQ", "MSG_DISPFAIL_RSP", ...), "MSG_TYPE_<n>" for 20, 24, 25 and 26,
// "UNKNOWN" for any other value.
const char* SarnGetMsgTypeString(unsigned char msgType);

// Removes blanks (spaces, tabs, CR, LF) at both ends in place; null is
// ignored.
void SarnStrTrim(char* text);

// The one process-wide exit flag.
void SetSarnAppExit(bool exit);
bool SarnAppIsExit();

// The process's logging manager: one log file per sub-module,
// <logDir>/<subModule>.log ('/' in a name becomes '_'), each line
// "YYYY-MM-DD hh:mm:ss.mmm [thread id] [level] text" in local time, flushed
// as it is written.  Size-based rotation: when a file would pass LogFileSize
// bytes (sarn.cfg, default 10485760, at least 1024) it becomes
// <subModule>.1.log, older ones move up, and at most LogFileCount (default 5,
// 0 to 1000) old files are kept.  Thread-safe.  Before Init and after Destroy
// every text goes to standard output.
class SarnDebugMgr {
 public:
  static SarnDebugMgr* Instance();
  static void Destroy();

  bool IsInit() const;
  // subModule becomes the default sub-module; logDir "" means
  // SarnGetDefaultLogPath() (created when missing), cfgFile "" means
  // SarnGetDefaultCfgFile(); legend is written at the head of every new log
  // file.  logToFile and printToStdout are the choices of TraceDefault.
  // False when the log directory cannot be made.  Already initialised: true,
  // nothing changes.
  bool Init(const std::string& subModule, const std::string& logDir, const std::string& cfgFile,
            const std::string& legend, bool logToFile, bool printToStdout);
  // Writes text at level to the sub-module's log (when log; "" names the
  // default sub-module) and standard output (when print).  Trailing line
  // ends of text are dropped.  Lines of a level outside 0..3, above the
  // default level, or with the default level 32 are dropped.  asn is not
  // printed.  False only when the log file cannot be opened.
  bool Trace(const std::string& subModule, SarnLogLevel level, const char* text, const AsnType* asn,
             bool print, bool log);
  // Trace to the default sub-module with the choices given to Init.
  bool TraceDefault(SarnLogLevel level, const char* text);

  // Default level (starts at 3, reset by Destroy) and default sub-module.
  void SetDefLogLevel(SarnLogLevel level);
  void SetDefSubModuleName(const std::string& name);

 private:
  SarnDebugMgr();
  ~SarnDebugMgr();
  SarnDebugMgr(const SarnDebugMgr&) = delete;
  SarnDebugMgr& operator=(const SarnDebugMgr&) = delete;

  struct Impl;
  Impl* m_pImpl;
};

namespace SARNCommonUtils {
// The value of an environment variable; empty when it is unset.
std::string SARNgetenv(const char* name);
}  // namespace SARNCommonUtils

#endif  // SARN_PLATFORM_BASEUTIL_BASEUTIL_H_
