// The server of the ASN.1 example: general task manager 11, created from a
// descriptor table, answers SumRequest (CmdCode 0x2101) with a SumResponse.
// No task class and no byte handling: a handler record per CmdCode.
//
//   SARN=<root with etc/sarn.cfg> sarn-example-asn-server [procId]
//
// SIGINT stops it.

#include <asn-incl.h>
#include "sum_service.h"

#include <cstdio>
#include <cstdlib>

#include "sarn/sarn.h"

const unsigned char kSumTaskMgr = 11;
const unsigned int kCmdSum = 0x2101;

AsnType* NewSumRequest() { return new SumRequest; }

// The request value is decoded; the response value returned is encoded,
// sent back and deleted by the general task.
AsnType* HandleSum(SarnGnlTask*, AsnType* pReq) {
  SumRequest* req = static_cast<SumRequest*>(pReq);
  SumResponse* rsp = new SumResponse;
  long sum = 0;
  int count = 0;
  req->numbers.SetCurrToFirst();
  for (AsnInt* n = req->numbers.Curr(); n != nullptr; n = req->numbers.GoNext()) {
    sum += *n;
    ++count;
  }
  rsp->result.Set(count > 0 ? SumResult::ok : SumResult::empty);
  rsp->id.Set(req->id);
  rsp->count.Set(count);
  rsp->sum.Set(sum);
  rsp->label.Set(static_cast<const char*>(req->label), req->label.Len());
  return rsp;
}

const SarnTaskHandlerStru kHandlers[] = {
    {kSumTaskMgr, kCmdSum, &CreateSarnGnlTask, &NewSumRequest, nullptr, &HandleSum, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const SarnGnlTaskMgrDesc kTaskMgrs[] = {
    {kSumTaskMgr, 4},
    {0, 0},
};

int main(int argc, char** argv) {
  const unsigned short procId = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 1003;
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(procId, "asn_server", false) != 1) {
    std::fprintf(stderr, "asn server: InitProcessEnv failed (is SARN set?)\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  SarnTaskCreator::Instance()->RegisterTask2(kHandlers);
  if (SarnCreateGnlTaskmgrFromDesc(kTaskMgrs) != 0) {
    std::fprintf(stderr, "asn server: the task managers could not be created\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  std::printf("asn server: process %u ready\n", SarnGetProcId());
  std::fflush(stdout);
  const int rc = SarnRunEventLoop();  // opens the task managers; runs until SIGINT
  SarnTaskCreator::Instance()->UnregisterTask2(kHandlers);
  SarnAppMgr::Destroy();
  std::printf("asn server: stopped, exit code %d\n", rc);
  return rc;
}
