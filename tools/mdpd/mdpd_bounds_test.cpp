// sarn-mdpd's bounds on totals, against the real daemon on 127.0.0.1: the
// memory of trickling connections, the frame deadline, connections per
// source address, the query table under a flood, the query rate, the
// rate-limited log and the total queued for all receivers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/mdpd_fixture.h"

using mdpd_test::Counter;
using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::PutBe16;
using mdpd_test::Received;
using mdpd_test::RegistrationFrame;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
// The round-trip bound under the flood: the sanitizers slow every step of
// both processes several times (ASan's p99 reached 11 ms on a busy machine
// with one event loop).  Without the query table a query cost about one
// system call per registered connection, which held the pair up for
// seconds, far past either bound.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const double kRttBoundMs = 25.0;
#else
const double kRttBoundMs = 5.0;
#endif

using Clock = std::chrono::steady_clock;

// Raises this process's descriptor limit (inherited by the daemon) towards
// want; returns the limit it has then.
rlim_t RaiseDescriptors(rlim_t want) {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// Connections a test can make when it wants want and each needs one
// descriptor here and one in the daemon; says so when it must take fewer.
int Scaled(const char* what, int want, int sanitized) {
  int n = kSanitized ? sanitized : want;
  if (kSanitized)
    std::printf("[   NOTE   ] %s: %d connections instead of %d under the sanitizers\n", what, n,
                want);
  const rlim_t limit = RaiseDescriptors(static_cast<rlim_t>(n) + 256);
  if (limit < static_cast<rlim_t>(n) + 256) {
    n = static_cast<int>(limit) - 256;
    std::printf("[   NOTE   ] %s: descriptor limit %lu, %d connections instead of %d\n", what,
                static_cast<unsigned long>(limit), n, want);
  }
  return n;
}


// An MDP query of cmd (3317 for procId, or 3327) from (spid, sph).
std::string Query(unsigned short spid, unsigned short sph, unsigned cmd, unsigned short procId) {
  Head h;
  h.spid = spid;
  h.sph = sph;
  return mdpd_test::QueryFrame(h, procId, cmd);
}

std::string Heartbeat() {
  Head h;
  h.type = MSG_HEARTBEAT;
  return WireFrame(h, "");
}

// Reads frames until the heartbeat's notice; returns the frames of type
// before it, or -1 when the notice did not come within timeoutMs each.
long FramesBeforeNotice(WireClient* c, unsigned char type, int timeoutMs = 20000) {
  long n = 0;
  for (;;) {
    Received r;
    if (!c->Recv(&r, timeoutMs)) return -1;
    if (r.head.MsgType == MSG_MDP_NOTICE) return n;
    if (r.head.MsgType == type) ++n;
  }
}

// Discards whatever c has received, without waiting.
void Drain(WireClient* c) {
  char buf[65536];
  while (recv(c->Stream().get_handle(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

class MdpdBoundsTest : public mdpd_test::MdpdFixture {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    MdpdFixture::SetUp();
  }

  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/log/mdpd.log")) << m_Mdpd.Log();
  }

  // A connected, registered client from localIp (any 127.x.y.z); null when
  // it could not register.
  std::unique_ptr<WireClient> Registered(unsigned short procId, const char* localIp = nullptr,
                                         unsigned short* handle = nullptr) {
    std::unique_ptr<WireClient> c(new WireClient());
    Received answer;
    if (!c->Connect(m_Mdpd.Port(), localIp) || !c->Register(procId, 0, &answer)) return nullptr;
    if (handle != nullptr) *handle = answer.head.ReceiverProcHandle;
    return c;
  }

  // Stops the daemon; its whole log, with the counters of its stop line.
  std::string StopAndLog() {
    EXPECT_EQ(m_Mdpd.Stop(), 0) << m_Mdpd.Log();
    return m_Mdpd.Log();
  }
};

TEST_F(MdpdBoundsTest, TricklingConnectionsHoldLittleMemory) {
  // Each connection announces a 60,000-byte frame and trickles its first
  // bytes.  Input used to be reserved 64 KiB per read, and a whole frame
  // once its header was in: about 76 KiB per connection.
  const int n = Scaled("trickling connections", 4000, 1000);
  const long kBoundKiB = kSanitized ? 32 : 8;  // per connection, all included
  // Each event loop adds its own read buffer and allocator caches as it
  // starts reading (a few MiB under the thread sanitizer): a fixed number
  // of loops, so that the figure does not depend on the cores.
  Start({"--threads", "4"});
  const long base = m_Mdpd.RssKiB();
  std::vector<std::unique_ptr<WireClient>> conns;
  std::vector<unsigned short> handles(n);
  for (int i = 0; i < n; ++i) {
    // Four source addresses: the default limit per address stays out of it.
    const std::string ip = "127.0.0." + std::to_string(2 + i % 4);
    conns.push_back(
        Registered(static_cast<unsigned short>(3000 + i % 50), ip.c_str(), &handles[i]));
    ASSERT_TRUE(conns.back()) << i << m_Mdpd.Log();
  }
  for (int i = 0; i < n; ++i) {
    const std::string frame =
        WireFrame(Request(3000 + i % 50, handles[i], 3999, 1), std::string(60000, 'x'));
    ASSERT_TRUE(conns[i]->Send(frame.substr(0, CMDMSG_STREAM_HEADLEN + 1)));
  }
  for (int round = 0; round < 4; ++round)
    for (auto& c : conns) ASSERT_TRUE(c->Send(std::string(100, 'y')));
  // The daemon has read up to here once it answers a query sent after.
  unsigned short hq = 0;
  auto asker = Registered(3998, "127.0.0.6", &hq);
  ASSERT_TRUE(asker);
  ASSERT_TRUE(asker->Send(Query(3998, hq, 3327, 0)));
  Received r;
  ASSERT_TRUE(asker->Recv(&r)) << m_Mdpd.Log();
  long peak = 0;
  for (const auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::milliseconds(300);)
    peak = std::max(peak, m_Mdpd.RssKiB());
  const double perConn = static_cast<double>(peak - base) / n;
  std::printf("[   INFO   ] %d trickling connections: RSS %ld KiB -> %ld KiB, %.1f KiB each\n", n,
              base, peak, perConn);
  EXPECT_LT(perConn, kBoundKiB) << "RSS " << base << " KiB -> " << peak << " KiB";
  EXPECT_GT(base, 0);
}

TEST_F(MdpdBoundsTest, AFrameMustCompleteWithinItsDeadline) {
  Start({"--frame-timeout", "1", "--idle-timeout", "3", "--register-timeout", "0"});
  struct Case {
    const char* name;
    bool registers;
    std::string first;  // sent at once
    std::string every;  // sent every 200 ms
    bool closed;
  };
  const std::string big = WireFrame(Request(3100, 10001, 3199, 1), std::string(1000, 'x'));
  const std::string reg = RegistrationFrame(3102, 0);
  const Case cases[] = {
      // One byte at a time kept the idle clock going for ever.
      {"a frame trickled byte by byte", true, big.substr(0, CMDMSG_STREAM_HEADLEN), "y", true},
      {"a registration trickled", false, reg.substr(0, 1), "\x00", true},
      {"heartbeats, each complete", true, "", Heartbeat(), false},
  };
  std::vector<std::unique_ptr<WireClient>> conns;
  for (const Case& c : cases) {
    if (c.registers) {
      conns.push_back(Registered(3100 + static_cast<unsigned short>(conns.size())));
    } else {
      conns.emplace_back(new WireClient());
      if (!conns.back()->Connect(m_Mdpd.Port())) conns.back().reset();
    }
    ASSERT_TRUE(conns.back()) << c.name;
    if (!c.first.empty()) {
      ASSERT_TRUE(conns.back()->Send(c.first)) << c.name;
    }
  }
  // 2.6 s of trickling: well past the frame deadline, below the idle one.
  std::vector<bool> failed(conns.size(), false);
  for (int tick = 0; tick < 13; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!failed[i]) failed[i] = !conns[i]->Send(cases[i].every);
      if (!cases[i].closed) Drain(conns[i].get());
    }
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].closed) {
      EXPECT_TRUE(conns[i]->WaitClosed(3000)) << m_Mdpd.Log();
    } else {
      EXPECT_FALSE(failed[i]);
      ASSERT_TRUE(conns[i]->Send(Heartbeat()));
      EXPECT_EQ(FramesBeforeNotice(conns[i].get(), MSG_RSP, 3000), 0) << m_Mdpd.Log();
    }
  }
  const std::string log = StopAndLog();
  EXPECT_EQ(sarn_test::CountOf(log, "closed: frame not complete within 1 s"), 2u) << log;
  EXPECT_EQ(Counter(log, "frame_timeouts"), 2) << log;
  EXPECT_EQ(Counter(log, "idle_timeouts"), 0) << log;
}

TEST_F(MdpdBoundsTest, ConnectionsPerSourceAddressAreCapped) {
  Start({"--max-conns-per-ip", "3"});
  std::vector<std::unique_ptr<WireClient>> from2;
  for (int i = 0; i < 3; ++i) {
    from2.push_back(Registered(static_cast<unsigned short>(3200 + i), "127.0.0.2"));
    ASSERT_TRUE(from2.back()) << i << m_Mdpd.Log();
  }
  WireClient fourth;
  ASSERT_TRUE(fourth.Connect(m_Mdpd.Port(), "127.0.0.2"));
  EXPECT_TRUE(fourth.WaitClosed()) << m_Mdpd.Log();
  EXPECT_TRUE(
      m_Mdpd.WaitLog("refused: 3 connections from that address already (--max-conns-per-ip)"))
      << m_Mdpd.Log();
  // Another address is not held up; a freed place is taken again.
  EXPECT_TRUE(Registered(3210, "127.0.0.3")) << m_Mdpd.Log();
  from2[0]->Close();
  ASSERT_TRUE(m_Mdpd.WaitLog("procid=3200 handle=10001 closed: peer closed")) << m_Mdpd.Log();
  EXPECT_TRUE(Registered(3211, "127.0.0.2")) << m_Mdpd.Log();
  const std::string log = StopAndLog();
  EXPECT_EQ(Counter(log, "conns_per_ip_refused"), 1) << log;

  // Without the option, one address may hold half the descriptors.
  MdpdProcess small;
  small.LimitDescriptors(64);
  ASSERT_TRUE(small.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/log/small.log"))
      << small.Log();
  EXPECT_TRUE(small.LogHas("max connections per ip 32,")) << small.Log();
  EXPECT_EQ(small.Stop(), 0);
}

TEST_F(MdpdBoundsTest, AQueryFloodLeavesAnUnrelatedPairFast) {
  // Each 3327 and 3317 answer used to cost one system call per registered
  // connection (38 ms with 19,000): a flood held every other frame up for
  // seconds.
  const int n = Scaled("registered connections", 19000, 2000);
  const int kQueriers = 10;
  Start({});
  std::vector<std::unique_ptr<WireClient>> crowd;
  for (int i = 0; i < n; ++i) {
    const std::string ip = "127.0.1." + std::to_string(1 + i % 50);
    crowd.push_back(Registered(static_cast<unsigned short>(4000 + i % 100), ip.c_str()));
    ASSERT_TRUE(crowd.back()) << i << m_Mdpd.Log();
  }
  std::vector<std::unique_ptr<WireClient>> queriers;
  std::vector<unsigned short> qh(kQueriers);
  for (int i = 0; i < kQueriers; ++i) {
    queriers.push_back(Registered(4200, "127.0.2.1", &qh[i]));
    ASSERT_TRUE(queriers.back());
  }
  unsigned short ha = 0, hb = 0;
  auto a = Registered(4300, "127.0.2.2", &ha);
  auto b = Registered(4301, "127.0.2.3", &hb);
  ASSERT_TRUE(a && b);
  // The answers come from the table and are right at this size.
  ASSERT_TRUE(queriers[0]->Send(Query(4200, qh[0], 3327, 0)));
  Received r;
  ASSERT_TRUE(queriers[0]->Recv(&r)) << m_Mdpd.Log();
  ASSERT_GE(r.wire.size(), CMDMSG_STREAM_HEADLEN + 6u);
  EXPECT_EQ(mdpd_test::GetBe32(r.body(), 2), static_cast<unsigned>(n + kQueriers + 2));
  ASSERT_TRUE(queriers[0]->Send(Query(4200, qh[0], 3317, 4007)));
  ASSERT_TRUE(queriers[0]->Recv(&r)) << m_Mdpd.Log();
  size_t handles = 0;
  const std::string groups = r.body();
  for (size_t at = 2; at + 4 <= groups.size();) {
    const unsigned len = mdpd_test::GetBe32(groups, at);
    const unsigned count = mdpd_test::GetBe16(groups, at + 4 + len);
    handles += count;
    at += 4 + len + 2 + 2 * count;
  }
  EXPECT_EQ(handles, static_cast<size_t>((n - 7 + 99) / 100));

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  auto flood = std::async(std::launch::async, [&] {
    for (int round = 0; !stop && round < 20000; ++round) {
      for (int i = 0; i < kQueriers; ++i) {
        const unsigned cmd = round % 2 == 0 ? 3327 : 3317;
        if (queriers[i]->Send(
                Query(4200, qh[i], cmd, static_cast<unsigned short>(4000 + round % 100))))
          ++sent;
        Drain(queriers[i].get());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Rounds of 200 round trips during the flood; the best round's p99 must
  // hold the bound, so that a moment of load from elsewhere on the machine
  // does not count against the daemon.
  if (kSanitized)
    std::printf("[   NOTE   ] round-trip bound %.0f ms instead of 5 ms under the sanitizers\n",
                kRttBoundMs);
  double best = 1e9;
  for (int round = 0; round < 3 && best >= kRttBoundMs; ++round) {
    std::vector<double> rtt;
    const auto t0 = Clock::now();
    while (rtt.size() < 200 && Clock::now() - t0 < std::chrono::seconds(20)) {
      const auto s = Clock::now();
      ASSERT_TRUE(a->Send(WireFrame(Request(4300, ha, 4301, hb), "\x00\x00")));
      Received got;
      ASSERT_TRUE(b->Recv(&got)) << m_Mdpd.Log();
      Head back = Request(4301, hb, 4300, ha);
      back.type = MSG_RSP;
      ASSERT_TRUE(b->Send(WireFrame(back, "\x00\x00")));
      ASSERT_TRUE(a->Recv(&got)) << m_Mdpd.Log();
      rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(rtt.empty());
    std::sort(rtt.begin(), rtt.end());
    const double p99 = rtt[rtt.size() * 99 / 100];
    best = std::min(best, p99);
    std::printf(
        "[   INFO   ] %d connections, %ld queries sent so far: pair round trip p50 %.3f ms, "
        "p99 %.3f ms\n",
        n, sent.load(), rtt[rtt.size() / 2], p99);
  }
  stop = true;
  ASSERT_EQ(flood.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(best, kRttBoundMs);
  EXPECT_GT(sent.load(), 1000);
}

TEST_F(MdpdBoundsTest, QueriesAndRegistrationsPerConnectionAreRateLimited) {
  Start({"--max-queries-per-sec", "20"});
  unsigned short h1 = 0, h2 = 0;
  auto flooder = Registered(3300, nullptr, &h1);
  auto calm = Registered(3301, nullptr, &h2);
  ASSERT_TRUE(flooder && calm);
  std::string burst;
  for (int i = 0; i < 150; ++i) burst += Query(3300, h1, 3327, 0);
  for (int i = 0; i < 50; ++i) burst += RegistrationFrame(3300, h1, MSG_REREG_REQ);
  ASSERT_TRUE(flooder->Send(burst + Heartbeat()));
  // Within the rate a query gets its answer, beyond it the dispatch failure
  // at once; a registration beyond it is dropped.
  long answered = 0, failed = 0;
  for (;;) {
    Received r;
    ASSERT_TRUE(flooder->Recv(&r)) << m_Mdpd.Log();
    if (r.head.MsgType == MSG_MDP_NOTICE) break;
    ASSERT_EQ(r.head.CmdCode, 3327u);
    if (r.head.MsgType == MSG_RSP) ++answered;
    if (r.head.MsgType == MSG_DISPFAIL_RSP && r.head.ErrCode == SARN_ERR_MDP_DISPFAIL) ++failed;
  }
  // The burst allowance, and the few tokens earned while it was read.
  EXPECT_GE(answered, 20);
  EXPECT_LE(answered, 25);
  EXPECT_EQ(answered + failed, 150);
  // Another connection has its own allowance.
  ASSERT_TRUE(calm->Send(Query(3301, h2, 3327, 0) + Heartbeat()));
  EXPECT_EQ(FramesBeforeNotice(calm.get(), MSG_RSP), 1);
  const std::string log = StopAndLog();
  EXPECT_EQ(Counter(log, "rate_limited"), 200 - answered) << log;
  EXPECT_NE(log.find("over the rate: more than 20 queries and registrations in a second "
                     "(--max-queries-per-sec); answered with MSG_DISPFAIL_RSP"),
            std::string::npos)
      << log;
}

TEST_F(MdpdBoundsTest, RepeatedEventsGrowTheLogByABoundedAmount) {
  // 100,000 of one event used to write 11.7 to 16.6 MB of log lines.
  const int kFrames = kSanitized ? 20000 : 100000;
  const long kBoundBytes = 64 * 1024;
  Start({"--admin-net", "127.0.0.2/32"});
  unsigned short h = 0;
  auto c = Registered(3400, nullptr, &h);
  ASSERT_TRUE(c);
  Head notice = Request(3400, h, 3499, 1);  // nobody is 3499
  notice.type = MSG_MDP_NOTICE;
  Head admin = Request(3400, h, 3400, h);
  admin.type = MSG_COUNTER_REQ;
  struct Case {
    const char* name;
    std::string frame;
    unsigned char answerType;
    const char* line;
  };
  const Case cases[] = {
      {"re-registrations", RegistrationFrame(3400, h), 0, "is registered already"},
      {"undeliverable frames", WireFrame(notice, "\x00\x00"), 0, "no such receiver"},
      {"refused admin frames", WireFrame(admin, "\x00\x00"), MSG_DISPFAIL_RSP,
       "not trusted for administration"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = m_Mdpd.Log().size();
    std::string all;
    all.reserve(k.frame.size() * kFrames);
    for (int i = 0; i < kFrames; ++i) all += k.frame;
    ASSERT_TRUE(c->Send(all + Heartbeat()));
    const long answers = FramesBeforeNotice(c.get(), k.answerType == 0 ? 255 : k.answerType);
    EXPECT_EQ(answers, k.answerType == 0 ? 0 : kFrames);
    const std::string log = m_Mdpd.Log();
    const long growth = static_cast<long>(log.size() - before);
    std::printf("[   INFO   ] %d %s: log grew by %ld bytes\n", kFrames, k.name, growth);
    EXPECT_LT(growth, kBoundBytes);
    EXPECT_NE(log.find(k.line, before), std::string::npos) << log.substr(before);
  }
  // The counts left out are written on their own once the storm is over:
  // "MdpdServer::AdminAllowed, N similar lines suppressed".
  EXPECT_TRUE(sarn_test::WaitUntil([&] {
    const std::string log = m_Mdpd.Log();
    const std::string name = "MdpdServer::AdminAllowed, ";
    for (size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) {
      const size_t digits = at + name.size();
      if (digits < log.size() && log[digits] >= '1' && log[digits] <= '9') return true;
    }
    return false;
  })) << m_Mdpd.Log();
  const std::string log = StopAndLog();
  EXPECT_GE(Counter(log, "log_suppressed"), 3L * kFrames - 1000) << log;
  EXPECT_EQ(Counter(log, "admin_refused"), kFrames) << log;
}

TEST_F(MdpdBoundsTest, TheTotalQueuedCapPausesSendersAndLosesNoFrame) {
  const size_t kCap = 1 << 20;
  const int kFrames = 512;
  const size_t kBody = 16 * 1024;
  Start({"--max-queued-total", "1M"});
  EXPECT_TRUE(m_Mdpd.LogHas("max queued total 1048576,")) << m_Mdpd.Log();
  unsigned short hs = 0, hr = 0, hp = 0, hq = 0;
  auto s = Registered(3500, nullptr, &hs);
  std::unique_ptr<WireClient> r(new WireClient());
  Received answer;
  ASSERT_TRUE(r->Connect(m_Mdpd.Port(), nullptr, 4096));
  ASSERT_TRUE(r->Register(3501, 0, &answer));
  hr = answer.head.ReceiverProcHandle;
  auto p = Registered(3502, nullptr, &hp);
  auto q = Registered(3503, nullptr, &hq);
  ASSERT_TRUE(s && p && q);
  // 8 MiB for a receiver that does not read yet: more than every socket
  // buffer on the way holds.
  std::atomic<int> sentFrames{0};
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFrames; ++i) {
      Head h = Request(3500, hs, 3501, hr);
      h.sn = static_cast<unsigned short>(i);
      if (!s->Send(WireFrame(h, std::string(kBody, static_cast<char>(i))))) return;
      ++sentFrames;
    }
  });
  ASSERT_TRUE(
      m_Mdpd.WaitLog("--max-queued-total 1048576: connection 1 (procid=3500 handle=10001) "
                     "paused until connection 2 (procid=3501 handle=10002"))
      << m_Mdpd.Log();
  // Frames to a receiver that reads still go through at once.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(p->Send(WireFrame(Request(3502, hp, 3503, hq), "\x00\x00")));
    Received got;
    ASSERT_TRUE(q->Recv(&got, 2000)) << m_Mdpd.Log();
  }
  // The receiver reads: every frame arrives, in order, and the sender is
  // let go.
  for (int i = 0; i < kFrames; ++i) {
    Received got;
    ASSERT_TRUE(r->Recv(&got)) << i << m_Mdpd.Log();
    ASSERT_EQ(got.sn(), static_cast<unsigned>(i));
    ASSERT_EQ(got.body(), std::string(kBody, static_cast<char>(i)));
  }
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(sentFrames.load(), kFrames);
  const std::string log = StopAndLog();
  EXPECT_GE(Counter(log, "sender_pauses"), 1) << log;
  const long long peak = Counter(log, "queued_bytes_peak");
  std::printf("[   INFO   ] queued for all receivers at most %lld bytes (cap %zu)\n", peak, kCap);
  EXPECT_GT(peak, static_cast<long long>(kCap) / 2) << log;
  // Past the cap by no more than a frame of each sender.
  EXPECT_LE(peak, static_cast<long long>(kCap + 2 * (kBody + CMDMSG_STREAM_HEADLEN))) << log;
}

}  // namespace
