// sarn-mdpd's HTTP endpoint against a real daemon: /metrics checked with
// promtool and the test's own parser and compared with the traffic the test
// sent; /status parsed as JSON (python3) and compared with the registered
// processes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/mdpd_fixture.h"
#include "support/nats_cluster.h"
#include "support/prometheus_check.h"
#include "support/testutil.h"

using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

namespace {

// Starts mdpd with --http on a kernel-chosen loopback port; the port, read
// from its "serving HTTP on" line, or 0.
int StartWithHttp(MdpdProcess* mdpd, std::vector<std::string> args, const std::string& log,
                  size_t endpoints = 1) {
  args.insert(args.end(), {"--http", "0"});
  if (!mdpd->Start(args, log, endpoints)) return 0;
  const std::string prefix = "serving HTTP on 127.0.0.1:";
  if (!mdpd->WaitLog(prefix)) return 0;
  const std::string text = mdpd->Log();
  return std::atoi(text.c_str() + text.find(prefix) + prefix.size());
}

// The body of GET path, or "" with *status 0 when no answer came.
std::string HttpGet(int port, const std::string& path, int* status = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  httplib::Result res = client.Get(path.c_str());
  if (status != nullptr) *status = res ? res->status : 0;
  return res ? res->body : std::string();
}

// promtool's verdict on text ("" when it accepts it or is not installed).
std::string PromtoolComplaint(const std::string& dir, const std::string& text) {
  const std::string file = dir + "/metrics.txt", out = dir + "/promtool.out";
  std::ofstream(file) << text;
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
    std::printf("promtool is not installed (Debian prometheus): checked by the test's parser only\n");
    return "";
  }
  const std::string cmd = "promtool check metrics < '" + file + "' > '" + out + "' 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : sarn_test::ReadFile(out) + "\n" + text;
}

class MdpdHttpTest : public mdpd_test::MdpdFixture {
 protected:
  // Starts the daemon with --http on a kernel-chosen loopback port.
  void Start(std::vector<std::string> extra = {}, size_t endpoints = 1) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_iHttpPort = StartWithHttp(&m_Mdpd, args, m_Root.path() + "/log/mdpd.log", endpoints);
    ASSERT_GT(m_iHttpPort, 0) << m_Mdpd.Log();
  }

  std::string Get(const std::string& path, int* status = nullptr) {
    return HttpGet(m_iHttpPort, path, status);
  }

  std::unique_ptr<WireClient> Registered(unsigned short procId, unsigned short handle) {
    std::unique_ptr<WireClient> c(new WireClient());
    EXPECT_TRUE(c->Connect(m_Mdpd.Port()));
    Received answer;
    EXPECT_TRUE(c->Register(procId, handle, &answer)) << m_Mdpd.Log();
    EXPECT_EQ(answer.head.ReceiverProcHandle, handle);
    return c;
  }

  // Runs python3 on script with the text in a file as its argument; its
  // standard output.
  std::string Python(const std::string& script, const std::string& text) {
    const std::string in = m_Root.path() + "/in.txt", py = m_Root.path() + "/script.py",
                      out = m_Root.path() + "/py.out";
    std::ofstream(in) << text;
    std::ofstream(py) << script;
    const std::string cmd = "python3 '" + py + "' '" + in + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << sarn_test::ReadFile(out);
    return sarn_test::ReadFile(out);
  }

  // Waits (bounded) until script prints expected for /status, then checks
  // that it did.
  void ExpectStatus(const std::string& script, const std::string& expected) {
    std::string got, body;
    sarn_test::WaitUntil([&] {
      int status = 0;
      body = Get("/status", &status);
      got = status == 200 ? Python(script, body) : "";
      return got == expected;
    });
    EXPECT_EQ(got, expected) << body;
  }

  int m_iHttpPort = 0;
};

// "ip:port" of the local end of c.
std::string LocalAddress(WireClient* c) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(c->Stream().get_handle(), reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The value of the sample name{labels}, or -1 when there is none.
double Value(const sarn_test::PromText& text, const std::string& name,
             const std::map<std::string, std::string>& labels = {}) {
  for (const sarn_test::PromSample& s : text.samples)
    if (s.name == name && s.labels == labels) return s.value;
  return -1;
}

// A sample the metrics must have.
struct Expect {
  const char* name;
  std::map<std::string, std::string> labels;
  double value;
};

const size_t kFrame = CMDMSG_STREAM_HEADLEN;
const size_t kRegFrame = kFrame + 17;

TEST_F(MdpdHttpTest, MetricsCountTheTrafficSentAndPassPromtool) {
  // Two loops: the connections go to them in turn, a to the first, b to the
  // second, so a's frames to b cross.
  Start({"--threads", "2"});
  auto a = Registered(1001, 5);
  auto b = Registered(1002, 6);
  const std::string body(100, 'b');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->Send(WireFrame(Request(1001, 5, 1002, 6), body)));
  for (int i = 0; i < 3; ++i) {
    Received r;
    ASSERT_TRUE(b->Recv(&r));
  }
  // To nobody: answered with a dispatch failure, one refusal.
  ASSERT_TRUE(a->Send(WireFrame(Request(1001, 5, 1003, 7), body)));
  Received fail;
  ASSERT_TRUE(a->Recv(&fail));
  ASSERT_EQ(fail.head.MsgType, MSG_DISPFAIL_RSP);

  const std::string ep = m_Mdpd.Endpoints().at(0);
  sarn_test::PromText prom;
  std::string text, err;
  // Snapshots are taken a few times a second: wait for the one that has it all.
  const bool seen = sarn_test::WaitUntil([&] {
    text = Get("/metrics");
    prom = sarn_test::PromText();
    return sarn_test::ParsePrometheus(text, &prom, &err) &&
           Value(prom, "sarn_mdpd_frames_out_total", {{"procid", "1001"}}) == 2 &&
           Value(prom, "sarn_mdpd_frames_out_total", {{"procid", "1002"}}) == 4;
  });
  ASSERT_TRUE(seen) << err << "\n" << text;
  const Expect expected[] = {
      {"sarn_mdpd_connections", {{"endpoint", ep}}, 2},
      {"sarn_mdpd_registered_processes", {}, 2},
      {"sarn_mdpd_frames_in_total", {{"procid", "1001"}}, 5},
      {"sarn_mdpd_bytes_in_total", {{"procid", "1001"}}, kRegFrame + 4 * (kFrame + 100)},
      {"sarn_mdpd_bytes_out_total", {{"procid", "1001"}}, kRegFrame + kFrame + 2},
      {"sarn_mdpd_frames_in_total", {{"procid", "1002"}}, 1},
      {"sarn_mdpd_bytes_in_total", {{"procid", "1002"}}, kRegFrame},
      {"sarn_mdpd_bytes_out_total", {{"procid", "1002"}}, kRegFrame + 3 * (kFrame + 100)},
      {"sarn_mdpd_refusals_total", {{"reason", "no_receiver"}}, 1},
      {"sarn_mdpd_loop_frames_crossed_total", {{"loop", "0"}}, 3},
      {"sarn_mdpd_loop_frames_crossed_total", {{"loop", "1"}}, 0},
      {"sarn_mdpd_undeliverable_total", {}, 1},
      {"sarn_mdpd_conns_accepted_total", {}, 2},
  };
  for (const Expect& e : expected) EXPECT_EQ(Value(prom, e.name, e.labels), e.value) << e.name << "\n" << text;
  for (const char* loop : {"0", "1"}) {
    EXPECT_GT(Value(prom, "sarn_mdpd_loop_iterations_total", {{"loop", loop}}), 0) << text;
    EXPECT_GE(Value(prom, "sarn_mdpd_loop_busy_seconds_total", {{"loop", loop}}), 0) << text;
  }
  EXPECT_EQ(Value(prom, "sarn_mdpd_queued_bytes"), 0) << text;
  EXPECT_EQ(prom.type["sarn_mdpd_frames_in_total"], "counter");
  EXPECT_EQ(prom.type["sarn_mdpd_queued_bytes"], "gauge");

  // Prometheus's own checker accepts the text as it is.
  EXPECT_EQ(PromtoolComplaint(m_Root.path(), text), "");
  EXPECT_EQ(prom.type.count("sarn_mdpd_federation_info"), 0u) << "federation metrics without --federation";

  // A closed connection leaves the gauges; its counters stay.
  b->Close();
  ASSERT_TRUE(sarn_test::WaitUntil([&] {
    text = Get("/metrics");
    prom = sarn_test::PromText();
    return sarn_test::ParsePrometheus(text, &prom, &err) &&
           Value(prom, "sarn_mdpd_registered_processes") == 1;
  })) << text;
  EXPECT_EQ(Value(prom, "sarn_mdpd_connections", {{"endpoint", ep}}), 1) << text;
  EXPECT_EQ(Value(prom, "sarn_mdpd_frames_out_total", {{"procid", "1002"}}), 4) << text;
  EXPECT_EQ(Value(prom, "sarn_mdpd_frames_in_total", {{"procid", "1002"}}), 1) << text;
}

TEST_F(MdpdHttpTest, StatusListsTheRegisteredProcessesAsJson) {
  Start();
  auto a = Registered(1001, 5);
  auto b = Registered(1002, 6);
  auto c = Registered(1002, 7);
  ASSERT_TRUE(a->Send(WireFrame(Request(1001, 5, 1002, 7), std::string(10, 'x'))));
  Received r;
  ASSERT_TRUE(c->Recv(&r));
  // One line per process, then the endpoints, in the order of the JSON.
  const std::string script =
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "assert d['uptime_seconds'] >= 0\n"
      "for p in d['processes']:\n"
      "    print(p['procid'], p['handle'], p['peer'], p['tls'], p['tls_identity'], p['leaving'],\n"
      "          p['frames_in'], p['frames_out'], p['bytes_in'], p['bytes_out'], p['queued_bytes'])\n"
      "for e in d['endpoints']:\n"
      "    print('endpoint', e['address'], e['tls'], e['connections'])\n";
  const std::string ep = m_Mdpd.Endpoints().at(0);
  const std::string reg = std::to_string(kRegFrame);
  const std::string expected =
      "1001 5 " + LocalAddress(a.get()) + " False None False 2 1 " +
      std::to_string(kRegFrame + kFrame + 10) + " " + reg + " 0\n" +
      "1002 6 " + LocalAddress(b.get()) + " False None False 1 1 " + reg + " " + reg + " 0\n" +
      "1002 7 " + LocalAddress(c.get()) + " False None False 1 2 " + reg + " " +
      std::to_string(kRegFrame + kFrame + 10) + " 0\n" + "endpoint " + ep + " False 3\n";
  ExpectStatus(script, expected);

  // Unknown paths are not found.
  int status = 0;
  Get("/nothing", &status);
  EXPECT_EQ(status, 404);
}

TEST_F(MdpdHttpTest, StatusShowsTheTlsIdentityOfAProcess) {
  mdpd_test::MdpdTls tls(m_Root.path() + "/pki");
  ASSERT_TRUE(tls.ok());
  sarn_test::TestCert client;
  ASSERT_TRUE(tls.Issue("client", "", &client));
  std::vector<std::string> fingerprints;
  ASSERT_EQ(SARN_SSL_CertFileSha256(client.cert, &fingerprints), 0);
  ASSERT_EQ(fingerprints.size(), 1u);
  Start({"--tls-listen", "127.0.0.1:0", "--tls-dir", tls.dir()}, 2);
  WireClient c;
  ASSERT_TRUE(c.ConnectTls(m_Mdpd.Port(1), tls.ClientOption(client))) << m_Mdpd.Log();
  Received answer;
  ASSERT_TRUE(c.Register(1201, 9, &answer)) << m_Mdpd.Log();
  auto plain = Registered(1202, 10);
  const std::string script =
      "import json, sys\n"
      "for p in json.load(open(sys.argv[1]))['processes']:\n"
      "    print(p['procid'], p['handle'], p['tls'], p['tls_identity'], p['endpoint'])\n";
  const std::string expected = "1201 9 True " + fingerprints[0] + " " + m_Mdpd.Endpoints().at(1) +
                               "\n1202 10 False None " + m_Mdpd.Endpoints().at(0) + "\n";
  ExpectStatus(script, expected);
}

TEST_F(MdpdHttpTest, HttpOptionChecks) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* output;
  };
  const int busy = sarn_test::FreeLoopbackPort();
  const std::string busyRefusal = "cannot listen for HTTP on 127.0.0.1:" + std::to_string(busy);
  // Holds the port, so that the daemon cannot bind it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(busy));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const Case cases[] = {
      {{"--http", "web"}, 2, "bad --http value 'web' (expected [HOST:]PORT)"},
      {{"--http", "127.0.0.1:70000"}, 2, "bad --http value '127.0.0.1:70000'"},
      {{"--http"}, 2, "missing value for --http"},
      {{"--http", std::to_string(busy)}, 1, busyRefusal.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    MdpdProcess mdpd;
    EXPECT_FALSE(mdpd.Start(args, m_Root.path() + "/log/cli.log", 2));
    EXPECT_EQ(mdpd.Wait(), c.exit);
    EXPECT_TRUE(mdpd.LogHas(c.output)) << mdpd.Log();
  }
  close(holder);
}

// Two domains on a three-node NATS cluster, each serving HTTP: the
// federation's counters match the frames that crossed, in both modes.
class MdpdHttpFederationTest : public MdpdHttpTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new sarn_test::TempSarnRoot();
    s_pCluster = new sarn_test::NatsCluster();
    s_bUp = s_pCluster->Start(s_pDir->path());
  }
  static void TearDownTestSuite() {
    delete s_pCluster;
    delete s_pDir;
  }
  void TearDown() override {
    for (MdpdProcess* p : {&m_A, &m_B}) {
      if (p->Running()) {
        EXPECT_EQ(p->Stop(), 0) << p->Log();
      }
    }
    MdpdHttpTest::TearDown();
  }
  struct Domain {
    MdpdProcess* mdpd;
    std::string name;
    std::size_t node;  // the NATS node it connects to first
    int http;          // its HTTP port, once started
  };
  // Starts the domains in mode, each serving HTTP, and waits until they are ready.
  void StartDomains(std::vector<Domain>* domains, const std::string& mode) {
    ASSERT_TRUE(s_bUp) << s_pCluster->Why();
    for (Domain& d : *domains) {
      d.http = StartWithHttp(d.mdpd,
                             {"--listen", "127.0.0.1:0", "--federation", s_pCluster->Urls(d.node),
                              "--domain", d.name, "--federation-mode", mode},
                             m_Root.path() + "/log/" + d.name + ".log");
      ASSERT_GT(d.http, 0) << d.mdpd->Log();
    }
    for (Domain& d : *domains)
      ASSERT_TRUE(sarn_test::WaitUntil([&] { return d.mdpd->LogHas("domain " + d.name + " ready"); },
                                       std::chrono::seconds(20)))
          << d.mdpd->Log();
  }
  static sarn_test::TempSarnRoot* s_pDir;
  static sarn_test::NatsCluster* s_pCluster;
  static bool s_bUp;
  MdpdProcess m_A, m_B;
};
sarn_test::TempSarnRoot* MdpdHttpFederationTest::s_pDir = nullptr;
sarn_test::NatsCluster* MdpdHttpFederationTest::s_pCluster = nullptr;
bool MdpdHttpFederationTest::s_bUp = false;

TEST_P(MdpdHttpFederationTest, CountersMatchTheCrossDomainTraffic) {
  const std::string mode = GetParam();
  const std::string nameA = "ha-" + mode, nameB = "hb-" + mode;
  std::vector<Domain> domains = {{&m_A, nameA, 0, 0}, {&m_B, nameB, 1, 0}};
  ASSERT_NO_FATAL_FAILURE(StartDomains(&domains, mode));
  // The server in A, the client in B.
  WireClient server, client;
  Received answer;
  ASSERT_TRUE(server.Connect(m_A.Port()));
  ASSERT_TRUE(server.Register(1002, 6, &answer)) << m_A.Log();
  ASSERT_EQ(answer.head.ReceiverProcHandle, 6);
  ASSERT_TRUE(client.Connect(m_B.Port()));
  ASSERT_TRUE(client.Register(1001, 5, &answer)) << m_B.Log();
  ASSERT_EQ(answer.head.ReceiverProcHandle, 5);

  // The requests in one write: more than one NATS message's worth, so that
  // they cross in several batches.
  const int kRequests = 150, kAnswers = 5;
  const std::size_t kRequestBody = 1000, kAnswerBody = 10;
  auto body = [&](int i) {
    std::string b = std::to_string(i) + "-";
    b.resize(kRequestBody, static_cast<char>('a' + i % 26));
    return b;
  };
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += WireFrame(Request(1001, 5, 1002, 6), body(i));
  ASSERT_TRUE(client.Send(burst));
  for (int i = 0; i < kRequests; ++i) {
    Received r;
    ASSERT_TRUE(server.Recv(&r)) << "request " << i << "\n" << m_A.Log() << m_B.Log();
    ASSERT_EQ(r.body(), body(i)) << "request " << i;
  }
  for (int i = 0; i < kAnswers; ++i)
    ASSERT_TRUE(server.Send(WireFrame(Request(1002, 6, 1001, 5), std::string(kAnswerBody, 'A' + i))));
  for (int i = 0; i < kAnswers; ++i) {
    Received r;
    ASSERT_TRUE(client.Recv(&r)) << "answer " << i << "\n" << m_A.Log() << m_B.Log();
    ASSERT_EQ(r.body(), std::string(kAnswerBody, 'A' + i));
  }

  // What each domain sent (acknowledged, in durable mode) and received.
  const bool durable = mode == "durable";
  // The requests' bytes fill at least three messages of at most 60 KiB.
  struct Side {
    Domain* self;
    const std::string& peer;
    double framesOut, bytesOut, framesIn, bytesIn, minMessagesOut;
  } sides[] = {
      {&domains[0], nameB, kAnswers, kAnswers * (kFrame + kAnswerBody), kRequests,
       kRequests * (kFrame + kRequestBody), 1},
      {&domains[1], nameA, kRequests, kRequests * (kFrame + kRequestBody), kAnswers,
       kAnswers * (kFrame + kAnswerBody), 3},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.self->name);
    sarn_test::PromText prom;
    std::string text, err;
    const std::map<std::string, std::string> peer = {{"peer", side.peer}};
    const bool seen = sarn_test::WaitUntil([&] {
      text = HttpGet(side.self->http, "/metrics");
      prom = sarn_test::PromText();
      return sarn_test::ParsePrometheus(text, &prom, &err) &&
             Value(prom, "sarn_mdpd_federation_frames_out_total", peer) == side.framesOut &&
             Value(prom, "sarn_mdpd_federation_frames_in_total", peer) == side.framesIn;
    });
    ASSERT_TRUE(seen) << err << "\n" << text;
    const Expect expected[] = {
        {"sarn_mdpd_federation_info", {{"domain", side.self->name}, {"mode", mode}}, 1},
        {"sarn_mdpd_federation_ready", {}, 1},
        {"sarn_mdpd_federation_bytes_out_total", peer, side.bytesOut},
        {"sarn_mdpd_federation_bytes_in_total", peer, side.bytesIn},
        {"sarn_mdpd_federation_publish_failures_total", {}, 0},
        {"sarn_mdpd_federation_inbound_dropped_total", {}, 0},
        {"sarn_mdpd_federation_acknowledged_frames_total", {}, durable ? side.framesOut : 0},
        {"sarn_mdpd_federation_unacknowledged_frames", {}, 0},
        {"sarn_mdpd_federation_given_up_frames_total", {}, 0},
        {"sarn_mdpd_federation_duplicate_frames_total", {}, 0},
        {"sarn_mdpd_federation_held_frames", {}, 0},
        {"sarn_mdpd_federation_claims_total", {{"outcome", "taken"}}, 1},
        {"sarn_mdpd_federation_claims_total", {{"outcome", "refused"}}, 0},
        {"sarn_mdpd_federation_claims_total", {{"outcome", "lost"}}, 0},
    };
    for (const Expect& e : expected)
      EXPECT_EQ(Value(prom, e.name, e.labels), e.value) << e.name << "\n" << text;
    // Every durable message that carried frames out was acknowledged once
    // (one message per batch: at most one per frame).
    const double acks = Value(prom, "sarn_mdpd_federation_ack_seconds_count");
    EXPECT_EQ(Value(prom, "sarn_mdpd_federation_ack_seconds_bucket", {{"le", "+Inf"}}), acks) << text;
    if (durable) {
      EXPECT_GE(acks, side.minMessagesOut) << text;
      EXPECT_LE(acks, side.framesOut) << text;
      EXPECT_GT(Value(prom, "sarn_mdpd_federation_ack_seconds_sum"), 0) << text;
    } else {
      EXPECT_EQ(acks, 0) << text;
    }
    EXPECT_EQ(prom.type["sarn_mdpd_federation_ack_seconds"], "histogram");
    EXPECT_EQ(PromtoolComplaint(m_Root.path(), text), "");

    // /status names the domain and its traffic with the peer.
    const std::string script =
        "import json, sys\n"
        "f = json.load(open(sys.argv[1]))['federation']\n"
        "print(f['domain'], f['mode'], f['ready'], f['unacknowledged_frames'])\n"
        "for p in f['peers']:\n"
        "    print(p['domain'], p['frames_out'], p['bytes_out'], p['frames_in'], p['bytes_in'])\n";
    char line[256];
    std::snprintf(line, sizeof(line), "%s %s True 0\n%s %.0f %.0f %.0f %.0f\n", side.self->name.c_str(),
                  mode.c_str(), side.peer.c_str(), side.framesOut, side.bytesOut, side.framesIn,
                  side.bytesIn);
    EXPECT_EQ(Python(script, HttpGet(side.self->http, "/status")), line);
  }
}

// Durable mode, one domain sending to two others in turn: each receiving
// domain gets its frames at once and in order, with nothing counted lost
// (the frames of a run are numbered per receiving domain).
TEST_F(MdpdHttpFederationTest, DurableFramesToTwoDomainsLeaveNoGaps) {
  MdpdProcess c;
  std::vector<Domain> domains = {{&m_A, "gap-a", 0, 0}, {&m_B, "gap-b", 1, 0}, {&c, "gap-c", 2, 0}};
  ASSERT_NO_FATAL_FAILURE(StartDomains(&domains, "durable"));
  // The sender in B, a receiver in A (handle 6) and one in C (handle 7).
  WireClient sender, inA, inC;
  Received answer;
  ASSERT_TRUE(inA.Connect(m_A.Port()) && inA.Register(1002, 6, &answer)) << m_A.Log();
  ASSERT_TRUE(inC.Connect(c.Port()) && inC.Register(1002, 7, &answer)) << c.Log();
  ASSERT_TRUE(sender.Connect(m_B.Port()) && sender.Register(1001, 5, &answer)) << m_B.Log();
  const int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    const unsigned short to = i % 2 == 0 ? 6 : 7;
    ASSERT_TRUE(sender.Send(WireFrame(Request(1001, 5, 1002, to), "frame " + std::to_string(i))));
  }
  for (int i = 0; i < kFrames; ++i) {
    Received r;
    WireClient& receiver = i % 2 == 0 ? inA : inC;
    // Well within the 10 s a frame that came ahead of a missing one waits.
    ASSERT_TRUE(receiver.Recv(&r, 5000)) << "frame " << i << "\n" << m_A.Log() << c.Log();
    ASSERT_EQ(r.body(), "frame " + std::to_string(i));
  }
  for (Domain* d : {&domains[0], &domains[2]}) {
    SCOPED_TRACE(d->name);
    sarn_test::PromText prom;
    std::string text, err;
    ASSERT_TRUE(sarn_test::WaitUntil([&] {
      text = HttpGet(d->http, "/metrics");
      prom = sarn_test::PromText();
      return sarn_test::ParsePrometheus(text, &prom, &err) &&
             Value(prom, "sarn_mdpd_federation_frames_in_total", {{"peer", "gap-b"}}) == kFrames / 2;
    })) << err << "\n" << text;
    EXPECT_EQ(Value(prom, "sarn_mdpd_federation_lost_frames_total"), 0) << text;
    EXPECT_EQ(Value(prom, "sarn_mdpd_federation_duplicate_frames_total"), 0) << text;
  }
  EXPECT_EQ(c.Stop(), 0) << c.Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, MdpdHttpFederationTest, ::testing::Values("fast", "durable"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
