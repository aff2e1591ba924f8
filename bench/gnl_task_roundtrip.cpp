// ASN.1 request/response round trips between two task managers of one
// process: a general task of task manager 3 encodes a TestRequest and sends
// it with AsnSendNBC; general task manager 4 (from a descriptor table)
// creates a general task that decodes it, runs the handler, encodes the
// TestResponse and answers; the first task decodes the answer, checks it and
// sends the next request.  Beside it, measured in the same run, the plain
// local round trip with the same frame sizes: SarnCmdSendNBC between task
// managers 1 and 2 and a task that answers with bytes it does not look at.
// Rounds of both alternate; each side checks every answer.  Prints round
// trips per second and p50 latency of both, each with its ratio (above 1:
// the ASN.1 exchange is ahead of the plain one).

#include <ace/OS_NS_stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench_rounds.h"
#include "support/gnl_testutil.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned short kProcId = 322;
const unsigned short kProcHandle = 9;
const unsigned char kPlainClientMgr = 1;
const unsigned char kPlainServerMgr = 2;
const unsigned char kAsnClientMgr = 3;
const unsigned char kAsnServerMgr = 4;
const unsigned short kClientTask = 5;
const unsigned int kCmdPlain = 4721;
const unsigned int kCmdAsn = 4722;
const unsigned int kKick = 4723;
const int kTimeoutSec = 10;
const int kWarmup = 2000;
const int kRoundTrips = 10000;
const char kData[] = "sixteen byte tag";

struct Result {
  double perSecond;
  double p50us;
};

TestRequest* NewRequest(int id) {
  return sarn_test::NewTestRequest(id, kData, {id, 2, 3, 4});
}

int SumOf(TestRequest* req) {
  int sum = 0;
  req->items.SetCurrToFirst();
  for (AsnInt* item = req->items.Curr(); item != nullptr; item = req->items.GoNext()) sum += *item;
  return sum;
}

AsnType* NewReq() { return new TestRequest; }

AsnType* SumHandler(SarnGnlTask*, AsnType* pReq) {
  TestRequest* req = static_cast<TestRequest*>(pReq);
  return sarn_test::NewTestResponse(0, req->id, SumOf(req), sarn_test::OctsText(req->data));
}

const SarnTaskHandlerStru kHandlers[] = {
    {kAsnServerMgr, kCmdAsn, &CreateSarnGnlTask, &NewReq, nullptr, &SumHandler, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The sizes of the ASN.1 side's payloads, used by the plain side too.
size_t g_reqLen = 0;
size_t g_rspLen = 0;

// One side's client: a static task that keeps one request in flight and
// records the latency of each answer.  A kick frame starts a round.
class Client {
 public:
  explicit Client(sarn_bench::Done* done) : m_pDone(done) {}
  void Start(int count) {
    m_iLeft = count;
    m_latencies = sarn_bench::Samples();
    m_bWrong = false;
  }
  const sarn_bench::Samples& Latencies() const { return m_latencies; }
  bool Wrong() const { return m_bWrong; }

 protected:
  // Records an answer; false when the round is over.
  bool Answered(bool right) {
    m_latencies.Add(std::chrono::duration<double, std::micro>(Clock::now() - m_sent).count());
    if (!right) m_bWrong = true;
    if (--m_iLeft == 0) {
      m_pDone->Set();
      return false;
    }
    return true;
  }
  int NextId() {
    m_sent = Clock::now();
    return ++m_iId;
  }
  int m_iId = 0;

 private:
  sarn_bench::Done* m_pDone;
  int m_iLeft = 0;
  bool m_bWrong = false;
  Clock::time_point m_sent;
  sarn_bench::Samples m_latencies;
};

void OnTimeout() { sarn_bench::Fail("a request timed out"); }

// ---- ASN.1 ----

class AsnClientTask : public SarnGnlTask, public Client {
 public:
  explicit AsnClientTask(SarnTaskMgr* mgr, sarn_bench::Done* done)
      : SarnGnlTask(mgr, "asn client"), Client(done) {}
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* msg) override {
    if (msg->CmdCode == kCmdAsn) {
      TestResponse rsp;
      const bool right = err == SARN_ERR_OK && DecodeAsn(static_cast<SarnCmdMSG*>(msg), &rsp) &&
                         rsp.id == m_iId && rsp.sum == m_iId + 9;
      if (!Answered(right)) return;
    }
    std::unique_ptr<TestRequest> req(NewRequest(NextId()));
    AsnSendNBC(kProcId, SarnGetDeskId(), kProcHandle, kAsnServerMgr, kCmdAsn, req.get(), kTimeoutSec,
               static_cast<SarnTaskCallBack>(&AsnClientTask::TimedOut));
  }
  void TimedOut() { OnTimeout(); }
};

// ---- Plain ----

class PlainClientTask : public SarnTask, public Client {
 public:
  explicit PlainClientTask(SarnTaskMgr* mgr, sarn_bench::Done* done)
      : SarnTask(mgr, "plain client"), Client(done) {}
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* msg) override {
    if (msg->CmdCode == kCmdPlain) {
      int id = 0;
      if (msg->MsgLen == 2 + g_rspLen) std::memcpy(&id, msg->Body() + 2, sizeof(id));
      if (!Answered(err == SARN_ERR_OK && id == m_iId)) return;
    }
    const int id = NextId();
    const int len = static_cast<int>(2 + g_reqLen);
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(len));
    std::memset(body, 0, len);
    body[0] = kPlainClientMgr;
    body[1] = kPlainServerMgr;
    std::memcpy(body + 2, &id, sizeof(id));
    SarnCmdSendNBC(kProcId, SarnGetDeskId(), kProcHandle, kCmdPlain, body, len, kTimeoutSec,
                   static_cast<SarnTaskCallBack>(&PlainClientTask::TimedOut));
  }
  void TimedOut() { OnTimeout(); }
};

// Answers with a response as long as the ASN.1 one, carrying the request's id.
class PlainServerTask : public SarnTask {
 public:
  explicit PlainServerTask(SarnTaskMgr* mgr) : SarnTask(mgr, "plain server") {}
  void SarnTaskCmdRecv(CmdMSG* msg) override {
    SarnCmdMSG* req = static_cast<SarnCmdMSG*>(msg);
    const int len = static_cast<int>(2 + g_rspLen);
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(len));
    std::memset(body, 0, len);
    body[0] = kPlainServerMgr;
    body[1] = req->SenderModule;
    if (req->MsgLen >= 2 + sizeof(int)) std::memcpy(body + 2, req->Payload(), sizeof(int));
    SarnCmdSendRespNBC(req->SenderProcID, req->SenderDeskID, req->SenderProcHandle, req->CmdCode,
                       req->SenderCmdHandle, body, len);
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class PlainServerMgr : public SarnTaskMgr {
 public:
  explicit PlainServerMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kPlainServerMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new PlainServerTask(this); }
};

// ---- The process ----

class Process {
 public:
  Process() : m_pApp(SarnAppMgr::Instance()) {
    if (m_pApp->InitProcessEnv(kProcId, "bench_gnl", false, kProcHandle) != 1) {
      sarn_bench::Fail("InitProcessEnv failed");
    }
    SarnTaskMgr* plainMgr =
        new SarnTaskMgr(m_pApp, m_pApp->getThrdMgr(), kPlainClientMgr, 1, 1, false);
    m_pApp->TMInsertTaskMgr(plainMgr, true);
    m_pPlain = new PlainClientTask(plainMgr, &m_done);
    plainMgr->TMInsertStaticTask(m_pPlain, kClientTask);
    m_pApp->TMInsertTaskMgr(new PlainServerMgr(m_pApp), true);

    SarnTaskMgr* asnMgr = new SarnTaskMgr(m_pApp, m_pApp->getThrdMgr(), kAsnClientMgr, 1, 1, false);
    m_pApp->TMInsertTaskMgr(asnMgr, true);
    m_pAsn = new AsnClientTask(asnMgr, &m_done);
    asnMgr->TMInsertStaticTask(m_pAsn, kClientTask);
    const SarnGnlTaskMgrDesc desc[] = {{kAsnServerMgr, 1}, {0, 0}};
    if (SarnCreateGnlTaskmgrFromDesc(desc) != 0) sarn_bench::Fail("no general task manager");
    SarnTaskCreator::Instance()->RegisterTask2(kHandlers);
    m_pApp->Check();
  }
  ~Process() {
    SarnTaskCreator::Instance()->UnregisterTask2(kHandlers);
    SarnAppMgr::Destroy();
  }
  Result Asn(int count) { return Round(m_pAsn, kAsnClientMgr, count); }
  Result Plain(int count) { return Round(m_pPlain, kPlainClientMgr, count); }

 private:
  Result Round(Client* client, unsigned char mgr, int count) {
    const Clock::time_point start = Clock::now();
    client->Start(count);
    SarnCmdMSG* kick = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    kick->Version = SARN_MSG_VERSION;
    kick->MsgType = MSG_RSP;
    kick->CmdCode = kKick;
    kick->ReceiverCmdHandle = kClientTask;
    kick->MsgLen = 2;
    m_pApp->SarnOutSendMsg(kick, mgr);
    m_done.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (client->Wrong()) sarn_bench::Fail("an answer did not match its request");
    return {static_cast<double>(client->Latencies().Count()) / seconds,
            client->Latencies().Percentile(0.5)};
  }

  SarnAppMgr* m_pApp;
  sarn_bench::Done m_done;
  PlainClientTask* m_pPlain;
  AsnClientTask* m_pAsn;
};

}  // namespace

int main() {
  // Values are not printed: this measures the exchange, not the trace.
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                               std::to_string(sarn_test::ClosedLoopbackPort()) +
                               "\nSarnAsnPrint = 0\nSarnAsnLog = 0\n");
  {
    std::unique_ptr<TestRequest> req(NewRequest(1 << 20));
    std::unique_ptr<TestResponse> rsp(sarn_test::NewTestResponse(0, 1 << 20, 1 << 20, kData));
    g_reqLen = sarn_test::Ber(*req).size();
    g_rspLen = sarn_test::Ber(*rsp).size();
  }
  sarn_bench::Samples asnRate, plainRate, asnP50, plainP50;
  {
    Process process;
    process.Asn(kWarmup);
    process.Plain(kWarmup);
    const int rounds = sarn_bench::Rounds();
    for (int r = 0; r < rounds; ++r) {
      Result p = process.Plain(kRoundTrips);
      Result a = process.Asn(kRoundTrips);
      plainRate.Add(p.perSecond);
      plainP50.Add(p.p50us);
      asnRate.Add(a.perSecond);
      asnP50.Add(a.p50us);
    }
  }
  std::printf("%d round trips per round; request payload %zu bytes, response payload %zu bytes\n",
              kRoundTrips, g_reqLen, g_rspLen);
  sarn_bench::Report("gnl_asn1_roundtrip_rate", "round trips/s", "plain local request/response",
                     plainRate, asnRate, sarn_bench::HIGHER_IS_BETTER);
  sarn_bench::Report("gnl_asn1_roundtrip_p50", "us", "plain local request/response", plainP50,
                     asnP50, sarn_bench::LOWER_IS_BETTER);
  return 0;
}
