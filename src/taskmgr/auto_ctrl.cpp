#include "taskmgr/auto_ctrl.h"

int SarnAutoCtrlRetireCount(const SarnAutoCtrlSnapshot& now, const SarnAutoCtrlLimits& limits) {
  const int t = now.m_iThreads;
  if (now.m_iPending > 0 || t < 1 || t <= now.m_iMinThreads) return 0;
  const double readyRatio = static_cast<double>(now.m_iReady) / t;
  if (!(readyRatio < static_cast<double>(limits.m_fReadyOnDec))) return 0;
  const double waitRatio = static_cast<double>(now.m_iWaiting) / t;
  if (!(waitRatio > static_cast<double>(limits.m_fWaitOnDec))) return 0;
  // The factor is fixed; it is not the ready setting, which has the same
  // default.
  int n = static_cast<int>(now.m_iWaiting * 0.2);
  if (n > limits.m_iMaxDec) {
    n = limits.m_iMaxDec;
  } else if (n == 0) {
    n = 1;
  }
  if (t - n < now.m_iMinThreads) n = t - now.m_iMinThreads;
  return n;
}
