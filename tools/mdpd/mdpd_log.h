#ifndef SARN_TOOLS_MDPD_MDPD_LOG_H_
#define SARN_TOOLS_MDPD_MDPD_LOG_H_

// sarn-mdpd's own log: one timestamped line per event on standard error.
// Levels are those of SarnLogLevel (0 error, 1 warning, 2 information,
// 3 debug); a line above the level set with MdpdSetLogLevel is dropped.

#include "sarn/types.h"

void MdpdSetLogLevel(SarnLogLevel level);
bool MdpdLogEnabled(SarnLogLevel level);

// Formats like printf; the line gets a timestamp in front and a newline
// behind.
void MdpdLog(SarnLogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Like MdpdLog but printed whatever the level (the --trace lines).
void MdpdTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one line to standard output and flushes it at once (the
// "listening on" lines that tests and scripts wait for).
void MdpdAnnounce(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif  // SARN_TOOLS_MDPD_MDPD_LOG_H_
