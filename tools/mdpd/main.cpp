// sarn-mdpd: a message dispatch process for developing, testing and
// demonstrating Sarn processes on one machine.

#include <cstdio>
#include <string>

#include "mdpd/mdpd_options.h"
#include "mdpd/mdpd_server.h"
#include "sarn/version.h"

int main(int argc, char** argv) {
  MdpdOptions opts;
  std::string err;
  if (!MdpdParseArgs(argc, argv, &opts, &err)) {
    fprintf(stderr, "sarn-mdpd: %s\nTry 'sarn-mdpd --help'.\n", err.c_str());
    return 2;
  }
  if (opts.m_bHelp) {
    fputs(MdpdUsage(), stdout);
    return 0;
  }
  if (opts.m_bVersion) {
    printf("sarn-mdpd %s\n", SARN_VERSION_STRING);
    return 0;
  }
  MdpdServer server(opts);
  if (server.Open() != 0) return 1;
  return server.Run();
}
