// Three hosts as network namespaces (made and removed by the test), each
// with a NATS node and a sarn-mdpd domain.  A requester on host 2 keeps
// requests in flight to a responder on host 0 while the NATS node of host 1
// is killed and host 0 is cut off with nftables for a while (fast mode):
// every request is answered or times out, none is answered twice, none
// reaches the responder twice or out of order, and requests are answered
// again after both.  Skipped, with the reason, when not root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"
#include "support/child_process.h"
#include "support/mdpd_fixture.h"
#include "support/netns_hosts.h"
#include "support/testutil.h"

namespace {

using mdpd_test::Head;
using mdpd_test::Received;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;
using sarn_test::NetnsHosts;
using sarn_test::Say;

const int kMdpPort = 31095;
const unsigned short kResponder = 5001, kResponderHandle = 901;
const unsigned short kRequester = 5002, kRequesterHandle = 902;
// Requests, one every millisecond; each times out after kTimeoutMs.
const unsigned kRequests = 8000;
const int kTimeoutMs = 3000;
// The NATS node of host 1 is killed after this many requests, host 0 is cut
// off after kCutAt for kCutMs, and requests from kTailFrom on come after
// both.
const unsigned kKillAt = 1000, kCutAt = 3000, kTailFrom = 6500;
const int kCutMs = 2000;

bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The value after "name=" in text, or -1.
// The federation's lines of a sarn-mdpd log.
std::string FederationLines(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(at, nl - at);
    if (line.find("MdpdFederation") != std::string::npos) out += line + "\n";
    at = nl + 1;
  }
  return out;
}

long Figure(const std::string& text, const std::string& name) {
  const std::size_t at = text.rfind(name + "=");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + name.size() + 1);
}

// Host 0: registers, answers every request (MsgType 7, same CmdCode and SN)
// and counts what it received until stopFile appears.
int Responder(const std::string& stopFile) {
  WireClient c;
  Received r;
  if (!c.Connect(kMdpPort, nullptr, 0, 10000, NetnsHosts::Ip(0).c_str()) ||
      !c.Register(kResponder, kResponderHandle, &r) || r.head.ReceiverProcHandle != kResponderHandle)
    return 2;
  Say("responder registered");
  std::set<unsigned> seen;
  unsigned duplicates = 0, outOfOrder = 0, last = 0;
  bool any = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!FileExists(stopFile) && std::chrono::steady_clock::now() < deadline) {
    if (!c.Recv(&r, 200)) continue;
    if (r.head.MsgType != MSG_REQ) continue;
    const unsigned i = r.head.CmdCode;
    if (!seen.insert(i).second) ++duplicates;
    if (any && i <= last) ++outOfOrder;
    any = true;
    last = i;
    if (seen.size() % 500 == 0) Say("received %zu", seen.size());
    Head a = Request(kResponder, kResponderHandle, kRequester, kRequesterHandle, i);
    a.type = MSG_RSP;
    a.sn = r.sn();
    c.Send(WireFrame(a, std::string("\0\0", 2)));
  }
  Say("responder received=%zu duplicates=%u out_of_order=%u", seen.size(), duplicates, outOfOrder);
  return 0;
}

// Host 2: kRequests requests to the responder, one a millisecond, and what
// became of each.
int Requester() {
  WireClient c;
  Received r;
  if (!c.Connect(kMdpPort, nullptr, 0, 10000, NetnsHosts::Ip(2).c_str()) ||
      !c.Register(kRequester, kRequesterHandle, &r) || r.head.ReceiverProcHandle != kRequesterHandle)
    return 2;
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> sentAt(kRequests);
  std::vector<int> state(kRequests, 0);  // 0 open, 1 answered, 2 failed back, 3 timed out
  unsigned answered = 0, failed = 0, late = 0, duplicated = 0, tail = 0;
  // Set once every request is out: answers are read until then plus the
  // time-out and a while more (late ones, and any that comes twice).
  std::atomic<long long> settleMs{-1};
  auto nowMs = [] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now().time_since_epoch()).count());
  };
  std::thread reader([&] {
    for (;;) {
      const long long settle = settleMs.load();
      if (settle >= 0 && nowMs() > settle) break;
      if (!c.Recv(&r, 200)) continue;
      const unsigned i = r.head.CmdCode;
      if (i >= kRequests) continue;
      const bool inTime = Clock::now() - sentAt[i] <= std::chrono::milliseconds(kTimeoutMs);
      if (state[i] == 1 || state[i] == 2) {
        ++duplicated;
      } else if (r.head.MsgType == MSG_DISPFAIL_RSP) {
        state[i] = 2;
        ++failed;
      } else if (r.head.MsgType == MSG_RSP) {
        if (inTime && state[i] == 0) {
          state[i] = 1;
          ++answered;
          if (i >= kTailFrom) ++tail;
        } else {
          ++late;  // after its time-out: it had failed by then
          state[i] = 1;
        }
      }
    }
  });
  for (unsigned i = 0; i < kRequests; ++i) {
    Head h = Request(kRequester, kRequesterHandle, kResponder, kResponderHandle, i);
    h.sn = static_cast<unsigned short>(i);
    sentAt[i] = Clock::now();
    if (!c.Send(WireFrame(h, std::string("\0\0", 2) + "request"))) break;
    if ((i + 1) % 500 == 0) Say("sent %u", i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  settleMs = nowMs() + kTimeoutMs + 8000;
  reader.join();
  unsigned timedOut = kRequests - answered - failed;
  Say("requester sent=%u answered=%u failed_back=%u timed_out=%u late=%u duplicated=%u "
      "answered_after_events=%u",
      kRequests, answered, failed, timedOut, late, duplicated, tail);
  return 0;
}

// A child started in a host namespace (this program again, with
// SARN_FED_ROLE) runs its role and ends before any test runs.
const int g_iRole = [] {
  const char* role = std::getenv("SARN_FED_ROLE");
  if (role == nullptr) return 0;
  const char* stop = std::getenv("SARN_FED_STOP");
  std::exit(std::string(role) == "responder" ? Responder(stop != nullptr ? stop : "") : Requester());
}();

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

class FederationHosts : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string why = NetnsHosts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << "federation namespace test skipped: " << why;
    ASSERT_TRUE(m_Hosts.Create(3)) << m_Hosts.Why();
    // A node that never hears of the metadata leader (seen now and then
    // when three start at once on a busy machine) fails the attempt; the
    // next one starts the nodes afresh.
    bool up = false;
    for (m_iAttempt = 0; m_iAttempt < 3 && !up; ++m_iAttempt) {
      for (pid_t& p : m_aNats) {
        m_Hosts.Kill(p);
        p = -1;
      }
      for (std::size_t i = 0; i < 3; ++i) {
        std::string routes;
        for (std::size_t k = 0; k < 3; ++k)
          if (k != i) routes += (routes.empty() ? "" : ",") + std::string("nats://") + NetnsHosts::Ip(k) + ":6222";
        const std::string store = m_Root.path() + "/js" + std::to_string(m_iAttempt) + "-" + std::to_string(i);
        mkdir(store.c_str(), 0755);
        m_aNats[i] = m_Hosts.Exec(
            i,
            {"nats-server", "-a", NetnsHosts::Ip(i), "-p", "4222", "-n", "n" + std::to_string(i),
             "--cluster_name", "sarn-hosts", "--cluster", "nats://" + NetnsHosts::Ip(i) + ":6222",
             "--routes", routes, "-js", "-sd", store},
            NatsLog(i));
        // Each node listens before the next starts.
        sarn_test::WaitUntil([&] {
          return sarn_test::ReadFile(NatsLog(i)).find("Listening for route connections") != std::string::npos;
        });
      }
      up = sarn_test::WaitUntil(
          [&] {
            for (std::size_t i = 0; i < 3; ++i)
              if (sarn_test::ReadFile(NatsLog(i)).find("metadata leader") == std::string::npos) return false;
            return true;
          },
          std::chrono::seconds(20));
    }
    --m_iAttempt;
    ASSERT_TRUE(up) << sarn_test::ReadFile(NatsLog(0)) << "\n--- node 1:\n" << sarn_test::ReadFile(NatsLog(1))
                    << "\n--- node 2:\n" << sarn_test::ReadFile(NatsLog(2));
    // The domains start one after the other (three creating the claims
    // bucket of a fresh cluster at the same moment can leave one waiting).
    for (std::size_t i = 0; i < 3; ++i) {
      std::string urls;
      for (std::size_t k = 0; k < 3; ++k)
        urls += (k ? "," : "") + std::string("nats://") + NetnsHosts::Ip((i + k) % 3) + ":4222";
      m_Hosts.Exec(i,
                   {SARN_MDPD_PATH, "--listen", NetnsHosts::Ip(i) + ":" + std::to_string(kMdpPort),
                    "--federation", urls, "--domain", "h" + std::to_string(i), "--claim-ttl", "2",
                    "--federation-mode", GetParam()},
                   MdpdLog(i));
      ASSERT_TRUE(sarn_test::WaitUntil(
          [&] { return sarn_test::ReadFile(MdpdLog(i)).find(" ready") != std::string::npos; },
          std::chrono::seconds(40)))
          << sarn_test::ReadFile(MdpdLog(i)) << "\n--- NATS node " << i << ":\n"
          << sarn_test::ReadFile(NatsLog(i)).substr(0, 6000);
    }
  }
  void TearDown() override { m_Hosts.Remove(); }

  std::string NatsLog(std::size_t i) const {
    return m_Root.path() + "/nats" + std::to_string(m_iAttempt) + "-" + std::to_string(i) + ".log";
  }
  std::string MdpdLog(std::size_t i) const { return m_Root.path() + "/mdpd" + std::to_string(i) + ".log"; }

  sarn_test::TempSarnRoot m_Root;
  NetnsHosts m_Hosts;
  pid_t m_aNats[3] = {-1, -1, -1};
  int m_iAttempt = 0;
};

TEST_P(FederationHosts, RequestsSurviveANodeKillAndAHostCut) {
  const std::string respOut = m_Root.path() + "/responder.out";
  const std::string reqOut = m_Root.path() + "/requester.out";
  const std::string stop = m_Root.path() + "/stop";
  ASSERT_GT(m_Hosts.Exec(0, {SelfPath()}, respOut, {"SARN_FED_ROLE=responder", "SARN_FED_STOP=" + stop}), 0);
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return sarn_test::ReadFile(respOut).find("registered") != std::string::npos; },
                                   std::chrono::seconds(20)))
      << sarn_test::ReadFile(respOut) << sarn_test::ReadFile(MdpdLog(0));
  ASSERT_GT(m_Hosts.Exec(2, {SelfPath()}, reqOut, {"SARN_FED_ROLE=requester"}), 0);
  auto sent = [&](unsigned n) {
    return sarn_test::WaitUntil(
        [&] { return sarn_test::ReadFile(reqOut).find("sent " + std::to_string(n) + "\n") != std::string::npos; },
        std::chrono::seconds(60));
  };
  ASSERT_TRUE(sent(kKillAt)) << sarn_test::ReadFile(reqOut);
  m_Hosts.Kill(m_aNats[1]);
  ASSERT_TRUE(sent(kCutAt)) << sarn_test::ReadFile(reqOut);
  ASSERT_TRUE(m_Hosts.Cut(0, true)) << m_Hosts.Why();
  std::this_thread::sleep_for(std::chrono::milliseconds(kCutMs));  // the cut lasts this long
  ASSERT_TRUE(m_Hosts.Cut(0, false)) << m_Hosts.Why();
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return sarn_test::ReadFile(reqOut).find("requester sent=") != std::string::npos; },
                                   std::chrono::seconds(60)))
      << sarn_test::ReadFile(reqOut);
  FILE* f = std::fopen(stop.c_str(), "w");
  if (f != nullptr) std::fclose(f);
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return sarn_test::ReadFile(respOut).find("responder received=") != std::string::npos; },
                                   std::chrono::seconds(10)));
  const std::string req = sarn_test::ReadFile(reqOut), resp = sarn_test::ReadFile(respOut);
  const long answered = Figure(req, "answered"), failedBack = Figure(req, "failed_back"),
             timedOut = Figure(req, "timed_out"), late = Figure(req, "late"),
             duplicated = Figure(req, "duplicated"), tail = Figure(req, "answered_after_events");
  const long received = Figure(resp, "received"), respDup = Figure(resp, "duplicates"),
             outOfOrder = Figure(resp, "out_of_order");
  std::printf("%s: sent %u, answered %ld, failed back %ld, timed out %ld (answered late %ld), "
              "answered twice %ld, answered after the kill and the cut %ld; responder received %ld, "
              "duplicated %ld, out of order %ld, lost %ld\n",
              GetParam(), kRequests, answered, failedBack, timedOut, late, duplicated, tail, received,
              respDup, outOfOrder, static_cast<long>(kRequests) - received);
  EXPECT_EQ(static_cast<long>(kRequests), answered + failedBack + timedOut) << req;
  EXPECT_EQ(0, duplicated) << req;
  EXPECT_GT(tail, 0) << "traffic continues after the node kill and the cut\n" << req;
  EXPECT_EQ(0, respDup) << resp;
  EXPECT_EQ(0, outOfOrder) << resp;
}

INSTANTIATE_TEST_SUITE_P(Modes, FederationHosts, ::testing::Values("fast"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
