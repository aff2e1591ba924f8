// A client process: sends requests to the echo server through MDP and prints
// a summary.  Several tasks keep one request each in flight with
// SarnCmdSendNBC and a time-out callback; one more task sends requests with
// SarnCmdSynSendCBEx and waits for each answer.
//
//   SARN=<root> sarn-example-client [requests] [serverProcId] [window]
//
// Exit code 0 when every request was answered, 1 otherwise.

#include <ace/OS_NS_stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "sarn/sarn.h"

const unsigned char kClientTaskMgr = 20;
const unsigned char kEchoTaskMgr = 10;  // the server's task manager
const unsigned int kCmdEcho = 0x1001;
const int kTimeoutSec = 10;
const int kSyncRequests = 100;

using Clock = std::chrono::steady_clock;

// What every task reports; read by main after the event loop.
struct Stats {
  long total = 0;             // asynchronous requests to send
  std::atomic<long> next{0};  // next sequence number to hand out
  std::atomic<long> answered{0}, failed{0}, syncAnswered{0}, syncFailed{0};
  std::atomic<int> running{0};  // tasks not done yet
  std::mutex mutex;
  std::vector<double> latencyUs;
  Clock::time_point start, end;
} g_stats;

unsigned short g_usServer = 1001;

void TaskDone() {
  if (--g_stats.running == 0) {
    g_stats.end = Clock::now();
    SarnAppMgr::Instance()->Shutdown();  // ends the event loop
  }
}

// A request frame: SenderModule, ReceiverModule, then an 8-byte sequence number.
void* NewBody(long seq, int* len) {
  *len = 2 + static_cast<int>(sizeof(seq));
  unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(*len));
  body[0] = kClientTaskMgr;
  body[1] = kEchoTaskMgr;
  std::memcpy(body + 2, &seq, sizeof(seq));
  return body;
}

long SeqOf(const CmdMSG* frame) {
  long seq = -1;
  if (frame->MsgLen >= 2 + sizeof(seq)) std::memcpy(&seq, frame->Body() + 2, sizeof(seq));
  return seq;
}

// Keeps one asynchronous request in flight until all are sent.
class RequestTask : public SarnTask {
 public:
  explicit RequestTask(SarnTaskMgr* mgr) : SarnTask(mgr, "RequestTask") {}

  // The one-shot start timer.
  void SarnTaskTimeInterval(long) override { SendNext(); }

  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    if (SeqOf(rsp) != m_lSeq && err == SARN_ERR_OK) return;  // late answer, already counted
    if (err == SARN_ERR_OK) {
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - m_tSent).count();
      std::lock_guard<std::mutex> lock(g_stats.mutex);
      g_stats.latencyUs.push_back(us);
      ++g_stats.answered;
    } else {
      SarnLogWarn("RequestTask: request %ld failed, ErrCode %d", m_lSeq, static_cast<int>(err));
      ++g_stats.failed;
    }
    SendNext();
  }

  void OnTimeout() {
    SarnLogWarn("RequestTask: request %ld timed out after %d s", m_lSeq, kTimeoutSec);
    ++g_stats.failed;
    SendNext();
  }

 private:
  void SendNext() {
    m_lSeq = g_stats.next++;
    if (m_lSeq >= g_stats.total) {
      m_lSeq = -1;
      TaskDone();
      return;
    }
    int len = 0;
    void* body = NewBody(m_lSeq, &len);
    m_tSent = Clock::now();
    SarnCmdSendNBC(g_usServer, 0, 0, kCmdEcho, body, len, kTimeoutSec,
                   static_cast<SarnTaskCallBack>(&RequestTask::OnTimeout));
  }

  long m_lSeq = -1;
  Clock::time_point m_tSent;
};

// Sends requests one after the other and blocks for each answer.
class SyncTask : public SarnTask {
 public:
  explicit SyncTask(SarnTaskMgr* mgr) : SarnTask(mgr, "SyncTask") {}

  void SarnTaskTimeInterval(long) override {
    for (long seq = 0; seq < kSyncRequests; ++seq) {
      int len = 0;
      void* body = NewBody(seq, &len);
      CmdMSG* req = new (CMDMSG_HEADLEN + len) CmdMSG;
      req->MsgLen = len;
      FillCmdMsgHead(req);
      req->MsgType = MSG_REQ;
      req->CmdCode = kCmdEcho;
      req->ReceiverProcID = g_usServer;
      req->MsgLen = len;
      std::memcpy(req->Body(), body, len);
      ACE_OS::free(body);
      CmdMSG* rsp = nullptr;
      if (SarnCmdSynSendCBEx(req, &rsp, kTimeoutSec) == 1 && SeqOf(rsp) == seq) {
        ++g_stats.syncAnswered;
      } else {
        ++g_stats.syncFailed;
      }
      delete rsp;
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
  g_stats.total = argc > 1 ? std::atol(argv[1]) : 10000;
  g_usServer = argc > 2 ? static_cast<unsigned short>(std::atoi(argv[2])) : 1001;
  const int window = argc > 3 ? std::atoi(argv[3]) : 16;

  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(1002, "echo_client", true) != 1 || app->IsConnectedMdp() != 1) {
    std::fprintf(stderr, "client: no connection to MDP\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 4, 8, false);
  app->TMInsertTaskMgr(mgr, true);

  // Before the event loop runs, MDP queries go straight over the socket.
  std::list<_MDPCONINFO> conns;
  const int connected = app->GetMdpConInfo(SarnGetProcId(), conns);

  g_stats.running = window + 1;
  g_stats.start = Clock::now();
  for (int i = 0; i < window; ++i) {
    RequestTask* task = new RequestTask(mgr);
    mgr->TMInitInsertTask(task);
    task->SetTaskTimeInterval(0xFFFFFFFF);  // fires once, at once
  }
  SyncTask* sync = new SyncTask(mgr);
  mgr->TMInitInsertTask(sync);
  sync->SetTaskTimeInterval(0xFFFFFFFF);

  const int rc = SarnRunEventLoop();

  const double seconds = std::chrono::duration<double>(g_stats.end - g_stats.start).count();
  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lock(g_stats.mutex);
    lat = g_stats.latencyUs;
  }
  std::printf("requests      %ld (+%d synchronous)\n", g_stats.total, kSyncRequests);
  std::printf("responses     %ld (+%ld synchronous)\n", g_stats.answered.load(),
              g_stats.syncAnswered.load());
  std::printf("failures      %ld (+%ld synchronous)\n", g_stats.failed.load(),
              g_stats.syncFailed.load());
  std::printf("requests/s    %.0f\n", seconds > 0 ? g_stats.total / seconds : 0.0);
  std::printf("latency p50   %.0f us\n", Percentile(lat, 0.50));
  std::printf("latency p99   %.0f us\n", Percentile(lat, 0.99));
  std::printf("MDP connections (%d in all):\n", connected);
  for (const _MDPCONINFO& c : conns) std::printf("  %-24s %u\n", c.strInfo.c_str(), c.ulNum);

  SarnLogInfo("echo client: %ld answered, %ld failed", g_stats.answered.load(), g_stats.failed.load());
  const bool complete = g_stats.answered == g_stats.total && g_stats.failed == 0 &&
                        g_stats.syncAnswered == kSyncRequests;
  SarnAppMgr::Destroy();
  if (!complete) std::fprintf(stderr, "client: RESPONSES MISSING\n");
  if (rc != SARN_EXIT_OK) return rc;  // stopped by a refused registration
  return complete ? 0 : 1;
}
