// Two sarn-mdpd domains federated through a real three-node NATS cluster on
// loopback: frames cross byte for byte and in order, registrations are
// decided across the domains, a process moves from one domain to the other,
// and the MDP queries (and sarnctl procs) see both domains.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"
#include "support/child_process.h"
#include "support/mdpd_fixture.h"
#include "support/nats_cluster.h"
#include "support/pki.h"
#include "support/testutil.h"

namespace {

using mdpd_test::GetBe16;
using mdpd_test::GetBe32;
using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::PutBe16;
using mdpd_test::Received;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

const char kServer[] = SARN_BINARY_DIR "/bin/sarn-example-server";
const char kClient[] = SARN_BINARY_DIR "/bin/sarn-example-client";
const char kSarnctl[] = SARN_BINARY_DIR "/bin/sarnctl";

// Claims are refreshed every second and expire after three.
const int kClaimPeriodS = 1;
const auto kClaimBound = std::chrono::seconds(3 * kClaimPeriodS + 5);

// Each test runs its own domains (names unique in the run) on one cluster.
class Federation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new sarn_test::TempSarnRoot();
    s_pCluster = new sarn_test::NatsCluster();
    s_bUp = s_pCluster->Start(s_pDir->path());
  }
  static void TearDownTestSuite() {
    delete s_pCluster;
    delete s_pDir;
    s_pCluster = nullptr;
    s_pDir = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(s_bUp) << s_pCluster->Why();
    static int run = 0;
    ++run;
    m_strA = "a" + std::to_string(run);
    m_strB = "b" + std::to_string(run);
    ASSERT_TRUE(StartDomain(&m_A, m_strA, 0));
    ASSERT_TRUE(StartDomain(&m_B, m_strB, 1));
  }

  // Both domains stop cleanly (under the sanitizers: without a finding).
  void TearDown() override {
    for (MdpdProcess* p : {&m_A, &m_B}) {
      if (p->Running()) {
        EXPECT_EQ(0, p->Stop()) << p->Log();
      }
    }
  }

  // The mode of both domains, and what else they are started with.
  virtual const char* Mode() const { return "fast"; }
  virtual std::vector<std::string> ExtraArgs() const { return {}; }

  bool StartDomain(MdpdProcess* p, const std::string& name, std::size_t firstNode) {
    static int starts = 0;
    const std::string log = s_pDir->path() + "/mdpd-" + name + "-" + std::to_string(++starts) + ".log";
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--federation",
                                     s_pCluster->Urls(firstNode), "--domain", name, "--claim-ttl",
                                     std::to_string(kClaimPeriodS), "--federation-mode", Mode()};
    for (const std::string& a : ExtraArgs()) args.push_back(a);
    if (!p->Start(args, log)) {
      ADD_FAILURE() << "domain " << name << " did not start:\n" << p->Log();
      return false;
    }
    if (!sarn_test::WaitUntil([&] { return p->LogHas("domain " + name + " ready"); },
                              std::chrono::seconds(20))) {
      ADD_FAILURE() << "domain " << name << " not ready:\n" << p->Log();
      return false;
    }
    return true;
  }

  // Registers procId with handle in domain p; the answer in *answer.
  static bool Register(WireClient* c, MdpdProcess& p, unsigned short procId,
                       unsigned short handle, Received* answer,
                       unsigned char type = MSG_REG_REQ) {
    return c->Connect(p.Port()) && c->Register(procId, handle, answer, type);
  }
  static unsigned Flags(const Received& r) { return static_cast<unsigned char>(r.body()[6]); }

  static sarn_test::TempSarnRoot* s_pDir;
  static sarn_test::NatsCluster* s_pCluster;
  static bool s_bUp;
  MdpdProcess m_A, m_B;
  std::string m_strA, m_strB;
};

sarn_test::TempSarnRoot* Federation::s_pDir = nullptr;
sarn_test::NatsCluster* Federation::s_pCluster = nullptr;
bool Federation::s_bUp = false;

TEST_F(Federation, FramesCrossDomainsByteForByteAndInOrder) {
  WireClient server, client;
  Received regS, regC;
  ASSERT_TRUE(Register(&server, m_A, 1001, 0, &regS));
  ASSERT_TRUE(Register(&client, m_B, 2001, 0, &regC));
  const unsigned short sh = regS.head.ReceiverProcHandle;
  const unsigned short ch = regC.head.ReceiverProcHandle;
  EXPECT_NE(sh, ch) << "the domains share one handle space";

  // A request to the server's handle, and one by process id only.
  for (unsigned short rph : {sh, static_cast<unsigned short>(0)}) {
    Head h = Request(2001, ch, 1001, rph, 777);
    h.sn = 42;
    h.sch = 5;
    const std::string body = std::string("\x01\x0a", 2) + "payload across domains";
    ASSERT_TRUE(client.Send(WireFrame(h, body)));
    Received got;
    ASSERT_TRUE(server.Recv(&got)) << m_A.Log() << m_B.Log();
    Head expect = h;
    expect.sip = 0x7F000001;  // the sender's address, set by its entry domain
    EXPECT_EQ(mdpd_test::Hex(WireFrame(expect, body)), mdpd_test::Hex(got.wire));

    Head a = Request(1001, sh, 2001, ch, 777);
    a.type = MSG_RSP;
    a.sn = 42;
    a.rch = 5;
    const std::string answerBody = std::string("\x0a\x01", 2) + "answer";
    ASSERT_TRUE(server.Send(WireFrame(a, answerBody)));
    ASSERT_TRUE(client.Recv(&got));
    Head expectA = a;
    expectA.sip = 0x7F000001;
    EXPECT_EQ(mdpd_test::Hex(WireFrame(expectA, answerBody)), mdpd_test::Hex(got.wire));
  }

  // Order of one sender to one receiver across the domains.
  const int kFrames = 500;
  std::string burst;
  for (int i = 0; i < kFrames; ++i) {
    Head h = Request(2001, ch, 1001, sh, 900);
    h.type = MSG_REQ;
    h.sn = static_cast<unsigned short>(i);
    burst += WireFrame(h, std::string("\0\0", 2) + std::to_string(i));
  }
  ASSERT_TRUE(client.Send(burst));
  for (int i = 0; i < kFrames; ++i) {
    Received got;
    ASSERT_TRUE(server.Recv(&got)) << "frame " << i << " missing";
    ASSERT_EQ(static_cast<unsigned>(i), got.sn());
  }

  // A frame for a process id no domain holds is refused as by one MDP.
  Head lost = Request(2001, ch, 4242, 0, 31);
  ASSERT_TRUE(client.Send(WireFrame(lost, std::string("\0\x07", 2))));
  Received fail;
  ASSERT_TRUE(client.Recv(&fail));
  EXPECT_EQ(MSG_DISPFAIL_RSP, fail.head.MsgType);
  EXPECT_EQ(SARN_ERR_MDP_DISPFAIL, fail.head.ErrCode);

  EXPECT_EQ(0, m_B.Stop());
  EXPECT_TRUE(m_B.LogHas("MdpdFederation, counters of domain " + m_strB + ": " + m_strA + ": out " +
                         std::to_string(kFrames + 2) + " in 2;"))
      << m_B.Log();
}

TEST_F(Federation, RegistrationFlagsAreDecidedAcrossDomains) {
  struct Case {
    const char* what;
    unsigned short procA, handleA, procB, handleB;
    bool grantedB;  // B gets the handle it asked for
    unsigned flagsB;
  } cases[] = {
      {"a second instance of a process id", 3001, 0, 3001, 0, true, 0x02},
      {"a static handle held in the other domain", 3002, 500, 3003, 500, false, 0x01},
      {"both free", 3004, 501, 3005, 502, true, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient a, b;
    Received ra, rb;
    ASSERT_TRUE(Register(&a, m_A, c.procA, c.handleA, &ra));
    EXPECT_EQ(0x03u, Flags(ra));
    ASSERT_TRUE(Register(&b, m_B, c.procB, c.handleB, &rb)) << m_B.Log();
    EXPECT_EQ(c.flagsB, Flags(rb));
    if (c.handleB != 0) {
      EXPECT_EQ(c.grantedB, rb.head.ReceiverProcHandle == c.handleB);
    }
    EXPECT_NE(ra.head.ReceiverProcHandle, rb.head.ReceiverProcHandle);
  }
  // Several instances across the domains take turns for frames by process id.
  WireClient one, two, sender;
  Received r1, r2, rs;
  ASSERT_TRUE(Register(&one, m_A, 3010, 0, &r1));
  ASSERT_TRUE(Register(&two, m_B, 3010, 0, &r2));
  ASSERT_TRUE(Register(&sender, m_B, 3011, 0, &rs));
  EXPECT_EQ(0x02u, Flags(r2));
  std::string four;
  for (int i = 0; i < 4; ++i) {
    Head h = Request(3011, rs.head.ReceiverProcHandle, 3010, 0);
    h.type = MSG_REQ;
    four += WireFrame(h, std::string("\0\0", 2));
  }
  // The local instance is preferred; the remote one serves when the local
  // one is gone.
  ASSERT_TRUE(sender.Send(four));
  Received got;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(two.Recv(&got));
  two.Close();
  ASSERT_TRUE(m_B.WaitLog("claim of handle " + std::to_string(r2.head.ReceiverProcHandle) +
                          " released"));
  ASSERT_TRUE(sender.Send(four));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(one.Recv(&got)) << m_A.Log() << m_B.Log();
}

TEST_F(Federation, AProcessMovesToTheOtherDomainWithItsHandle) {
  // Closed in A: A releases the claim at once and B grants the handle.
  {
    WireClient p;
    Received r;
    ASSERT_TRUE(Register(&p, m_A, 3020, 600, &r));
    ASSERT_EQ(600u, r.head.ReceiverProcHandle);
    p.Close();
    ASSERT_TRUE(m_A.WaitLog("claim of handle 600 released"));
    WireClient q;
    ASSERT_TRUE(Register(&q, m_B, 3020, 600, &r));
    EXPECT_EQ(600u, r.head.ReceiverProcHandle);
    EXPECT_EQ(0x03u, Flags(r));
  }
  // Domain A killed: the process re-registers (MsgType 17) in B, which
  // refuses it (closing) until A's claim has expired, then grants it.
  WireClient p;
  Received r;
  ASSERT_TRUE(Register(&p, m_A, 3021, 601, &r));
  ASSERT_EQ(601u, r.head.ReceiverProcHandle);
  m_A.Kill();
  const auto start = std::chrono::steady_clock::now();
  int refused = 0;
  bool granted = false;
  while (!granted && std::chrono::steady_clock::now() - start < kClaimBound) {
    WireClient q;
    Received a;
    if (Register(&q, m_B, 3021, 601, &a, MSG_REREG_REQ)) {
      EXPECT_EQ(601u, a.head.ReceiverProcHandle);
      EXPECT_EQ(0x03u, Flags(a));
      granted = true;
    } else {
      ++refused;
      usleep(200 * 1000);
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("re-registration in the other domain after a domain was killed: %.2f s, %d refusals\n",
              s, refused);
  EXPECT_TRUE(granted) << m_B.Log();
  EXPECT_GE(refused, 1) << "the old domain's claim must hold until it expires";
  EXPECT_LE(s, 3.0 * kClaimPeriodS + 3.0);
}

TEST_F(Federation, QueriesAndSarnctlSeeBothDomains) {
  WireClient a1, a2, b1;
  Received r;
  ASSERT_TRUE(Register(&a1, m_A, 3030, 0, &r));
  const unsigned short ha = r.head.ReceiverProcHandle;
  ASSERT_TRUE(Register(&a2, m_A, 3031, 0, &r));
  ASSERT_TRUE(Register(&b1, m_B, 3030, 0, &r));
  const unsigned short hb = r.head.ReceiverProcHandle;

  // 3317 in B: both instances of 3030, grouped by peer address.
  Head q;
  q.version = SARN_MSG_VERSION_QUERY;
  q.type = MSG_MDP_QUERY;
  q.cmd = 3317;
  q.spid = 3030;
  q.sph = hb;
  std::string body("\0\0", 2);
  PutBe16(&body, 3030);
  ASSERT_TRUE(b1.Send(WireFrame(q, body)));
  Received ans;
  ASSERT_TRUE(b1.Recv(&ans));
  const std::string p = ans.body().substr(2);
  ASSERT_GE(p.size(), 4u + 9 + 2 + 4);
  EXPECT_EQ("127.0.0.1", p.substr(4, GetBe32(p, 0)));
  EXPECT_EQ(2u, GetBe16(p, 4 + 9));
  EXPECT_EQ(std::min(ha, hb), GetBe16(p, 4 + 9 + 2));
  EXPECT_EQ(std::max(ha, hb), GetBe16(p, 4 + 9 + 4));

  // sarnctl procs through B lists both domains' endpoints and counts; its
  // own connection counts in B.  The other domain's record is refreshed
  // every period.
  std::string out;
  const std::string aLine = m_strA + "/" + m_A.Endpoints()[0];
  const std::string bLine = m_strB + "/" + m_B.Endpoints()[0];
  const bool both = sarn_test::WaitUntil(
      [&] {
        sarn_test::Child ctl;
        const std::string path = s_pDir->path() + "/sarnctl-" + m_strB + ".out";
        const std::string mdp = "127.0.0.1:" + std::to_string(m_B.Port());
        ctl.Start(path, [&] {
          execl(kSarnctl, kSarnctl, "--mdp", mdp.c_str(), "procs", static_cast<char*>(nullptr));
          return 127;
        });
        if (ctl.Wait(std::chrono::seconds(20)) != 0) return false;
        out = ctl.Out();
        return out.find(aLine) != std::string::npos && out.find(bLine) != std::string::npos;
      },
      std::chrono::seconds(15));
  ASSERT_TRUE(both) << out;
  auto count = [&](const std::string& line) {
    const std::size_t at = out.find(line);
    const std::size_t nl = out.find('\n', at);
    return std::stoi(out.substr(at + line.size(), nl - at - line.size()));
  };
  EXPECT_EQ(2, count(aLine)) << out;
  EXPECT_EQ(2, count(bLine)) << out;  // b1 and sarnctl itself
}

TEST_F(Federation, ExampleServerInOneDomainAnswersTheClientInTheOther) {
  sarn_test::TempSarnRoot rootA("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                                std::to_string(m_A.Port()) + "\n");
  sarn_test::TempSarnRoot rootB("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                                std::to_string(m_B.Port()) + "\n");
  sarn_test::Child server;
  const std::string sroot = rootA.path();
  server.Start(sroot + "/server.out", [&] {
    setenv("SARN", sroot.c_str(), 1);
    execl(kServer, kServer, "1001", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_TRUE(server.WaitOut("ready", std::chrono::seconds(20))) << server.Out();
  sarn_test::Child client;
  const std::string croot = rootB.path();
  client.Start(croot + "/client.out", [&] {
    setenv("SARN", croot.c_str(), 1);
    execl(kClient, kClient, "2000", "1001", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_EQ(0, client.Wait(std::chrono::seconds(60))) << client.Out() << m_B.Log();
  const std::string out = client.Out();
  EXPECT_NE(std::string::npos, out.find("responses     2000")) << out;
  EXPECT_NE(std::string::npos, out.find("failures      0")) << out;
  // The client's connection list names both domains.
  EXPECT_NE(std::string::npos, out.find(m_strA + "/")) << out;
  EXPECT_NE(std::string::npos, out.find(m_strB + "/")) << out;
  server.Signal(SIGINT);
  EXPECT_EQ(0, server.Wait(std::chrono::seconds(20))) << server.Out();
}

// Domains started at the same moment while their cluster is not up yet
// (each finding the claims bucket out of reach, then creating it, and in
// durable mode its stream, at once) are all ready within the bound once the
// cluster is, in both modes.
TEST(FederationStart, DomainsStartingTogetherBeforeTheirClusterAreReady) {
  const auto kReadyBound = std::chrono::seconds(30);
  for (const char* mode : {"fast", "durable"}) {
    SCOPED_TRACE(mode);
    sarn_test::TempSarnRoot dir;
    sarn_test::NatsCluster cluster;
    ASSERT_TRUE(cluster.Start(dir.path())) << cluster.Why();
    for (std::size_t i = 0; i < cluster.Size(); ++i) cluster.Kill(i);
    MdpdProcess hubs[3];
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(hubs[i].Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(i), "--domain",
                                 "s" + std::to_string(i), "--claim-ttl", "1", "--federation-mode", mode},
                                dir.path() + "/mdpd" + std::to_string(i) + ".log"));
    for (MdpdProcess& p : hubs)
      ASSERT_TRUE(p.WaitLog("claims bucket sarn_mdp_claims not reachable yet")) << p.Log();
    for (std::size_t i = 0; i < cluster.Size(); ++i) ASSERT_TRUE(cluster.Restart(i)) << cluster.Why();
    const auto start = std::chrono::steady_clock::now();
    const bool ready = sarn_test::WaitUntil(
        [&] {
          for (std::size_t i = 0; i < 3; ++i)
            if (!hubs[i].LogHas("domain s" + std::to_string(i) + " ready")) return false;
          return true;
        },
        kReadyBound);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: three domains started together before their cluster, all ready %.2f s after it\n",
                mode, s);
    ASSERT_TRUE(ready) << hubs[0].Log() << hubs[1].Log() << hubs[2].Log();
    // Frames cross between two of them.
    WireClient a, b;
    Received ra, rb;
    ASSERT_TRUE(a.Connect(hubs[0].Port()) && a.Register(6001, 0, &ra)) << hubs[0].Log();
    ASSERT_TRUE(b.Connect(hubs[2].Port()) && b.Register(6002, 0, &rb)) << hubs[2].Log();
    Head h = Request(6002, rb.head.ReceiverProcHandle, 6001, ra.head.ReceiverProcHandle, 11);
    ASSERT_TRUE(b.Send(WireFrame(h, std::string("\0\0", 2) + "started together")));
    Received got;
    EXPECT_TRUE(a.Recv(&got)) << hubs[0].Log() << hubs[2].Log();
    for (MdpdProcess& p : hubs) EXPECT_EQ(0, p.Stop()) << p.Log();
  }
}

// TLS to NATS: the domains reach a cluster that serves its clients TLS and
// asks each for a certificate, with the CA, certificate and key of their
// --tls-dir (the files the MDP's own TLS endpoint uses); a domain whose CA
// did not sign the servers' certificate is refused and says why.
TEST(FederationTls, DomainsReachATlsClusterAndAWrongCaIsRefused) {
  sarn_test::TempSarnRoot dir;
  // option.xml and its files in folder, for the certificate of leaf signed
  // by pki (the CA the domain trusts: pki's own, or another's).
  auto tlsDir = [&](const std::string& folder, const sarn_test::TestPki& pki, const std::string& leaf) {
    sarn_test::TestCert cert;
    if (!pki.Issue(leaf, "", &cert)) return false;
    std::ofstream xml(folder + "/option.xml");
    xml << "<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" auth_peer=\"true\">\n"
        << "  <ca_file>" << pki.caFile() << "</ca_file>\n  <cert_file>" << cert.cert
        << "</cert_file>\n  <key_file>" << cert.key << "</key_file>\n</sslOption>\n";
    return static_cast<bool>(xml);
  };
  const std::string good = dir.path() + "/tls", wrong = dir.path() + "/wrong";
  mkdir(good.c_str(), 0700);
  mkdir(wrong.c_str(), 0700);
  sarn_test::TestPki pki(good, "nats"), other(wrong, "other");
  sarn_test::TestCert server;
  ASSERT_TRUE(pki.ok() && other.ok() && pki.Issue("nats-server", "IP:127.0.0.1", &server));
  ASSERT_TRUE(tlsDir(good, pki, "hub"));
  ASSERT_TRUE(tlsDir(wrong, other, "hub"));
  sarn_test::NatsCluster cluster;
  cluster.UseTls(server.cert, server.key, pki.caFile());
  ASSERT_TRUE(cluster.Start(dir.path())) << cluster.Why();
  ASSERT_EQ(0u, cluster.Url(0).find("tls://"));
  MdpdProcess a, b, c;
  auto start = [&](MdpdProcess* p, const char* name, std::size_t first, const std::string& tls) {
    return p->Start({"--listen", "127.0.0.1:0", "--federation", cluster.Urls(first), "--domain", name,
                     "--claim-ttl", "1", "--tls-dir", tls},
                    dir.path() + "/mdpd-" + name + ".log");
  };
  ASSERT_TRUE(start(&a, "ta", 0, good)) << a.Log();
  ASSERT_TRUE(start(&b, "tb", 1, good)) << b.Log();
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return a.LogHas("domain ta ready") && b.LogHas("domain tb ready"); },
                                   std::chrono::seconds(20)))
      << a.Log() << b.Log();
  WireClient server1, client1;
  Received rs, rc;
  ASSERT_TRUE(server1.Connect(a.Port()) && server1.Register(7001, 0, &rs)) << a.Log();
  ASSERT_TRUE(client1.Connect(b.Port()) && client1.Register(7002, 0, &rc)) << b.Log();
  Head h = Request(7002, rc.head.ReceiverProcHandle, 7001, rs.head.ReceiverProcHandle, 21);
  const std::string body = std::string("\0\0", 2) + "over TLS to NATS";
  ASSERT_TRUE(client1.Send(WireFrame(h, body)));
  Received got;
  ASSERT_TRUE(server1.Recv(&got)) << a.Log() << b.Log();
  EXPECT_EQ(body, got.body());
  // The domain with the wrong CA cannot verify the servers: its start ends
  // (exit code 1) with the reason in one line.
  EXPECT_FALSE(start(&c, "tc", 2, wrong)) << c.Log();
  EXPECT_EQ(1, c.Wait()) << c.Log();
  EXPECT_TRUE(c.LogHas("MdpdServer::Open, TLS to NATS failed: ")) << c.Log();
  EXPECT_TRUE(c.LogHas("unable to get local issuer certificate")) << c.Log();
  EXPECT_EQ(0, a.Stop()) << a.Log();
  EXPECT_EQ(0, b.Stop()) << b.Log();
}

class FederationDurable : public Federation {
 protected:
  const char* Mode() const override { return "durable"; }
};

TEST_F(FederationDurable, FramesForADomainThatWasDownArriveOnceAndInOrder) {
  WireClient r1, r2, sender;
  Received reg;
  ASSERT_TRUE(Register(&r1, m_A, 4001, 801, &reg));
  ASSERT_EQ(801u, reg.head.ReceiverProcHandle);
  ASSERT_TRUE(Register(&r2, m_A, 4002, 802, &reg));
  ASSERT_EQ(802u, reg.head.ReceiverProcHandle);
  ASSERT_TRUE(Register(&sender, m_B, 4003, 0, &reg));
  const unsigned short sh = reg.head.ReceiverProcHandle;
  auto frame = [&](unsigned short rpid, unsigned short rph, unsigned sn) {
    Head h = Request(4003, sh, rpid, rph, 55);
    h.sn = static_cast<unsigned short>(sn);
    return WireFrame(h, std::string("\0\x03", 2) + "stored " + std::to_string(sn));
  };
  ASSERT_TRUE(sender.Send(frame(4001, 801, 0)));
  Received got;
  ASSERT_TRUE(r1.Recv(&got)) << m_A.Log() << m_B.Log();
  EXPECT_EQ(frame(4001, 801, 0).substr(CMDMSG_STREAM_HEADLEN), got.body());

  // Domain A is gone; what B sends meanwhile waits in A's stream.
  m_A.Kill();
  r1.Close();
  r2.Close();
  const unsigned kFrames = 300, kLeft = 50;
  std::string burst;
  for (unsigned i = 1; i <= kFrames; ++i) burst += frame(4001, 801, i);
  for (unsigned i = 1; i <= kLeft; ++i) burst += frame(4002, 802, i);
  ASSERT_TRUE(sender.Send(burst));

  // A comes back; 4001 re-registers there, 4002 does not.
  ASSERT_TRUE(StartDomain(&m_A, m_strA, 0));
  WireClient back;
  bool registered = false;
  for (int i = 0; i < 50 && !registered; ++i) {
    back.Close();
    registered = Register(&back, m_A, 4001, 801, &reg, MSG_REREG_REQ) &&
                 reg.head.ReceiverProcHandle == 801;
    if (!registered) usleep(100 * 1000);
  }
  ASSERT_TRUE(registered) << m_A.Log();
  unsigned delivered = 0, outOfOrder = 0;
  for (unsigned i = 1; i <= kFrames; ++i) {
    if (!back.Recv(&got)) break;
    ++delivered;
    if (got.sn() != i) ++outOfOrder;
  }
  const bool extra = back.Recv(&got, 1000);
  std::printf("durable, domain down and back: sent %u, delivered %u, out of order %u, duplicated %u\n",
              kFrames, delivered, outOfOrder, extra ? 1u : 0u);
  EXPECT_EQ(kFrames, delivered) << m_A.Log() << m_B.Log();
  EXPECT_EQ(0u, outOfOrder);
  EXPECT_FALSE(extra) << "frame " << got.sn() << " arrived twice";
  // The frames of the receiver that did not come back are dropped after
  // the bound, counted and logged.
  EXPECT_TRUE(sarn_test::WaitUntil(
      [&] { return m_A.LogHas(std::to_string(kLeft) + " frames for procid=4002 handle=802 dropped"); },
      kClaimBound))
      << m_A.Log();
  EXPECT_EQ(0, m_B.Stop());
  EXPECT_TRUE(m_B.LogHas("durable: acknowledged " + std::to_string(1 + kFrames + kLeft) + ","))
      << m_B.Log();
}

// Both domains with four event loops: connections go to the loops in turn,
// so the senders of B and the receivers of A sit on every loop, and frames
// from B reach receivers that are not on A's first loop (where frames from
// other domains arrive) through A's hand-over queues.
class FederationLoops : public Federation, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* Mode() const override { return GetParam(); }
  std::vector<std::string> ExtraArgs() const override { return {"--threads", "4"}; }
};

TEST_P(FederationLoops, EverySendersOrderHoldsToReceiversOnEveryLoop) {
  const unsigned kPairs = 4, kFrames = 400;
  std::vector<std::unique_ptr<WireClient>> receivers, senders;
  std::vector<unsigned short> rh, sh;
  for (unsigned i = 0; i < kPairs; ++i) {
    Received reg;
    receivers.emplace_back(new WireClient());
    ASSERT_TRUE(Register(receivers.back().get(), m_A, 5001, 0, &reg)) << m_A.Log();
    rh.push_back(reg.head.ReceiverProcHandle);
    senders.emplace_back(new WireClient());
    ASSERT_TRUE(Register(senders.back().get(), m_B, 5002, 0, &reg)) << m_B.Log();
    sh.push_back(reg.head.ReceiverProcHandle);
  }
  ASSERT_TRUE(m_A.LogHas("4 event loops")) << m_A.Log();
  auto body = [](unsigned s, unsigned i) {
    return std::string("\0\0", 2) + std::to_string(s) + ":" + std::to_string(i) + ":" +
           std::string(20 + i % 40, static_cast<char>('a' + (s + i) % 26));
  };
  // Each sender sends its numbered frames to every receiver, interleaved.
  std::vector<std::thread> writers;
  std::atomic<bool> sendFailed{false};
  for (unsigned s = 0; s < kPairs; ++s)
    writers.emplace_back([&, s] {
      for (unsigned i = 0; i < kFrames && !sendFailed; ++i) {
        std::string batch;
        for (unsigned r = 0; r < kPairs; ++r) {
          Head h = Request(5002, sh[s], 5001, rh[r], 61);
          h.sn = static_cast<unsigned short>(i);
          batch += WireFrame(h, body(s, i));
        }
        if (!senders[s]->Send(batch)) sendFailed = true;
      }
    });
  std::vector<std::string> bad(kPairs);
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < kPairs; ++r)
    readers.emplace_back([&, r] {
      std::vector<unsigned> next(kPairs, 0);
      for (unsigned n = 0; n < kPairs * kFrames; ++n) {
        Received got;
        if (!receivers[r]->Recv(&got)) {
          bad[r] = "receiver " + std::to_string(r) + ": frame " + std::to_string(n) + " did not come";
          return;
        }
        unsigned s = 0;
        while (s < kPairs && sh[s] != got.head.SenderProcHandle) ++s;
        if (s == kPairs || got.sn() != next[s] || got.body() != body(s, next[s])) {
          bad[r] = "receiver " + std::to_string(r) + ": frame " + std::to_string(n) +
                   " out of order or damaged";
          return;
        }
        ++next[s];
      }
    });
  for (auto& t : readers) t.join();
  sendFailed = true;
  for (auto& t : writers) t.join();
  for (unsigned r = 0; r < kPairs; ++r) EXPECT_TRUE(bad[r].empty()) << bad[r] << m_A.Log();
}

// Domain A, its receiver on a loop other than the first, is killed while
// frames from B keep coming, and starts again; the receiver registers again
// (MsgType 17) on a loop other than the first.  Durable: every frame sent
// after the first ones arrives, once and in order, those stored while A was
// away first, then those that came while it registered.  Fast: what arrives
// is in order and never twice, and every frame sent after the new
// registration arrives.
TEST_P(FederationLoops, AReceiverBackOnAnotherLoopGetsItsFramesInOrder) {
  const bool durable = std::string(GetParam()) == "durable";
  const unsigned kBefore = 200, kFrames = 1200, kAfter = 100;
  WireClient filler, old, sender;
  Received reg;
  ASSERT_TRUE(Register(&filler, m_A, 5100, 0, &reg));  // A's loop 0
  ASSERT_TRUE(Register(&old, m_A, 5101, 901, &reg));   // loop 1
  ASSERT_EQ(901u, reg.head.ReceiverProcHandle);
  ASSERT_TRUE(Register(&sender, m_B, 5102, 0, &reg));
  const unsigned short sh = reg.head.ReceiverProcHandle;
  auto frame = [&](unsigned i) {
    Head h = Request(5102, sh, 5101, 901, 62);
    h.sn = static_cast<unsigned short>(i);
    return WireFrame(h, std::string("\0\0", 2) + "held " + std::to_string(i));
  };
  std::string burst;
  for (unsigned i = 0; i < kBefore; ++i) burst += frame(i);
  ASSERT_TRUE(sender.Send(burst));
  for (unsigned i = 0; i < kBefore; ++i) {
    Received got;
    ASSERT_TRUE(old.Recv(&got)) << "frame " << i << m_A.Log();
    ASSERT_EQ(i, got.sn());
  }
  m_A.Kill();
  old.Close();
  filler.Close();

  // The last frames go while the receiver registers again (durable), or
  // once it has (fast: what comes before is lost).
  std::atomic<bool> registering{false}, registered{false}, sendFailed{false};
  std::thread writer([&] {
    for (unsigned i = kBefore; i < kFrames && !sendFailed; ++i) {
      if (i == kFrames - kAfter &&
          !sarn_test::WaitUntil([&] { return durable ? registering.load() : registered.load(); },
                                std::chrono::seconds(60)))
        sendFailed = true;
      if (!sender.Send(frame(i))) sendFailed = true;
      usleep(200);
    }
  });
  bool ok = StartDomain(&m_A, m_strA, 0);
  WireClient filler2, back;
  ok = ok && Register(&filler2, m_A, 5100, 0, &reg);  // loop 0 again
  registering = true;
  bool backIn = false;
  unsigned conns = 1;  // A's connections since it started: the next goes to loop conns % 4
  for (int i = 0; ok && i < 50 && !backIn; ++i) {
    back.Close();
    if (conns++ % 4 == 0) {
      WireClient skip;  // takes loop 0's turn
      skip.Connect(m_A.Port());
      ++conns;
    }
    backIn = Register(&back, m_A, 5101, 901, &reg, MSG_REREG_REQ) && reg.head.ReceiverProcHandle == 901;
    if (!backIn) usleep(100 * 1000);
  }
  registered = backIn;
  std::vector<unsigned> seen;
  Received got;
  while (backIn && (seen.empty() || seen.back() != kFrames - 1) && back.Recv(&got))
    seen.push_back(got.sn());
  sendFailed = sendFailed || !backIn;
  writer.join();
  ASSERT_TRUE(backIn) << m_A.Log();
  ASSERT_FALSE(seen.empty()) << m_A.Log();
  std::printf("%s, receiver back on another loop: frames %u..%u sent, %zu arrived, first %u\n",
              GetParam(), kBefore, kFrames - 1, seen.size(), seen.front());
  for (std::size_t i = 1; i < seen.size(); ++i)
    ASSERT_LT(seen[i - 1], seen[i]) << "frame " << seen[i] << " out of order or twice";
  EXPECT_EQ(kFrames - 1, seen.back()) << m_A.Log();
  if (durable) {
    EXPECT_EQ(kBefore, seen.front()) << m_A.Log();
    EXPECT_EQ(kFrames - kBefore, seen.size()) << m_A.Log();
  } else {
    EXPECT_GE(seen.size(), kAfter);
  }
  EXPECT_FALSE(back.Recv(&got, 500)) << "frame " << got.sn() << " arrived twice";
}

INSTANTIATE_TEST_SUITE_P(Modes, FederationLoops, ::testing::Values("fast", "durable"));

}  // namespace
