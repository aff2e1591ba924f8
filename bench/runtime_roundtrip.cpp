// Request/response round trips inside one process: a task of task manager 1
// sends a request to the own process, task manager 2 creates a task for it
// on demand, that task answers and ends, and the response reaches the first
// task, which sends the next request.  Beside it, measured in the same run,
// a baseline: the same frames ping-ponged between two threads over bare ACE
// message queues.  Prints round trips per second, p50 and p99 latency of
// both and the ratio of the runtime's rate to the baseline's.

#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sarn/app_mgr.h"
#include "sarn/msg_access.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "support/testutil.h"
#include "frame/frame_block.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned short kProcId = 321;
const unsigned short kProcHandle = 9;
const unsigned char kClientMgr = 1;
const unsigned char kServerMgr = 2;
const unsigned short kClientTask = 5;
const unsigned int kCmd = 4711;
const unsigned int kKick = 4712;
const int kWarmup = 2000;
const int kRoundTrips = 50000;

struct Result {
  double perSecond;
  double p50us;
  double p99us;
};

Result Summarise(std::vector<double>& latenciesUs, double seconds) {
  std::sort(latenciesUs.begin(), latenciesUs.end());
  size_t n = latenciesUs.size();
  return {static_cast<double>(n) / seconds, latenciesUs[n / 2], latenciesUs[(n * 99) / 100]};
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
  msg->SenderCmdHandle = fromModule == kClientMgr ? kClientTask : 0;
  msg->ReceiverCmdHandle = toTask;
  msg->SenderModule = fromModule;
  msg->ReceiverModule = toModule;
  msg->MsgLen = 2;
  SarnMsgSetSn(msg, sn);
  return msg;
}

// ---- The runtime ----

class Done {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDone = true;
    m_cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_bDone; });
    m_bDone = false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bDone = false;
};

// Sends a request, waits for its response, sends the next one.
class ClientTask : public SarnTask {
 public:
  ClientTask(SarnTaskMgr* mgr, Done* done) : SarnTask(mgr, "client"), m_pDone(done) {}
  void Start(int count) {
    m_iLeft = count;
    m_latencies.clear();
    m_latencies.reserve(static_cast<size_t>(count));
  }
  std::vector<double>& Latencies() { return m_latencies; }

  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override {
    if (msg->CmdCode == kCmd) {
      m_latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - m_sent).count());
      if (--m_iLeft == 0) {
        m_pDone->Set();
        return;
      }
    }
    Send();
  }

 private:
  void Send() {
    m_sent = Clock::now();
    SarnCmdSendAnsFrameCB(NewFrame(MSG_REQ, kClientMgr, kServerMgr, 0, 1));
  }
  Done* m_pDone;
  int m_iLeft = 0;
  Clock::time_point m_sent;
  std::vector<double> m_latencies;
};

class EchoTask : public SarnTask {
 public:
  explicit EchoTask(SarnTaskMgr* mgr) : SarnTask(mgr, "echo") {}
  void SarnTaskCmdRecv(CmdMSG* msg) override {
    SarnCmdMSG* req = static_cast<SarnCmdMSG*>(msg);
    SarnCmdSendAnsFrameCB(
        NewFrame(MSG_RSP, kServerMgr, req->SenderModule, req->SenderCmdHandle, SarnMsgGetSn(req)));
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class ServerTaskMgr : public SarnTaskMgr {
 public:
  explicit ServerTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kServerMgr, 1, 1, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new EchoTask(this); }
};

Result RunRuntime() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kProcId, "bench_roundtrip", false, kProcHandle) != 1) {
    std::fprintf(stderr, "InitProcessEnv failed\n");
    std::exit(1);
  }
  Done done;
  SarnTaskMgr* clientMgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientMgr, 1, 1, false);
  app->TMInsertTaskMgr(clientMgr, true);
  ClientTask* client = new ClientTask(clientMgr, &done);
  clientMgr->TMInsertStaticTask(client, kClientTask);
  app->TMInsertTaskMgr(new ServerTaskMgr(app), true);

  auto round = [&](int count) {
    client->Start(count);
    SarnCmdMSG* kick = NewFrame(MSG_RSP, 0, kClientMgr, kClientTask, 0);
    kick->CmdCode = kKick;
    app->SarnOutSendMsg(kick, kClientMgr);
    done.Wait();
  };
  round(kWarmup);
  Clock::time_point start = Clock::now();
  round(kRoundTrips);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result result = Summarise(client->Latencies(), seconds);
  SarnAppMgr::Destroy();
  return result;
}

// ---- The baseline ----

Result RunBaseline() {
  ACE_Message_Queue<ACE_MT_SYNCH> toServer;
  ACE_Message_Queue<ACE_MT_SYNCH> toClient;
  std::thread server([&] {
    for (;;) {
      ACE_Message_Block* block = nullptr;
      if (toServer.dequeue_head(block) == -1) return;
      SarnCmdMSG* req = static_cast<SarnCmdMSG*>(SarnBlockFrame(block));
      block->release();
      if (req->MsgType == MSG_EXIT) {
        delete req;
        return;
      }
      SarnCmdMSG* rsp =
          NewFrame(MSG_RSP, kServerMgr, req->SenderModule, req->SenderCmdHandle, SarnMsgGetSn(req));
      delete req;
      toClient.enqueue_tail(SarnNewFrameBlock(rsp));
    }
  });
  std::vector<double> latencies;
  auto round = [&](int count) {
    latencies.clear();
    latencies.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      Clock::time_point sent = Clock::now();
      toServer.enqueue_tail(SarnNewFrameBlock(NewFrame(MSG_REQ, kClientMgr, kServerMgr, 0, 1)));
      ACE_Message_Block* block = nullptr;
      toClient.dequeue_head(block);
      delete SarnBlockFrame(block);
      block->release();
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  };
  round(kWarmup);
  Clock::time_point start = Clock::now();
  round(kRoundTrips);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SarnCmdMSG* stop = NewFrame(MSG_EXIT, 0, 0, 0, 0);
  toServer.enqueue_tail(SarnNewFrameBlock(stop));
  server.join();
  return Summarise(latencies, seconds);
}

void Print(const char* name, const Result& r) {
  std::printf("%-40s %10.0f round trips/s   p50 %7.1f us   p99 %7.1f us\n", name, r.perSecond,
              r.p50us, r.p99us);
}

}  // namespace

int main() {
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                               std::to_string(sarn_test::ClosedLoopbackPort()) + "\n");
  Result runtime = RunRuntime();
  Result baseline = RunBaseline();
  std::printf("%d round trips each, one request and one response of %u bytes per trip\n",
              kRoundTrips, SARN_CMDMSG_HEADLEN);
  Print("runtime: task TM1 -> new task TM2 -> TM1", runtime);
  Print("baseline: two threads, bare ACE queues", baseline);
  std::printf("ratio (runtime / baseline round trips per second): %.3f\n",
              runtime.perSecond / baseline.perSecond);
  return 0;
}
