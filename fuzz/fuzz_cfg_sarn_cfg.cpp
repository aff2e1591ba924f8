// Feeds arbitrary bytes as sarn.cfg through the configuration reader: the
// parsed contents, the getters and the start-up check must agree with each
// other on whatever the file holds.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "baseutil/baseutil.h"

namespace {

std::string g_strFile;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The folder made for the run, removed at exit.
std::string g_strRunDir;
void RemoveRunDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_strRunDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/sarn-fuzz-cfg-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_strRunDir = dir;
  std::atexit(RemoveRunDir);
  g_strFile = std::string(dir) + "/sarn.cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* fp = std::fopen(g_strFile.c_str(), "wb");
  if (fp == nullptr) std::abort();
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  const char* file = g_strFile.c_str();
  std::shared_ptr<const SarnCfgContents> contents = SarnCfgRead(file);
  Check(contents->bExists);
  int lastLine = 0;
  // Each getter reads the file again while it is this fresh: the getters
  // are checked on the first entries only, the contents on all.
  size_t gets = 0;
  for (const SarnCfgLine& entry : contents->vecEntries) {
    Check(entry.iLine >= lastLine);
    lastLine = entry.iLine;
    // The first entry of a key wins, in the map and in the getters.
    const SarnCfgLine* first = contents->Find(entry.strKey);
    Check(first != nullptr && first->strKey == entry.strKey && first->iLine <= entry.iLine);
    if (entry.strKey.empty() || ++gets > 8) continue;
    char buf[8];
    int len = sizeof(buf);
    Check(SarnGetCfgString(entry.strKey.c_str(), buf, len, file));
    Check(len == static_cast<int>(sizeof(buf)));
    Check(std::strlen(buf) < sizeof(buf));
    Check(first->strValue.compare(0, std::strlen(buf), buf) == 0);
    int value = 12345;
    if (SarnGetCfgInt(entry.strKey.c_str(), value, file)) {
      errno = 0;
      char* end = nullptr;
      long parsed = std::strtol(first->strValue.c_str(), &end, 10);
      Check(*end == '\0' && errno == 0 && parsed == value);
    } else {
      Check(value == 12345);
    }
  }
  const std::vector<std::string> known = {"MDPAddress", "MDPTrustPort", "LogLevel"};
  const int warnings = SarnCfgCheck(file, known);
  Check(warnings >= static_cast<int>(contents->vecGarbage.size()));
  Check(warnings <= static_cast<int>(contents->vecGarbage.size() + contents->vecEntries.size()));
  return 0;
}
