// Platform directories, environment, exit flag, message-type names and the
// sarn.cfg getters.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baseutil/cfg_line.h"
#include "sarn/frame.h"
#include "baseutil/baseutil.h"

namespace {

// Process-wide exit request, written by SetSarnAppExit and polled through SarnAppIsExit. It can be
// cleared again, and setting it wakes no thread, so a sleeping worker sees it only once something
// else wakes it.
std::atomic<bool> g_bSarnAppExitFlag{false};

// A file read less than this long after its last change is read again at the
// next use: a change within the same timestamp tick would not show in its
// modification time.
const time_t kCfgRacySeconds = 2;

// One parsed file and what identified it when it was read.
struct CachedCfg {
  // Taken with fstat from the opened stream, so it describes the very file that was parsed even if
  // the path was replaced just before the open.
  struct stat st;
  // Wall-clock time noted before the file is opened. A change made during the read therefore looks
  // recent to StillValid and forces another read.
  struct timespec readAt;
  std::shared_ptr<const SarnCfgContents> contents;
};

// Guards g_cfgCache. SarnCfgRead holds it across the stat, the read and the parse, so concurrent
// callers of a changed file wait for one parse.
std::mutex g_cfgCacheMutex;
std::map<std::string, CachedCfg> g_cfgCache;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the cached contents still stand for the file described by now.
bool StillValid(const CachedCfg& cached, const struct stat& now) {
  const struct stat& then = cached.st;
  // Device and inode catch a file replaced by another of the same size. The change time catches an
  // edit whose modification time was set back afterwards.
  if (then.st_dev != now.st_dev || then.st_ino != now.st_ino || then.st_size != now.st_size ||
      !SameTime(then.st_mtim, now.st_mtim) || !SameTime(then.st_ctim, now.st_ctim))
    return false;
  // Both timestamps must be more than two whole seconds older than the read. A file changed at
  // second 100 and read at 102 is parsed again at the next use (102 < 102 fails), while one read
  // at 103 may be served from the cache.
  return then.st_mtim.tv_sec + kCfgRacySeconds < cached.readAt.tv_sec &&
         then.st_ctim.tv_sec + kCfgRacySeconds < cached.readAt.tv_sec;
}

// Reads fp line by line as SarnCfgReadLine does (a line longer than
// SARN_CFG_LINE_LEN - 1 characters is read in pieces, each taken as a line
// of its own with the same number).
void ParseCfg(std::FILE* fp, SarnCfgContents* out) {
  char line[SARN_CFG_LINE_LEN];
  char name[SARN_CFG_NAME_LEN];
  char value[SARN_CFG_VALUE_LEN];
  int number = 1;
  while (std::fgets(line, sizeof(line), fp) != nullptr) {
    const size_t len = std::strlen(line);
    // Worked out from the raw text before the parser gets the buffer. It is false for a piece of
    // an overlong line and for a last line without a newline.
    const bool lineEnds = len > 0 && line[len - 1] == '\n';
    SarnCfgLine parsed;
    parsed.iLine = number;
    switch (SarnCfgParseLine(name, value, line)) {
      case SARN_CFG_LINE_ENTRY:
        parsed.strKey = name;
        parsed.strValue = value;
        // emplace leaves an existing key alone, so the first occurrence wins. The index is the
        // size before the push_back, and the key must be copied into the map before parsed is
        // moved away.
        out->mapFirst.emplace(parsed.strKey, out->vecEntries.size());
        out->vecEntries.push_back(std::move(parsed));
        break;
      case SARN_CFG_LINE_GARBAGE:
        parsed.strValue = line;
        out->vecGarbage.push_back(std::move(parsed));
        break;
      case SARN_CFG_LINE_SKIP:
        break;
    }
    // Counting only at a real newline gives every piece of an overlong line the number of the line
    // it came from.
    if (lineEnds) ++number;
  }
}

// The first value of key in file and its line number.
bool FindCfgValue(const char* key, const char* file, std::string* value, int* line = nullptr) {
  // Holding the shared pointer keeps entry valid while its value is copied, even if another thread
  // replaces the cached parse meanwhile. On false neither output is touched.
  std::shared_ptr<const SarnCfgContents> contents = SarnCfgRead(file);
  const SarnCfgLine* entry = contents->Find(key);
  if (entry == nullptr) return false;
  *value = entry->strValue;
  if (line != nullptr) *line = entry->iLine;
  return true;
}

}  // namespace

// Returns an immutable snapshot of the parsed file, never a null pointer. A path is parsed again
// only when stat shows a difference or the last read was too close to a change. Callers holding an
// older snapshot keep it unchanged.
std::shared_ptr<const SarnCfgContents> SarnCfgRead(const char* file) {
  // One shared empty result for a null, missing or unopenable file, so callers can use Find
  // without a null check.
  static const std::shared_ptr<const SarnCfgContents> s_missing =
      std::make_shared<const SarnCfgContents>();
  if (file == nullptr) return s_missing;
  std::lock_guard<std::mutex> lock(g_cfgCacheMutex);
  struct stat now;
  auto it = g_cfgCache.find(file);
  if (stat(file, &now) != 0) {
    // Dropping the entry makes a file that reappears later be parsed afresh.
    if (it != g_cfgCache.end()) g_cfgCache.erase(it);
    return s_missing;
  }
  if (it != g_cfgCache.end() && StillValid(it->second, now)) return it->second.contents;

  CachedCfg fresh;
  clock_gettime(CLOCK_REALTIME, &fresh.readAt);
  std::FILE* fp = std::fopen(file, "r");
  if (fp == nullptr) return s_missing;
  auto contents = std::make_shared<SarnCfgContents>();
  // Set even when the file is empty, which lets SarnCfgCheck tell an empty file from an unreadable
  // one.
  contents->bExists = true;
  if (fstat(fileno(fp), &fresh.st) == 0) {
    ParseCfg(fp, contents.get());
    fresh.contents = contents;
    g_cfgCache[file] = fresh;
  } else {
    // Without a description of the opened file the result cannot be checked later, so it is
    // returned but not cached.
    ParseCfg(fp, contents.get());
  }
  std::fclose(fp);
  return contents;
}

// The pointer refers into vecEntries and lives only as long as this contents object. Repeated
// lookups of a key give the same address, which SarnCfgCheck relies on to spot duplicates.
const SarnCfgLine* SarnCfgContents::Find(const std::string& key) const {
  auto it = mapFirst.find(key);
  return it == mapFirst.end() ? nullptr : &vecEntries[it->second];
}

void SarnCfgWarnKey(const char* file, const char* key, const std::string& problem) {
  if (file == nullptr || key == nullptr) return;
  const SarnCfgLine* entry = SarnCfgRead(file)->Find(key);
  SarnCfgWarning(file, entry != nullptr ? entry->iLine : 0, key,
                 entry != nullptr ? entry->strValue : std::string(), problem);
}

// Collects all findings first, then logs them in line order and returns their number. An
// unreadable file counts as one finding, a null name as none. An entry yields at most one finding,
// because the tests run in order and the earlier ones skip the rest.
int SarnCfgCheck(const char* file, const std::vector<std::string>& knownKeys) {
  if (file == nullptr) return 0;
  std::shared_ptr<const SarnCfgContents> contents = SarnCfgRead(file);
  if (!contents->bExists) {
    SarnCfgWarning(file, 0, "", "", "cannot be read, every key takes its default");
    return 1;
  }
  // Entries and garbage lines merged back into file order.
  struct Finding {
    int line;
    std::string key, value, problem;
  };
  std::vector<Finding> findings;
  for (const SarnCfgLine& garbage : contents->vecGarbage)
    findings.push_back({garbage.iLine, "", "",
                        "\"" + garbage.strValue + "\" is not a \"key = value\" line, ignored"});
  for (size_t i = 0; i < contents->vecEntries.size(); ++i) {
    const SarnCfgLine& entry = contents->vecEntries[i];
    if (entry.strKey.empty()) {
      findings.push_back({entry.iLine, "", "",
                          "\"= " + entry.strValue + "\" has no key before '=', ignored"});
      continue;
    }
    const SarnCfgLine* first = contents->Find(entry.strKey);
    if (first != &entry) {
      findings.push_back({entry.iLine, entry.strKey, entry.strValue,
                          "the key is given again, ignored (line " + std::to_string(first->iLine) +
                              " is used)"});
      continue;
    }
    bool known = false;
    for (const std::string& k : knownKeys) known = known || k == entry.strKey;
    if (!known) {
      findings.push_back({entry.iLine, entry.strKey, entry.strValue, "unknown key, ignored"});
      continue;
    }
    if (entry.strValue.find('#') != std::string::npos)
      findings.push_back({entry.iLine, entry.strKey, entry.strValue,
                          "the value holds '#': a comment starts only where '#' is the first "
                          "character of a line, so it is part of the value"});
  }
  // The sort is stable because pieces of one overlong line share a number; they keep their order
  // of insertion, garbage before entries.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  for (const Finding& f : findings) SarnCfgWarning(file, f.line, f.key, f.value, f.problem);
  return static_cast<int>(findings.size());
}

namespace SARNCommonUtils {

// An unset variable and one set to nothing both give an empty string. The value is copied, so
// later changes to the environment do not affect it.
std::string SARNgetenv(const char* name) {
  if (name == nullptr) return std::string();
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace SARNCommonUtils

// Trailing slashes are removed but a lone "/" stays: "/opt/sarn//" becomes "/opt/sarn", and "//"
// becomes "/".
std::string SarnGetRootPath() {
  std::string root = SARNCommonUtils::SARNgetenv("SARN");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Joins the root and a relative path; with no root the path stays relative.
static std::string UnderRoot(const char* rel) {
  std::string root = SarnGetRootPath();
  if (root.empty()) return rel;
  // Only the root directory itself still ends in a slash here; this gives "/etc" instead of
  // "//etc".
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

// This and the next three getters read the environment at each call, so a changed SARN variable
// moves the paths at once.
std::string SarnGetDefaultCfgPath() { return UnderRoot("etc"); }
std::string SarnGetDefaultCfgFile() { return UnderRoot("etc/sarn.cfg"); }
std::string SarnGetDefaultSslPath() { return UnderRoot("etc/ssl"); }
std::string SarnGetDefaultLogPath() { return UnderRoot("log"); }

void SarnStrTrim(char* text) { SarnCfgTrim(text); }

void SetSarnAppExit(bool exit) { g_bSarnAppExitFlag.store(exit); }
bool SarnAppIsExit() { return g_bSarnAppExitFlag.load(); }

// Returns string literals, so the result needs no freeing and is never null, even for a value not
// listed.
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

// len is the full size of buf including the terminator and is not updated. A longer value is cut
// silently: with len 5, "abcdefg" is stored as "abcd". On false buf is left as it was.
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

// Accepts a value only if the whole text is a decimal number that fits an int; otherwise value
// keeps what the caller put there, so a default can be preset.
bool SarnGetCfgInt(const char* key, int& value, const char* file) {
  if (key == nullptr || file == nullptr) return false;
  std::string text;
  int line = 0;
  if (!FindCfgValue(key, file, &text, &line)) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text.c_str(), &end, 10);
  // An empty text needs its own test, since strtol would return 0 with end at the terminator.
  // "12x" fails at the 'x'. Where long has 64 bits, 3000000000 parses without ERANGE and is caught
  // by the INT_MAX comparison.
  if (text.empty() || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    SarnCfgWarning(file, line, key, text,
                   "SarnGetCfgInt, not a decimal 32-bit integer, the key counts as absent");
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}
