#ifndef SARN_CONFIG_H_
#define SARN_CONFIG_H_

// Process-wide limits that an application may change through calls after the
// runtime has read sarn.cfg.

#include "sarn/export.h"

// Sets both the lowest and the highest thread limit of one task manager
// (LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR, LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR)
// to n clamped to 50..100 and logs both.  The limits apply to task managers
// constructed afterwards.  Always true.
SARN_API bool SarnSetTaskmgrMaxThreadNum(unsigned int n);

// Sets the process-wide compression threshold in KiB, unchanged; below 1
// turns compression by size off.  Takes effect at the next send.
SARN_API void SarnSetCompressThreshold(int kib);

#endif  // SARN_CONFIG_H_
