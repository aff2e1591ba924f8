#ifndef SARN_SVC_INFO_H_
#define SARN_SVC_INFO_H_

// The service record shared by the runtime and the service information
// library (libwyrconfig.so).  Self-contained: the library includes it alone.

#include <string>

struct ServiceTypeInfo {
  unsigned short usProcID = 0;    // process id of the service
  unsigned short usReserved = 0;  // written by the library, not read
  unsigned short usMID = 0;       // module id of the service
  std::string strInfo1;           // written by the library, only copied
  std::string strSvcName;         // set by the runtime after a successful lookup
  std::string strInfo2;           // written by the library, only copied
};

// The entry of libwyrconfig.so: fills info for svcName (mid points to
// info->usMID); 0 on success, another value as error code.
typedef int (*SarnGetSvcInfoFunc)(const char* svcName, ServiceTypeInfo* info, unsigned short* mid);

#endif  // SARN_SVC_INFO_H_
