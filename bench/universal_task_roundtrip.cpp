// CDR requests through a universal task manager inside one process: a task
// of task manager 1 sends a CDR request (byte-order word and a sequence of
// octet sequences) to the task manager of a started SARNMsgComSvc, whose
// universal task decodes it, lets the service echo the items and answers
// with the response layout; the client checks the answer and sends the next
// request.  Beside it, in the same run and the same process, the baseline:
// the plain local request/response round trip, the same client sending a
// request of the same payload size to an ordinary task manager whose task
// echoes the payload.  Rounds of both alternate.  Prints requests per second
// of both and their ratio.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "sarn/app_mgr.h"
#include "sarn/msg_access.h"
#include "sarn/msg_com_svc.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "sarn/universal_task.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned short kProcId = 322;
const unsigned short kProcHandle = 9;
const unsigned char kClientMgr = 1;
const unsigned char kPlainMgr = 2;
const unsigned char kServiceId = 3;
const unsigned short kClientTask = 5;
const unsigned int kCmd = 4721;
const unsigned int kKick = 4722;
const int kWarmup = 2000;
const int kRequests = 5000;
const int kItems = 4;
const int kItemLen = 32;

void PutLe32(std::string* out, unsigned int v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The CDR request payload: word 1, count, each item's length and octets
// (lengths stay 4-aligned: kItemLen is a multiple of 4).
std::string CdrRequest() {
  std::string out;
  PutLe32(&out, 1);
  PutLe32(&out, kItems);
  for (int i = 0; i < kItems; ++i) {
    PutLe32(&out, kItemLen);
    out += std::string(kItemLen, static_cast<char>('a' + i));
  }
  return out;
}

// The answer of the echo service: word 1, L = 0, N, the items.
std::string CdrResponse() {
  std::string out;
  PutLe32(&out, 1);
  PutLe32(&out, 0);
  PutLe32(&out, kItems);
  for (int i = 0; i < kItems; ++i) {
    PutLe32(&out, kItemLen);
    out += std::string(kItemLen, static_cast<char>('a' + i));
  }
  return out;
}

SarnCmdMSG* NewFrame(unsigned char type, unsigned char fromModule, unsigned char toModule,
                     unsigned short fromTask, unsigned short toTask, unsigned int cmd,
                     const std::string& payload) {
  const unsigned int len = static_cast<unsigned int>(payload.size());
  SarnCmdMSG* msg = new (SARN_CMDMSG_HEADLEN + len) SarnCmdMSG;
  if (msg == nullptr) sarn_bench::Fail("no frame");
  msg->Version = SARN_MSG_VERSION;
  msg->MsgType = type;
  msg->CmdCode = cmd;
  msg->SenderProcID = msg->ReceiverProcID = kProcId;
  msg->SenderProcHandle = msg->ReceiverProcHandle = kProcHandle;
  msg->SenderCmdHandle = fromTask;
  msg->ReceiverCmdHandle = toTask;
  msg->SenderModule = fromModule;
  msg->ReceiverModule = toModule;
  msg->MsgLen = len + 2;
  if (len > 0) std::memcpy(msg->Payload(), payload.data(), len);
  return msg;
}

std::string PayloadOf(const CmdMSG* msg) {
  if (msg->MsgLen < 2) return std::string();
  const SarnCmdMSG* f = static_cast<const SarnCmdMSG*>(msg);
  return std::string(reinterpret_cast<const char*>(f->Payload()), msg->MsgLen - 2);
}

// Sends a request to the chosen task manager, checks its answer, sends the
// next one.
class ClientTask : public SarnTask {
 public:
  ClientTask(SarnTaskMgr* mgr, sarn_bench::Done* done)
      : SarnTask(mgr, "client"), m_pDone(done), m_strRequest(CdrRequest()),
        m_strCdrAnswer(CdrResponse()) {}

  void Start(unsigned char target, int count) {
    m_ucTarget = target;
    m_iLeft = count;
  }
  bool Wrong() const { return m_bWrong; }

  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override {
    if (msg->CmdCode == kCmd) {
      const std::string& want = m_ucTarget == kServiceId ? m_strCdrAnswer : m_strRequest;
      if (msg->MsgType != MSG_RSP || PayloadOf(msg) != want) m_bWrong = true;
      if (--m_iLeft == 0) {
        m_pDone->Set();
        return;
      }
    }
    SarnCmdMSG* req = NewFrame(MSG_REQ, kClientMgr, m_ucTarget, kClientTask, 0, kCmd, m_strRequest);
    if (m_ucTarget == kServiceId) SarnMsgSetOperation(req, SARN_OPERATION_SET);
    SarnCmdSendAnsFrameCB(req);
  }

 private:
  sarn_bench::Done* m_pDone;
  const std::string m_strRequest;
  const std::string m_strCdrAnswer;
  unsigned char m_ucTarget = kPlainMgr;
  int m_iLeft = 0;
  bool m_bWrong = false;
};

// The baseline's server: answers a request with its own payload and ends.
class EchoTask : public SarnTask {
 public:
  explicit EchoTask(SarnTaskMgr* mgr) : SarnTask(mgr, "echo") {}
  void SarnTaskCmdRecv(CmdMSG* msg) override {
    SarnCmdMSG* req = static_cast<SarnCmdMSG*>(msg);
    SarnCmdMSG* rsp = NewFrame(MSG_RSP, kPlainMgr, req->SenderModule, 0, req->SenderCmdHandle,
                               req->CmdCode, PayloadOf(msg));
    SarnMsgSetSn(rsp, SarnMsgGetSn(req));
    SarnCmdSendAnsFrameCB(rsp);
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class PlainTaskMgr : public SarnTaskMgr {
 public:
  explicit PlainTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kPlainMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new EchoTask(this); }
};

// The service: answers the items it was given.
class EchoService : public SARNMsgComSvc {
 public:
  EchoService() : SARNMsgComSvc(kServiceId, "bench", 1, false, true) {}
  int processIdlMsg(int, SARNcommon::MsgContentSeq& in, SARNcommon::OutParamSeq& out,
                    int&) override {
    out.outSeq.swap(in);
    return 0;
  }
};

class Bench {
 public:
  Bench() : m_pApp(SarnAppMgr::Instance()) {
    if (m_pApp->InitProcessEnv(kProcId, "bench_universal", false, kProcHandle) != 1)
      sarn_bench::Fail("InitProcessEnv failed");
    SarnTaskMgr* clientMgr = new SarnTaskMgr(m_pApp, m_pApp->getThrdMgr(), kClientMgr, 1, 1, false);
    m_pApp->TMInsertTaskMgr(clientMgr, true);
    m_pClient = new ClientTask(clientMgr, &m_done);
    clientMgr->TMInsertStaticTask(m_pClient, kClientTask);
    m_pApp->TMInsertTaskMgr(new PlainTaskMgr(m_pApp), true);
    if (m_service.startService(SARN_SVC_KIND_CDR) != 0) sarn_bench::Fail("startService failed");
  }
  ~Bench() {
    m_service.stopService(SARN_SVC_KIND_CDR);
    SarnAppMgr::Destroy();
  }

  // Requests per second of one round to target.
  double Round(unsigned char target, int count) {
    const Clock::time_point start = Clock::now();
    m_pClient->Start(target, count);
    // The kick reaches the client as a response of another command.
    SarnCmdMSG* kick = NewFrame(MSG_RSP, 0, kClientMgr, 0, kClientTask, kKick, "");
    m_pApp->SarnOutSendMsg(kick, kClientMgr);
    m_done.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (m_pClient->Wrong()) sarn_bench::Fail("an answer was not the expected one");
    return count / seconds;
  }

 private:
  SarnAppMgr* m_pApp;
  EchoService m_service;
  sarn_bench::Done m_done;
  ClientTask* m_pClient;
};

}  // namespace

int main() {
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                               std::to_string(sarn_test::ClosedLoopbackPort()) + "\n");
  sarn_bench::Samples plainRate, cdrRate;
  {
    Bench bench;
    bench.Round(kPlainMgr, kWarmup);
    bench.Round(kServiceId, kWarmup);
    const int rounds = sarn_bench::Rounds(15);  // short rounds, often interleaved
    for (int r = 0; r < rounds; ++r) {
      plainRate.Add(bench.Round(kPlainMgr, kRequests));
      cdrRate.Add(bench.Round(kServiceId, kRequests));
    }
  }
  std::printf("%d requests per round; request payload %zu bytes both ways, CDR answer %zu, plain "
              "answer %zu\n",
              kRequests, CdrRequest().size(), CdrResponse().size(), CdrRequest().size());
  sarn_bench::Report("universal_cdr_rate", "requests/s", "plain local request/response",
                     plainRate, cdrRate, sarn_bench::HIGHER_IS_BETTER);
  return 0;
}
