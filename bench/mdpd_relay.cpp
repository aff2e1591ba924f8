// Relay cost of sarn-mdpd, against a minimal relay measured in the same run.
//
// Two clients exchange frames through a relay: one-way streaming of 1 KiB
// frames, 64 to a write (frames per second), and 64-byte request/response
// round trips (p50 and p99).  The baseline relay lives in this program: one
// thread per direction that only reads each frame's length and copies whole
// frames.  sarn-mdpd additionally registers both clients and routes every
// frame by its receiver fields.  Every streamed frame is numbered and the
// receiver checks its number and content.  The relays stay up for the whole
// run and are measured alternately, round after round: the baseline,
// sarn-mdpd with its default threads (sender and receiver on two event
// loops) and, once it has --threads, sarn-mdpd with --threads 1 (figures
// with the suffix _threads_1).
//
// sarn-mdpd is taken from $SARN_MDPD, else from ../bin/sarn-mdpd next to
// this executable (the build tree layout).  Usage: bench_mdpd_relay
// [stream-frames] [round-trips]; SARN_BENCH_ROUNDS sets the rounds (5).

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "bench_rounds.h"
#include "mdpd_bench_peer.h"
#include "sarn/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sarn_bench;

const Addr kSender{1001, 1};
const Addr kReceiver{1002, 2};

// ---- the baseline relay --------------------------------------------------

// Accepts two connections and copies whole frames between them, one thread
// per direction.
class BaselineRelay {
 public:
  bool Open() {
    m_iListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(m_iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_iListen, 8) != 0 ||
        getsockname(m_iListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    m_iPort = ntohs(addr.sin_port);
    m_Acceptor = std::thread([this] {
      m_iA = accept(m_iListen, nullptr, nullptr);
      m_iB = accept(m_iListen, nullptr, nullptr);
      int one = 1;
      setsockopt(m_iA, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      setsockopt(m_iB, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      m_AtoB = std::thread([this] { Copy(m_iA, m_iB); });
      m_BtoA = std::thread([this] { Copy(m_iB, m_iA); });
    });
    return true;
  }
  int Port() const { return m_iPort; }
  ~BaselineRelay() {
    if (m_Acceptor.joinable()) m_Acceptor.join();
    ::shutdown(m_iA, SHUT_RDWR);
    ::shutdown(m_iB, SHUT_RDWR);
    if (m_AtoB.joinable()) m_AtoB.join();
    if (m_BtoA.joinable()) m_BtoA.join();
    close(m_iA);
    close(m_iB);
    close(m_iListen);
  }

 private:
  static void Copy(int from, int to) {
    // A whole frame must fit in this buffer. If it filled up without completing one, recv would be
    // asked for zero bytes, return 0 and end this direction.
    std::vector<char> buf(256 * 1024);
    size_t have = 0;
    for (;;) {
      ssize_t n = ::recv(from, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      // whole becomes the length of the complete frames at the front of the buffer. With 2500
      // bytes of 1024-byte frames it stops at 2048; those go out in one send, and the remaining
      // 452 bytes move to the front to wait for the rest of their frame.
      size_t whole = 0;
      while (have - whole >= CMDMSG_STREAM_HEADLEN) {
        CmdMSGStreamHeader h;
        // The header is copied out because a frame can start at any offset in the buffer, where
        // reading it in place could be misaligned.
        std::memcpy(&h, buf.data() + whole, sizeof(h));
        size_t total = CMDMSG_STREAM_HEADLEN + SarnWireMsgLen(h);
        if (have - whole < total) break;
        whole += total;
      }
      if (whole > 0 && !SendAll(to, buf.data(), whole)) return;
      std::memmove(buf.data(), buf.data() + whole, have - whole);
      have -= whole;
    }
  }

  int m_iListen = -1, m_iPort = 0, m_iA = -1, m_iB = -1;
  std::thread m_Acceptor, m_AtoB, m_BtoA;
};

// A connected sender and receiver, registered when the relay is sarn-mdpd.
struct Pair {
  int m_iSender = -1, m_iReceiver = -1;
  std::uint64_t m_ulNextSeq = 0;  // of the stream, across rounds
  ~Pair() {
    if (m_iSender >= 0) close(m_iSender);
    if (m_iReceiver >= 0) close(m_iReceiver);
  }
  bool Connect(int port, bool registered) {
    m_iSender = ConnectLoopback(port);
    if (m_iSender < 0 || (registered && !Register(m_iSender, kSender))) return false;
    m_iReceiver = ConnectLoopback(port);
    return m_iReceiver >= 0 && (!registered || Register(m_iReceiver, kReceiver));
  }
};

// ---- measurements ----------------------------------------------------------

// Frames per second of frames 1 KiB frames, 64 to a write, from the pair's
// sender to its receiver, which checks each.
double Stream(Pair* pair, long frames) {
  const std::string one = MakeFrame(MSG_REQ, kSender, kReceiver, 1024 - CMDMSG_STREAM_HEADLEN);
  const size_t bodyLen = one.size() - CMDMSG_STREAM_HEADLEN;
  const int batch = 64;
  std::string chunk;
  for (int i = 0; i < batch; ++i) chunk += one;
  const long batches = frames / batch;
  const std::uint64_t first = pair->m_ulNextSeq;
  const std::uint64_t end = first + static_cast<std::uint64_t>(batches * batch);
  pair->m_ulNextSeq = end;
  std::atomic<bool> ok{true};
  auto start = Clock::now();
  std::thread writer([&] {
    std::uint64_t seq = first;
    for (long b = 0; b < batches && ok; ++b) {
      for (int i = 0; i < batch; ++i)
        NumberBody(&chunk[one.size() * i + CMDMSG_STREAM_HEADLEN], bodyLen, seq++);
      if (!SendAll(pair->m_iSender, chunk.data(), chunk.size())) ok = false;
    }
  });
  FrameReader reader(pair->m_iReceiver);
  std::uint64_t expect = first;
  std::string bad;
  while (expect < end) {
    size_t len;
    const char* f = reader.Next(&len);
    if (f == nullptr) {
      bad = "the stream ended or stalled at frame " + std::to_string(expect);
      break;
    }
    if (len != one.size() || !BodyIs(f + CMDMSG_STREAM_HEADLEN, bodyLen, expect)) {
      bad = "frame " + std::to_string(expect) + " arrived wrong (lost, reordered or damaged)";
      break;
    }
    ++expect;
  }
  auto stop = Clock::now();
  ok = ok && bad.empty();
  writer.join();
  if (!bad.empty()) Fail(bad);
  if (!ok) Fail("the stream's sender failed");
  return static_cast<double>(end - first) / std::chrono::duration<double>(stop - start).count();
}

struct Latency {
  double p50 = 0, p99 = 0;
};

// Round trips of a 64-byte request answered by a 64-byte response (the hub
// sets SenderProcIP, so only the types are compared).
Latency RoundTrips(Pair* pair, int count) {
  const std::string req = MakeFrame(MSG_REQ, kSender, kReceiver, 64 - CMDMSG_STREAM_HEADLEN);
  const std::string rsp = MakeFrame(MSG_RSP, kReceiver, kSender, 64 - CMDMSG_STREAM_HEADLEN);
  std::atomic<bool> echoOk{true};
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < count; ++i)
      if (!RecvAll(pair->m_iReceiver, buf, sizeof(buf)) ||
          HeadOf(buf).MsgType != MSG_REQ ||
          !SendAll(pair->m_iReceiver, rsp.data(), rsp.size())) {
        echoOk = false;
        return;
      }
  });
  Samples us;
  char buf[64];
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (!SendAll(pair->m_iSender, req.data(), req.size()) ||
        !RecvAll(pair->m_iSender, buf, sizeof(buf)) || HeadOf(buf).MsgType != MSG_RSP)
      break;
    us.Add(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  if (!echoOk || us.Count() != static_cast<size_t>(count)) Fail("a round trip failed");
  return Latency{us.Percentile(0.5), us.Percentile(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long frames = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = Rounds();

  BaselineRelay relay;
  if (!relay.Open()) Fail("the baseline relay cannot listen");
  // The hub with its default threads and, where it has the choice, on one
  // thread as well (the two clients then share one event loop).
  struct Hub {
    std::string m_strSuffix;
    std::vector<std::string> m_vecArgs;
    MdpdDaemon m_Daemon;
    Pair m_Pair;
    Samples m_Fps, m_P50, m_P99;
  };
  std::vector<std::unique_ptr<Hub>> hubs;
  hubs.emplace_back(new Hub{"", {}, {}, {}, {}, {}, {}});
  if (MdpdHasOption("--threads")) hubs.emplace_back(new Hub{"_threads_1", {"--threads", "1"}, {}, {}, {}, {}, {}});
  Pair base;
  if (!base.Connect(relay.Port(), false)) Fail("cannot connect to the baseline relay");
  for (auto& h : hubs) {
    if (!h->m_Daemon.Start(h->m_vecArgs)) return 1;
    if (!h->m_Pair.Connect(h->m_Daemon.Port(), true)) Fail("cannot connect and register at sarn-mdpd");
  }

  // Warm-up, then the rounds, the relays alternately.
  Stream(&base, frames / 10);
  RoundTrips(&base, trips / 10);
  for (auto& h : hubs) {
    Stream(&h->m_Pair, frames / 10);
    RoundTrips(&h->m_Pair, trips / 10);
  }
  Samples baseFps, baseP50, baseP99;
  for (int r = 0; r < rounds; ++r) {
    baseFps.Add(Stream(&base, frames));
    for (auto& h : hubs) h->m_Fps.Add(Stream(&h->m_Pair, frames));
    Latency b = RoundTrips(&base, trips);
    baseP50.Add(b.p50);
    baseP99.Add(b.p99);
    for (auto& h : hubs) {
      Latency m = RoundTrips(&h->m_Pair, trips);
      h->m_P50.Add(m.p50);
      h->m_P99.Add(m.p99);
    }
  }
  std::printf("one-way stream of %ld 1 KiB frames, 64 to a write; round trips: %d of 64 bytes\n",
              frames, trips);
  for (auto& h : hubs) {
    if (!h->m_strSuffix.empty()) std::printf("sarn-mdpd --threads 1:\n");
    Report("mdpd_stream_1k" + h->m_strSuffix, "frames/s", "baseline relay", baseFps, h->m_Fps,
           HIGHER_IS_BETTER);
    Report("mdpd_rtt_p99" + h->m_strSuffix, "us", "baseline relay", baseP99, h->m_P99,
           LOWER_IS_BETTER);
    Report("mdpd_rtt_p50" + h->m_strSuffix, "us", "baseline relay", baseP50, h->m_P50,
           LOWER_IS_BETTER);
  }
  return 0;
}
