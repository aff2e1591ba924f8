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
#include "support/prometheus_check.h"
#include "support/testutil.h"

using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

namespace {

class MdpdHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { m_lFramesBefore = SarnGetLiveFrameCount(); }
  void TearDown() override {
    EXPECT_EQ(SarnGetLiveFrameCount(), m_lFramesBefore);
    if (m_Mdpd.Running()) EXPECT_EQ(m_Mdpd.Stop(), 0) << m_Mdpd.Log();
  }

  // Starts the daemon with --http on a kernel-chosen loopback port and reads
  // that port from its "serving HTTP on" line.
  void Start(std::vector<std::string> extra = {}, size_t endpoints = 1) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--http", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/log/mdpd.log", endpoints)) << m_Mdpd.Log();
    const std::string prefix = "serving HTTP on 127.0.0.1:";
    ASSERT_TRUE(m_Mdpd.WaitLog(prefix)) << m_Mdpd.Log();
    const std::string log = m_Mdpd.Log();
    m_iHttpPort = std::atoi(log.c_str() + log.find(prefix) + prefix.size());
    ASSERT_GT(m_iHttpPort, 0);
  }

  // The body of GET path, or "" with *status 0 when no answer came.
  std::string Get(const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", m_iHttpPort);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    httplib::Result res = client.Get(path.c_str());
    if (status != nullptr) *status = res ? res->status : 0;
    return res ? res->body : std::string();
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

  sarn_test::TempSarnRoot m_Root;
  MdpdProcess m_Mdpd;
  int m_iHttpPort = 0;
  long m_lFramesBefore = 0;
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
  struct Expect {
    const char* name;
    std::map<std::string, std::string> labels;
    double value;
  };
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
  const std::string file = m_Root.path() + "/metrics.txt", out = m_Root.path() + "/promtool.out";
  std::ofstream(file) << text;
  if (std::system("command -v promtool > /dev/null 2>&1") == 0) {
    const std::string cmd = "promtool check metrics < '" + file + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << sarn_test::ReadFile(out) << text;
  } else {
    std::printf("promtool is not installed (Debian prometheus): checked by the test's parser only\n");
  }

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

}  // namespace
