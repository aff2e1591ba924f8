// Feeds arbitrary bytes as option.xml through the TLS option reader: a file
// it refuses leaves every option as it was; one it takes yields only values
// the connector can use.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "sock/sock.h"

namespace {

std::string g_strDir;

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
  char dir[] = "/tmp/sarn-fuzz-ssl-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_strRunDir = dir;
  std::atexit(RemoveRunDir);
  g_strDir = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = g_strDir + "/option.xml";
  std::FILE* fp = std::fopen(file.c_str(), "wb");
  if (fp == nullptr) std::abort();
  std::fwrite(data, 1, size, fp);
  std::fclose(fp);

  SARN_SSL_Option before;
  SARN_SSL_Option option;
  if (option.initialize(g_strDir, "option.xml") != 0) {
    Check(option == before);
    return 0;
  }
  Check(std::strcmp(option.get_version(), "TLSv1.2") == 0 ||
        std::strcmp(option.get_version(), "TLSv1.3") == 0);
  Check(option.get_session_timeout() > 0 && option.get_handshake_timeout() > 0);
  Check(option.get_cipherlist()[0] != '\0');
  // Relative paths are made relative to the option file's folder.
  for (const char* path : {option.get_ca_file(), option.get_cert_file(), option.get_key_file()})
    Check(path[0] == '\0' || path[0] == '/');
  // Reading the same file again gives the same options.
  SARN_SSL_Option again;
  Check(again.initialize(g_strDir, "option.xml") == 0 && again == option);
  return 0;
}
