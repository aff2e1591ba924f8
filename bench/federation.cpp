// Cross-domain traffic of federated sarn-mdpd against in-domain traffic
// through one sarn-mdpd, measured alternately in one run.
//
// A real three-node nats-server cluster on loopback joins two domains A and
// B; the sender registers in B, the receiver in A, so every frame goes
// B -> NATS -> A.  The baseline is the same pair of clients on one
// sarn-mdpd without --federation.  Figures: 64-byte request/response round
// trip p50, and one-way 1 KiB frames per second (every frame must arrive),
// in fast mode and in durable mode (every frame acknowledged by the
// replicated stream).
//
// sarn-mdpd is taken from $SARN_MDPD, else from ../bin/sarn-mdpd next to
// this executable.  Usage: bench_federation [stream-frames] [round-trips].

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "mdpd_bench_peer.h"

namespace {
std::string g_strMdpd;
}
#define SARN_MDPD_PATH g_strMdpd.c_str()
#include "support/mdpd_fixture.h"
#include "support/nats_cluster.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

const unsigned short kSenderProc = 1001, kReceiverProc = 1002;

std::string Frame(unsigned char type, unsigned short spid, unsigned short sph, unsigned short rpid,
                  unsigned short rph, std::size_t wireLen) {
  Head h = mdpd_test::Request(spid, sph, rpid, rph, 7);
  h.type = type;
  return WireFrame(h, std::string(wireLen - CMDMSG_STREAM_HEADLEN, 'x'));
}

// A sender and a receiver registered with their MDPs, with static handles
// (unique in the run: the domains share one handle space).
struct Pair {
  Pair(unsigned short senderHandle, unsigned short receiverHandle)
      : kSenderHandle(senderHandle), kReceiverHandle(receiverHandle) {}
  const unsigned short kSenderHandle, kReceiverHandle;
  WireClient m_Sender, m_Receiver;
  int SenderFd() { return m_Sender.Stream().get_handle(); }
  int ReceiverFd() { return m_Receiver.Stream().get_handle(); }
  bool Connect(int senderPort, int receiverPort) {
    Received r;
    return m_Receiver.Connect(receiverPort) &&
           m_Receiver.Register(kReceiverProc, kReceiverHandle, &r) &&
           r.head.ReceiverProcHandle == kReceiverHandle && m_Sender.Connect(senderPort) &&
           m_Sender.Register(kSenderProc, kSenderHandle, &r) &&
           r.head.ReceiverProcHandle == kSenderHandle;
  }
};

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Reads exactly n bytes within the receive time-out.
bool RecvAll(int fd, char* p, std::size_t n) {
  const auto deadline = Clock::now() + sarn_bench::kReceiveTimeout;
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (Clock::now() > deadline || poll(&pf, 1, 100) < 0) return false;
    if (!(pf.revents & POLLIN)) continue;
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Median of trips round trips (us).
double RoundTripP50(Pair* pair, int trips) {
  const unsigned short kSenderHandle = pair->kSenderHandle, kReceiverHandle = pair->kReceiverHandle;
  const std::string req = Frame(MSG_REQ, kSenderProc, kSenderHandle, kReceiverProc, kReceiverHandle, 64);
  const std::string rsp = Frame(MSG_RSP, kReceiverProc, kReceiverHandle, kSenderProc, kSenderHandle, 64);
  std::atomic<bool> ok{true};
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < trips && ok; ++i)
      if (!RecvAll(pair->ReceiverFd(), buf, sizeof(buf)) ||
          !SendAll(pair->ReceiverFd(), rsp.data(), rsp.size()))
        ok = false;
  });
  sarn_bench::Samples us;
  char buf[64];
  for (int i = 0; i < trips && ok; ++i) {
    const auto t0 = Clock::now();
    if (!SendAll(pair->SenderFd(), req.data(), req.size()) ||
        !RecvAll(pair->SenderFd(), buf, sizeof(buf))) {
      ok = false;
      break;
    }
    us.Add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  if (!ok) sarn_bench::Fail("a round trip was not answered");
  return us.Median();
}

// Frames per second of frames 1 KiB frames, every one received.  The
// sender keeps at most kInFlight frames ahead of the receiver (below the
// durable mode's bound on unacknowledged frames; a frame beyond a bound
// would be refused, as by a full backlog).
double OneWay(Pair* pair, long frames) {
  const unsigned short kSenderHandle = pair->kSenderHandle, kReceiverHandle = pair->kReceiverHandle;
  const std::string one = Frame(MSG_REQ, kSenderProc, kSenderHandle, kReceiverProc, kReceiverHandle, 1024);
  const int batch = 32;
  const long kInFlightBatches = 2048 / batch;
  std::string chunk;
  for (int i = 0; i < batch; ++i) chunk += one;
  const long batches = frames / batch;
  const auto start = Clock::now();
  std::atomic<bool> ok{true};
  std::atomic<long> received{0};
  std::thread writer([&] {
    for (long b = 0; b < batches && ok; ++b) {
      while (ok && b - received.load() >= kInFlightBatches) std::this_thread::yield();
      if (!SendAll(pair->SenderFd(), chunk.data(), chunk.size())) ok = false;
    }
  });
  std::vector<char> buf(chunk.size());
  for (long b = 0; b < batches && ok; ++b) {
    if (!RecvAll(pair->ReceiverFd(), buf.data(), buf.size())) ok = false;
    received = b + 1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const bool all = ok;
  ok = false;
  writer.join();
  if (!all) sarn_bench::Fail("frames of the one-way stream did not all arrive");
  return static_cast<double>(batches * batch) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_strMdpd = sarn_bench::MdpdPath();
  const long frames = argc > 1 ? std::atol(argv[1]) : 20000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;

  sarn_test::TempSarnRoot dir;
  sarn_test::NatsCluster cluster;
  if (!cluster.Start(dir.path())) sarn_bench::Fail(cluster.Why());
  MdpdProcess alone, a, b, c, d;
  if (!alone.Start({"--listen", "127.0.0.1:0"}, dir.path() + "/alone.log"))
    sarn_bench::Fail("sarn-mdpd did not start");
  if (!a.Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(0), "--domain", "bench-a"},
               dir.path() + "/a.log") ||
      !b.Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(1), "--domain", "bench-b"},
               dir.path() + "/b.log") ||
      !sarn_test::WaitUntil([&] { return a.LogHas("domain bench-a ready") && b.LogHas("domain bench-b ready"); },
                            std::chrono::seconds(20)))
    sarn_bench::Fail("the federated sarn-mdpd did not start:\n" + a.Log() + b.Log());
  // The same over durable domains: every frame acknowledged by the stream.
  if (!c.Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(0), "--domain", "bench-c",
                "--federation-mode", "durable"},
               dir.path() + "/c.log") ||
      !d.Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(1), "--domain", "bench-d",
                "--federation-mode", "durable"},
               dir.path() + "/d.log") ||
      !sarn_test::WaitUntil([&] { return c.LogHas("domain bench-c ready") && d.LogHas("domain bench-d ready"); },
                            std::chrono::seconds(20)))
    sarn_bench::Fail("the durable sarn-mdpd did not start:\n" + c.Log() + d.Log());

  Pair local(1, 2), cross(3, 4), durable(5, 6);
  if (!local.Connect(alone.Port(), alone.Port())) sarn_bench::Fail("in-domain registration failed");
  if (!cross.Connect(b.Port(), a.Port())) sarn_bench::Fail("cross-domain registration failed:\n" + b.Log());
  if (!durable.Connect(d.Port(), c.Port())) sarn_bench::Fail("durable registration failed:\n" + d.Log());
  RoundTripP50(&local, trips / 10);  // warm-up
  RoundTripP50(&cross, trips / 10);

  sarn_bench::Samples rttLocal, rttCross, owLocal, owCross, owLocal2, owDurable;
  const int rounds = sarn_bench::Rounds();
  for (int r = 0; r < rounds; ++r) {
    rttLocal.Add(RoundTripP50(&local, trips));
    rttCross.Add(RoundTripP50(&cross, trips));
    owLocal.Add(OneWay(&local, frames));
    owCross.Add(OneWay(&cross, frames));
    owLocal2.Add(OneWay(&local, frames));
    owDurable.Add(OneWay(&durable, frames));
  }
  sarn_bench::Report("federation_rtt_p50_fast", "us, 64-byte request and response",
                     "in-domain, one sarn-mdpd", rttLocal, rttCross, sarn_bench::LOWER_IS_BETTER);
  sarn_bench::Report("federation_oneway_1k_fast", "frames/s, 1 KiB", "in-domain, one sarn-mdpd",
                     owLocal, owCross, sarn_bench::HIGHER_IS_BETTER);
  sarn_bench::Report("federation_oneway_1k_durable", "frames/s, 1 KiB, each acknowledged",
                     "in-domain, one sarn-mdpd", owLocal2, owDurable, sarn_bench::HIGHER_IS_BETTER);
  // Every durable frame was acknowledged by the stream before it counted.
  d.Stop();
  const std::string acked = "durable: acknowledged " +
                            std::to_string(static_cast<long long>(owDurable.Count()) * (frames / 32 * 32)) + ",";
  if (!d.LogHas(acked)) sarn_bench::Fail("durable frames unacknowledged: " + d.Log());
  const std::string log = d.Log();
  const std::size_t at = log.find("MdpdFederation, counters of domain bench-d");
  if (at != std::string::npos) std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
  return 0;
}
