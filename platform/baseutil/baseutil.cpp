// Platform directories, environment, exit flag, message-type names and the
// sarn.cfg getters.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>

#include "baseutil/cfg_line.h"
#include "sarn/frame.h"
#include "baseutil/baseutil.h"

namespace {

std::atomic<bool> g_bSarnAppExitFlag{false};

// Finds the first line "key = value" of file and copies its value.
bool FindCfgValue(const char* key, const char* file, std::string* value) {
  std::FILE* fp = std::fopen(file, "r");
  if (fp == nullptr) return false;
  char name[SARN_CFG_NAME_LEN];
  char text[SARN_CFG_VALUE_LEN];
  bool found = false;
  int rc;
  while (!found && (rc = SarnCfgReadLine(name, text, fp)) != 0) {
    if (rc == 1 && std::strcmp(name, key) == 0) {
      *value = text;
      found = true;
    }
  }
  std::fclose(fp);
  return found;
}

}  // namespace

namespace SARNCommonUtils {

std::string SARNgetenv(const char* name) {
  if (name == nullptr) return std::string();
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace SARNCommonUtils

std::string SarnGetRootPath() {
  std::string root = SARNCommonUtils::SARNgetenv("SARN");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Joins the root and a relative path; with no root the path stays relative.
static std::string UnderRoot(const char* rel) {
  std::string root = SarnGetRootPath();
  if (root.empty()) return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

std::string SarnGetDefaultCfgPath() { return UnderRoot("etc"); }
std::string SarnGetDefaultCfgFile() { return UnderRoot("etc/sarn.cfg"); }
std::string SarnGetDefaultSslPath() { return UnderRoot("etc/ssl"); }
std::string SarnGetDefaultLogPath() { return UnderRoot("log"); }

void SarnStrTrim(char* text) { SarnCfgTrim(text); }

void SetSarnAppExit(bool exit) { g_bSarnAppExitFlag.store(exit); }
bool SarnAppIsExit() { return g_bSarnAppExitFlag.load(); }

const char* SarnGetMsgTypeString(unsigned char msgType) {
  switch (msgType) {
    case MSG_BC_REQ: return "MSG_BC_REQ";
    case MSG_BC_RSP: return "MSG_BC_RSP";
    case MSG_REG_REQ: return "MSG_REG_REQ";
    case MSG_MDP_NOTICE: return "MSG_MDP_NOTICE";
    case MSG_REQ: return "MSG_REQ";
    case MSG_RSP: return "MSG_RSP";
    case MSG_TIMER: return "MSG_TIMER";
    case MSG_EXIT: return "MSG_EXIT";
    case MSG_HEARTBEAT: return "MSG_HEARTBEAT";
    case MSG_REREG_REQ: return "MSG_REREG_REQ";
    case MSG_COUNTER_REQ: return "MSG_COUNTER_REQ";
    case MSG_COUNTER_RSP: return "MSG_COUNTER_RSP";
    case 20: return "MSG_TYPE_20";
    case MSG_SVRSTATE_REQ: return "MSG_SVRSTATE_REQ";
    case MSG_INTERNAL_REQ: return "MSG_INTERNAL_REQ";
    case MSG_DUMP_REQ: return "MSG_DUMP_REQ";
    case 24: return "MSG_TYPE_24";
    case 25: return "MSG_TYPE_25";
    case 26: return "MSG_TYPE_26";
    case MSG_DISPFAIL_RSP: return "MSG_DISPFAIL_RSP";
    case MSG_MDP_QUERY: return "MSG_MDP_QUERY";
    case MSG_MONITOR_STOP: return "MSG_MONITOR_STOP";
    default: return "UNKNOWN";
  }
}

bool SarnGetCfgString(const char* key, char* buf, int& len, const char* file) {
  if (key == nullptr || buf == nullptr || file == nullptr || len <= 0) return false;
  std::string value;
  if (!FindCfgValue(key, file, &value)) return false;
  size_t n = value.size();
  if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
  std::memcpy(buf, value.data(), n);
  buf[n] = '\0';
  return true;
}

bool SarnGetCfgInt(const char* key, int& value, const char* file) {
  if (key == nullptr || file == nullptr) return false;
  std::string text;
  if (!FindCfgValue(key, file, &text)) return false;
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    SarnOutputFrmtString("SarnGetCfgInt, value of %s is not an integer: \"%s\" (%s)\n", key,
                         text.c_str(), file);
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}
