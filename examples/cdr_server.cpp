// A service-bus service: answers CDR requests on the task manager of its
// service id.  A request carries a sequence of octet sequences; the answer's
// octets say which byte order the request used ("le" or "be") and its
// sequence holds the request's items in reverse order.
//
//   SARN=<root with etc/sarn.cfg> sarn-example-cdr_server [procId] [serviceId]
//
// sarn.cfg names the MDP (MDPAddress, MDPTrustPort).  SIGINT stops it.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sarn/sarn.h"

class ReverseService : public SARNMsgComSvc {
 public:
  explicit ReverseService(int serviceId) : SARNMsgComSvc(serviceId, "reverse", 4, false, true) {}

  // Called by several worker threads at once: uses nothing but its
  // arguments.
  int processIdlMsg(int, SARNcommon::MsgContentSeq& in, SARNcommon::OutParamSeq& out,
                    int& byteOrder) override {
    const char* order = byteOrder == 1 ? "le" : "be";
    out.outBuf.length(2);
    std::memcpy(out.outBuf.get_buffer(), order, 2);
    const unsigned int n = in.length();
    out.outSeq.length(n);
    for (unsigned int i = 0; i < n; ++i) out.outSeq[i] = in[n - 1 - i];
    return 0;
  }
};

int main(int argc, char** argv) {
  const unsigned short procId = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 1201;
  const int serviceId = argc > 2 ? std::atoi(argv[2]) : 44;
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(procId, "cdr_server", false) != 1) {
    std::fprintf(stderr, "cdr_server: InitProcessEnv failed (is SARN set?)\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  ReverseService service(serviceId);
  if (service.startService(SARN_SVC_KIND_CDR) != 0) {
    std::fprintf(stderr, "cdr_server: service %d could not start\n", serviceId);
    SarnAppMgr::Destroy();
    return 1;
  }
  std::printf("cdr_server: process %u ready, service %d\n", SarnGetProcId(), serviceId);
  std::fflush(stdout);
  const int rc = SarnRunEventLoop();  // until SIGINT or an exit notice from MDP
  service.stopService(SARN_SVC_KIND_CDR);
  SarnAppMgr::Destroy();
  std::printf("cdr_server: stopped, exit code %d\n", rc);
  return rc;
}
