// Feeds arbitrary bytes to a general task as one request frame: byte 0
// picks the Version (10, 11 or 0), byte 1 the handler record, the rest is
// the body (module bytes, then BER, for Version 10 and 11).  The task
// decodes, handles and answers; the answer is caught by the pre-dispatch
// hook of the local delivery, on this thread, and checked: exactly one,
// carrying the request's CmdCode and SN, empty exactly when the request
// does not decode, else the right sum.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "support/gnl_testutil.h"

// snacc frees octet strings with delete what it allocated with new[]; only
// that check of the address sanitizer is turned off.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}

namespace {

const unsigned char kServerMgr = 5;
const unsigned int kCmdSum = 0x2001;
const unsigned int kCmdExt = 0x2002;
const unsigned int kCmdNone = 0x2FFF;  // no record

AsnType* NewReq() { return new TestRequest; }
AsnType* NewRsp() { return new TestResponse; }

long SumOf(TestRequest* req) {
  long sum = 0;
  req->items.SetCurrToFirst();
  for (AsnInt* item = req->items.Curr(); item != nullptr; item = req->items.GoNext()) sum += *item;
  return sum;
}

AsnType* SumHandler(SarnGnlTask*, AsnType* pReq) {
  TestRequest* req = static_cast<TestRequest*>(pReq);
  return sarn_test::NewTestResponse(0, req->id, static_cast<int>(SumOf(req)), "");
}

int ExtHandler(AsnType* pReq, AsnType* pRsp, SarnGnlTask*) {
  TestRequest* req = static_cast<TestRequest*>(pReq);
  TestResponse* rsp = static_cast<TestResponse*>(pRsp);
  rsp->result.Set(1);
  rsp->id.Set(req->id);
  rsp->sum.Set(static_cast<int>(SumOf(req)));
  rsp->data.Set("", 0);
  return 0;
}

const SarnTaskHandlerStru kHandlers[] = {
    {kServerMgr, kCmdSum, &CreateSarnGnlTask, &NewReq, &NewRsp, &SumHandler, nullptr},
    {kServerMgr, kCmdExt, &CreateSarnGnlTask, &NewReq, &NewRsp, nullptr, &ExtHandler},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The answers the last request produced.
int g_iAnswers = 0;
unsigned int g_uiCmd = 0;
unsigned short g_usSn = 0;
std::string g_strPayload;

// Takes every locally delivered frame; 0: not dispatched (the runtime frees it).
int CatchAnswer(SarnCmdMSG* msg) {
  ++g_iAnswers;
  g_uiCmd = msg->CmdCode;
  g_usSn = SarnMsgGetSn(msg);
  g_strPayload.assign(reinterpret_cast<const char*>(msg->Payload()), msg->MsgLen - 2);
  return 0;
}

// Values are not printed: the trace would dominate the run.
class QuietProxy : public SarnGnlTaskProxy {
 public:
  void TraceAsnValue(AsnType*) override {}
};

// A process without MDP whose general task manager 5 serves the records.
SarnTaskMgr* StartProcess() {
  // snacc writes each decoding error to std::cerr.
  std::cerr.rdbuf(nullptr);
  static sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                                      std::to_string(sarn_test::ClosedLoopbackPort()) +
                                      "\nLogLevel = 0\n");
  static QuietProxy proxy;
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(130, "fuzzgnl", false, 9) != 1) std::abort();
  const SarnGnlTaskMgrDesc desc[] = {{kServerMgr, 1}, {0, 0}};
  if (SarnCreateGnlTaskmgrFromDesc(desc) != 0) std::abort();
  SarnTaskCreator::Instance()->RegisterTask2(kHandlers);
  app->SetPreHandleMsgFunc(&CatchAnswer);
  return app->FindTaskMgrByID(kServerMgr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SarnTaskMgr* mgr = StartProcess();
  if (size < 2 || size > 60000) return 0;
  static const unsigned char kVersions[] = {SARN_MSG_VERSION, SARN_MSG_VERSION_QUERY, 0};
  static const unsigned int kCmds[] = {kCmdSum, kCmdExt, kCmdNone};
  const unsigned char version = kVersions[data[0] % 3];
  const unsigned int cmd = kCmds[data[1] % 3];
  const unsigned int bodyLen = static_cast<unsigned int>(size - 2);

  // Exactly as long as the body: a read past it is a heap overflow.
  CmdMSG* req = new (CMDMSG_HEADLEN + bodyLen) CmdMSG;
  if (req == nullptr) std::abort();
  req->Version = version;
  req->MsgType = MSG_REQ;
  req->CmdCode = cmd;
  req->SenderProcID = req->ReceiverProcID = SarnGetProcId();
  req->SenderProcHandle = req->ReceiverProcHandle = SarnGetProcHandle();
  req->SenderCmdHandle = 7;
  req->MsgLen = bodyLen;
  std::memcpy(req->Body(), data + 2, bodyLen);
  SarnMsgSetSn(req, static_cast<unsigned short>(size));

  // The BER the task sees, decoded independently.
  const bool modules = version != 0;
  const unsigned char* ber = data + 2 + (modules ? 2 : 0);
  const size_t berLen = modules ? (bodyLen >= 2 ? bodyLen - 2 : 0) : bodyLen;
  TestRequest expected;
  const bool decodes = cmd != kCmdNone && SarnAsnDecode(expected, ber, berLen);

  g_iAnswers = 0;
  SarnTask* task = CreateSarnGnlTask(mgr);
  task->SarnTaskCmdRecv(req);
  delete task;
  delete req;

  if (g_iAnswers != 1 || g_uiCmd != cmd || g_usSn != static_cast<unsigned short>(size)) std::abort();
  if (!decodes) {
    if (!g_strPayload.empty()) std::abort();
    return 0;
  }
  TestResponse rsp;
  if (!SarnAsnDecode(rsp, reinterpret_cast<const unsigned char*>(g_strPayload.data()),
                     g_strPayload.size()) ||
      rsp.id != expected.id || rsp.sum != static_cast<int>(SumOf(&expected))) {
    std::abort();
  }
  return 0;
}
