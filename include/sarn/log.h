#ifndef SARN_LOG_H_
#define SARN_LOG_H_

/**
 * @file
 * @brief Application log lines: written into the process's own log file
 * under the configured log level.
 *
 * The process's own log file is the one InitProcessEnv opened,
 * `$SARN/log/<module>_p<procId>_.log` (or under LogDir), where the runtime
 * writes its lines too.  Each call writes one line,
 * `YYYY-MM-DD hh:mm:ss.mmm [thread id] [level] text`, when its level is at
 * most sarn.cfg's LogLevel (trace, debug, info, warn or error; default
 * info).  A call below that level returns before it formats anything: its
 * arguments are evaluated as for any call, the format is not expanded.
 * Lines at warning and error reach the file at once, the others at least
 * once a second.  Before InitProcessEnv (and after SarnAppMgr::Destroy) the
 * lines go to standard output.
 *
 * The calls are thread-safe and meant for tasks' handlers as much as for
 * the application's own threads.  The format is printf's; a line may be of
 * any length.
 *
 * @code
 * SarnLogInfo("inventory: %u items loaded", count);
 * if (SarnLogOn(SARN_LOG_DEBUG)) SarnLogDebug("inventory: %s", Describe().c_str());
 * @endcode
 */

#include <cstdarg>

#include "sarn/export.h"
#include "sarn/types.h"

/**
 * @brief Whether a line of a level would be written now.
 * @param level SARN_LOG_ERROR .. SARN_LOG_TRACE.
 * @return true when level is at most the process's log level.  Use it to
 * skip work that only builds a line's arguments.
 */
SARN_API bool SarnLogOn(SarnLogLevel level);

/**
 * @brief Writes one line at a level, formatted like printf.
 * @param level SARN_LOG_ERROR .. SARN_LOG_TRACE; other values write nothing.
 * @param fmt printf format; null writes nothing.
 */
SARN_API void SarnLog(SarnLogLevel level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

/**
 * @brief SarnLog with the arguments in a va_list.
 * @param level as for SarnLog.
 * @param fmt as for SarnLog.
 * @param ap the arguments of fmt; left to the caller to end.
 */
SARN_API void SarnLogV(SarnLogLevel level, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

/** @brief SarnLog at SARN_LOG_TRACE. @param fmt printf format. */
SARN_API void SarnLogTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/** @brief SarnLog at SARN_LOG_DEBUG. @param fmt printf format. */
SARN_API void SarnLogDebug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/** @brief SarnLog at SARN_LOG_INFO. @param fmt printf format. */
SARN_API void SarnLogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/** @brief SarnLog at SARN_LOG_WARNING. @param fmt printf format. */
SARN_API void SarnLogWarn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/** @brief SarnLog at SARN_LOG_ERROR. @param fmt printf format. */
SARN_API void SarnLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // SARN_LOG_H_
