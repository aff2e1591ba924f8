#ifndef SARN_SUPPORT_SVC_LOOKUP_H_
#define SARN_SUPPORT_SVC_LOOKUP_H_

// The process-wide cache of service records (sarn/cfg_reader.h has the
// lookup functions).

#include <list>

#include <ace/Thread_Mutex.h>

#include "sarn/svc_info.h"

// The file name the service information library is loaded by.
extern const char SARN_WYRCONFIG_LIB[];

// Records in insertion order, at most one per strSvcName, guarded by
// g_SvcInfoMutex.
extern std::list<ServiceTypeInfo> g_lstSvcInfo;
extern ACE_Thread_Mutex g_SvcInfoMutex;

#endif  // SARN_SUPPORT_SVC_LOOKUP_H_
