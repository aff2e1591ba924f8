// Three hosts as network namespaces (made and removed by the test), each
// with a NATS node and a sarn-mdpd domain, processes on them:
// - fast mode: a requester on host 2 keeps requests in flight to a
//   responder on host 0 while the NATS node of host 1 is killed and host 0
//   is cut off with nftables for a while: every request is answered or
//   times out, none is answered twice, none reaches the responder twice or
//   out of order, and requests are answered again after both;
// - durable mode: a source on host 2 keeps frames flowing to a sink on host
//   0 while host 0 is cut off: once the cut heals, every frame arrives,
//   once and in order;
// - the sarn-mdpd of host 0 killed (kill -9) under a real Sarn process whose
//   address list names host 1's sarn-mdpd after its own: it registers again
//   there with its handle, and requests are answered again within a bound.
// Skipped, with the reason, when not root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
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
using Clock = std::chrono::steady_clock;

const char kServer[] = SARN_BINARY_DIR "/bin/sarn-example-server";
const int kMdpPort = 31095;
const unsigned short kResponder = 5001, kResponderHandle = 901;
const unsigned short kRequester = 5002, kRequesterHandle = 902;
// The example server answers requests to its task manager 10; the module
// bytes lead every body.
const std::string kModules("\x14\x0a", 2);
// A request times out after this long.
const int kTimeoutMs = 3000;

bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void Touch(const std::string& p) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (f != nullptr) std::fclose(f);
}

long Figure(const std::string& text, const std::string& name) {
  const std::size_t at = text.rfind(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + name.size() + 2);
}

// The time (seconds since the epoch) of the first hub log line holding
// text, from its local-time stamp "YYYY-MM-DD HH:MM:SS.mmm"; -1 without one.
double LogLineTime(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const std::size_t bol = log.rfind('\n', at);
  const std::string line = log.substr(bol == std::string::npos ? 0 : bol + 1, 23);
  struct tm t = {};
  const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  if (rest == nullptr || *rest != '.') return -1;
  t.tm_isdst = -1;
  return static_cast<double>(mktime(&t)) + std::atoi(rest + 1) / 1000.0;
}

double WallS() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long long NowMs() {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// What a role child reads from its environment.
struct RoleArgs {
  unsigned m_ulCount = 0;        // SARN_FED_COUNT: frames or requests at most
  unsigned m_ulGapUs = 1000;     // SARN_FED_GAP_US: pause between two
  std::string m_strStop;         // SARN_FED_STOP: ends the role when it appears
  std::string m_strMark;         // SARN_FED_MARK: an event the test made (a kill, a heal)
  std::string m_strCut;          // SARN_FED_CUT: present while a cut lasts
  std::size_t m_ulHost = 0;      // SARN_FED_HOST: the host the role runs in
};

// Host 0: registers, answers every request (MsgType 7, same CmdCode and SN)
// and counts what it received until the stop file appears.
int Responder(const RoleArgs& a) {
  WireClient c;
  Received r;
  if (!c.Connect(kMdpPort, nullptr, 0, 10000, NetnsHosts::Ip(a.m_ulHost).c_str()) ||
      !c.Register(kResponder, kResponderHandle, &r) || r.head.ReceiverProcHandle != kResponderHandle)
    return 2;
  Say("responder registered");
  std::set<unsigned> seen;
  unsigned duplicates = 0, outOfOrder = 0, last = 0;
  bool any = false;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  while (!FileExists(a.m_strStop) && Clock::now() < deadline) {
    if (!c.Recv(&r, 200)) continue;
    if (r.head.MsgType != MSG_REQ) continue;
    const unsigned i = r.head.CmdCode;
    if (!seen.insert(i).second) ++duplicates;
    if (any && i <= last) ++outOfOrder;
    any = true;
    last = i;
    Head ans = Request(kResponder, kResponderHandle, kRequester, kRequesterHandle, i);
    ans.type = MSG_RSP;
    ans.sn = r.sn();
    c.Send(WireFrame(ans, std::string("\x0a\x14", 2)));
  }
  Say("responder received=%zu duplicates=%u out_of_order=%u", seen.size(), duplicates, outOfOrder);
  return 0;
}

// Requests (CmdCode their number) to (kResponder, kResponderHandle), one
// per gap, until the count or the stop file; what became of each.  Requests
// sent after the mark file appeared are counted apart, with the time from
// the mark to the first answer of one of them.
int Requester(const RoleArgs& a) {
  WireClient c;
  Received r;
  if (!c.Connect(kMdpPort, nullptr, 0, 10000, NetnsHosts::Ip(a.m_ulHost).c_str()) ||
      !c.Register(kRequester, kRequesterHandle, &r) || r.head.ReceiverProcHandle != kRequesterHandle)
    return 2;
  std::vector<Clock::time_point> sentAt(a.m_ulCount);
  std::vector<int> state(a.m_ulCount, 0);  // 0 open, 1 answered, 2 failed back
  std::atomic<unsigned> sent{0};
  std::atomic<unsigned> markFrom{~0u};  // the first request sent after the mark
  std::atomic<long long> markMs{-1}, flowAgainMs{-1};
  unsigned answered = 0, failed = 0, late = 0, duplicated = 0, afterMark = 0;
  // Set once every request is out: answers are read until then plus the
  // time-out and a while more (late ones, and any that comes twice).
  std::atomic<long long> settleMs{-1};
  std::thread reader([&] {
    for (;;) {
      const long long settle = settleMs.load();
      if (settle >= 0 && NowMs() > settle) break;
      if (!c.Recv(&r, 200)) continue;
      const unsigned i = r.head.CmdCode;
      if (i >= sent.load()) continue;
      const bool inTime = Clock::now() - sentAt[i] <= std::chrono::milliseconds(kTimeoutMs);
      if (state[i] != 0) {
        ++duplicated;
      } else if (r.head.MsgType == MSG_DISPFAIL_RSP) {
        state[i] = 2;
        ++failed;
      } else if (r.head.MsgType == MSG_RSP) {
        state[i] = 1;
        if (!inTime) {
          ++late;  // after its time-out: it had failed by then
          continue;
        }
        ++answered;
        if (i >= markFrom.load()) {
          if (afterMark++ == 0) flowAgainMs = NowMs() - markMs.load();
          if (afterMark % 200 == 0) Say("answered after the mark %u", afterMark);
        }
      }
    }
  });
  for (unsigned i = 0; i < a.m_ulCount && !FileExists(a.m_strStop); ++i) {
    if (markMs.load() < 0 && FileExists(a.m_strMark)) {
      markMs = NowMs();
      markFrom = i;
    }
    Head h = Request(kRequester, kRequesterHandle, kResponder, kResponderHandle, i);
    h.sn = static_cast<unsigned short>(i);
    sentAt[i] = Clock::now();
    sent = i + 1;
    if (!c.Send(WireFrame(h, kModules + "request " + std::to_string(i)))) break;
    if ((i + 1) % 500 == 0) Say("sent %u", i + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(a.m_ulGapUs));
  }
  settleMs = NowMs() + kTimeoutMs + 5000;
  reader.join();
  const unsigned total = sent.load();
  Say("requester sent=%u answered=%u failed_back=%u timed_out=%u late=%u duplicated=%u "
      "answered_after_mark=%u flow_again_ms=%lld",
      total, answered, failed, total - answered - failed, late, duplicated, afterMark,
      flowAgainMs.load());
  return 0;
}

// Host 0, durable mode: registers as the responder and takes frames
// (CmdCode their number) until it has the count or the stop file appears.
int Sink(const RoleArgs& a) {
  WireClient c;
  Received r;
  if (!c.Connect(kMdpPort, nullptr, 0, 10000, NetnsHosts::Ip(a.m_ulHost).c_str()) ||
      !c.Register(kResponder, kResponderHandle, &r) || r.head.ReceiverProcHandle != kResponderHandle)
    return 2;
  Say("sink registered");
  std::vector<unsigned char> seen(a.m_ulCount, 0);
  unsigned received = 0, duplicates = 0, outOfOrder = 0, next = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  while (received < a.m_ulCount && !FileExists(a.m_strStop) && Clock::now() < deadline) {
    if (!c.Recv(&r, 200) || r.head.MsgType != MSG_REQ) continue;
    const unsigned i = r.head.CmdCode;
    if (i >= a.m_ulCount) continue;
    if (seen[i] != 0) {
      ++duplicates;
      continue;
    }
    seen[i] = 1;
    ++received;
    if (i != next) ++outOfOrder;
    next = i + 1;
  }
  Say("sink received=%u duplicates=%u out_of_order=%u", received, duplicates, outOfOrder);
  return 0;
}

// Host 2, durable mode: the count of frames to the sink, one per gap; the
// ones sent while the cut file was there are counted apart.  A frame the
// hub could not take (bounded unacknowledged frames) comes back as a
// dispatch failure.
int Source(const RoleArgs& a) {
  WireClient c;
  Received r;
  if (!c.Connect(kMdpPort, nullptr, 0, 10000, NetnsHosts::Ip(a.m_ulHost).c_str()) ||
      !c.Register(kRequester, kRequesterHandle, &r) || r.head.ReceiverProcHandle != kRequesterHandle)
    return 2;
  std::atomic<bool> done{false};
  std::atomic<unsigned> failed{0};
  std::thread reader([&] {
    while (!done)
      if (c.Recv(&r, 200) && r.head.MsgType == MSG_DISPFAIL_RSP) ++failed;
  });
  unsigned duringCut = 0, sent = 0;
  for (; sent < a.m_ulCount; ++sent) {
    if (FileExists(a.m_strCut)) ++duringCut;
    Head h = Request(kRequester, kRequesterHandle, kResponder, kResponderHandle, sent);
    h.sn = static_cast<unsigned short>(sent);
    if (!c.Send(WireFrame(h, kModules + "frame " + std::to_string(sent)))) break;
    if ((sent + 1) % 500 == 0) Say("sent %u", sent + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(a.m_ulGapUs));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  reader.join();
  Say("source sent=%u during_cut=%u failed_back=%u", sent, duringCut, failed.load());
  return 0;
}

// A child started in a host namespace (this program again, with
// SARN_FED_ROLE) runs its role and ends before any test runs.
const int g_iRole = [] {
  const std::string role = Env("SARN_FED_ROLE");
  if (role.empty()) return 0;
  RoleArgs a;
  a.m_ulCount = static_cast<unsigned>(std::atol(Env("SARN_FED_COUNT").c_str()));
  if (!Env("SARN_FED_GAP_US").empty()) a.m_ulGapUs = static_cast<unsigned>(std::atol(Env("SARN_FED_GAP_US").c_str()));
  a.m_strStop = Env("SARN_FED_STOP");
  a.m_strMark = Env("SARN_FED_MARK");
  a.m_strCut = Env("SARN_FED_CUT");
  a.m_ulHost = static_cast<std::size_t>(std::atol(Env("SARN_FED_HOST").c_str()));
  int rc = 2;
  if (role == "responder") rc = Responder(a);
  if (role == "requester") rc = Requester(a);
  if (role == "sink") rc = Sink(a);
  if (role == "source") rc = Source(a);
  std::exit(rc);
}();

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

class FederationHosts : public ::testing::Test {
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
  }
  void TearDown() override { m_Hosts.Remove(); }

  // Starts the domains h0..h2 (claims refreshed every claimS seconds) at
  // the same moment, as hosts booting together do, and waits until each is
  // ready.
  void StartDomains(const char* mode, int claimS) {
    for (std::size_t i = 0; i < 3; ++i) {
      std::string urls;
      for (std::size_t k = 0; k < 3; ++k)
        urls += (k ? "," : "") + std::string("nats://") + NetnsHosts::Ip((i + k) % 3) + ":4222";
      m_aMdpd[i] = m_Hosts.Exec(i,
                                {SARN_MDPD_PATH, "--listen", NetnsHosts::Ip(i) + ":" + std::to_string(kMdpPort),
                                 "--federation", urls, "--domain", "h" + std::to_string(i), "--claim-ttl",
                                 std::to_string(claimS), "--federation-mode", mode},
                                MdpdLog(i));
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(sarn_test::WaitUntil(
          [&] { return sarn_test::ReadFile(MdpdLog(i)).find(" ready") != std::string::npos; },
          std::chrono::seconds(20)))
          << sarn_test::ReadFile(MdpdLog(i)) << "\n--- NATS node " << i << ":\n"
          << sarn_test::ReadFile(NatsLog(i)).substr(0, 6000);
    }
    std::printf("%s: three domains started together, all ready after %.2f s\n", mode,
                std::chrono::duration<double>(Clock::now() - start).count());
  }

  // Starts a role of this program in host; its output file.
  std::string StartRole(const std::string& role, std::size_t host, unsigned count, unsigned gapUs = 1000) {
    const std::string out = m_Root.path() + "/" + role + ".out";
    m_Hosts.Exec(host, {SelfPath()}, out,
                 {"SARN_FED_ROLE=" + role, "SARN_FED_COUNT=" + std::to_string(count),
                  "SARN_FED_GAP_US=" + std::to_string(gapUs), "SARN_FED_STOP=" + Path("stop"),
                  "SARN_FED_MARK=" + Path("mark"), "SARN_FED_CUT=" + Path("cut"),
                  "SARN_FED_HOST=" + std::to_string(host)});
    return out;
  }

  bool WaitOut(const std::string& out, const std::string& text, std::chrono::seconds bound) {
    return sarn_test::WaitUntil([&] { return sarn_test::ReadFile(out).find(text) != std::string::npos; },
                                bound);
  }

  // Everything the hubs said about the federation, for a failure message.
  std::string HubLogs() const {
    std::string out;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string log = sarn_test::ReadFile(MdpdLog(i));
      out += "--- sarn-mdpd h" + std::to_string(i) + " (last lines):\n" +
             log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    return out;
  }

  std::string Path(const std::string& name) const { return m_Root.path() + "/" + name; }
  std::string NatsLog(std::size_t i) const {
    return m_Root.path() + "/nats" + std::to_string(m_iAttempt) + "-" + std::to_string(i) + ".log";
  }
  std::string MdpdLog(std::size_t i) const { return m_Root.path() + "/mdpd" + std::to_string(i) + ".log"; }

  sarn_test::TempSarnRoot m_Root;
  NetnsHosts m_Hosts;
  pid_t m_aNats[3] = {-1, -1, -1};
  pid_t m_aMdpd[3] = {-1, -1, -1};
  int m_iAttempt = 0;
};

TEST_F(FederationHosts, FastRequestsSurviveANodeKillAndAHostCut) {
  ASSERT_NO_FATAL_FAILURE(StartDomains("fast", 2));
  // Requests one a millisecond; the NATS node of host 1 is killed after
  // kKillAt of them, host 0 cut off after kCutAt for kCutMs.
  const unsigned kRequests = 8000, kKillAt = 1000, kCutAt = 3000;
  const int kCutMs = 2000;
  const std::string respOut = StartRole("responder", 0, 0);
  ASSERT_TRUE(WaitOut(respOut, "registered", std::chrono::seconds(20))) << sarn_test::ReadFile(respOut) << HubLogs();
  const std::string reqOut = StartRole("requester", 2, kRequests);
  auto sent = [&](unsigned n) { return WaitOut(reqOut, "sent " + std::to_string(n) + "\n", std::chrono::seconds(60)); };
  ASSERT_TRUE(sent(kKillAt)) << sarn_test::ReadFile(reqOut);
  m_Hosts.Kill(m_aNats[1]);
  ASSERT_TRUE(sent(kCutAt)) << sarn_test::ReadFile(reqOut);
  ASSERT_TRUE(m_Hosts.Cut(0, true)) << m_Hosts.Why();
  std::this_thread::sleep_for(std::chrono::milliseconds(kCutMs));  // the cut lasts this long
  ASSERT_TRUE(m_Hosts.Cut(0, false)) << m_Hosts.Why();
  Touch(Path("mark"));
  ASSERT_TRUE(WaitOut(reqOut, "requester sent=", std::chrono::seconds(60))) << sarn_test::ReadFile(reqOut);
  Touch(Path("stop"));
  ASSERT_TRUE(WaitOut(respOut, "responder received=", std::chrono::seconds(10)));
  const std::string req = sarn_test::ReadFile(reqOut), resp = sarn_test::ReadFile(respOut);
  const long answered = Figure(req, "answered"), failedBack = Figure(req, "failed_back"),
             timedOut = Figure(req, "timed_out"), late = Figure(req, "late"),
             duplicated = Figure(req, "duplicated"), tail = Figure(req, "answered_after_mark"),
             flowAgain = Figure(req, "flow_again_ms");
  const long received = Figure(resp, "received"), respDup = Figure(resp, "duplicates"),
             outOfOrder = Figure(resp, "out_of_order");
  std::printf("fast: sent %u, answered %ld, failed back %ld, timed out %ld (answered late %ld), "
              "answered twice %ld, answered after the kill and the cut %ld (first %ld ms after the "
              "heal); responder received %ld, duplicated %ld, out of order %ld, lost %ld\n",
              kRequests, answered, failedBack, timedOut, late, duplicated, tail, flowAgain, received,
              respDup, outOfOrder, static_cast<long>(kRequests) - received);
  EXPECT_EQ(static_cast<long>(kRequests), Figure(req, "sent")) << req;
  EXPECT_EQ(static_cast<long>(kRequests), answered + failedBack + timedOut) << req;
  EXPECT_EQ(0, duplicated) << req;
  EXPECT_GT(tail, 0) << "traffic continues after the node kill and the cut\n" << req;
  EXPECT_EQ(0, respDup) << resp;
  EXPECT_EQ(0, outOfOrder) << resp;
}

TEST_F(FederationHosts, DurableFramesSentDuringACutArriveOnceAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartDomains("durable", 2));
  // Frames one a millisecond (below the hub's bound of unacknowledged
  // frames in all); host 0 is cut off after kCutAt of them for kCutMs,
  // shorter than the claims' expiry (3 periods).
  const unsigned kFrames = 6000, kCutAt = 1000;
  const int kCutMs = 3000;
  // Every frame is in once the cut healed plus this bound.
  const auto kCatchUp = std::chrono::seconds(30);
  const std::string sinkOut = StartRole("sink", 0, kFrames);
  ASSERT_TRUE(WaitOut(sinkOut, "registered", std::chrono::seconds(20))) << sarn_test::ReadFile(sinkOut) << HubLogs();
  const std::string srcOut = StartRole("source", 2, kFrames);
  ASSERT_TRUE(WaitOut(srcOut, "sent " + std::to_string(kCutAt) + "\n", std::chrono::seconds(60)))
      << sarn_test::ReadFile(srcOut);
  ASSERT_TRUE(m_Hosts.Cut(0, true)) << m_Hosts.Why();
  Touch(Path("cut"));
  std::this_thread::sleep_for(std::chrono::milliseconds(kCutMs));  // the cut lasts this long
  unlink(Path("cut").c_str());
  ASSERT_TRUE(m_Hosts.Cut(0, false)) << m_Hosts.Why();
  const auto healed = Clock::now();
  ASSERT_TRUE(WaitOut(srcOut, "source sent=", std::chrono::seconds(60))) << sarn_test::ReadFile(srcOut);
  const bool complete = WaitOut(sinkOut, "sink received=", kCatchUp);
  const double catchUpS = std::chrono::duration<double>(Clock::now() - healed).count();
  if (!complete) Touch(Path("stop"));
  ASSERT_TRUE(WaitOut(sinkOut, "sink received=", std::chrono::seconds(5))) << sarn_test::ReadFile(sinkOut);
  const std::string src = sarn_test::ReadFile(srcOut), sink = sarn_test::ReadFile(sinkOut);
  const long sent = Figure(src, "sent"), duringCut = Figure(src, "during_cut"),
             failedBack = Figure(src, "failed_back");
  const long received = Figure(sink, "received"), duplicated = Figure(sink, "duplicates"),
             outOfOrder = Figure(sink, "out_of_order");
  std::printf("durable: sent %ld (%ld during the %d ms cut), failed back %ld; received %ld, "
              "duplicated %ld, out of order %ld, lost %ld; all in %.1f s after the heal\n",
              sent, duringCut, kCutMs, failedBack, received, duplicated, outOfOrder, sent - received,
              catchUpS);
  EXPECT_TRUE(complete) << "every frame within " << kCatchUp.count() << " s of the heal\n" << HubLogs();
  EXPECT_EQ(static_cast<long>(kFrames), sent) << src;
  EXPECT_GT(duringCut, 1000) << src;
  EXPECT_EQ(0, failedBack) << src;
  EXPECT_EQ(sent, received) << sink;
  EXPECT_EQ(0, duplicated) << sink;
  EXPECT_EQ(0, outOfOrder) << sink;
}

TEST_F(FederationHosts, ProcessesOfAKilledHubRegisterInTheNextDomain) {
  const int kClaimS = 2;
  ASSERT_NO_FATAL_FAILURE(StartDomains("fast", kClaimS));
  // The example server on host 0 names its own hub first and host 1's
  // second.  It tries them in order every 5 s; host 1 refuses its handle
  // until host 0's claim expired (3 periods).
  const auto kReRegisterBound = std::chrono::seconds(3 * kClaimS + 2 * 5 + 3);
  m_Root.WriteCfg("MDPAddress = " + NetnsHosts::Ip(0) + "," + NetnsHosts::Ip(1) +
                  "\nMDPTrustPort = " + std::to_string(kMdpPort) + "\n");
  const std::string srvOut = Path("server.out");
  ASSERT_GT(m_Hosts.Exec(0, {kServer, std::to_string(kResponder), std::to_string(kResponderHandle)}, srvOut), 0);
  ASSERT_TRUE(WaitOut(srvOut, "ready, handle " + std::to_string(kResponderHandle), std::chrono::seconds(20)))
      << sarn_test::ReadFile(srvOut) << HubLogs();
  // Requests one every 2 ms from host 2, until told to stop (bounded).
  const std::string reqOut = StartRole("requester", 2, 30000, 2000);
  ASSERT_TRUE(WaitOut(reqOut, "sent 1000\n", std::chrono::seconds(30))) << sarn_test::ReadFile(reqOut);
  m_Hosts.Kill(m_aMdpd[0]);
  const double killedS = WallS();
  Touch(Path("mark"));
  const std::string registered = "registered procid=" + std::to_string(kResponder) + " handle=" +
                                 std::to_string(kResponderHandle) + " (MsgType 17";
  const bool again = sarn_test::WaitUntil(
      [&] { return sarn_test::ReadFile(MdpdLog(1)).find(registered) != std::string::npos; }, kReRegisterBound);
  const double reRegisterS = LogLineTime(sarn_test::ReadFile(MdpdLog(1)), registered) - killedS;
  const bool flowing = again && WaitOut(reqOut, "answered after the mark 400\n", std::chrono::seconds(20));
  Touch(Path("stop"));
  ASSERT_TRUE(WaitOut(reqOut, "requester sent=", std::chrono::seconds(30))) << sarn_test::ReadFile(reqOut);
  const std::string req = sarn_test::ReadFile(reqOut);
  const long sent = Figure(req, "sent"), answered = Figure(req, "answered"),
             failedBack = Figure(req, "failed_back"), timedOut = Figure(req, "timed_out"),
             duplicated = Figure(req, "duplicated"), after = Figure(req, "answered_after_mark"),
             flowAgainMs = Figure(req, "flow_again_ms");
  std::printf("hub killed: re-registered in the next domain after %.1f s (bound %lld s), requests "
              "answered again %ld ms after the kill; sent %ld, answered %ld (%ld of those sent after "
              "the kill), failed back %ld, timed out %ld, answered twice %ld\n",
              reRegisterS, static_cast<long long>(kReRegisterBound.count()), flowAgainMs, sent, answered,
              after, failedBack, timedOut, duplicated);
  EXPECT_TRUE(again) << "the server registers with host 1 within " << kReRegisterBound.count() << " s\n"
                     << sarn_test::AllLogs(m_Root.path()).substr(0, 20000) << HubLogs();
  EXPECT_GT(reRegisterS, 0.0);
  EXPECT_LE(reRegisterS, static_cast<double>(kReRegisterBound.count()));
  EXPECT_TRUE(flowing) << req << HubLogs();
  EXPECT_NE(std::string::npos, sarn_test::AllLogs(m_Root.path()).find(NetnsHosts::Ip(1) + ":" + std::to_string(kMdpPort) +
                                                                      " to MDP Success"));
  EXPECT_GE(flowAgainMs, 0) << req;
  EXPECT_LE(flowAgainMs, static_cast<long>(kReRegisterBound.count()) * 1000 + 2000) << req;
  EXPECT_EQ(sent, answered + failedBack + timedOut) << req;
  EXPECT_GT(timedOut + failedBack, 0) << "requests in the outage fail: " << req;
  EXPECT_EQ(0, duplicated) << req;
}

}  // namespace
