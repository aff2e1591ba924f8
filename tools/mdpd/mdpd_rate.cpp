#include "mdpd/mdpd_rate.h"

#include <algorithm>

MdpdRate::MdpdRate(unsigned int burst, unsigned int tokensPer, std::uint64_t periodMs)
    : m_ulBurst(burst == 0 ? 1 : burst),
      m_ulTokensPer(tokensPer == 0 ? 1 : tokensPer),
      m_ulPeriodMs(periodMs == 0 ? 1 : periodMs),
      m_ulTokens(m_ulBurst) {}

bool MdpdRate::Take(std::uint64_t nowMs) {
  if (!m_bStarted) {
    m_bStarted = true;
    m_ulRefillMs = nowMs;
  }
  if (m_ulTokens < m_ulBurst && nowMs > m_ulRefillMs) {
    // Tokens earned since the last refill; the clock moves on by the time
    // they took, so that fractions are not lost.
    const std::uint64_t earned = (nowMs - m_ulRefillMs) * m_ulTokensPer / m_ulPeriodMs;
    if (earned > 0) {
      m_ulTokens =
          static_cast<unsigned int>(std::min<std::uint64_t>(m_ulBurst, m_ulTokens + earned));
      m_ulRefillMs =
          m_ulTokens == m_ulBurst ? nowMs : m_ulRefillMs + earned * m_ulPeriodMs / m_ulTokensPer;
    }
  } else if (m_ulTokens == m_ulBurst) {
    m_ulRefillMs = nowMs;
  }
  if (m_ulTokens == 0) return false;
  --m_ulTokens;
  return true;
}
