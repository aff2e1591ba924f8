/*
 * Passes application log lines to SarnOutputLevelFrmtV when their level is on and drops the rest.
 * Each variant asks SarnLogOn first, so a dropped line costs a level check and no formatting.
 */
#include "sarn/log.h"

#include "baseutil/baseutil.h"

// Levels past SARN_LOG_TRACE are refused without asking SarnLogEnabled.
bool SarnLogOn(SarnLogLevel level) { return level <= SARN_LOG_TRACE && SarnLogEnabled(level); }

// The caller starts and ends ap, and must not read further arguments from it after this call.
void SarnLogV(SarnLogLevel level, const char* fmt, va_list ap) {
  // The level is tested before the arguments are touched.
  if (!SarnLogOn(level)) return;
  SarnOutputLevelFrmtV(level, fmt, ap);
}

void SarnLog(SarnLogLevel level, const char* fmt, ...) {
  // Returning before va_start leaves no va_list that would need va_end.
  if (!SarnLogOn(level)) return;
  va_list ap;
  va_start(ap, fmt);
  SarnOutputLevelFrmtV(level, fmt, ap);
  va_end(ap);
}

void SarnLogTrace(const char* fmt, ...) {
  if (!SarnLogOn(SARN_LOG_TRACE)) return;
  va_list ap;
  va_start(ap, fmt);
  SarnOutputLevelFrmtV(SARN_LOG_TRACE, fmt, ap);
  va_end(ap);
}

void SarnLogDebug(const char* fmt, ...) {
  if (!SarnLogOn(SARN_LOG_DEBUG)) return;
  va_list ap;
  va_start(ap, fmt);
  SarnOutputLevelFrmtV(SARN_LOG_DEBUG, fmt, ap);
  va_end(ap);
}

void SarnLogInfo(const char* fmt, ...) {
  if (!SarnLogOn(SARN_LOG_INFO)) return;
  va_list ap;
  va_start(ap, fmt);
  SarnOutputLevelFrmtV(SARN_LOG_INFO, fmt, ap);
  va_end(ap);
}

void SarnLogWarn(const char* fmt, ...) {
  if (!SarnLogOn(SARN_LOG_WARNING)) return;
  va_list ap;
  va_start(ap, fmt);
  SarnOutputLevelFrmtV(SARN_LOG_WARNING, fmt, ap);
  va_end(ap);
}

void SarnLogError(const char* fmt, ...) {
  if (!SarnLogOn(SARN_LOG_ERROR)) return;
  va_list ap;
  va_start(ap, fmt);
  SarnOutputLevelFrmtV(SARN_LOG_ERROR, fmt, ap);
  va_end(ap);
}
