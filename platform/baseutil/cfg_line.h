#ifndef SARN_PLATFORM_BASEUTIL_CFG_LINE_H_
#define SARN_PLATFORM_BASEUTIL_CFG_LINE_H_

// The one reader of "name = value" text lines.  The sarn.cfg getters, the
// exported line readers (SarnGetLine, SarnGetResources) and the service
// information library all parse lines with these functions.  Header-only so
// that the separately loaded service information library can use it without
// linking the base utility library.

#include <cstdio>
#include <cstring>

// Capacities of the buffers a caller passes (terminating zero included).
const unsigned int SARN_CFG_NAME_LEN = 256;
const unsigned int SARN_CFG_VALUE_LEN = 3840;
const unsigned int SARN_CFG_LINE_LEN = 4096;

inline bool SarnCfgIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Removes blanks (spaces, tabs, CR, LF) at both ends of text in place.
inline void SarnCfgTrim(char* text) {
  if (text == nullptr) return;
  size_t len = std::strlen(text);
  while (len > 0 && SarnCfgIsBlank(text[len - 1])) --len;
  text[len] = '\0';
  size_t start = 0;
  while (start < len && SarnCfgIsBlank(text[start])) ++start;
  if (start > 0) std::memmove(text, text + start, len - start + 1);
}

// Splits line at its first '='.  name (SARN_CFG_NAME_LEN bytes) receives the
// text before it cut to 255 characters, then trimmed; value
// (SARN_CFG_VALUE_LEN bytes) receives the trimmed text after it cut to 3839
// characters.  1 when the line holds '=', else -1.  line is not modified.
inline int SarnCfgSplitLine(char* name, char* value, const char* line) {
  const char* eq = std::strchr(line, '=');
  if (eq == nullptr) return -1;
  size_t nameLen = static_cast<size_t>(eq - line);
  if (nameLen > SARN_CFG_NAME_LEN - 1) nameLen = SARN_CFG_NAME_LEN - 1;
  std::memcpy(name, line, nameLen);
  name[nameLen] = '\0';
  SarnCfgTrim(name);

  const char* start = eq + 1;
  while (SarnCfgIsBlank(*start)) ++start;
  const char* end = start + std::strlen(start);
  while (end > start && SarnCfgIsBlank(end[-1])) --end;
  size_t valueLen = static_cast<size_t>(end - start);
  if (valueLen > SARN_CFG_VALUE_LEN - 1) valueLen = SARN_CFG_VALUE_LEN - 1;
  std::memcpy(value, start, valueLen);
  value[valueLen] = '\0';
  return 1;
}

// What one line of a configuration file holds.
enum SarnCfgLineKind {
  SARN_CFG_LINE_SKIP = 0,     // blank, or a comment: '#' as its first non-blank character
  SARN_CFG_LINE_ENTRY = 1,    // "name = value"
  SARN_CFG_LINE_GARBAGE = 2,  // anything else: text without '='
};

// Trims line in place (line end included) and, for an entry, splits it as
// SarnCfgSplitLine.  A '#' anywhere but first is part of the text.
inline SarnCfgLineKind SarnCfgParseLine(char* name, char* value, char* line) {
  SarnCfgTrim(line);
  if (line[0] == '\0' || line[0] == '#') return SARN_CFG_LINE_SKIP;
  return SarnCfgSplitLine(name, value, line) == 1 ? SARN_CFG_LINE_ENTRY : SARN_CFG_LINE_GARBAGE;
}

// Reads one line of at most SARN_CFG_LINE_LEN - 1 characters from file (a
// longer line is read in pieces by successive calls) and splits it as
// SarnCfgSplitLine.  1 for a name and value, 2 for a comment ('#' first), a
// blank line or a line without '=', 0 at end of file or on a read error.
inline int SarnCfgReadLine(char* name, char* value, std::FILE* file) {
  char line[SARN_CFG_LINE_LEN] = {0};
  if (std::fgets(line, sizeof(line), file) == nullptr) return 0;
  return SarnCfgParseLine(name, value, line) == SARN_CFG_LINE_ENTRY ? 1 : 2;
}

#endif  // SARN_PLATFORM_BASEUTIL_CFG_LINE_H_
