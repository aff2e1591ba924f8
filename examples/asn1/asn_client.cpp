// The client of the ASN.1 example: sends SumRequest values to the example
// server through MDP and prints one summary line.  Several general tasks
// keep one request each in flight with AsnSendNBC and a time-out callback;
// one more sends requests with AsnSynSendCB and waits for each answer.
//
//   SARN=<root> sarn-example-asn-client [requests] [serverProcId] [window]
//
// Exit code 0 when every answer arrived and carried the right sum.

#include <asn-incl.h>
#include "sum_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "sarn/sarn.h"

const unsigned char kClientTaskMgr = 21;
const unsigned char kSumTaskMgr = 11;  // the server's general task manager
const unsigned int kCmdSum = 0x2101;
const int kTimeoutSec = 10;
const int kSyncRequests = 100;

using Clock = std::chrono::steady_clock;

struct Stats {
  long total = 0;             // asynchronous requests to send
  std::atomic<long> next{0};  // next request id to hand out
  std::atomic<long> answered{0}, failed{0}, syncAnswered{0}, syncFailed{0};
  std::atomic<int> running{0};  // tasks not done yet
  std::mutex mutex;
  std::vector<double> latencyUs;
} g_stats;

unsigned short g_usServer = 1003;

void TaskDone() {
  if (--g_stats.running == 0) SarnAppMgr::Instance()->Shutdown();
}

// Request id carries 1 + id % 4 numbers: id, id + 1, ...
void FillRequest(SumRequest& req, long id) {
  req.id.Set(id);
  const std::string label = "request " + std::to_string(id);
  req.label.Set(label.data(), label.size());
  for (long i = 0; i <= id % 4; ++i) req.numbers.Append()->Set(id + i);
}

bool RightAnswer(const SumResponse& rsp, long id) {
  const long count = 1 + id % 4;
  const std::string label = "request " + std::to_string(id);
  return static_cast<int>(rsp.result) == SumResult::ok && rsp.id == id && rsp.count == count &&
         rsp.sum == count * id + count * (count - 1) / 2 && rsp.label.Len() == label.size() &&
         label.compare(0, label.size(), static_cast<const char*>(rsp.label), rsp.label.Len()) == 0;
}

// Keeps one asynchronous request in flight until all are sent.
class SumTask : public SarnGnlTask {
 public:
  explicit SumTask(SarnTaskMgr* mgr) : SarnGnlTask(mgr, "SumTask") {}

  // The one-shot start timer.
  void SarnTaskTimeInterval(long) override { SendNext(); }

  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    SumResponse value;
    const bool decoded = err == SARN_ERR_OK && DecodeAsn(static_cast<SarnCmdMSG*>(rsp), &value);
    if (decoded && value.id != m_lId) return;  // late answer, already counted
    if (decoded && RightAnswer(value, m_lId)) {
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - m_tSent).count();
      std::lock_guard<std::mutex> lock(g_stats.mutex);
      g_stats.latencyUs.push_back(us);
      ++g_stats.answered;
    } else {
      ++g_stats.failed;
    }
    SendNext();
  }

  void OnTimeout() {
    ++g_stats.failed;
    SendNext();
  }

 private:
  void SendNext() {
    m_lId = g_stats.next++;
    if (m_lId >= g_stats.total) {
      m_lId = -1;
      TaskDone();
      return;
    }
    SumRequest req;
    FillRequest(req, m_lId);
    m_tSent = Clock::now();
    AsnSendNBC(g_usServer, 0, 0, kSumTaskMgr, kCmdSum, &req, kTimeoutSec,
               static_cast<SarnTaskCallBack>(&SumTask::OnTimeout));
  }

  long m_lId = -1;
  Clock::time_point m_tSent;
};

// Sends requests one after the other and blocks for each answer.
class SyncSumTask : public SarnGnlTask {
 public:
  explicit SyncSumTask(SarnTaskMgr* mgr) : SarnGnlTask(mgr, "SyncSumTask") {}

  void SarnTaskTimeInterval(long) override {
    for (long id = 0; id < kSyncRequests; ++id) {
      TECmdMsg head;  // a Version 10 request
      head.ReceiverProcID = g_usServer;
      head.ReceiverModule = kSumTaskMgr;
      head.CmdCode = kCmdSum;
      SumRequest req;
      FillRequest(req, id);
      SumResponse rsp;
      if (AsnSynSendCB(&head, &req, &rsp, kTimeoutSec) && RightAnswer(rsp, id)) {
        ++g_stats.syncAnswered;
      } else {
        ++g_stats.syncFailed;
      }
    }
    TaskDone();
  }
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

int main(int argc, char** argv) {
  g_stats.total = argc > 1 ? std::atol(argv[1]) : 2000;
  g_usServer = argc > 2 ? static_cast<unsigned short>(std::atoi(argv[2])) : 1003;
  const int window = argc > 3 ? std::atoi(argv[3]) : 8;

  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(1004, "asn_client", true) != 1 || app->IsConnectedMdp() != 1) {
    std::fprintf(stderr, "asn client: no connection to MDP\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 4, 16, false);
  app->TMInsertTaskMgr(mgr, true);

  g_stats.running = window + 1;
  for (int i = 0; i < window; ++i) {
    SumTask* task = new SumTask(mgr);
    mgr->TMInitInsertTask(task);
    task->SetTaskTimeInterval(0xFFFFFFFF);  // fires once, at once
  }
  SyncSumTask* sync = new SyncSumTask(mgr);
  mgr->TMInitInsertTask(sync);
  sync->SetTaskTimeInterval(0xFFFFFFFF);

  SarnRunEventLoop();

  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lock(g_stats.mutex);
    lat = g_stats.latencyUs;
  }
  std::printf("asn1          requests %ld (+%d synchronous), responses %ld (+%ld), failures %ld (+%ld), "
              "p50 %.0f us\n",
              g_stats.total, kSyncRequests, g_stats.answered.load(), g_stats.syncAnswered.load(),
              g_stats.failed.load(), g_stats.syncFailed.load(), Percentile(lat, 0.50));
  const bool complete = g_stats.answered == g_stats.total && g_stats.failed == 0 &&
                        g_stats.syncAnswered == kSyncRequests;
  SarnAppMgr::Destroy();
  if (!complete) std::fprintf(stderr, "asn client: RESPONSES MISSING\n");
  return complete ? 0 : 1;
}
