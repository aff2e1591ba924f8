// Request/response round trips inside one process: a task of task manager 1
// sends a request to the own process, task manager 2 creates a task for it
// on demand, that task answers and ends, and the response reaches the first
// task, which sends the next request.  Beside it, measured in the same run,
// a baseline: the same frames ping-ponged between two threads over bare ACE
// message queues.  Rounds of both alternate; each side checks that every
// response answers the request just sent (its serial number).  Prints round
// trips per second and p50 latency of both, each with its ratio.

#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "sarn/app_mgr.h"
#include "sarn/msg_access.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "support/testutil.h"
#include "frame/frame_block.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sender and receiver process are the same in every frame, so the manager and task numbers below
// are what tell the two ends apart.
const unsigned short kProcId = 321;
const unsigned short kProcHandle = 9;
const unsigned char kClientMgr = 1;
const unsigned char kServerMgr = 2;
const unsigned short kClientTask = 5;
const unsigned int kCmd = 4711;
const unsigned int kKick = 4712;
const int kWarmup = 2000;
const int kRoundTrips = 20000;

struct Result {
  double perSecond;
  double p50us;
};

Result Summarise(const sarn_bench::Samples& latenciesUs, double seconds) {
  // seconds spans the whole round, not the sum of the latencies: 20000 trips in 0.5 s are 40000
  // per second.
  return {static_cast<double>(latenciesUs.Count()) / seconds, latenciesUs.Percentile(0.5)};
}

// A request or response frame of 50 bytes between the two task managers.
SarnCmdMSG* NewFrame(unsigned char type, unsigned char fromModule, unsigned char toModule,
                     unsigned short toTask, unsigned short sn) {
  SarnCmdMSG* msg = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  msg->Version = SARN_MSG_VERSION;
  msg->MsgType = type;
  msg->CmdCode = kCmd;
  msg->SenderProcID = kProcId;
  msg->SenderProcHandle = kProcHandle;
  msg->ReceiverProcID = kProcId;
  msg->ReceiverProcHandle = kProcHandle;
  // Only the client has a fixed task number. EchoTask and Serve copy this field into the
  // response's ReceiverCmdHandle, which brings the response back to task 5. Requests carry 0
  // there, naming no existing task, so the server manager creates one.
  msg->SenderCmdHandle = fromModule == kClientMgr ? kClientTask : 0;
  msg->ReceiverCmdHandle = toTask;
  msg->SenderModule = fromModule;
  msg->ReceiverModule = toModule;
  msg->MsgLen = 2;
  SarnMsgSetSn(msg, sn);
  return msg;
}

// True when rsp answers the request with serial number sn.
bool Answers(SarnCmdMSG* rsp, unsigned short sn) {
  // Only one request is outstanding at a time, so comparing with the latest serial number is
  // enough, even after the 16-bit counter wraps from 65535 to 0.
  return rsp->MsgType == MSG_RSP && rsp->CmdCode == kCmd && SarnMsgGetSn(rsp) == sn;
}

// ---- The runtime ----

// Sends a request, waits for its response, sends the next one.
class ClientTask : public SarnTask {
 public:
  ClientTask(SarnTaskMgr* mgr, sarn_bench::Done* done) : SarnTask(mgr, "client"), m_pDone(done) {}
  void Start(int count) {
    // count must be at least 1, because the handler decrements before it tests for zero. m_bWrong
    // is not reset, so a mismatch in one round stays visible.
    m_iLeft = count;
    m_latencies = sarn_bench::Samples();
  }
  const sarn_bench::Samples& Latencies() const { return m_latencies; }
  bool Wrong() const { return m_bWrong; }

  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override {
    // The kick has another command code, so it skips the bookkeeping and only triggers the first
    // request. For a count of 2: the kick sends request 1, its response leaves 1 and sends request
    // 2, and the next response reaches 0 and ends the round.
    if (msg->CmdCode == kCmd) {
      m_latencies.Add(std::chrono::duration<double, std::micro>(Clock::now() - m_sent).count());
      if (!Answers(static_cast<SarnCmdMSG*>(msg), m_usSn)) m_bWrong = true;
      if (--m_iLeft == 0) {
        // Nothing may touch the samples after this call, since the main thread is then free to
        // read them.
        m_pDone->Set();
        return;
      }
    }
    Send();
  }

 private:
  void Send() {
    // The clock starts before the frame is built, as in the baseline, so both sides pay for the
    // allocation.
    m_sent = Clock::now();
    SarnCmdSendAnsFrameCB(NewFrame(MSG_REQ, kClientMgr, kServerMgr, 0, ++m_usSn));
  }
  sarn_bench::Done* m_pDone;
  int m_iLeft = 0;
  unsigned short m_usSn = 0;
  bool m_bWrong = false;
  Clock::time_point m_sent;
  sarn_bench::Samples m_latencies;
};

class EchoTask : public SarnTask {
 public:
  explicit EchoTask(SarnTaskMgr* mgr) : SarnTask(mgr, "echo") {}
  void SarnTaskCmdRecv(CmdMSG* msg) override {
    SarnCmdMSG* req = static_cast<SarnCmdMSG*>(msg);
    SarnCmdSendAnsFrameCB(
        NewFrame(MSG_RSP, kServerMgr, req->SenderModule, req->SenderCmdHandle, SarnMsgGetSn(req)));
    // The task finishes after one answer, so each round trip includes creating and ending a task.
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class ServerTaskMgr : public SarnTaskMgr {
 public:
  explicit ServerTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kServerMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new EchoTask(this); }
};

class RuntimeSide {
 public:
  RuntimeSide() : m_pApp(SarnAppMgr::Instance()) {
    if (m_pApp->InitProcessEnv(kProcId, "bench_roundtrip", false, kProcHandle) != 1) {
      sarn_bench::Fail("InitProcessEnv failed");
    }
    // The client task needs its manager at construction and is then inserted under kClientTask,
    // the number NewFrame writes into requests. Both managers must be in place before the first
    // Round.
    SarnTaskMgr* clientMgr = new SarnTaskMgr(m_pApp, m_pApp->getThrdMgr(), kClientMgr, 1, 1, false);
    m_pApp->TMInsertTaskMgr(clientMgr, true);
    m_pClient = new ClientTask(clientMgr, &m_done);
    clientMgr->TMInsertStaticTask(m_pClient, kClientTask);
    m_pApp->TMInsertTaskMgr(new ServerTaskMgr(m_pApp), true);
  }
  ~RuntimeSide() { SarnAppMgr::Destroy(); }
  Result Round(int count) {
    const Clock::time_point start = Clock::now();
    m_pClient->Start(count);
    // The kick is typed as a response so that it arrives in SarnTaskCmdResp, the handler that
    // keeps the exchange going.
    SarnCmdMSG* kick = NewFrame(MSG_RSP, 0, kClientMgr, kClientTask, 0);
    kick->CmdCode = kKick;
    m_pApp->SarnOutSendMsg(kick, kClientMgr);
    m_done.Wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (m_pClient->Wrong()) sarn_bench::Fail("a response did not answer its request");
    return Summarise(m_pClient->Latencies(), seconds);
  }

 private:
  SarnAppMgr* m_pApp;
  sarn_bench::Done m_done;
  ClientTask* m_pClient;
};

// ---- The baseline ----

class BaselineSide {
 public:
  BaselineSide() : m_server([this] { Serve(); }) {}
  ~BaselineSide() {
    // The exit frame queues behind anything still pending. The join must come before the members
    // are destroyed, because Serve uses both queues until it returns.
    m_toServer.enqueue_tail(SarnNewFrameBlock(NewFrame(MSG_EXIT, 0, 0, 0, 0)));
    m_server.join();
  }
  Result Round(int count) {
    sarn_bench::Samples latencies;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const Clock::time_point sent = Clock::now();
      m_toServer.enqueue_tail(
          SarnNewFrameBlock(NewFrame(MSG_REQ, kClientMgr, kServerMgr, 0, ++m_usSn)));
      ACE_Message_Block* block = nullptr;
      // ACE takes an absolute deadline here, hence the current time plus the timeout.
      ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(sarn_bench::kReceiveTimeout.count());
      if (m_toClient.dequeue_head(block, &until) == -1) sarn_bench::Fail("timed out waiting for a response");
      SarnCmdMSG* rsp = static_cast<SarnCmdMSG*>(SarnBlockFrame(block));
      // The frame is used after its block is released, so it has to be deleted separately; Serve
      // follows the same pattern.
      block->release();
      const bool right = Answers(rsp, m_usSn);
      delete rsp;
      if (!right) sarn_bench::Fail("a response did not answer its request");
      latencies.Add(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return Summarise(latencies, seconds);
  }

 private:
  void Serve() {
    for (;;) {
      ACE_Message_Block* block = nullptr;
      if (m_toServer.dequeue_head(block) == -1) return;
      SarnCmdMSG* req = static_cast<SarnCmdMSG*>(SarnBlockFrame(block));
      block->release();
      if (req->MsgType == MSG_EXIT) {
        delete req;
        return;
      }
      SarnCmdMSG* rsp =
          NewFrame(MSG_RSP, kServerMgr, req->SenderModule, req->SenderCmdHandle, SarnMsgGetSn(req));
      // The response has already copied the sender fields and serial number, so the request can
      // go.
      delete req;
      m_toClient.enqueue_tail(SarnNewFrameBlock(rsp));
    }
  }
  ACE_Message_Queue<ACE_MT_SYNCH> m_toServer;
  ACE_Message_Queue<ACE_MT_SYNCH> m_toClient;
  unsigned short m_usSn = 0;
  // This must stay the last member: members are initialised in declaration order, and the thread
  // starts using the queues at once.
  std::thread m_server;
};

}  // namespace

int main() {
  // Declared before the runtime so that the configuration exists when InitProcessEnv runs and
  // outlives the runtime.
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                               std::to_string(sarn_test::ClosedLoopbackPort()) + "\n");
  sarn_bench::Samples runtimeRate, baselineRate, runtimeP50, baselineP50;
  {
    RuntimeSide runtime;
    BaselineSide baseline;
    // The results of the warm-up rounds are dropped.
    runtime.Round(kWarmup);
    baseline.Round(kWarmup);
    const int rounds = sarn_bench::Rounds();
    // Alternating the sides spreads slow changes in machine load over both. Each round adds one
    // rate and one p50 per side.
    for (int r = 0; r < rounds; ++r) {
      Result b = baseline.Round(kRoundTrips);
      Result s = runtime.Round(kRoundTrips);
      baselineRate.Add(b.perSecond);
      baselineP50.Add(b.p50us);
      runtimeRate.Add(s.perSecond);
      runtimeP50.Add(s.p50us);
    }
  }
  std::printf("%d round trips per round, one request and one response of %u bytes per trip\n",
              kRoundTrips, SARN_CMDMSG_HEADLEN);
  sarn_bench::Report("local_roundtrip_rate", "round trips/s", "two threads, bare ACE queues",
                     baselineRate, runtimeRate, sarn_bench::HIGHER_IS_BETTER);
  sarn_bench::Report("local_roundtrip_p50", "us", "two threads, bare ACE queues", baselineP50,
                     runtimeP50, sarn_bench::LOWER_IS_BETTER);
  return 0;
}
