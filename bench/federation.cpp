// Cross-domain traffic of federated sarn-mdpd against in-domain traffic
// through one sarn-mdpd, measured alternately in one run.
//
// A real three-node nats-server cluster on loopback joins two domains A and
// B, each on its own node (as on two hosts); the sender registers in B, the
// receiver in A, so every frame goes B -> NATS node 1 -> NATS node 0 -> A.
// The baseline is the same pair of clients on one sarn-mdpd without
// --federation.  Figures: 64-byte request/response round trip p50 (also
// between two domains on one NATS node, and, as the floor, between two NATS
// C clients alone through the same nodes), and one-way 1 KiB frames per
// second (every frame must arrive, in order and intact), in fast mode and in
// durable mode (every frame acknowledged by the replicated stream).
//
// sarn-mdpd is taken from $SARN_MDPD, else from ../bin/sarn-mdpd next to
// this executable.  Usage: bench_federation [stream-frames (100000)]
// [round-trips (2000)]; streams much shorter than 100000 frames measure
// mostly their start.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
          std::memcmp(buf + CMDMSG_STREAM_HEADLEN, req.data() + CMDMSG_STREAM_HEADLEN,
                      sizeof(buf) - CMDMSG_STREAM_HEADLEN) != 0 ||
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
    if (static_cast<unsigned char>(buf[offsetof(CmdMSGStreamHeader, MsgType)]) != MSG_RSP) ok = false;
  }
  echo.join();
  if (!ok) sarn_bench::Fail("a round trip was not answered, or not with its response");
  return us.Median();
}

// Frames per second of frames 1 KiB frames, every one received, in order
// and intact (each body numbered).  The sender keeps at most kInFlight
// frames ahead of the receiver (below the durable mode's bound on
// unacknowledged frames; a frame beyond a bound would be refused, as by a
// full backlog).
double OneWay(Pair* pair, long frames) {
  const unsigned short kSenderHandle = pair->kSenderHandle, kReceiverHandle = pair->kReceiverHandle;
  const std::size_t kLen = 1024, kBody = kLen - CMDMSG_STREAM_HEADLEN;
  const std::string one = Frame(MSG_REQ, kSenderProc, kSenderHandle, kReceiverProc, kReceiverHandle, kLen);
  const int batch = 32;
  const long kInFlightBatches = 2048 / batch;
  std::string chunk;
  for (int i = 0; i < batch; ++i) chunk += one;
  const long batches = frames / batch;
  const auto start = Clock::now();
  std::atomic<bool> ok{true};
  std::atomic<long> received{0};
  std::thread writer([&] {
    std::uint64_t seq = 0;
    for (long b = 0; b < batches && ok; ++b) {
      while (ok && b - received.load() >= kInFlightBatches) std::this_thread::yield();
      for (int i = 0; i < batch; ++i)
        sarn_bench::NumberBody(&chunk[i * kLen + CMDMSG_STREAM_HEADLEN], kBody, seq++);
      if (!SendAll(pair->SenderFd(), chunk.data(), chunk.size())) ok = false;
    }
  });
  std::vector<char> buf(chunk.size());
  std::uint64_t expected = 0;
  bool intact = true;
  for (long b = 0; b < batches && ok && intact; ++b) {
    if (!RecvAll(pair->ReceiverFd(), buf.data(), buf.size())) ok = false;
    for (int i = 0; i < batch && ok && intact; ++i)
      intact = sarn_bench::BodyIs(&buf[i * kLen + CMDMSG_STREAM_HEADLEN], kBody, expected++);
    received = b + 1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const bool all = ok;
  ok = false;
  writer.join();
  if (!intact) sarn_bench::Fail("frame " + std::to_string(expected - 1) + " of the one-way stream lost, repeated, reordered or damaged");
  if (!all) sarn_bench::Fail("frames of the one-way stream did not all arrive");
  return static_cast<double>(batches * batch) / secs;
}

// The floor under the cross-domain round trip: the same 64-byte request
// and response through the same two NATS nodes between two NATS C clients
// alone (core publish, sent at once, asynchronous subscriptions: the
// hubs' own settings), without any sarn-mdpd.  Median of trips (us).
class NatsAlone {
 public:
  bool Open(const std::string& urlEcho, const std::string& urlAsk, const std::string& prefix) {
    m_strAsk = prefix + ".ask";
    m_strAnswer = prefix + ".answer";
    natsOptions* opts = nullptr;
    bool ok = natsOptions_Create(&opts) == NATS_OK && natsOptions_SetSendAsap(opts, true) == NATS_OK &&
              natsOptions_SetURL(opts, urlEcho.c_str()) == NATS_OK &&
              natsConnection_Connect(&m_pEcho, opts) == NATS_OK &&
              natsOptions_SetURL(opts, urlAsk.c_str()) == NATS_OK &&
              natsConnection_Connect(&m_pAsk, opts) == NATS_OK &&
              natsConnection_Subscribe(&m_pEchoSub, m_pEcho, m_strAsk.c_str(), &NatsAlone::Echo, this) == NATS_OK &&
              natsConnection_Subscribe(&m_pAskSub, m_pAsk, m_strAnswer.c_str(), &NatsAlone::Answer, this) == NATS_OK &&
              natsConnection_Flush(m_pEcho) == NATS_OK && natsConnection_Flush(m_pAsk) == NATS_OK;
    natsOptions_Destroy(opts);
    return ok;
  }
  ~NatsAlone() {
    natsSubscription_Destroy(m_pEchoSub);
    natsSubscription_Destroy(m_pAskSub);
    natsConnection_Destroy(m_pEcho);
    natsConnection_Destroy(m_pAsk);
  }
  double RoundTripP50(int trips) {
    const std::string req = Frame(MSG_REQ, kSenderProc, 1, kReceiverProc, 2, 64);
    sarn_bench::Samples us;
    for (int i = 0; i < trips; ++i) {
      const auto t0 = Clock::now();
      std::unique_lock<std::mutex> lock(m_Mutex);
      m_bAnswered = false;
      natsConnection_Publish(m_pAsk, m_strAsk.c_str(), req.data(), static_cast<int>(req.size()));
      sarn_bench::WaitOrFail(m_Cond, lock, [&] { return m_bAnswered; }, "a NATS answer");
      us.Add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us.Median();
  }

 private:
  static void Echo(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    NatsAlone* me = static_cast<NatsAlone*>(self);
    natsConnection_Publish(me->m_pEcho, me->m_strAnswer.c_str(), natsMsg_GetData(msg),
                           natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
  }
  static void Answer(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    NatsAlone* self = static_cast<NatsAlone*>(closure);
    natsMsg_Destroy(msg);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    self->m_bAnswered = true;
    self->m_Cond.notify_all();
  }
  std::string m_strAsk, m_strAnswer;
  natsConnection* m_pEcho = nullptr;
  natsConnection* m_pAsk = nullptr;
  natsSubscription* m_pEchoSub = nullptr;
  natsSubscription* m_pAskSub = nullptr;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_bAnswered = false;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_strMdpd = sarn_bench::MdpdPath();
  const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;

  sarn_test::TempSarnRoot dir;
  sarn_test::NatsCluster cluster;
  if (!cluster.Start(dir.path())) sarn_bench::Fail(cluster.Why());
  MdpdProcess alone, a, b, c, d, e;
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

  // A third fast domain on node 0 beside bench-a: frames between the two
  // pass one NATS node instead of two.
  if (!e.Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(0), "--domain", "bench-e"},
               dir.path() + "/e.log") ||
      !sarn_test::WaitUntil([&] { return e.LogHas("domain bench-e ready"); }, std::chrono::seconds(20)))
    sarn_bench::Fail("the third sarn-mdpd did not start:\n" + e.Log());
  NatsAlone natsTwoNodes, natsOneNode;
  if (!natsTwoNodes.Open(cluster.Url(0), cluster.Url(1), "bench.two") ||
      !natsOneNode.Open(cluster.Url(0), cluster.Url(0), "bench.one"))
    sarn_bench::Fail("the NATS clients of the floor did not connect");

  Pair local(1, 2), cross(3, 4), durable(5, 6), oneNode(7, 8);
  if (!local.Connect(alone.Port(), alone.Port())) sarn_bench::Fail("in-domain registration failed");
  if (!cross.Connect(b.Port(), a.Port())) sarn_bench::Fail("cross-domain registration failed:\n" + b.Log());
  if (!durable.Connect(d.Port(), c.Port())) sarn_bench::Fail("durable registration failed:\n" + d.Log());
  if (!oneNode.Connect(e.Port(), a.Port())) sarn_bench::Fail("one-node registration failed:\n" + e.Log());
  RoundTripP50(&local, trips / 10);  // warm-up
  RoundTripP50(&cross, trips / 10);
  RoundTripP50(&oneNode, trips / 10);
  natsTwoNodes.RoundTripP50(trips / 10);
  natsOneNode.RoundTripP50(trips / 10);

  sarn_bench::Samples rttLocal, rttCross, rttOneNode, rttNatsTwo, rttNatsOne, owLocal, owCross, owLocal2,
      owDurable;
  const int rounds = sarn_bench::Rounds();
  for (int r = 0; r < rounds; ++r) {
    rttLocal.Add(RoundTripP50(&local, trips));
    rttCross.Add(RoundTripP50(&cross, trips));
    rttNatsTwo.Add(natsTwoNodes.RoundTripP50(trips));
    rttOneNode.Add(RoundTripP50(&oneNode, trips));
    rttNatsOne.Add(natsOneNode.RoundTripP50(trips));
    owLocal.Add(OneWay(&local, frames));
    owCross.Add(OneWay(&cross, frames));
    owLocal2.Add(OneWay(&local, frames));
    owDurable.Add(OneWay(&durable, frames));
  }
  // What NATS alone takes for the same round trip, beside the hubs: the
  // cross-domain figure cannot come closer to the in-domain one than this.
  std::printf("floor: NATS alone, two NATS C clients, 64-byte round trip p50 (us, median [min .. max])\n");
  std::printf("  %-28s %12.1f  [%.1f .. %.1f]  (best possible federation_rtt_p50_fast %.3f)\n",
              "through two nodes", rttNatsTwo.Median(), rttNatsTwo.Min(), rttNatsTwo.Max(),
              rttLocal.Median() / rttNatsTwo.Median());
  std::printf("  %-28s %12.1f  [%.1f .. %.1f]  (best possible federation_rtt_p50_fast_one_node %.3f)\n",
              "through one node", rttNatsOne.Median(), rttNatsOne.Min(), rttNatsOne.Max(),
              rttLocal.Median() / rttNatsOne.Median());
  sarn_bench::Report("federation_rtt_p50_fast", "us, 64-byte request and response, domains on two NATS nodes",
                     "in-domain, one sarn-mdpd", rttLocal, rttCross, sarn_bench::LOWER_IS_BETTER);
  sarn_bench::Report("federation_rtt_p50_fast_one_node", "us, 64-byte request and response, domains on one NATS node",
                     "in-domain, one sarn-mdpd", rttLocal, rttOneNode, sarn_bench::LOWER_IS_BETTER);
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
