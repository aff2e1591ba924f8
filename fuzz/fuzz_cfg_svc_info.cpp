// Feeds arbitrary bytes as wyrconfig.cfg through the service information
// library: every lookup ends in one of its answers, and a record it accepts
// has exactly the fields its line holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "sarn/svc_info.h"

extern "C" int get_svcinfo_new(const char* svcName, ServiceTypeInfo* info, unsigned short* mid);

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

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trimmed on both ends.
bool IsTrimmed(const std::string& text) {
  return text.empty() || (!Blank(text.front()) && !Blank(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/sarn-fuzz-svc-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_strRunDir = dir;
  std::atexit(RemoveRunDir);
  const std::string root = dir;
  if (mkdir((root + "/etc").c_str(), 0700) != 0) std::abort();
  setenv("SARN", root.c_str(), 1);
  g_strFile = root + "/etc/wyrconfig.cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* fp = std::fopen(g_strFile.c_str(), "wb");
  if (fp == nullptr) std::abort();
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  // The name of the first line (up to '='), a fixed one and an empty one.
  std::string firstName(reinterpret_cast<const char*>(data),
                        strnlen(reinterpret_cast<const char*>(data), size));
  firstName = firstName.substr(0, firstName.find_first_of("=\n"));
  while (!firstName.empty() && Blank(firstName.back())) firstName.pop_back();
  while (!firstName.empty() && Blank(firstName.front())) firstName.erase(0, 1);
  for (const std::string& name : {firstName, std::string("Alarm"), std::string()}) {
    ServiceTypeInfo info;
    unsigned short mid = 7777;
    const int rc = get_svcinfo_new(name.c_str(), &info, &mid);
    Check(rc >= 0 && rc <= 4);
    if (rc != 0) continue;
    Check(IsTrimmed(info.strInfo1) && IsTrimmed(info.strInfo2));
    Check(info.strInfo1.find(',') == std::string::npos);
  }
  Check(get_svcinfo_new(nullptr, nullptr, nullptr) == 1);
  return 0;
}
