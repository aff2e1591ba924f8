// How sarn-mdpd scales with the number of sender/receiver pairs, against a
// NATS server measured in the same run on the same pairs.
//
// N pairs (1, 2, 4, 8, 16) stream 1 KiB frames at once, each sender to its
// own receiver, one frame to a write and 64 to a write; the NATS side
// publishes the same bodies through the C client, one message to a write
// (send as soon as published) and with the client's default buffering.
// Flow control is what a real client has: a sender keeps at most kWindow
// frames that its receiver has not acknowledged (the receiver acknowledges
// every kAckEvery frames, through the same hub), so nothing may be dropped;
// every receiver checks the number and content of every frame, and a lost,
// repeated or damaged frame fails the run.  Round trips: 64-byte requests,
// one in flight per pair, with 1 and 8 pairs.
//
// The hub runs in every mode it has (its default and, once it has
// --threads, with --threads 1); each mode is one sarn-mdpd for the whole
// run.  Every configuration is measured once per round, round after round.
//
// Usage: bench_mdpd_scaling [frames-per-run] [round-trips-per-pair];
// SARN_BENCH_ROUNDS sets the rounds (5).  sarn-mdpd as for bench_mdpd_relay;
// nats-server from $PATH or /usr/sbin, else the NATS side is skipped.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef SARN_BENCH_HAVE_NATS
#include <nats/nats.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "mdpd_bench_peer.h"
#include "sarn/frame.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sarn_bench;

const int kPairCounts[] = {1, 2, 4, 8, 16};
const int kRttPairCounts[] = {1, 8};
// Frames a sender may have in flight, and how often a receiver acknowledges.
const std::uint64_t kWindow = 256;
const std::uint64_t kAckEvery = 32;
// Frames to one write in the batched mode.
const int kBatch = 64;
// Wire size of a streamed frame, and so its body (the NATS payload).
const size_t kFrameBytes = 1024;
const size_t kBodyBytes = kFrameBytes - CMDMSG_STREAM_HEADLEN;
const size_t kRttBytes = 64;

const unsigned short kSenderProc = 1001, kReceiverProc = 1002;

// Handles are fresh for every run, so that no registration waits for the
// close of an earlier run's connection.
unsigned short NextHandle() {
  static unsigned int next = 0;
  next = next % 60000 + 1;
  return static_cast<unsigned short>(next);
}

// Starts fn(i) for i in [0, n) on threads that wait at one start line, then
// lets them go together and returns the seconds until the last finished.
double RunTogether(int n, const std::function<void(int)>& fn) {
  std::mutex mutex;
  std::condition_variable cond;
  int ready = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        cond.notify_all();
        WaitOrFail(cond, lock, [&] { return go; }, "the start of a run");
      }
      fn(i);
    });
  Clock::time_point start;
  {
    std::unique_lock<std::mutex> lock(mutex);
    WaitOrFail(cond, lock, [&] { return ready == n; }, "the threads of a run");
    go = true;
    start = Clock::now();
    cond.notify_all();
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- sarn-mdpd -----------------------------------------------------------------------

struct HubMode {
  std::string m_strName;
  std::vector<std::string> m_vecArgs;
  std::unique_ptr<MdpdDaemon> m_pDaemon;
};

// A sender and a receiver registered at the hub, each on its own connection.
struct MdpdPair {
  Addr m_Sender, m_Receiver;
  int m_iSender = -1, m_iReceiver = -1;
  ~MdpdPair() {
    if (m_iSender >= 0) close(m_iSender);
    if (m_iReceiver >= 0) close(m_iReceiver);
  }
  void Connect(int port) {
    m_Sender = Addr{kSenderProc, NextHandle()};
    m_Receiver = Addr{kReceiverProc, NextHandle()};
    m_iSender = ConnectLoopback(port);
    m_iReceiver = ConnectLoopback(port);
    if (m_iSender < 0 || m_iReceiver < 0 || !Register(m_iSender, m_Sender) ||
        !Register(m_iReceiver, m_Receiver))
      Fail("cannot connect and register a pair at sarn-mdpd");
  }
};

std::vector<std::unique_ptr<MdpdPair>> MdpdPairs(int port, int n) {
  std::vector<std::unique_ptr<MdpdPair>> pairs;
  for (int i = 0; i < n; ++i) {
    pairs.emplace_back(new MdpdPair());
    pairs.back()->Connect(port);
  }
  return pairs;
}

// The acknowledgement a receiver sends: the count of frames it has checked.
std::uint64_t AckCount(const char* frame, size_t len) {
  std::uint64_t n = 0;
  if (len >= CMDMSG_STREAM_HEADLEN + sizeof(n))
    std::memcpy(&n, frame + CMDMSG_STREAM_HEADLEN, sizeof(n));
  return n;
}

void MdpdSend(const MdpdPair& p, std::uint64_t frames, int batch) {
  const std::string one = MakeFrame(MSG_REQ, p.m_Sender, p.m_Receiver, kBodyBytes);
  std::string chunk;
  for (int i = 0; i < batch; ++i) chunk += one;
  FrameReader acks(p.m_iSender);
  std::uint64_t sent = 0, acked = 0;
  while (sent < frames) {
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(batch), frames - sent);
    while (sent + n > acked + kWindow) {
      size_t len;
      const char* f = acks.Next(&len);
      if (f == nullptr) Fail("a sender saw no acknowledgement");
      if (HeadOf(f).MsgType != MSG_RSP)
        Fail("a frame was refused by the hub (MsgType " + std::to_string(HeadOf(f).MsgType) + ")");
      acked = std::max(acked, AckCount(f, len));
    }
    for (std::uint64_t i = 0; i < n; ++i)
      NumberBody(&chunk[one.size() * i + CMDMSG_STREAM_HEADLEN], kBodyBytes, sent + i);
    if (!SendAll(p.m_iSender, chunk.data(), one.size() * n)) Fail("a sender's write failed");
    sent += n;
  }
}

void MdpdReceive(const MdpdPair& p, std::uint64_t frames) {
  std::string ack = MakeFrame(MSG_RSP, p.m_Receiver, p.m_Sender, sizeof(std::uint64_t));
  FrameReader reader(p.m_iReceiver);
  for (std::uint64_t seq = 0; seq < frames; ++seq) {
    size_t len;
    const char* f = reader.Next(&len);
    if (f == nullptr) Fail("a receiver's stream stalled at frame " + std::to_string(seq));
    if (len != kFrameBytes || !BodyIs(f + CMDMSG_STREAM_HEADLEN, kBodyBytes, seq))
      Fail("frame " + std::to_string(seq) + " arrived wrong (lost, reordered or damaged)");
    const std::uint64_t done = seq + 1;
    if (done % kAckEvery == 0 || done == frames) {
      std::memcpy(&ack[CMDMSG_STREAM_HEADLEN], &done, sizeof(done));
      if (!SendAll(p.m_iReceiver, ack.data(), ack.size())) Fail("a receiver's write failed");
    }
  }
}

// Aggregate frames per second of n pairs, frames in all, batch to a write.
double MdpdStream(int port, int n, std::uint64_t frames, int batch) {
  auto pairs = MdpdPairs(port, n);
  const std::uint64_t each = frames / static_cast<std::uint64_t>(n);
  double secs = RunTogether(2 * n, [&](int i) {
    const MdpdPair& p = *pairs[static_cast<size_t>(i / 2)];
    if (i % 2 == 0)
      MdpdSend(p, each, batch);
    else
      MdpdReceive(p, each);
  });
  return static_cast<double>(each * static_cast<std::uint64_t>(n)) / secs;
}

// The median of every pair's samples together.
double PooledMedian(const std::vector<std::vector<double>>& perPair) {
  Samples all;
  for (const auto& v : perPair)
    for (double x : v) all.Add(x);
  return all.Median();
}

// p50 in microseconds of round trips over n pairs, trips per pair.
double MdpdRtt(int port, int n, int trips) {
  auto pairs = MdpdPairs(port, n);
  std::vector<std::vector<double>> us(static_cast<size_t>(n));
  RunTogether(2 * n, [&](int i) {
    const MdpdPair& p = *pairs[static_cast<size_t>(i / 2)];
    char buf[kRttBytes];
    if (i % 2 == 1) {
      const std::string rsp = MakeFrame(MSG_RSP, p.m_Receiver, p.m_Sender, kRttBytes - CMDMSG_STREAM_HEADLEN);
      for (int t = 0; t < trips; ++t)
        if (!RecvAll(p.m_iReceiver, buf, sizeof(buf)) || HeadOf(buf).MsgType != MSG_REQ ||
            !SendAll(p.m_iReceiver, rsp.data(), rsp.size()))
          Fail("a round trip's responder failed");
      return;
    }
    const std::string req = MakeFrame(MSG_REQ, p.m_Sender, p.m_Receiver, kRttBytes - CMDMSG_STREAM_HEADLEN);
    for (int t = 0; t < trips; ++t) {
      auto t0 = Clock::now();
      if (!SendAll(p.m_iSender, req.data(), req.size()) || !RecvAll(p.m_iSender, buf, sizeof(buf)) ||
          HeadOf(buf).MsgType != MSG_RSP)
        Fail("a round trip failed");
      us[static_cast<size_t>(i / 2)].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  return PooledMedian(us);
}

// ---- NATS ----------------------------------------------------------------------------------

#ifdef SARN_BENCH_HAVE_NATS

std::string FindNatsServer() {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin";
  size_t at = 0;
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    const std::string candidate = path.substr(at, colon - at) + "/nats-server";
    if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "";
}

// nats-server on a free loopback port, stopped at destruction.
class NatsServer {
 public:
  ~NatsServer() {
    if (m_iPid > 0) {
      kill(m_iPid, SIGTERM);
      waitpid(m_iPid, nullptr, 0);
    }
  }
  bool Start(const std::string& exe) {
    m_iPort = sarn_test::FreeLoopbackPort();
    const std::string port = std::to_string(m_iPort);
    m_iPid = fork();
    if (m_iPid == 0) {
      // Its log would cut into the figures.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(exe.c_str(), exe.c_str(), "-a", "127.0.0.1", "-p", port.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_iPid < 0) return false;
    return sarn_test::WaitUntil(
        [&] {
          int fd = ConnectLoopback(m_iPort);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(10));
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_iPort); }

 private:
  pid_t m_iPid = -1;
  int m_iPort = 0;
};

void Check(natsStatus s, const char* what) {
  if (s != NATS_OK) Fail(std::string(what) + ": " + natsStatus_GetText(s));
}

// One client connection; sendAsap: every publish is written at once.
struct NatsConn {
  natsConnection* m_pConn = nullptr;
  NatsConn(const std::string& url, bool sendAsap) {
    natsOptions* opts = nullptr;
    Check(natsOptions_Create(&opts), "natsOptions_Create");
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetSendAsap(opts, sendAsap);
    natsOptions_SetAllowReconnect(opts, false);
    Check(natsConnection_Connect(&m_pConn, opts), "natsConnection_Connect");
    natsOptions_Destroy(opts);
  }
  ~NatsConn() { natsConnection_Destroy(m_pConn); }
};

struct NatsSub {
  natsSubscription* m_pSub = nullptr;
  NatsSub(NatsConn& c, const std::string& subject) {
    Check(natsConnection_SubscribeSync(&m_pSub, c.m_pConn, subject.c_str()), "subscribe");
  }
  ~NatsSub() { natsSubscription_Destroy(m_pSub); }
  // The next message (owned by the caller); fails the bench after the
  // receive time-out.
  natsMsg* Next() {
    natsMsg* msg = nullptr;
    Check(natsSubscription_NextMsg(&msg, m_pSub, kSocketTimeoutSec * 1000), "a NATS receiver");
    return msg;
  }
};

// A sender and a receiver on their own connections: data on d.<id>,
// acknowledgements (or responses) on a.<id>.  sendAsap is the sender's
// mode; the receiver writes its few acknowledgements at once in both, as
// the hub's receivers do.
struct NatsPair {
  std::unique_ptr<NatsConn> m_pSender, m_pReceiver;
  std::unique_ptr<NatsSub> m_pAcks, m_pData;
  std::string m_strData, m_strAcks;
  NatsPair(const std::string& url, bool sendAsap) {
    static int next = 0;
    const std::string id = std::to_string(++next);
    m_strData = "d." + id;
    m_strAcks = "a." + id;
    m_pSender.reset(new NatsConn(url, sendAsap));
    m_pReceiver.reset(new NatsConn(url, true));
    m_pAcks.reset(new NatsSub(*m_pSender, m_strAcks));
    m_pData.reset(new NatsSub(*m_pReceiver, m_strData));
    // The server knows both subscriptions before anything is published.
    Check(natsConnection_FlushTimeout(m_pSender->m_pConn, 10000), "flush");
    Check(natsConnection_FlushTimeout(m_pReceiver->m_pConn, 10000), "flush");
  }
};

std::vector<std::unique_ptr<NatsPair>> NatsPairs(const std::string& url, int n, bool sendAsap) {
  std::vector<std::unique_ptr<NatsPair>> pairs;
  for (int i = 0; i < n; ++i) pairs.emplace_back(new NatsPair(url, sendAsap));
  return pairs;
}

void NatsSend(NatsPair& p, std::uint64_t frames) {
  std::vector<char> body(kBodyBytes);
  std::uint64_t sent = 0, acked = 0;
  while (sent < frames) {
    while (sent + 1 > acked + kWindow) {
      natsMsg* m = p.m_pAcks->Next();
      std::uint64_t n = 0;
      if (natsMsg_GetDataLength(m) == sizeof(n)) std::memcpy(&n, natsMsg_GetData(m), sizeof(n));
      natsMsg_Destroy(m);
      acked = std::max(acked, n);
    }
    NumberBody(body.data(), body.size(), sent);
    Check(natsConnection_Publish(p.m_pSender->m_pConn, p.m_strData.c_str(), body.data(),
                                 static_cast<int>(body.size())),
          "publish");
    ++sent;
  }
}

void NatsReceive(NatsPair& p, std::uint64_t frames) {
  for (std::uint64_t seq = 0; seq < frames; ++seq) {
    natsMsg* m = p.m_pData->Next();
    const bool good = static_cast<size_t>(natsMsg_GetDataLength(m)) == kBodyBytes &&
                      BodyIs(natsMsg_GetData(m), kBodyBytes, seq);
    natsMsg_Destroy(m);
    if (!good) Fail("NATS message " + std::to_string(seq) + " arrived wrong (lost, reordered or damaged)");
    const std::uint64_t done = seq + 1;
    if (done % kAckEvery == 0 || done == frames)
      Check(natsConnection_Publish(p.m_pReceiver->m_pConn, p.m_strAcks.c_str(), &done, sizeof(done)),
            "acknowledge");
  }
  int64_t dropped = 0;
  natsSubscription_GetDropped(p.m_pData->m_pSub, &dropped);
  if (dropped != 0) Fail("the NATS client dropped messages");
}

double NatsStream(const std::string& url, int n, std::uint64_t frames, bool sendAsap) {
  auto pairs = NatsPairs(url, n, sendAsap);
  const std::uint64_t each = frames / static_cast<std::uint64_t>(n);
  double secs = RunTogether(2 * n, [&](int i) {
    NatsPair& p = *pairs[static_cast<size_t>(i / 2)];
    if (i % 2 == 0)
      NatsSend(p, each);
    else
      NatsReceive(p, each);
  });
  return static_cast<double>(each * static_cast<std::uint64_t>(n)) / secs;
}

// Round trips as MdpdRtt; every publish is written at once (the client's
// setting for a request/response exchange).
double NatsRtt(const std::string& url, int n, int trips) {
  auto pairs = NatsPairs(url, n, true);
  std::vector<std::vector<double>> us(static_cast<size_t>(n));
  const std::vector<char> payload(kRttBytes, 'x');
  RunTogether(2 * n, [&](int i) {
    NatsPair& p = *pairs[static_cast<size_t>(i / 2)];
    if (i % 2 == 1) {
      for (int t = 0; t < trips; ++t) {
        natsMsg* m = p.m_pData->Next();
        natsMsg_Destroy(m);
        Check(natsConnection_Publish(p.m_pReceiver->m_pConn, p.m_strAcks.c_str(), payload.data(),
                                     static_cast<int>(payload.size())),
              "respond");
      }
      return;
    }
    for (int t = 0; t < trips; ++t) {
      auto t0 = Clock::now();
      Check(natsConnection_Publish(p.m_pSender->m_pConn, p.m_strData.c_str(), payload.data(),
                                   static_cast<int>(payload.size())),
            "request");
      natsMsg_Destroy(p.m_pAcks->Next());
      us[static_cast<size_t>(i / 2)].push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  return PooledMedian(us);
}

#endif  // SARN_BENCH_HAVE_NATS

// ---- results -----------------------------------------------------------------------------

std::map<std::string, Samples> g_mapResults;

std::string Key(const std::string& side, int n) { return side + " n=" + std::to_string(n); }

// The side (of candidates) with the highest median at n.
std::string Best(const std::vector<std::string>& candidates, int n) {
  std::string best;
  for (const std::string& c : candidates)
    if (best.empty() || g_mapResults[Key(c, n)].Median() > g_mapResults[Key(best, n)].Median()) best = c;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int rounds = Rounds();

  // The hub's modes: its default, and one thread where it has a choice.
  std::vector<HubMode> modes;
  modes.push_back(HubMode{"sarn-mdpd", {}, nullptr});
  const bool threaded = MdpdHasOption("--threads");
  if (threaded) modes.push_back(HubMode{"sarn-mdpd --threads 1", {"--threads", "1"}, nullptr});
  for (HubMode& m : modes) {
    m.m_pDaemon.reset(new MdpdDaemon());
    if (!m.m_pDaemon->Start(m.m_vecArgs)) return 1;
  }
  std::vector<std::string> mdpdSides;
  for (const HubMode& m : modes) {
    mdpdSides.push_back(m.m_strName + ", 1 per write");
    mdpdSides.push_back(m.m_strName + ", 64 per write");
  }

  std::vector<std::string> natsSides;
#ifdef SARN_BENCH_HAVE_NATS
  NatsServer nats;
  const std::string natsExe = FindNatsServer();
  if (natsExe.empty())
    std::printf("NATS side skipped: no nats-server in $PATH or /usr/sbin\n");
  else if (!nats.Start(natsExe))
    Fail("nats-server did not start");
  else
    natsSides = {"NATS, 1 per write", "NATS, default buffering"};
#else
  std::printf("NATS side skipped: built without the NATS C client (libnats-dev)\n");
#endif

  for (int r = 0; r < rounds; ++r) {
    for (int n : kPairCounts) {
      for (size_t m = 0; m < modes.size(); ++m) {
        const int port = modes[m].m_pDaemon->Port();
        g_mapResults[Key(mdpdSides[2 * m], n)].Add(MdpdStream(port, n, frames, 1));
        g_mapResults[Key(mdpdSides[2 * m + 1], n)].Add(MdpdStream(port, n, frames, kBatch));
      }
#ifdef SARN_BENCH_HAVE_NATS
      if (!natsSides.empty()) {
        g_mapResults[Key(natsSides[0], n)].Add(NatsStream(nats.Url(), n, frames, true));
        g_mapResults[Key(natsSides[1], n)].Add(NatsStream(nats.Url(), n, frames, false));
      }
#endif
    }
    for (int n : kRttPairCounts) {
      g_mapResults[Key("sarn-mdpd rtt", n)].Add(MdpdRtt(modes[0].m_pDaemon->Port(), n, trips));
#ifdef SARN_BENCH_HAVE_NATS
      if (!natsSides.empty()) g_mapResults[Key("NATS rtt", n)].Add(NatsRtt(nats.Url(), n, trips));
#endif
    }
  }

  std::printf("%llu frames of 1 KiB per run over N pairs, window %llu frames, %d rounds\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(kWindow),
              rounds);
  std::vector<std::string> sides = mdpdSides;
  sides.insert(sides.end(), natsSides.begin(), natsSides.end());
  for (int n : kPairCounts) {
    std::printf("N=%d pairs (frames/s, median [min .. max])\n", n);
    for (const std::string& s : sides) {
      const Samples& v = g_mapResults[Key(s, n)];
      std::printf("  %-34s %12.0f  [%.0f .. %.0f]\n", s.c_str(), v.Median(), v.Min(), v.Max());
    }
  }
  for (int n : kPairCounts) {
    if (natsSides.empty()) break;
    const std::string m = Best(mdpdSides, n), b = Best(natsSides, n);
    Report("mdpd_pairs_" + std::to_string(n) + "_vs_nats", "frames/s", b.c_str(),
           g_mapResults[Key(b, n)], g_mapResults[Key(m, n)], HIGHER_IS_BETTER);
    std::printf("  (best sarn-mdpd mode: %s)\n", m.c_str());
  }
  if (threaded) {
    for (int n : kPairCounts)
      Report("mdpd_threads_" + std::to_string(n), "frames/s", "--threads 1",
             g_mapResults[Key(mdpdSides[2], n)], g_mapResults[Key(mdpdSides[0], n)],
             HIGHER_IS_BETTER);
    Report("mdpd_batched_threads_16", "frames/s", "--threads 1",
           g_mapResults[Key(mdpdSides[3], 16)], g_mapResults[Key(mdpdSides[1], 16)],
           HIGHER_IS_BETTER);
  } else {
    std::printf("mdpd_threads_<N>, mdpd_batched_threads_16: this sarn-mdpd has no --threads\n");
  }
  for (int n : kRttPairCounts) {
    if (natsSides.empty()) {
      const Samples& v = g_mapResults[Key("sarn-mdpd rtt", n)];
      std::printf("round trip p50, %d pairs: sarn-mdpd %.1f us [%.1f .. %.1f]\n", n, v.Median(),
                  v.Min(), v.Max());
      continue;
    }
    Report("mdpd_rtt_p50_vs_nats_" + std::to_string(n), "us", "NATS",
           g_mapResults[Key("NATS rtt", n)], g_mapResults[Key("sarn-mdpd rtt", n)],
           LOWER_IS_BETTER);
  }
  return 0;
}
