// Cost of the runtime's link to MDP: two Sarn processes exchanging frames
// through sarn-mdpd, against two raw clients doing the same through the same
// daemon, round after round in one run (sarn_bench::Rounds, medians with
// min and max, one "ratio" line per figure).
//
// Figures: one-way streaming of 1 KiB frames (frames per second; the raw
// baseline writes one frame per call as the API hands over one frame per
// call, and a batched variant of 64 frames per call is shown beside it) and
// the p50 of 64-byte request/response round trips with one request in
// flight.  Every receiver checks the sequence and content of what it gets
// and gives up after sarn_bench::kReceiveTimeout.  The Sarn figures include
// everything a process does per frame: tasks, queues, dispatch threads, the
// sender thread and its log lines.
//
// sarn-mdpd is taken from the build tree (../bin).  Usage:
// bench_link_roundtrip [round-trips] [stream-frames] (per round).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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

#include "bench_rounds.h"
#include "frame/codec.h"
#include "sarn/sarn.h"
#include "support/link_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned short kServerProc = 1701, kClientProc = 1702;
const unsigned short kRawSenderProc = 1801, kRawReceiverProc = 1802;
const unsigned char kServerTaskMgr = 10, kClientTaskMgr = 20;
const unsigned short kSinkTaskId = 5;  // static task of the server counting one-way frames
const unsigned int kCmdEcho = 0x1001, kCmdStream = 0x1002;
const unsigned int kStreamBody = 1024 - CMDMSG_STREAM_HEADLEN;  // 1 KiB on the wire
const unsigned int kPingBody = 64 - CMDMSG_STREAM_HEADLEN;     // 64 bytes on the wire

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

// The content of stream frame seq (after the two module bytes and the
// 16-byte count and sequence): bytes that follow from seq.
unsigned char StreamByte(long seq, unsigned int i) { return static_cast<unsigned char>(seq * 31 + i); }

// ---- the server process ----------------------------------------------------

// Counts one-way frames and checks that they come in order and whole; the
// last one of a run is answered, with CmdCode kCmdStream + 1 when anything
// was wrong.
// Requests to a static task reach it as its input, through the response
// operation.
class SinkTask : public SarnTask {
 public:
  explicit SinkTask(SarnTaskMgr* mgr) : SarnTask(mgr, "SinkTask") {}
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* req) override {
    long expect = 0, seq = 0;
    std::memcpy(&expect, req->Body() + 2, sizeof(expect));
    std::memcpy(&seq, req->Body() + 2 + sizeof(expect), sizeof(seq));
    if (seq == 0) {
      m_lNext = 0;
      m_bBad = false;
    }
    if (seq != m_lNext++ || req->MsgLen != kStreamBody) m_bBad = true;
    for (unsigned int i = 18; i < req->MsgLen && !m_bBad; ++i)
      if (req->Body()[i] != StreamByte(seq, i)) m_bBad = true;
    if (m_lNext < expect) return;
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(2));
    body[0] = kServerTaskMgr;
    body[1] = req->Body()[0];
    SarnCmdSendRespNBC(req->SenderProcID, 0, req->SenderProcHandle,
                       m_bBad ? kCmdStream + 1 : kCmdStream, req->SenderCmdHandle, body, 2);
  }

 private:
  long m_lNext = 0;
  bool m_bBad = false;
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
  std::atomic<bool> bad{false};
  std::mutex mutex;
  std::vector<double> us;
  Clock::time_point start, end;
  std::atomic<bool> finished{false};
} g_run;

// Keeps one request in flight until the run's target is reached; checks
// that each answer is the echo of its request.
class PingTask : public SarnTask {
 public:
  explicit PingTask(SarnTaskMgr* mgr) : SarnTask(mgr, "PingTask") {}
  void Kick() { SetTaskTimeInterval(0xFFFFFFFF); }
  void SarnTaskTimeInterval(long) override { SendNext(); }
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - m_tSent).count();
    long seq = -1;
    if (rsp != nullptr && rsp->MsgLen == kPingBody) std::memcpy(&seq, rsp->Body() + 2, sizeof(seq));
    if (err != SARN_ERR_OK || seq != m_lSeq) g_run.bad = true;
    {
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
    m_lSeq = g_run.next++;
    if (m_lSeq >= g_run.target) return;
    unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(kPingBody));
    std::memset(body, 'x', kPingBody);
    body[0] = kClientTaskMgr;
    body[1] = kServerTaskMgr;
    std::memcpy(body + 2, &m_lSeq, sizeof(m_lSeq));
    m_tSent = Clock::now();
    SarnCmdSendNBC(kServerProc, 0, 0, kCmdEcho, body, kPingBody, 0, nullptr);
  }
  Clock::time_point m_tSent;
  long m_lSeq = 0;
};

// Receives the sink's answer at the end of a stream run.
class StreamTask : public SarnTask {
 public:
  explicit StreamTask(SarnTaskMgr* mgr) : SarnTask(mgr, "StreamTask") {}
  // The sink's answer (CmdCode kCmdStream + 1: frames out of order or
  // damaged), or a dispatch failure when MDP could not take a frame.
  void SarnTaskCmdResp(SarnErrorCode err, CmdMSG* rsp) override {
    g_run.end = Clock::now();
    if (err != SARN_ERR_OK || rsp == nullptr || rsp->CmdCode != kCmdStream) g_run.bad = true;
    g_run.finished = true;
  }
};

bool WaitFinished() {
  const auto deadline = Clock::now() + sarn_bench::kReceiveTimeout;
  while (!g_run.finished && Clock::now() < deadline) usleep(1000);
  return g_run.finished;
}

void ResetRun(long target) {
  g_run.target = target;
  g_run.next = 0;
  g_run.done = 0;
  g_run.bad = false;
  g_run.us.clear();
  g_run.finished = false;
  g_run.start = Clock::now();
}

// One Sarn round: the p50 of trips round trips and the rate of frames
// one-way frames, written to resultPath as "p50 <us> fps <frames/s>".
int RunClient(long trips, long frames, const std::string& resultPath) {
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(kClientProc, "bench_client", false) != 1 || app->IsConnectedMdp() != 1)
    return 1;
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 4, 8, false);
  app->TMInsertTaskMgr(mgr, true);
  PingTask* ping = new PingTask(mgr);
  mgr->TMInitInsertTask(ping);
  StreamTask* streamTask = new StreamTask(mgr);
  mgr->TMInitInsertTask(streamTask);
  const unsigned short streamTaskId = streamTask->GetTaskID();

  std::string result;
  std::thread driver([&] {
    ResetRun(trips / 10);  // warm-up
    ping->Kick();
    if (!WaitFinished() || g_run.bad) return app->Shutdown();
    ResetRun(trips);
    ping->Kick();
    if (!WaitFinished() || g_run.bad) return app->Shutdown();
    std::vector<double> us;
    {
      std::lock_guard<std::mutex> lock(g_run.mutex);
      us = g_run.us;
    }
    std::sort(us.begin(), us.end());
    const double p50 = us.empty() ? 0 : us[us.size() / 2];

    // One-way: frames built here and handed to the send path from this
    // thread, one per call, to the server's static sink task.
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
      std::memcpy(f->Payload() + sizeof(frames), &i, sizeof(i));
      for (unsigned int b = 18; b < kStreamBody; ++b) f->Body()[b] = StreamByte(i, b);
      app->SendMSG(f);
    }
    if (!WaitFinished() || g_run.bad) return app->Shutdown();
    const double fps = frames / std::chrono::duration<double>(g_run.end - g_run.start).count();
    char line[128];
    snprintf(line, sizeof(line), "p50 %.3f fps %.1f\n", p50, fps);
    result = line;
    app->Shutdown();
  });
  SarnRunEventLoop();
  driver.join();
  SarnAppMgr::Destroy();
  std::ofstream(resultPath) << result;
  return result.empty() ? 1 : 0;
}

// ---- the raw clients ---------------------------------------------------------

bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads len bytes, failing the bench after kReceiveTimeout of silence.
void RecvAllOrFail(int fd, char* data, size_t len, const char* what) {
  while (len > 0) {
    pollfd ready{fd, POLLIN, 0};
    const int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sarn_bench::kReceiveTimeout).count());
    if (poll(&ready, 1, wait) <= 0) sarn_bench::Fail(std::string("timed out reading ") + what);
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) sarn_bench::Fail(std::string("connection lost reading ") + what);
    data += n;
    len -= static_cast<size_t>(n);
  }
}

std::string Wire(unsigned char type, unsigned short spid, unsigned short sph, unsigned short rpid,
                 unsigned short rph, unsigned int cmd, const std::string& body) {
  CmdMSG* f = new (CMDMSG_HEADLEN + static_cast<unsigned int>(body.size())) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = type;
  f->SenderProcID = spid;
  f->SenderProcHandle = sph;
  f->ReceiverProcID = rpid;
  f->ReceiverProcHandle = rph;
  f->CmdCode = cmd;
  f->MsgLen = static_cast<unsigned int>(body.size());
  if (!body.empty()) std::memcpy(f->Body(), body.data(), body.size());
  const std::string wire = SarnFrameToWire(*f);
  delete f;
  return wire;
}

// A client connected to the daemon and registered as proc with handle.
int RawClient(int port, unsigned short proc, unsigned short handle) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    sarn_bench::Fail("raw client cannot connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  CmdMSG* reg = new (CMDMSG_HEADLEN + 17) CmdMSG;
  reg->Version = SARN_MSG_VERSION;
  reg->MsgType = MSG_REG_REQ;
  reg->SenderProcID = proc;
  reg->SenderProcHandle = handle;
  reg->ReceiverProcID = SARN_MDP_PROC_ID;
  reg->SenderCmdHandle = 1;
  reg->ReceiverCmdHandle = 1;
  reg->MsgLen = 17;
  const std::string wire = SarnFrameToWire(*reg);
  delete reg;
  char answer[CMDMSG_STREAM_HEADLEN + 17];
  if (!SendAll(fd, wire.data(), wire.size())) sarn_bench::Fail("raw registration");
  RecvAllOrFail(fd, answer, sizeof(answer), "the registration answer");
  return fd;
}

// Reads one frame of bodyLen bytes and checks that it is frame seq of a
// stream (CmdCode seq, body bytes from seq).
void ExpectStreamFrame(int fd, long seq, std::vector<char>& buf) {
  RecvAllOrFail(fd, buf.data(), buf.size(), "a stream frame");
  CmdMSGStreamHeader h;
  std::memcpy(&h, buf.data(), sizeof(h));
  if (ntohl(h.CmdCode) != static_cast<unsigned int>(seq) || SarnWireMsgLen(h) != kStreamBody)
    sarn_bench::Fail("raw stream frame out of order");
  for (unsigned int i = 18; i < kStreamBody; ++i)
    if (static_cast<unsigned char>(buf[CMDMSG_STREAM_HEADLEN + i]) != StreamByte(seq, i))
      sarn_bench::Fail("raw stream frame damaged");
}

struct RawFigures {
  double fps = 0, batchedFps = 0, p50 = 0;
};

// One raw round: frames one-way frames one per call, the same 64 per call,
// and trips round trips; handles differ per round so that a daemon still
// dropping the last round's clients sees no clash.
RawFigures RawRound(int port, int round, long trips, long frames) {
  const unsigned short sh = static_cast<unsigned short>(100 + 2 * round);
  const unsigned short rh = static_cast<unsigned short>(101 + 2 * round);
  const int sender = RawClient(port, kRawSenderProc, sh);
  const int receiver = RawClient(port, kRawReceiverProc, rh);
  std::vector<std::string> stream;
  stream.reserve(static_cast<size_t>(frames));
  for (long i = 0; i < frames; ++i) {
    std::string body(kStreamBody, '\0');
    for (unsigned int b = 18; b < kStreamBody; ++b) body[b] = static_cast<char>(StreamByte(i, b));
    stream.push_back(Wire(MSG_REQ, kRawSenderProc, sh, kRawReceiverProc, rh,
                          static_cast<unsigned int>(i), body));
  }
  RawFigures f;
  std::vector<char> buf(1024);
  for (int batched = 0; batched < 2; ++batched) {
    const auto start = Clock::now();
    std::thread writer([&] {
      if (batched == 0) {
        for (const std::string& one : stream)
          if (!SendAll(sender, one.data(), one.size())) return;
      } else {
        for (size_t i = 0; i < stream.size(); i += 64) {
          std::string chunk;
          for (size_t j = i; j < stream.size() && j < i + 64; ++j) chunk += stream[j];
          if (!SendAll(sender, chunk.data(), chunk.size())) return;
        }
      }
    });
    for (long i = 0; i < frames; ++i) ExpectStreamFrame(receiver, i, buf);
    const double fps = frames / std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    (batched == 0 ? f.fps : f.batchedFps) = fps;
  }
  std::thread echo([&] {
    char req[64];
    for (long i = 0; i < trips + trips / 10; ++i) {
      RecvAllOrFail(receiver, req, sizeof(req), "a raw request");
      CmdMSGStreamHeader h;
      std::memcpy(&h, req, sizeof(h));
      const std::string rsp = Wire(MSG_RSP, kRawReceiverProc, rh, kRawSenderProc, sh,
                                   ntohl(h.CmdCode), std::string(req + CMDMSG_STREAM_HEADLEN, kPingBody));
      if (!SendAll(receiver, rsp.data(), rsp.size())) return;
    }
  });
  std::vector<double> us;
  char rsp[64];
  for (long i = 0; i < trips + trips / 10; ++i) {
    const std::string req = Wire(MSG_REQ, kRawSenderProc, sh, kRawReceiverProc, rh,
                                 static_cast<unsigned int>(i), std::string(kPingBody, 'x'));
    const auto t0 = Clock::now();
    if (!SendAll(sender, req.data(), req.size())) sarn_bench::Fail("raw request");
    RecvAllOrFail(sender, rsp, sizeof(rsp), "a raw response");
    CmdMSGStreamHeader h;
    std::memcpy(&h, rsp, sizeof(h));
    if (ntohl(h.CmdCode) != static_cast<unsigned int>(i)) sarn_bench::Fail("raw response out of order");
    if (i >= trips / 10) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  close(sender);
  close(receiver);
  return f;
}

// ---- the orchestrator ------------------------------------------------------

pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long trips = argc > 1 ? std::atol(argv[1]) : 5000;
  // The whole stream fits in the sender queue and the daemon's backlog.
  const long frames = argc > 2 ? std::atol(argv[2]) : 20000;
  const int rounds = sarn_bench::Rounds(3);
  const std::string build = BuildDir();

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
  sarn_bench::Samples rawFps, rawBatchedFps, rawP50, sarnFps, sarnP50;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    const RawFigures raw = RawRound(port, round, trips, frames);
    rawFps.Add(raw.fps);
    rawBatchedFps.Add(raw.batchedFps);
    rawP50.Add(raw.p50);
    const std::string resultPath = root + "/result" + std::to_string(round);
    const pid_t client = Spawn([&] { return RunClient(trips, frames, resultPath); });
    int status = 0;
    waitpid(client, &status, 0);
    double p50 = 0, fps = 0;
    if (sscanf(ReadAll(resultPath).c_str(), "p50 %lf fps %lf", &p50, &fps) != 2 || p50 <= 0) {
      fprintf(stderr, "bench_link_roundtrip: round %d of the Sarn processes failed (order, "
                      "content or time-out)\n", round);
      ok = false;
      break;
    }
    sarnP50.Add(p50);
    sarnFps.Add(fps);
  }
  kill(server, SIGINT);
  waitpid(server, nullptr, 0);
  kill(mdpd, SIGTERM);
  waitpid(mdpd, nullptr, 0);
  if (std::getenv("SARN_BENCH_KEEP") != nullptr) {
    fprintf(stderr, "bench_link_roundtrip: logs kept in %s\n", root.c_str());
  } else {
    const std::string rm = "rm -rf " + root;
    if (system(rm.c_str()) != 0) return 1;
  }
  if (!ok) return 1;
  sarn_bench::Report("link_oneway_1k", "frames/s, one frame per call", "raw clients", rawFps,
                     sarnFps, sarn_bench::HIGHER_IS_BETTER);
  sarn_bench::Report("link_oneway_1k_vs_batched", "frames/s", "raw clients, 64 frames per call",
                     rawBatchedFps, sarnFps, sarn_bench::HIGHER_IS_BETTER);
  sarn_bench::Report("link_rtt_p50", "us, 64-byte request and response", "raw clients", rawP50,
                     sarnP50, sarn_bench::LOWER_IS_BETTER);
  return 0;
}
