// The exported line readers and sarn.cfg wrappers; the parsing itself is the
// platform's line reader (baseutil/cfg_line.h).

#include "sarn/cfg_reader.h"

#include <cstdio>

#include "baseutil/cfg_line.h"
#include "baseutil/baseutil.h"

void SarnTrim(char* text) { SarnStrTrim(text); }

// Null pointers give -1, the same code a line without an equals sign gets, so only the printed
// message tells them apart. No buffer sizes are passed: the tests supply 256 bytes for the name
// and 3840 for the value.
int SarnGetResources(char* name, char* value, const char* line) {
  if (name == nullptr || value == nullptr || line == nullptr) {
    std::printf(
        "SarnGetResources: input para pszResourceName=null or pszResourceValue=null or pszString=null\n");
    return -1;
  }
  return SarnCfgSplitLine(name, value, line);
}

// Here -1 is kept for null arguments; the tests expect 1 for a pair, 2 for a line without one and
// 0 at the end of the file.
int SarnGetLine(char* name, char* value, FILE* file) {
  if (name == nullptr || value == nullptr || file == nullptr) {
    std::printf("SarnGetLine: input para pszResourceName=null or pszResourceValue=null or pFile=null\n");
    return -1;
  }
  return SarnCfgReadLine(name, value, file);
}

// A null argument and a failed lookup both return 0, and a null argument leaves len untouched.
int SarnGetRegString(const char* key, char* buf, int& len, const char* file) {
  if (key == nullptr || buf == nullptr || file == nullptr) {
    std::printf("SarnGetRegString: input para pResourceName=null or pResult=null or pFileName=null\n");
    return 0;
  }
  return SarnGetCfgString(key, buf, len, file) ? 1 : 0;
}

int SarnGetRegInt(const char* key, int& value, const char* file) {
  if (key == nullptr || file == nullptr) {
    std::printf("SarnGetRegInt: input para pResourceName=null or pFileName=null\n");
    return 0;
  }
  return SarnGetCfgInt(key, value, file) ? 1 : 0;
}
