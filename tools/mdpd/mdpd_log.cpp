/*
 * Formats log lines into a stack buffer and writes them to standard error, with a separate path to
 * standard output for announcements. Plain lines pass a level check and trace lines skip it.
 * Repeated events go through a limiter, which holds its mutex while it asks its rate, counts
 * refusals and hands the pending count to the next line written or to a flush.
 */
#include "mdpd/mdpd_log.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

SarnLogLevel g_iMdpdLogLevel = SARN_LOG_INFO;
std::atomic<std::uint64_t> g_ulMdpdSuppressedLines{0};

void WriteLine(const char* fmt, va_list args, std::uint64_t suppressed = 0) {
  char line[1024];
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  size_t used = strftime(line, sizeof(line), "%Y-%m-%d %H:%M:%S", &local);
  used += snprintf(line + used, sizeof(line) - used, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
  int body = vsnprintf(line + used, sizeof(line) - used, fmt, args);
  // vsnprintf returns the length the full text would need, so a cut line must be clamped to keep
  // the next offset inside the buffer.
  if (body > 0) used = std::min(sizeof(line) - 1, used + static_cast<size_t>(body));
  if (suppressed > 0)
    snprintf(line + used, sizeof(line) - used, "; %llu similar lines suppressed",
             static_cast<unsigned long long>(suppressed));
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
  // Standard output is fully buffered on a pipe or file, so a reader there would otherwise wait.
  fflush(stdout);
}

MdpdLogLimiter::MdpdLogLimiter(const char* name, unsigned int burst, std::uint64_t intervalMs)
    : m_pName(name),
      m_ulIntervalMs(intervalMs == 0 ? 1 : intervalMs),
      m_Rate(burst, 1, intervalMs) {}

bool MdpdLogLimiter::Log(std::uint64_t nowMs, SarnLogLevel level, const char* fmt, ...) {
  // Checked before the rate is asked, so a filtered line uses up none of the burst.
  if (!MdpdLogEnabled(level)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_Rate.Take(nowMs)) {
    ++m_ulPending;
    m_iPendingLevel = level;
    m_ulLastSuppressedMs = nowMs;
    // Limiters hold separate mutexes, so the shared total must be atomic.
    g_ulMdpdSuppressedLines.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  va_list args;
  va_start(args, fmt);
  WriteLine(fmt, args, m_ulPending);
  va_end(args);
  m_ulPending = 0;
  return true;
}

// The subtraction is unsigned and would wrap if nowMs were behind. With an interval of 1000 and
// the last suppression at 9003, 9500 returns and 10003 writes.
void MdpdLogLimiter::Flush(std::uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Another loop's clock may be a little behind the last suppression.
  if (m_ulPending == 0 || nowMs < m_ulLastSuppressedMs ||
      nowMs - m_ulLastSuppressedMs < m_ulIntervalMs)
    return;
  MdpdLog(m_iPendingLevel, "%s, %llu similar lines suppressed", m_pName,
          static_cast<unsigned long long>(m_ulPending));
  m_ulPending = 0;
}

std::uint64_t MdpdLogLimiter::SuppressedTotal() {
  return g_ulMdpdSuppressedLines.load(std::memory_order_relaxed);
}
