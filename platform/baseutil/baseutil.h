#ifndef SARN_PLATFORM_BASEUTIL_BASEUTIL_H_
#define SARN_PLATFORM_BASEUTIL_BASEUTIL_H_

// The operations the runtime imports from the platform's base utility library
// and its common utility library.  The stand-in under platform/baseutil
// implements exactly these declarations; the platform's own library could be
// linked in its place.

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sarn/types.h"

class AsnType;

// Log levels of the runtime's own lines, from the most to the least severe:
// SARN_LOG_ERROR (0), SARN_LOG_WARNING (1), SARN_LOG_INFO (2), SARN_LOG_DEBUG
// (3) and SARN_LOG_TRACE (4) (sarn/types.h).  The process writes a line when
// its level is at most the current log level (sarn.cfg LogLevel, default
// info; see SarnDebugMgr::Init).

// True when a line of level would be written now.  Cheap (one atomic load):
// callers test it before they format anything.
bool SarnLogEnabled(SarnLogLevel level);
// Writes one finished text as one log line of the default sub-module at
// level, unless the level is below the current one.  Before the logging
// manager is initialised the text goes to standard output.
void SarnOutputLevelString(SarnLogLevel level, const char* text);
// Formats like printf, then writes as SarnOutputLevelString; nothing is
// formatted for a line below the current level.
void SarnOutputLevelFrmt(SarnLogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// SarnOutputLevelFrmt with the arguments in ap.
void SarnOutputLevelFrmtV(SarnLogLevel level, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
// SarnOutputLevelString and SarnOutputLevelFrmt at SARN_LOG_INFO.
void SarnOutputString_i(const char* text);
void SarnOutputFrmtString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports a problem found in a configuration file, never silently: one line
// at error level in the log and the same text on standard error,
//   Configuration warning: <file>:<line>: <key> = "<value>": <problem>
// (":<line>" left out when line is 0, the key part when key is empty).  A
// warning given before the logging manager is initialised goes to standard
// error at once and into the log when SarnDebugMgr::Init opens it.
void SarnCfgWarning(const std::string& file, int line, const std::string& key,
                    const std::string& value, const std::string& problem);
// SarnCfgWarning for key of file, with the line and value of its first entry
// there (no line and an empty value when the key is absent).
void SarnCfgWarnKey(const char* file, const char* key, const std::string& problem);

// sarn.cfg getters: "Key = Value" lines (blanks around '=' optional), '#'
// starts a comment line when it is the first non-blank character (elsewhere
// it is part of the value); keys match exactly (case-sensitive) and the first
// line with the key wins.  A missing file counts as every key absent.
// SarnGetCfgInt is true and sets value only for a well-formed signed 32-bit
// decimal integer (a malformed one is reported by SarnCfgWarning and counts
// as absent).  SarnGetCfgString copies at most len - 1 characters and always
// NUL-terminates; len (the capacity, > 0) is not changed.  Both answer from
// SarnCfgRead.
bool SarnGetCfgInt(const char* key, int& value, const char* file);
bool SarnGetCfgString(const char* key, char* buf, int& len, const char* file);

// One line of a configuration file: its number (from 1), the key and the
// value as the getters see them; for a garbage line key is empty and value
// holds the trimmed line.
struct SarnCfgLine {
  int iLine = 0;
  std::string strKey;
  std::string strValue;
};

// The contents of a configuration file.
struct SarnCfgContents {
  bool bExists = false;                 // the file could be opened
  std::vector<SarnCfgLine> vecEntries;  // "key = value" lines in file order, repeats included
  std::vector<SarnCfgLine> vecGarbage;  // lines that are neither blank, comment nor entry
  std::map<std::string, size_t> mapFirst;  // key -> index of its first entry in vecEntries

  // The first entry of key, or null.
  const SarnCfgLine* Find(const std::string& key) const;
};

// The parsed contents of file.  The file is read once into memory and again
// only when it changes (its identity, size or modification time differ, or it
// was modified so recently that a change within the same clock tick cannot be
// ruled out).  Thread-safe; never null.
std::shared_ptr<const SarnCfgContents> SarnCfgRead(const char* file);

// Reports with SarnCfgWarning everything in file that a reader would pass
// over without a word: the file missing, lines that are not "key = value",
// keys not in knownKeys, a key given again (the first wins), and values
// holding '#' (a comment only where it starts the line).  The number of
// warnings.
int SarnCfgCheck(const char* file, const std::vector<std::string>& knownKeys);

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
// "YYYY-MM-DD hh:mm:ss.mmm [thread id] [level] text" in local time.  Lines
// are buffered: a line at warning level or above is flushed at once, the
// others at least once a second (a flusher thread), by Flush and by Destroy.
// Size-based rotation: when a file would pass LogFileSize bytes (sarn.cfg,
// default 10485760, at least 1024) it becomes <subModule>.1.log, older ones
// move up, and at most LogFileCount (default 5, 0 to 1000) old files are
// kept.  Thread-safe.  Before Init and after Destroy every text goes to
// standard output.
//
// Two thresholds: the log level (sarn.cfg LogLevel: trace, debug, info,
// warn or error, default info) filters the runtime's own lines
// (TraceDefault, SarnOutputLevelString and the calls built on it); the
// default level (SetDefLogLevel, starts at 3) filters the lines given to
// Trace, which carry their own switches (EnableLog, EnablePrint, the ASN
// trace settings).
class SarnDebugMgr {
 public:
  static SarnDebugMgr* Instance();
  static void Destroy();

  bool IsInit() const;
  // subModule becomes the default sub-module; logDir "" means sarn.cfg LogDir
  // (absolute, or relative to $SARN) and, when that is absent,
  // SarnGetDefaultLogPath() (created when missing); cfgFile "" means
  // SarnGetDefaultCfgFile(); legend is written at the head of every new log
  // file.  logToFile and printToStdout are the choices of TraceDefault.
  // LogLevel, LogDir, LogFileSize and LogFileCount are read from cfgFile; a
  // bad value is reported (SarnCfgWarning) and leaves the default.  False
  // when the log directory cannot be made.  Already initialised: true,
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
  // Writes text at level (0..4) to the default sub-module with the choices
  // given to Init, unless level is above the log level.
  bool TraceDefault(SarnLogLevel level, const char* text);
  // Writes every buffered line to its file (and standard output).
  void Flush();

  // Default level (starts at 3, reset by Destroy) and default sub-module.
  void SetDefLogLevel(SarnLogLevel level);
  void SetDefSubModuleName(const std::string& name);
  // The log level (starts at SARN_LOG_INFO, set by Init from LogLevel, reset
  // by Destroy) and its setter; SarnLogEnabled reads it.
  SarnLogLevel GetLogLevel() const;
  void SetLogLevel(SarnLogLevel level);

  // Called around fork() (registered with pthread_atfork by the manager
  // itself): when the log is open, the child finds every lock of the manager
  // free and no flusher thread; its lines below warning level reach the file
  // at Flush, Destroy or the next warning.
  void LockForFork();
  void UnlockAfterFork(bool child);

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
