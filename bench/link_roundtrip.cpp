// Cost of the runtime's link to MDP: two Sarn processes exchanging frames
// through sarn-mdpd, against raw clients doing the same through the same
// daemon in the same run (bench_mdpd_relay, whose sarn-mdpd figures are the
// baseline here).
//
// Measured between the processes: request/response round trips (one request
// in flight: p50, p99 and trips per second; 16 in flight: trips per second)
// and one-way streaming of 1 KiB frames (frames per second).  The Sarn
// figures include everything a process does per frame: tasks, queues,
// dispatch threads, the sender thread and its log lines.
//
// sarn-mdpd and bench_mdpd_relay are taken from the build tree (../bin and
// this folder).  Usage: bench_link_roundtrip [round-trips] [stream-frames].

#include <ace/OS_NS_stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/link_peer.h"
#include "sarn/sarn.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned short kServerProc = 1701, kClientProc = 1702;
const unsigned char kServerTaskMgr = 10, kClientTaskMgr = 20;
const unsigned short kSinkTaskId = 5;  // static task of the server counting one-way frames
const unsigned int kCmdEcho = 0x1001, kCmdStream = 0x1002;
const unsigned int kStreamBody = 1024 - CMDMSG_STREAM_HEADLEN;  // 1 KiB on the wire

std::string BuildDir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  return dir + "/..";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the server process ----------------------------------------------------

std::atomic<long> g_lSunk{0};

// Counts one-way frames; the last one of a run is answered.  Requests to a
// static task reach it as its input, through the response operation.
class SinkTask : public SarnTask {
 public:
  explicit SinkTask(SarnTaskMgr* mgr) : SarnTask(mgr, "SinkTask") {}
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* req) override {
    long expect = 0;
    std::memcpy(&expect, req->Body() + 2, sizeof(expect));
    if (++g_lSunk < expect) return;
    g_lSunk = 0;
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(2));
    body[0] = kServerTaskMgr;
    body[1] = req->Body()[0];
    SarnCmdSendRespNBC(req->SenderProcID, 0, req->SenderProcHandle, kCmdStream,
                       req->SenderCmdHandle, body, 2);
  }
};

int RunServer() {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kServerProc, "bench_server", false) != 1) return 1;
  SarnTaskMgr* mgr = new sarn_test::EchoTaskMgr(app, kServerTaskMgr, 4);
  app->TMInsertTaskMgr(mgr, true);
  SinkTask* sink = new SinkTask(mgr);
  if (mgr->TMInsertStaticTask(sink, kSinkTaskId) != 1) delete sink;
  SarnRunEventLoop();
  SarnAppMgr::Destroy();
  return 0;
}

// ---- the client process ----------------------------------------------------

struct Run {
  long target = 0;  // round trips (or stream frames) of this run
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::mutex mutex;
  std::vector<double> us;
  Clock::time_point start, end;
  std::atomic<bool> finished{false};
} g_run;

// Keeps one request in flight until the run's target is reached.
class PingTask : public SarnTask {
 public:
  explicit PingTask(SarnTaskMgr* mgr) : SarnTask(mgr, "PingTask") {}
  void Kick() { SetTaskTimeInterval(0xFFFFFFFF); }
  void SarnTaskTimeInterval(long) override { SendNext(); }
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG*) override {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - m_tSent).count();
    if (err == SARN_ERR_OK) {
      std::lock_guard<std::mutex> lock(g_run.mutex);
      g_run.us.push_back(us);
    }
    if (++g_run.done == g_run.target) {
      g_run.end = Clock::now();
      g_run.finished = true;
    }
    SendNext();
  }

 private:
  void SendNext() {
    if (g_run.next++ >= g_run.target) return;
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(64 - CMDMSG_STREAM_HEADLEN));
    std::memset(body, 'x', 64 - CMDMSG_STREAM_HEADLEN);
    body[0] = kClientTaskMgr;
    body[1] = kServerTaskMgr;
    m_tSent = Clock::now();
    SarnCmdSendNBC(kServerProc, 0, 0, kCmdEcho, body, 64 - CMDMSG_STREAM_HEADLEN, 0, nullptr);
  }
  Clock::time_point m_tSent;
};

// Receives the sink's answer at the end of a stream run.
class StreamTask : public SarnTask {
 public:
  explicit StreamTask(SarnTaskMgr* mgr) : SarnTask(mgr, "StreamTask") {}
  // The sink's answer, or a dispatch failure when MDP could not take a frame.
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG*) override {
    g_run.end = Clock::now();
    if (err != SARN_ERR_OK) g_run.done = -1;
    g_run.finished = true;
  }
};

bool WaitFinished() {
  for (int i = 0; i < 120000 && !g_run.finished; ++i) usleep(1000);
  return g_run.finished;
}

void ResetRun(long target) {
  g_run.target = target;
  g_run.next = 0;
  g_run.done = 0;
  g_run.us.clear();
  g_run.finished = false;
  g_run.start = Clock::now();
}

// One round-trip run with window tasks in flight; trips per second.
double PingRun(std::vector<PingTask*>& tasks, size_t window, long trips) {
  ResetRun(trips);
  for (size_t i = 0; i < window; ++i) tasks[i]->Kick();
  if (!WaitFinished()) return 0;
  return trips / std::chrono::duration<double>(g_run.end - g_run.start).count();
}

int RunClient(long trips, long frames, const std::string& resultPath) {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kClientProc, "bench_client", false) != 1 || app->IsConnectedMdp() != 1)
    return 1;
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 4, 8, false);
  app->TMInsertTaskMgr(mgr, true);
  std::vector<PingTask*> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(new PingTask(mgr));
    mgr->TMInitInsertTask(tasks.back());
  }
  StreamTask* streamTask = new StreamTask(mgr);
  mgr->TMInitInsertTask(streamTask);
  const unsigned short streamTaskId = streamTask->GetTaskID();

  std::string result;
  std::thread driver([&] {
    PingRun(tasks, 1, trips / 10);  // warm-up
    const double rtt1 = PingRun(tasks, 1, trips);
    std::vector<double> us;
    {
      std::lock_guard<std::mutex> lock(g_run.mutex);
      us = g_run.us;
    }
    std::sort(us.begin(), us.end());
    const double p50 = us.empty() ? 0 : us[us.size() / 2];
    const double p99 = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
    const double rtt16 = PingRun(tasks, 16, trips);

    // One-way: frames built here and handed to the send path from this
    // thread, to the server's static sink task.
    double fps = 0;
    for (int run = 0; run < 3; ++run) {
      ResetRun(frames);
      for (long i = 0; i < frames; ++i) {
        SarnCmdMSG* f = new (CMDMSG_HEADLEN + kStreamBody) SarnCmdMSG;
        f->Version = SARN_MSG_VERSION;
        f->SenderProcID = SarnGetProcId();
        f->SenderProcHandle = SarnGetProcHandle();
        f->SenderCmdHandle = streamTaskId;
        f->ReceiverProcID = kServerProc;
        f->ReceiverCmdHandle = kSinkTaskId;
        f->MsgType = MSG_REQ;
        f->CmdCode = kCmdStream;
        f->MsgLen = kStreamBody;
        f->SenderModule = kClientTaskMgr;
        f->ReceiverModule = kServerTaskMgr;
        std::memcpy(f->Payload(), &frames, sizeof(frames));
        app->SendMSG(f);
      }
      if (!WaitFinished() || g_run.done < 0) break;
      fps = std::max(fps, frames / std::chrono::duration<double>(g_run.end - g_run.start).count());
    }
    char line[256];
    snprintf(line, sizeof(line), "rtt1 %.1f p50 %.1f p99 %.1f rtt16 %.1f fps %.1f\n", rtt1, p50,
             p99, rtt16, fps);
    result = line;
    app->Shutdown();
  });
  SarnRunEventLoop();
  driver.join();
  SarnAppMgr::Destroy();
  std::ofstream(resultPath) << result;
  return result.empty() ? 1 : 0;
}

// ---- the orchestrator ------------------------------------------------------

pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The sarn-mdpd figures of bench_mdpd_relay: frames/s, p50 and p99 in us.
bool RawBaseline(const std::string& exe, long frames, long trips, double* fps, double* p50,
                 double* p99) {
  const std::string cmd = exe + " " + std::to_string(frames) + " " + std::to_string(trips);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  bool gotFps = false, gotRtt = false;
  while (fgets(line, sizeof(line), p) != nullptr) {
    const char* at = std::strstr(line, "sarn-mdpd");
    if (at == nullptr) continue;
    if (sscanf(at, "sarn-mdpd %lf frames/s", fps) == 1) gotFps = true;
    if (sscanf(at, "sarn-mdpd p50 %lf us p99 %lf us", p50, p99) == 2) gotRtt = true;
  }
  return pclose(p) == 0 && gotFps && gotRtt;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long trips = argc > 1 ? std::atol(argv[1]) : 20000;
  // The whole stream fits in the sender queue and the daemon's backlog.
  const long frames = argc > 2 ? std::atol(argv[2]) : 50000;
  const std::string build = BuildDir();

  double rawFps = 0, rawP50 = 0, rawP99 = 0;
  if (!RawBaseline(build + "/bench/bench_mdpd_relay", frames, trips, &rawFps, &rawP50, &rawP99)) {
    fprintf(stderr, "bench_link_roundtrip: the raw baseline (bench_mdpd_relay) failed\n");
    return 1;
  }

  char tmpl[] = "/tmp/sarn-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl) != nullptr ? tmpl : "";
  if (root.empty()) return 1;
  pid_t mdpd = -1;
  const int port = sarn_test::StartMdpdOnFreePort(build + "/bin/sarn-mdpd", &mdpd);
  if (port == 0) {
    if (mdpd > 0) {
      kill(mdpd, SIGTERM);
      waitpid(mdpd, nullptr, 0);
    }
    return 1;
  }
  std::string mk = "mkdir -p " + root + "/etc " + root + "/log";
  if (system(mk.c_str()) != 0) return 1;
  std::ofstream(root + "/etc/sarn.cfg")
      << "MDPAddress = 127.0.0.1\nMDPTrustPort = " << port << "\nLogFileSize = 1000000000\n";
  setenv("SARN", root.c_str(), 1);

  const pid_t server = Spawn(RunServer);
  // The server is up once its log tells so.
  for (int i = 0; i < 10000; ++i) {
    if (ReadAll(root + "/log/bench_server_p1701_.log").find("Application start successful!") !=
        std::string::npos)
      break;
    usleep(1000);
  }
  const std::string resultPath = root + "/result";
  const pid_t client = Spawn([&] { return RunClient(trips, frames, resultPath); });
  int status = 0;
  waitpid(client, &status, 0);
  kill(server, SIGINT);
  waitpid(server, nullptr, 0);
  kill(mdpd, SIGTERM);
  waitpid(mdpd, nullptr, 0);
  double rtt1 = 0, p50 = 0, p99 = 0, rtt16 = 0, fps = 0;
  const std::string result = ReadAll(resultPath);
  if (std::getenv("SARN_BENCH_KEEP") != nullptr) {
    fprintf(stderr, "bench_link_roundtrip: logs kept in %s\n", root.c_str());
  } else {
    const std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0) return 1;
  }
  if (sscanf(result.c_str(), "rtt1 %lf p50 %lf p99 %lf rtt16 %lf fps %lf", &rtt1, &p50, &p99,
             &rtt16, &fps) != 5 ||
      fps <= 0 || p50 <= 0) {
    fprintf(stderr, "bench_link_roundtrip: the Sarn processes did not finish\n");
    return 1;
  }
  printf("round trips through sarn-mdpd, 64-byte request and response (%ld trips):\n", trips);
  printf("  raw clients     p50 %8.1f us   p99 %8.1f us   %9.0f trips/s (1 in flight)\n", rawP50,
         rawP99, 1e6 / rawP50);
  printf(
      "  Sarn processes  p50 %8.1f us   p99 %8.1f us   %9.0f trips/s (1 in flight), "
      "%.0f trips/s (16 in flight)\n",
      p50, p99, rtt1, rtt16);
  printf("  ratio (raw / Sarn)  p50 %.2f   p99 %.2f\n", rawP50 / p50, rawP99 / p99);
  printf("one-way stream through sarn-mdpd, 1 KiB frames (best of 3 runs of %ld):\n", frames);
  printf("  raw clients     %12.0f frames/s\n", rawFps);
  printf("  Sarn processes  %12.0f frames/s   ratio %.3f of raw\n", fps, fps / rawFps);
  return 0;
}
