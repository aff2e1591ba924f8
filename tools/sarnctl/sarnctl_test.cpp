// sarnctl's pieces that need no MDP: where it finds the MDP, the request
// codes it sends, and its output.  The command against a real sarn-mdpd and
// a real process is tested in tests/sarnctl_process_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sarnctl/sarnctl_config.h"
#include "sarnctl/sarnctl_format.h"
#include "sarnctl/sarnctl_query.h"
#include "support/prometheus_check.h"
#include "support/testutil.h"

namespace {

std::string Addresses(const std::vector<SarnCtlAddress>& addrs) {
  std::string out;
  for (const SarnCtlAddress& a : addrs)
    out += a.m_strUnixPath.empty() ? a.m_strHost + ":" + std::to_string(a.m_usPort) +
                                         (a.m_bTls ? "+tls " : " ")
                                   : "unix:" + a.m_strUnixPath + " ";
  return out;
}

TEST(SarnCtlConfigTest, AddressListFromSarnCfgOrFlags) {
  struct Case {
    const char* cfg;
    std::vector<std::string> mdp;
    const char* addresses;  // "" when the resolve fails
    const char* error;
  };
  const Case cases[] = {
      {"MDPAddress = 127.0.0.1, 127.0.0.1 ,\nMDPTrustPort = 4000\n", {},
       "127.0.0.1:4000 127.0.0.1:4000 ", ""},
      {"MDPAddress = 127.0.0.1\n", {}, "127.0.0.1:31095 ", ""},
      {"MDPAddress = 127.0.0.1\nMDPTrustPort = 4000\n", {"127.0.0.1:5000", "localhost"},
       "127.0.0.1:5000 localhost:4000 ", ""},
      {"", {"127.0.0.1:6000"}, "127.0.0.1:6000 ", ""},
      {"", {}, "", "no MDP address: give --mdp HOST[:PORT] or set MDPAddress in "},
      {"MDPAddress = 127.0.0.1\nMDPTrustPort = 70000\n", {}, "", "MDPTrustPort '70000' in "},
      {"", {"127.0.0.1:x"}, "", "bad MDP address '127.0.0.1:x'"},
      {"", {":4000"}, "", "bad MDP address ':4000' (no host)"},
      {"MDPTrustPort = 4000\n", {"unix:/run/sarn/admin.sock", "127.0.0.1"},
       "unix:/run/sarn/admin.sock 127.0.0.1:4000 ", ""},
      {"", {"unix:"}, "", "bad MDP address 'unix:' (no socket path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg + std::string(" / ") + (c.mdp.empty() ? "" : c.mdp[0]));
    sarn_test::TempSarnRoot root(c.cfg);
    SarnCtlSettings s;
    s.m_vecMdp = c.mdp;
    std::vector<SarnCtlAddress> addrs;
    SARN_SSL_Option tls;
    std::string err;
    const bool ok = SarnCtlResolve(s, &addrs, &tls, &err);
    EXPECT_EQ(ok, *c.addresses != '\0') << err;
    if (ok) {
      EXPECT_EQ(Addresses(addrs), c.addresses);
      EXPECT_FALSE(tls.enable_ssl());
    } else {
      EXPECT_EQ(err.find(c.error), 0u) << err;
    }
  }
}

TEST(SarnCtlConfigTest, TlsSettingsFromSarnSslCfgPathOrFlag) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" auth_peer=\"true\" "
      "session_timeout=\"77\"><ca_file>ca.pem</ca_file></sslOption>\n";
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nSarnSslCfgPath = mytls\n");
  SarnCtlSettings s;
  s.m_iTls = SARNCTL_TLS_ON;
  std::vector<SarnCtlAddress> addrs;
  SARN_SSL_Option tls;
  std::string err;
  // Nothing at $SARN/etc/mytls yet.
  EXPECT_FALSE(SarnCtlResolve(s, &addrs, &tls, &err));
  EXPECT_EQ(err, "cannot load the TLS settings " + root.etc() + "/mytls/option.xml");

  root.WriteFile("etc/mytls/option.xml", xml);
  ASSERT_TRUE(SarnCtlResolve(s, &addrs, &tls, &err)) << err;
  EXPECT_EQ(Addresses(addrs), "127.0.0.1:31095+tls ");
  EXPECT_TRUE(tls.enable_ssl());
  EXPECT_EQ(tls.get_session_timeout(), 77);
  EXPECT_EQ(std::string(tls.get_ca_file()), root.etc() + "/mytls/ca.pem");

  // --tls-dir wins over the key.
  root.WriteFile("other/option.xml", xml);
  s.m_strTlsDir = root.path() + "/other";
  ASSERT_TRUE(SarnCtlResolve(s, &addrs, &tls, &err)) << err;
  EXPECT_EQ(std::string(tls.get_ca_file()), root.path() + "/other/ca.pem");
}

// Whether the addresses are TLS: --tls and --no-tls, else MDPTls read as a
// process reads it (an integer above 0, or a value that is no integer).
TEST(SarnCtlConfigTest, TlsFromMdpTlsOrTheFlags) {
  struct Case {
    const char* mdpTls;  // the value of MDPTls; null: no such line
    int flag;
    bool tls;
  };
  const Case cases[] = {
      {nullptr, SARNCTL_TLS_CFG, false}, {"0", SARNCTL_TLS_CFG, false},
      {"1", SARNCTL_TLS_CFG, true},      {"2", SARNCTL_TLS_CFG, true},
      {"-1", SARNCTL_TLS_CFG, false},    {"yes", SARNCTL_TLS_CFG, true},
      {"1", SARNCTL_TLS_OFF, false},     {"yes", SARNCTL_TLS_OFF, false},
      {nullptr, SARNCTL_TLS_ON, true},   {"0", SARNCTL_TLS_ON, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mdpTls == nullptr ? "(none)" : c.mdpTls) + " / " +
                 std::to_string(c.flag));
    const std::string key = c.mdpTls == nullptr ? "" : "MDPTls = " + std::string(c.mdpTls) + "\n";
    sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\n" + key);
    root.WriteFile("etc/ssl/option.xml",
                   "<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" auth_peer=\"false\"/>\n");
    SarnCtlSettings s;
    s.m_iTls = c.flag;
    std::vector<SarnCtlAddress> addrs;
    SARN_SSL_Option tls;
    std::string err;
    ASSERT_TRUE(SarnCtlResolve(s, &addrs, &tls, &err)) << err;
    EXPECT_EQ(Addresses(addrs), c.tls ? "127.0.0.1:31095+tls " : "127.0.0.1:31095 ");
    EXPECT_EQ(tls.enable_ssl(), c.tls);
  }
}

TEST(SarnCtlQueryTest, DumpAndTraceRequestCodes) {
  struct Case {
    const char* what;
    std::vector<unsigned int> codes;
  };
  // The vectors are compared element by element, so "all" must give its codes in the order 1, 2,
  // 3.
  const Case dumps[] = {{"info", {1}}, {"arrivals", {2}}, {"globals", {3}}, {"all", {1, 2, 3}}};
  for (const Case& c : dumps) {
    std::vector<unsigned int> codes;
    ASSERT_TRUE(SarnCtlDumpCodes(c.what, &codes)) << c.what;
    EXPECT_EQ(codes, c.codes) << c.what;
  }
  std::vector<unsigned int> codes;
  EXPECT_FALSE(SarnCtlDumpCodes("everything", &codes));

  // Indexed by trace level. The codes are not consecutive: level 0 gives 4 but level 1 gives 11,
  // so a code cannot be computed as a base plus the level.
  const unsigned int levels[] = {4, 11, 12, 13};
  for (int level = 0; level <= 3; ++level) {
    unsigned int code = 0;
    ASSERT_TRUE(SarnCtlTraceCode(level, &code));
    EXPECT_EQ(code, levels[level]) << level;
  }
  unsigned int code = 0;
  // 4 and -1 are the nearest values outside the accepted range of 0 to 3.
  EXPECT_FALSE(SarnCtlTraceCode(4, &code));
  EXPECT_FALSE(SarnCtlTraceCode(-1, &code));
}

SarnCtlTarget Target() {
  SarnCtlTarget t;
  t.m_usProcID = 1001;
  t.m_usHandle = 10001;
  t.m_strAddress = "127.0.0.1";
  return t;
}

std::vector<unsigned int> Values() {
  std::vector<unsigned int> v(SARNCTL_COUNTER_COUNT, 0);
  for (int i = 0; i < SARNCTL_RUNTIME_COUNTERS; ++i) v[i] = 100 + i;
  v[7] = 4000000000u;
  v[128] = 3;
  v[SARNCTL_TASK_FAILURES] = 2;
  return v;
}

TEST(SarnCtlFormatTest, TableShowsRuntimeCountersAndNonZeroApplicationCounters) {
  std::vector<unsigned int> v = Values();
  v[5] = 0;
  const std::string table = SarnCtlCounterTable(Target(), v);
  EXPECT_EQ(table,
            "process 1001 handle 10001 (127.0.0.1)\n"
            "index  counter                               value\n"
            "    0  sarn_mdp_sent_bytes_total               100\n"
            "    1  sarn_dispatched_bytes_total             101\n"
            "    2  sarn_mdp_sent_frames_total              102\n"
            "    3  sarn_dispatched_frames_total            103\n"
            "    4  sarn_bytes_total                        104\n"
            "    5  sarn_frames_total                         0\n"
            "    7  application                      4000000000\n"
            "  128  application                               3\n"
            "  129  sarn_task_failures_total                  2\n");
}

TEST(SarnCtlFormatTest, PrometheusTextParsesWithOneHelpAndTypePerMetric) {
  const std::string text = SarnCtlCounterPrometheus(Target(), Values());
  sarn_test::PromText prom;
  std::string err;
  ASSERT_TRUE(sarn_test::ParsePrometheus(text, &prom, &err)) << err << "\n" << text;
  ASSERT_EQ(prom.samples.size(), 9u) << text;
  EXPECT_EQ(prom.help.size(), 8u);
  EXPECT_EQ(prom.type.size(), 8u);
  for (int i = 0; i < SARNCTL_RUNTIME_COUNTERS; ++i) {
    const sarn_test::PromSample& s = prom.samples[i];
    EXPECT_EQ(s.name, SarnCtlRuntimeCounter(i).m_szMetric);
    EXPECT_EQ(prom.type[s.name], "counter");
    EXPECT_EQ(s.labels.at("proc_id"), "1001");
    EXPECT_EQ(s.labels.at("index"), std::to_string(i));
    EXPECT_EQ(s.value, 100 + i);
  }
  EXPECT_EQ(prom.samples[6].name, "sarn_task_failures_total");
  EXPECT_EQ(prom.type["sarn_task_failures_total"], "counter");
  EXPECT_EQ(prom.samples[6].labels.at("index"), "129");
  EXPECT_EQ(prom.samples[6].value, 2);
  EXPECT_EQ(prom.samples[7].name, "sarn_app_counter");
  EXPECT_EQ(prom.type["sarn_app_counter"], "gauge");
  EXPECT_EQ(prom.samples[7].labels.at("index"), "7");
  EXPECT_EQ(prom.samples[7].value, 4000000000.0);
  EXPECT_EQ(prom.samples[8].labels.at("index"), "128");

  // With every application counter at 0 the application metric is left out.
  std::vector<unsigned int> quiet(SARNCTL_COUNTER_COUNT, 0);
  const std::string bare = SarnCtlCounterPrometheus(Target(), quiet);
  EXPECT_EQ(bare.find("sarn_app_counter"), std::string::npos);
  sarn_test::PromText p2;
  EXPECT_TRUE(sarn_test::ParsePrometheus(bare, &p2, &err)) << err;
  EXPECT_EQ(p2.samples.size(), 7u);
}

// The checker itself refuses what the format forbids.
TEST(SarnCtlFormatTest, PrometheusCheckerRefusesMalformedText) {
  const char* bad[] = {
      "x_total 1\n",                                                    // no HELP/TYPE
      "# HELP x_total a\n# TYPE x_total counter\nx_total{a=\"1\" 2\n",  // unclosed
      "# HELP x a\n# TYPE x counter\nx 2\n",                            // counter without _total
      "# HELP x a\n# TYPE x gauge\nx{a=\"1\",a=\"2\"} 2\n",              // repeated label
      "# HELP x a\n# TYPE x gauge\n# TYPE x gauge\nx 2\n",              // second TYPE
      "# HELP x a\n# TYPE x gauge\nx two\n",                            // bad value
  };
  // The Prometheus test above means something only if the parser can fail, so each text here must
  // be rejected.
  for (const char* text : bad) {
    sarn_test::PromText p;
    std::string err;
    EXPECT_FALSE(sarn_test::ParsePrometheus(text, &p, &err)) << text;
  }
}

// Connection pairs hold the count first and the endpoint second, while the table prints them the
// other way round and keeps an endpoint with 0 connections. The instance table writes one row per
// handle and repeats the address on each.
TEST(SarnCtlFormatTest, MdpLists) {
  EXPECT_EQ(SarnCtlConnTable({{3, "127.0.0.1:31095"}, {0, "127.0.0.1:31096"}}),
            "endpoint                 connections\n"
            "127.0.0.1:31095                    3\n"
            "127.0.0.1:31096                    0\n");
  EXPECT_EQ(SarnCtlInstanceTable(1001, {{"127.0.0.1", {10001, 10003}}}),
            "procid   handle   address\n"
            "1001     10001    127.0.0.1\n"
            "1001     10003    127.0.0.1\n");
}

}  // namespace
