#ifndef SARN_TOOLS_MDPD_MDPD_RATE_H_
#define SARN_TOOLS_MDPD_MDPD_RATE_H_

// A token bucket: up to burst events at once, then tokensPer events per
// periodMs.  Clocks are milliseconds of a monotonic clock; one thread.

#include <cstdint>

class MdpdRate {
 public:
  // burst and tokensPer of 0 count as 1; periodMs of 0 as 1.
  MdpdRate(unsigned int burst, unsigned int tokensPer, std::uint64_t periodMs);

  // True, taking a token, when the event may happen at nowMs.
  bool Take(std::uint64_t nowMs);

 private:
  unsigned int m_ulBurst;
  unsigned int m_ulTokensPer;
  std::uint64_t m_ulPeriodMs;
  unsigned int m_ulTokens;
  std::uint64_t m_ulRefillMs = 0;
  bool m_bStarted = false;
};

#endif  // SARN_TOOLS_MDPD_MDPD_RATE_H_
