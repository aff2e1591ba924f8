#ifndef SARN_TOOLS_MDPD_MDPD_LOG_H_
#define SARN_TOOLS_MDPD_MDPD_LOG_H_

// sarn-mdpd's own log: one timestamped line per event on standard error.
// Levels are those of SarnLogLevel (0 error, 1 warning, 2 information,
// 3 debug); a line above the level set with MdpdSetLogLevel is dropped.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mdpd/mdpd_rate.h"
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

// Limits the lines of one repeated event (a re-registration, an
// undeliverable frame, a refused admin frame, a failed accept ...): a burst
// of lines at once, then one line per interval.  Lines left out are counted;
// the next line written ends with "; N similar lines suppressed", and once
// the event has stopped for an interval Flush writes that count on its own
// line, so that no count is lost.  One limiter per kind of line, used from
// any thread (the event loops share it); clocks are milliseconds of a
// monotonic clock.
class MdpdLogLimiter {
 public:
  // name starts the line Flush writes (the function that logs the event).
  explicit MdpdLogLimiter(const char* name, unsigned int burst = 20,
                          std::uint64_t intervalMs = 1000);

  // Writes the line like MdpdLog when the limit allows it; otherwise counts
  // it as suppressed.  A line above the log level is neither written nor
  // counted.  True when the line was written.
  bool Log(std::uint64_t nowMs, SarnLogLevel level, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // Writes "NAME, N similar lines suppressed" when lines were suppressed and
  // none for an interval.
  void Flush(std::uint64_t nowMs);

  // Lines suppressed and not yet reported in a written line.
  std::uint64_t Pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ulPending;
  }

  // Lines suppressed by every limiter of the process since it started.
  static std::uint64_t SuppressedTotal();

 private:
  mutable std::mutex m_mutex;
  const char* m_pName;
  std::uint64_t m_ulIntervalMs;
  MdpdRate m_Rate;
  std::uint64_t m_ulPending = 0;
  SarnLogLevel m_iPendingLevel = SARN_LOG_ERROR;
  std::uint64_t m_ulLastSuppressedMs = 0;
};

#endif  // SARN_TOOLS_MDPD_MDPD_LOG_H_
