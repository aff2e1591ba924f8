#ifndef SARN_SUPPORT_SARN_BASEUTIL_H_
#define SARN_SUPPORT_SARN_BASEUTIL_H_

// The operations the runtime imports from the platform's base utility library
// and its common utility library.  The stand-in under platform/baseutil
// implements exactly these declarations; the platform's own library could be
// linked in its place.

#include <string>

#include "sarn/types.h"

class AsnType;

// Writes one finished text as one log line of the default sub-module.  Before
// the logging manager is initialised the text goes to standard output.
void SarnOutputString_i(const char* text);
// Formats like printf, then writes as SarnOutputString_i.
void SarnOutputFrmtString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// sarn.cfg getters: "Key = Value" lines, '#' comments.  SarnGetCfgInt is true
// and sets value only for a well-formed decimal integer (a malformed one is
// logged and counts as absent).  SarnGetCfgString copies at most len - 1
// characters and always NUL-terminates.
bool SarnGetCfgInt(const char* key, int& value, const char* file);
bool SarnGetCfgString(const char* key, char* buf, int& len, const char* file);

// $SARN/etc/sarn.cfg, $SARN, $SARN/etc and $SARN/etc/ssl.  With SARN unset the
// root is empty and the paths are relative to the working directory.
std::string SarnGetDefaultCfgFile();
std::string SarnGetRootPath();
std::string SarnGetDefaultCfgPath();
std::string SarnGetDefaultSslPath();

// Printable name of a message type ("UNKNOWN" for a type without one).
const char* SarnGetMsgTypeString(unsigned char msgType);

// Removes blanks (spaces, tabs, CR, LF) at both ends in place.
void SarnStrTrim(char* text);

// The one process-wide exit flag.
void SetSarnAppExit(bool exit);
bool SarnAppIsExit();

// The process's logging manager: one log file per sub-module under
// $SARN/log/, size-based rotation, optional copy to standard output.
class SarnDebugMgr {
 public:
  static SarnDebugMgr* Instance();
  static void Destroy();

  bool IsInit() const;
  // subModule becomes the default sub-module; legend is written at the head
  // of every new log file.  printToStdout and the last flag (log to file) set
  // the defaults for Trace callers that pass no explicit choice.
  bool Init(const std::string& subModule, const std::string& logDir, const std::string& cfgFile,
            const std::string& legend, bool logToFile, bool printToStdout);
  // Writes text at level to the sub-module's log (when log) and standard
  // output (when print).  Lines above the default level are dropped.
  bool Trace(const std::string& subModule, SarnLogLevel level, const char* text, const AsnType* asn,
             bool print, bool log);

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

#endif  // SARN_SUPPORT_SARN_BASEUTIL_H_
