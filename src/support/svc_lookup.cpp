// Service information lookup through libwyrconfig.so, with a process-wide
// cache.

#include "support/svc_lookup.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <ace/Guard_T.h>

#include "sarn/cfg_reader.h"
#include "baseutil/baseutil.h"

// A plain name: the loader searches the library path, never the working
// directory.
const char SARN_WYRCONFIG_LIB[] = "libwyrconfig.so";

std::list<ServiceTypeInfo> g_lstSvcInfo;
ACE_Thread_Mutex g_SvcInfoMutex;

namespace {

// The loaded library stays open for the life of the process.
std::mutex g_wyrLibMutex;
void* g_pWyrLib = nullptr;

// The library's entry, loading the library on first use; null after logging
// when it cannot be had.  A failure is retried by the next call.
SarnGetSvcInfoFunc LoadGetSvcInfo() {
  std::lock_guard<std::mutex> lock(g_wyrLibMutex);
  if (g_pWyrLib == nullptr) {
    errno = 0;
    g_pWyrLib = dlopen(SARN_WYRCONFIG_LIB, RTLD_NOW);
    if (g_pWyrLib == nullptr) {
      int err = errno;
      const char* why = dlerror();
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "getWyrInfoBySvcName fail, Can't open DLL(%s),errno=%d", SARN_WYRCONFIG_LIB, err);
      if (why != nullptr) SarnOutputFrmtString("getWyrInfoBySvcName, %s", why);
      return nullptr;
    }
  }
  errno = 0;
  void* sym = dlsym(g_pWyrLib, "get_svcinfo_new");
  if (sym == nullptr) {
    int err = errno;
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "getWyrInfoBySvcName fail,get symbol \"get_svcinfo\" from DLL(%s),errno=%d",
                         SARN_WYRCONFIG_LIB, err);
    return nullptr;
  }
  return reinterpret_cast<SarnGetSvcInfoFunc>(sym);
}

}  // namespace

bool getWyrInfoBySvcName(const char* svcName, ServiceTypeInfo& info) {
  if (svcName == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "getWyrInfoBySvcName fail, svcname not be null");
    return false;
  }
  {
    ACE_Guard<ACE_Thread_Mutex> lock(g_SvcInfoMutex);
    for (const ServiceTypeInfo& cached : g_lstSvcInfo) {
      if (cached.strSvcName == svcName) {
        info = cached;
        return true;
      }
    }
  }
  SarnGetSvcInfoFunc getSvcInfo = LoadGetSvcInfo();
  if (getSvcInfo == nullptr) return false;
  errno = 0;
  int rc = getSvcInfo(svcName, &info, &info.usMID);
  if (rc != 0) {
    int err = errno;
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "getWyrInfoBySvcName fail,svcinfo_getor return error(%d),errno=%d", rc, err);
    return false;
  }
  info.strSvcName = svcName;
  ACE_Guard<ACE_Thread_Mutex> lock(g_SvcInfoMutex);
  for (const ServiceTypeInfo& cached : g_lstSvcInfo)
    if (cached.strSvcName == info.strSvcName) return true;
  g_lstSvcInfo.push_back(info);
  return true;
}

unsigned short getMIDBySvcName(const char* svcName) {
  ServiceTypeInfo info;
  return getWyrInfoBySvcName(svcName, info) ? info.usMID : 0;
}

unsigned short getProcIDBySvcName(const char* svcName) {
  ServiceTypeInfo info;
  return getWyrInfoBySvcName(svcName, info) ? info.usProcID : 0;
}

void setFlashWyrInfoFlag(int flag) {
  if (flag == 0) return;
  ACE_Guard<ACE_Thread_Mutex> lock(g_SvcInfoMutex);
  g_lstSvcInfo.clear();
}
