#ifndef SARN_TASKMGR_AUTO_CTRL_H_
#define SARN_TASKMGR_AUTO_CTRL_H_

// The decision of one automatic-control tick: how many idle workers of a
// task manager to retire.

// What the tick reads of the task manager (unlocked snapshots).
struct SarnAutoCtrlSnapshot {
  int m_iReady;       // ReadyTask, ready signals not yet taken
  int m_iWaiting;     // WaitingThread
  int m_iThreads;     // m_iThreadNum
  int m_iPending;     // ReleaseThreadNum, retirements asked and not yet done
  int m_iMinThreads;  // m_iMinThreadNum
};

// The settings it compares with: fTskReadyVThrTotalOnDec,
// fThrWaitVThrTotalOnDec (stored as 32-bit floats) and iMaxDecThrNum.
struct SarnAutoCtrlLimits {
  float m_fReadyOnDec;
  float m_fWaitOnDec;
  int m_iMaxDec;
};

// 0 unless no retirement is pending, at least one and more than the minimum
// run, ready ÷ threads is below m_fReadyOnDec and waiting ÷ threads above
// m_fWaitOnDec.  The ratios are doubles compared with the floats as stored,
// so a ratio of exactly 0.2 is below the float 0.2 and exactly 0.8 is not
// above the float 0.8.  Otherwise waiting × 0.2 truncated, capped at
// m_iMaxDec, raised to 1 when 0, and lowered so that no fewer than the
// minimum remain.  A result of 0 or less asks for nothing.
int SarnAutoCtrlRetireCount(const SarnAutoCtrlSnapshot& now, const SarnAutoCtrlLimits& limits);

#endif  // SARN_TASKMGR_AUTO_CTRL_H_
