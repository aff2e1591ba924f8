/*
 * Puts a local-time stamp with milliseconds in front of each log or trace line and writes it to
 * standard error. MdpdLog first asks the process-wide level, MdpdTrace goes around it, and
 * MdpdAnnounce writes unstamped to standard output.
 */
#include "mdpd/mdpd_log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

SarnLogLevel g_iMdpdLogLevel = SARN_LOG_INFO;

void WriteLine(const char* fmt, va_list args) {
  char line[1024];
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  size_t used = strftime(line, sizeof(line), "%Y-%m-%d %H:%M:%S", &local);
  used += snprintf(line + used, sizeof(line) - used, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
  // The stamp takes 24 characters (19 for date and time, 5 for ".123 "), so a message longer than
  // 999 is cut.
  vsnprintf(line + used, sizeof(line) - used, fmt, args);
  // The whole line goes out in one call.
  fprintf(stderr, "%s\n", line);
}

}  // namespace

void MdpdSetLogLevel(SarnLogLevel level) { g_iMdpdLogLevel = level; }

bool MdpdLogEnabled(SarnLogLevel level) { return level <= g_iMdpdLogLevel; }

void MdpdLog(SarnLogLevel level, const char* fmt, ...) {
  if (!MdpdLogEnabled(level)) return;
  va_list args;
  va_start(args, fmt);
  WriteLine(fmt, args);
  va_end(args);
}

void MdpdTrace(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLine(fmt, args);
  va_end(args);
}

void MdpdAnnounce(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stdout, fmt, args);
  va_end(args);
  fputc('\n', stdout);
  fflush(stdout);
}
