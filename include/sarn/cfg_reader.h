#ifndef SARN_CFG_READER_H_
#define SARN_CFG_READER_H_

// Readers of "name = value" configuration text and the lookup of service
// information (process id, module id) by service name.

#include <cstdio>
#include <string>
#include <utility>

#include "sarn/export.h"
#include "sarn/svc_info.h"

// Removes blanks (spaces, tabs, CR, LF) at both ends of text in place; null
// is ignored.
SARN_API void SarnTrim(char* text);

// Splits line at its first '='.  name (256 bytes) receives the text before
// it, cut to 255 characters and trimmed; value (3840 bytes) the trimmed text
// after it, cut to 3839 characters.  1 when the line holds '=', -1 when it
// does not or an argument is null.  line itself is left unchanged.
SARN_API int SarnGetResources(char* name, char* value, const char* line);

// Reads the next line of file (at most 4095 characters; a longer line is
// read in pieces by successive calls) and splits it as SarnGetResources.
// 1 for a name and value, 2 for a comment ('#'), a blank line or a line
// without '=', 0 at end of file or on a read error, -1 on a null argument.
SARN_API int SarnGetLine(char* name, char* value, FILE* file);

// sarn.cfg readers with argument checks: 1 when the key was read, else 0.
// len is the capacity of buf.
SARN_API int SarnGetRegString(const char* key, char* buf, int& len, const char* file);
SARN_API int SarnGetRegInt(const char* key, int& value, const char* file);

// Looks svcName up in the process-wide cache, else asks libwyrconfig.so
// (loaded once by its plain name through the library search path) and
// caches the record.  False, logged, when svcName is null or the library,
// its entry or the lookup fails; a failure caches nothing.
SARN_API bool getWyrInfoBySvcName(const char* svcName, ServiceTypeInfo& info);
// The service's module id or process id; 0 when the lookup fails.
SARN_API unsigned short getMIDBySvcName(const char* svcName);
SARN_API unsigned short getProcIDBySvcName(const char* svcName);
// A flag other than 0 empties the cache; later lookups ask the library again.
SARN_API void setFlashWyrInfoFlag(int flag);

// A value holding one string.
class SARN_API SarnInterString {
 public:
  explicit SarnInterString(std::string value) : m_strValue(std::move(value)) {}

  std::string m_strValue;
};

#endif  // SARN_CFG_READER_H_
