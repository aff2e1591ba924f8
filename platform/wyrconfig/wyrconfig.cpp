// The service information library: service records read from
// $SARN/etc/wyrconfig.cfg ("etc/wyrconfig.cfg" when SARN is unset), one per
// line:
//
//   # name = procId, reserved, mid[, info1[, info2]]
//   Alarm = 120, 0, 7, primary, site A
//
// procId, reserved and mid are decimal 0..65535; info1 and info2 are optional
// text (info2 is the rest of the line and may hold commas); fields are
// trimmed.  The first line naming a service wins.  The file is read on every
// call; the library keeps no state.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sarn/svc_info.h"
#include "baseutil/cfg_line.h"

namespace {

// Error codes of get_svcinfo_new.
const int kErrArgument = 1;
const int kErrNoFile = 2;
const int kErrNotFound = 3;
const int kErrBadRecord = 4;

std::string RecordFile() {
  const char* root = std::getenv("SARN");
  if (root == nullptr || root[0] == '\0') return "etc/wyrconfig.cfg";
  return std::string(root) + "/etc/wyrconfig.cfg";
}

// The next comma-separated field of *text, trimmed; *text moves past it.
// The last field takes the rest.
std::string NextField(const char** text, bool last) {
  const char* start = *text;
  const char* end = last ? nullptr : std::strchr(start, ',');
  if (end == nullptr) end = start + std::strlen(start);
  std::string field(start, end);
  *text = *end == ',' ? end + 1 : end;
  SarnCfgTrim(&field[0]);
  field.resize(std::strlen(field.c_str()));
  return field;
}

bool ParseUShort(const std::string& text, unsigned short* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || value < 0 || value > 65535) return false;
  *out = static_cast<unsigned short>(value);
  return true;
}

// Fills info and *mid from one record's value; kErrBadRecord when malformed.
int ParseRecord(const char* value, ServiceTypeInfo* info, unsigned short* mid) {
  const char* rest = value;
  unsigned short procId, reserved, moduleId;
  if (!ParseUShort(NextField(&rest, false), &procId) || !ParseUShort(NextField(&rest, false), &reserved) ||
      !ParseUShort(NextField(&rest, false), &moduleId))
    return kErrBadRecord;
  std::string info1 = NextField(&rest, false);
  std::string info2 = NextField(&rest, true);
  info->usProcID = procId;
  info->usReserved = reserved;
  *mid = moduleId;
  info->strInfo1 = info1;
  info->strInfo2 = info2;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int get_svcinfo_new(const char* svcName,
                                                                      ServiceTypeInfo* info,
                                                                      unsigned short* mid) {
  if (svcName == nullptr || info == nullptr || mid == nullptr) return kErrArgument;
  std::FILE* fp = std::fopen(RecordFile().c_str(), "r");
  if (fp == nullptr) return kErrNoFile;
  char name[SARN_CFG_NAME_LEN];
  char value[SARN_CFG_VALUE_LEN];
  int result = kErrNotFound;
  int rc;
  while ((rc = SarnCfgReadLine(name, value, fp)) != 0) {
    if (rc == 1 && std::strcmp(name, svcName) == 0) {
      result = ParseRecord(value, info, mid);
      break;
    }
  }
  std::fclose(fp);
  return result;
}
