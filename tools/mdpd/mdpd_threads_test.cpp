// sarn-mdpd with several event loops (--threads): connections go to the
// loops in turn (the first to loop 0, the next to loop 1, ...), so a test
// places its clients on the loops it wants by the order it connects them.
// Every frame is numbered and checked; every wait is bounded.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mdpd_fixture.h"

using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::RegistrationFrame;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

namespace {

const int kLoops = 4;

class MdpdThreadsTest : public mdpd_test::MdpdFixture {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--threads",
                                     std::to_string(kLoops)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/log/mdpd.log")) << m_Mdpd.Log();
    ASSERT_TRUE(m_Mdpd.LogHas(std::to_string(kLoops) + " event loops")) << m_Mdpd.Log();
  }

  // The next connection, registered (it lands on the next loop in turn).
  std::unique_ptr<WireClient> Registered(unsigned short procId, unsigned short handle,
                                         int rcvBuf = 0) {
    std::unique_ptr<WireClient> c(new WireClient());
    EXPECT_TRUE(c->Connect(m_Mdpd.Port(), nullptr, rcvBuf));
    Received answer;
    EXPECT_TRUE(c->Register(procId, handle, &answer)) << m_Mdpd.Log();
    EXPECT_EQ(answer.head.ReceiverProcHandle, handle);
    return c;
  }
};

// Body of frame seq from sender: both numbers, then bytes that depend on them.
std::string Numbered(unsigned sender, unsigned seq) {
  std::string body = std::to_string(sender) + ":" + std::to_string(seq) + ":";
  for (unsigned i = 0; i < 40 + seq % 50; ++i) body.push_back(static_cast<char>('a' + (seq + i) % 26));
  return body;
}

TEST_F(MdpdThreadsTest, ManySendersToOneReceiverKeepEachSendersOrder) {
  Start();
  const unsigned kSenders = 6, kFrames = 1500;
  auto receiver = Registered(300, 30);  // loop 0
  std::vector<std::unique_ptr<WireClient>> senders;
  for (unsigned s = 0; s < kSenders; ++s) senders.push_back(Registered(301, 40 + s));  // loops 1, 2, 3, 0, ...
  std::atomic<bool> sendFailed{false};
  std::vector<std::thread> threads;
  for (unsigned s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (unsigned i = 0; i < kFrames && !sendFailed; ++i) {
        Head h = Request(301, static_cast<unsigned short>(40 + s), 300, 30, 9);
        h.sn = static_cast<unsigned short>(i);
        if (!senders[s]->Send(WireFrame(h, Numbered(s, i)))) sendFailed = true;
      }
    });
  std::vector<unsigned> next(kSenders, 0);
  std::string bad;
  for (unsigned n = 0; n < kSenders * kFrames && bad.empty(); ++n) {
    Received r;
    if (!receiver->Recv(&r)) {
      bad = "frame " + std::to_string(n) + " did not come";
      break;
    }
    const unsigned s = r.head.SenderProcHandle - 40u;
    if (s >= kSenders || r.body() != Numbered(s, next[s]) || r.sn() != (next[s] & 0xFFFF))
      bad = "frame " + std::to_string(n) + " from handle " + std::to_string(r.head.SenderProcHandle) +
            " out of order or damaged (expected " + std::to_string(next[s]) + ")";
    else
      ++next[s];
  }
  sendFailed = !bad.empty() || sendFailed;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(bad.empty()) << bad;
  for (unsigned s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kFrames) << s;
}

TEST_F(MdpdThreadsTest, OneSenderToManyReceiversKeepsTheOrderToEach) {
  Start();
  const unsigned kReceivers = 6, kFrames = 1500;
  auto sender = Registered(310, 50);  // loop 0
  std::vector<std::unique_ptr<WireClient>> receivers;
  for (unsigned r = 0; r < kReceivers; ++r) receivers.push_back(Registered(311, 60 + r));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned i = 0; i < kFrames && !stop; ++i)
      for (unsigned r = 0; r < kReceivers && !stop; ++r)
        if (!sender->Send(WireFrame(Request(310, 50, 311, static_cast<unsigned short>(60 + r), 9),
                                    Numbered(r, i))))
          stop = true;
  });
  std::vector<std::string> bad(kReceivers);
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < kReceivers; ++r)
    readers.emplace_back([&, r] {
      for (unsigned i = 0; i < kFrames; ++i) {
        Received got;
        if (!receivers[r]->Recv(&got)) {
          bad[r] = "frame " + std::to_string(i) + " did not come";
          return;
        }
        if (got.body() != Numbered(r, i)) {
          bad[r] = "frame " + std::to_string(i) + " out of order or damaged";
          return;
        }
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  for (unsigned r = 0; r < kReceivers; ++r) EXPECT_TRUE(bad[r].empty()) << r << ": " << bad[r];
}

// Median in microseconds of count round trips between requester and
// responder (a thread answers each request).
double MedianRoundTrip(WireClient* requester, WireClient* responder, int count) {
  std::thread echo([&] {
    for (int i = 0; i < count; ++i) {
      Received req;
      if (!responder->Recv(&req)) return;
      Head h = Request(321, 71, 320, 70, 9);
      h.type = MSG_RSP;
      h.sn = static_cast<unsigned short>(req.sn());
      if (!responder->Send(WireFrame(h, req.body()))) return;
    }
  });
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    Head h = Request(320, 70, 321, 71, 9);
    h.sn = static_cast<unsigned short>(i);
    auto t0 = std::chrono::steady_clock::now();
    Received rsp;
    if (!requester->Send(WireFrame(h, "ping")) || !requester->Recv(&rsp) || rsp.sn() != static_cast<unsigned>(i))
      break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  echo.join();
  if (us.size() != static_cast<size_t>(count)) return -1;
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

TEST_F(MdpdThreadsTest, AReceiverThatStopsReadingDoesNotSlowPairsOnOtherLoops) {
  Start({"--max-backlog", "4000000"});
  auto stalled = Registered(330, 80, 4096);  // loop 0: never reads
  auto flooder = Registered(331, 81);        // loop 1
  auto requester = Registered(320, 70);      // loop 2
  auto responder = Registered(321, 71);      // loop 3
  const double before = MedianRoundTrip(requester.get(), responder.get(), 300);
  ASSERT_GT(before, 0);

  // The flood fills the stalled receiver's backlog and goes on meeting it
  // full; the flooder drains the dispatch failures it gets back.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread flood([&] {
    const std::string big = WireFrame(Request(331, 81, 330, 80, 9), std::string(30000, 'f'));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (!flooder->Send(big)) break;
      pollfd p{flooder->Stream().get_handle(), POLLIN, 0};
      while (poll(&p, 1, 0) > 0) {
        Received r;
        if (!flooder->Recv(&r)) break;
        if (r.head.MsgType == MSG_DISPFAIL_RSP) ++failures;
      }
    }
  });
  const bool full = sarn_test::WaitUntil([&] { return failures.load() > 0; }, std::chrono::seconds(15));
  const double during = full ? MedianRoundTrip(requester.get(), responder.get(), 300) : -1;
  stop = true;
  flood.join();
  ASSERT_TRUE(full) << "the stalled receiver's backlog never filled\n" << m_Mdpd.Log();
  ASSERT_GT(during, 0);
  // A generous bound: the pair keeps its pace while another loop floods.
  EXPECT_LT(during, std::max(20000.0, 20 * before)) << "before " << before << " us, during " << during << " us";
}

TEST_F(MdpdThreadsTest, ASenderFasterThanItsReceiverOnAnotherLoopIsHeldNotRefused) {
  // A small backlog that a sender with no flow control of its own
  // overruns many times over: it is read no faster than the receiver's loop
  // writes, and nothing is refused.
  Start({"--max-backlog", "100000"});
  auto sender = Registered(340, 85);    // loop 0
  auto receiver = Registered(341, 86);  // loop 1
  const unsigned kFrames = 4000;
  std::atomic<bool> sendFailed{false};
  std::thread writer([&] {
    std::string burst;
    for (unsigned i = 0; i < kFrames && !sendFailed; ++i) {
      burst += WireFrame(Request(340, 85, 341, 86, 9), Numbered(0, i) + std::string(900, 'w'));
      if (burst.size() < 64 * 1024 && i + 1 < kFrames) continue;
      if (!sender->Send(burst)) sendFailed = true;
      burst.clear();
    }
  });
  std::string bad;
  for (unsigned i = 0; i < kFrames; ++i) {
    Received r;
    if (!receiver->Recv(&r)) {
      bad = "frame " + std::to_string(i) + " did not come";
      break;
    }
    if (r.body() != Numbered(0, i) + std::string(900, 'w')) {
      bad = "frame " + std::to_string(i) + " lost, out of order or damaged";
      break;
    }
  }
  sendFailed = sendFailed || !bad.empty();
  writer.join();
  EXPECT_TRUE(bad.empty()) << bad;
  // No dispatch failure came back to the sender.
  pollfd p{sender->Stream().get_handle(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  EXPECT_FALSE(m_Mdpd.LogHas("receiver backlog full")) << m_Mdpd.Log();
}

TEST_F(MdpdThreadsTest, TheTotalQueuedCapCountsEveryLoopAndPausesSendersWhereverTheyAre) {
  // Two senders on loops 0 and 2 fill a receiver on loop 1 that does not
  // read yet; a pair on loops 3 and 0 keeps going.
  const size_t kCap = 1 << 20;
  const unsigned kFrames = 256;
  const size_t kBody = 16 * 1024;
  Start({"--max-queued-total", "1M", "--max-backlog", "67108864"});
  auto s1 = Registered(3600, 91);                  // loop 0, connection 1
  auto r = Registered(3601, 92, 4096);             // loop 1
  auto s2 = Registered(3602, 93);                  // loop 2, connection 3
  auto p = Registered(3603, 94);                   // loop 3
  auto q = Registered(3604, 95);                   // loop 0
  std::atomic<unsigned> sent[2] = {{0}, {0}};
  auto flood = [&](unsigned which, WireClient* c, unsigned short procId, unsigned short handle) {
    for (unsigned i = 0; i < kFrames; ++i) {
      const std::string body = Numbered(which, i) + std::string(kBody, static_cast<char>(i));
      if (!c->Send(WireFrame(Request(procId, handle, 3601, 92, 9), body))) return;
      ++sent[which];
    }
  };
  std::thread t1(flood, 0, s1.get(), 3600, 91);
  std::thread t2(flood, 1, s2.get(), 3602, 93);
  const bool paused1 = m_Mdpd.WaitLog("connection 1 (procid=3600 handle=91) paused until connection 2");
  const bool paused2 = m_Mdpd.WaitLog("connection 3 (procid=3602 handle=93) paused until connection 2");
  // Frames to a receiver that reads still go through at once.
  bool pairOk = true;
  for (int i = 0; i < 50 && pairOk; ++i) {
    pairOk = p->Send(WireFrame(Request(3603, 94, 3604, 95, 9), Numbered(9, i)));
    Received got;
    pairOk = pairOk && q->Recv(&got, 2000) && got.body() == Numbered(9, i);
  }
  // The receiver reads: every frame of each sender arrives, in its order,
  // and both are let go.
  unsigned next[2] = {0, 0};
  std::string bad;
  for (unsigned n = 0; n < 2 * kFrames && bad.empty(); ++n) {
    Received got;
    if (!r->Recv(&got)) {
      bad = "frame " + std::to_string(n) + " did not come";
      break;
    }
    const unsigned which = got.head.SenderProcID == 3600 ? 0 : 1;
    const unsigned i = next[which]++;
    if (got.body() != Numbered(which, i) + std::string(kBody, static_cast<char>(i)))
      bad = "sender " + std::to_string(which) + " frame " + std::to_string(i) + " lost, out of order or damaged";
  }
  t1.join();
  t2.join();
  ASSERT_TRUE(paused1 && paused2) << m_Mdpd.Log();
  EXPECT_TRUE(pairOk) << m_Mdpd.Log();
  EXPECT_TRUE(bad.empty()) << bad;
  EXPECT_EQ(sent[0].load(), kFrames);
  EXPECT_EQ(sent[1].load(), kFrames);
  EXPECT_EQ(m_Mdpd.Stop(), 0) << m_Mdpd.Log();
  const std::string log = m_Mdpd.Log();
  EXPECT_GE(mdpd_test::Counter(log, "sender_pauses"), 2) << log;
  EXPECT_EQ(mdpd_test::Counter(log, "undeliverable"), 0) << log;
  const long long peak = mdpd_test::Counter(log, "queued_bytes_peak");
  EXPECT_GT(peak, static_cast<long long>(kCap) / 2) << log;
  // Past the cap by no more than a few frames of each sender (generous: the
  // loops count in at once).
  EXPECT_LE(peak, static_cast<long long>(kCap + 4 * (kBody + 100 + CMDMSG_STREAM_HEADLEN))) << log;
}

TEST_F(MdpdThreadsTest, SimultaneousRegistrationsOnDifferentLoopsGetOneLoopsOutcomes) {
  Start();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const unsigned short procId = static_cast<unsigned short>(400 + round);
    const unsigned short handle = static_cast<unsigned short>(90 + round);
    // Two connections on two loops (connections go to the loops in turn).
    WireClient a, b;
    ASSERT_TRUE(a.Connect(m_Mdpd.Port()));
    ASSERT_TRUE(b.Connect(m_Mdpd.Port()));
    const std::string reg = RegistrationFrame(procId, handle);
    std::mutex mutex;
    std::condition_variable cond;
    int ready = 0;
    Received ra, rb;
    bool oka = false, okb = false;
    auto go = [&](WireClient* c, Received* r, bool* ok) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        cond.notify_all();
        cond.wait_for(lock, std::chrono::seconds(10), [&] { return ready == 2; });
      }
      *ok = c->Send(reg) && c->Recv(r);
    };
    std::thread ta(go, &a, &ra, &oka), tb(go, &b, &rb, &okb);
    ta.join();
    tb.join();
    ASSERT_TRUE(oka && okb) << m_Mdpd.Log();
    // Whichever came first: the requested handle, sole and free; the other a
    // handle of its own, neither sole nor free.
    const bool aFirst = ra.head.ReceiverProcHandle == handle;
    const Received& first = aFirst ? ra : rb;
    const Received& second = aFirst ? rb : ra;
    EXPECT_EQ(first.head.ReceiverProcHandle, handle);
    EXPECT_EQ(static_cast<unsigned char>(first.body()[6]), 0x03);
    EXPECT_GE(second.head.ReceiverProcHandle, 10001);
    EXPECT_EQ(static_cast<unsigned char>(second.body()[6]), 0x00);
    // Both are live and reachable by their handles, from either loop.
    for (WireClient* from : {&a, &b}) {
      const Received& mine = from == &a ? ra : rb;
      const Received& other = from == &a ? rb : ra;
      Head h = Request(procId, mine.head.ReceiverProcHandle, procId, other.head.ReceiverProcHandle, 5);
      ASSERT_TRUE(from->Send(WireFrame(h, "hello")));
      Received got;
      ASSERT_TRUE((from == &a ? b : a).Recv(&got)) << m_Mdpd.Log();
      EXPECT_EQ(got.body(), "hello");
    }
  }
}

TEST_F(MdpdThreadsTest, AHandleOfAConnectionOnAnotherLoopPassesOnWhenItsPeerIsGone) {
  Start();
  // The holder registers and then its peer closes: the next registration,
  // always on another loop (consecutive connections are), takes the handle
  // over and the holder's own loop closes it.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const unsigned short handle = static_cast<unsigned short>(120 + round);
    auto holder = Registered(410, handle);
    holder->ShutdownWrite();
    holder->Close();
    std::unique_ptr<WireClient> next(new WireClient());
    ASSERT_TRUE(next->Connect(m_Mdpd.Port()));
    Received answer;
    // The close may reach the hub before or after the new registration:
    // either way the handle is granted.
    ASSERT_TRUE(next->Register(410, handle, &answer)) << m_Mdpd.Log();
    EXPECT_EQ(answer.head.ReceiverProcHandle, handle);
    EXPECT_EQ(static_cast<unsigned char>(answer.body()[6]) & 0x02, 0x02);
  }
}

}  // namespace
