// Real Sarn processes (the example echo server) at a sarn-mdpd that ties
// process ids to client certificates: the process with the right
// certificate registers over TLS and is served, frames and administration
// included, while a second one with another certificate and one over plain
// TCP fail their registration and take none of its frames.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/mdpd_fixture.h"
#include "support/pki.h"
#include "support/testutil.h"

namespace {

const char kServer[] = SARN_BINARY_DIR "/bin/sarn-example-server";
const char kSarnCtl[] = SARN_BINARY_DIR "/bin/sarnctl";
const unsigned short kProc = 1801;
const unsigned char kEchoModule = 10;

class IdentityProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pTls.reset(new mdpd_test::MdpdTls(m_Root.path() + "/mdpd-tls"));
    ASSERT_TRUE(m_pTls->ok());
    std::ofstream(m_Root.path() + "/identities") << "echo-server " << kProc << "\n";
    ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0",
                              "--tls-dir", m_pTls->dir(), "--identities",
                              m_Root.path() + "/identities"},
                             m_Root.path() + "/mdpd.log", 2))
        << m_Mdpd.Log();
  }

  // A $SARN root below the test's root for one server: its sarn.cfg points
  // at the TLS endpoint with the client certificate cn, or at the plain one
  // when cn is empty.
  std::string ServerRoot(const std::string& name, const std::string& cn) {
    const std::string rel = "roots/" + name;
    std::string cfg = "MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                      std::to_string(m_Mdpd.Port(cn.empty() ? 0 : 1)) + "\n";
    if (!cn.empty()) {
      sarn_test::TestCert cert;
      EXPECT_TRUE(m_pTls->Issue(cn, "", &cert));
      const SARN_SSL_Option o = m_pTls->ClientOption(cert);
      m_Root.WriteFile(rel + "/etc/tls/option.xml",
                       std::string("<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" "
                                   "auth_peer=\"true\">\n  <ca_file>") +
                           o.get_ca_file() + "</ca_file>\n  <cert_file>" + cert.cert +
                           "</cert_file>\n  <key_file>" + cert.key +
                           "</key_file>\n</sslOption>\n");
      cfg += "MDPTls = 1\nSarnSslCfgPath = tls\n";
    }
    m_Root.WriteFile(rel + "/etc/sarn.cfg", cfg);
    m_Root.WriteFile(rel + "/log/.keep", "");
    return m_Root.path() + "/" + rel;
  }

  static void StartServer(sarn_test::Child* child, const std::string& root) {
    child->Start(root + "/server.out", [root] {
      setenv("SARN", root.c_str(), 1);
      const std::string id = std::to_string(kProc);
      execl(kServer, kServer, id.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  }

  static std::string ServerLog(const std::string& root) {
    return sarn_test::ReadFile(root + "/log/echo_server_p" + std::to_string(kProc) + "_.log");
  }

  sarn_test::TempSarnRoot m_Root;
  std::unique_ptr<mdpd_test::MdpdTls> m_pTls;
  mdpd_test::MdpdProcess m_Mdpd;
};

TEST_F(IdentityProcessTest, OnlyTheNamedCertificateRegistersItsProcessId) {
  const std::string goodRoot = ServerRoot("good", "echo-server");
  sarn_test::Child good;
  StartServer(&good, goodRoot);
  ASSERT_TRUE(good.WaitOut(" ready, handle ")) << good.Out();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=" + std::to_string(kProc))) << m_Mdpd.Log();

  struct Case {
    const char* name;  // of its root
    const char* cn;    // "" plain TCP
    const char* refusal;
  };
  const Case cases[] = {
      {"impostor", "impostor", "certificate 'impostor' is not named in"},
      {"plain", "", "plain connection without certificate may not register procid=1801"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = ServerRoot(c.name, c.cn);
    sarn_test::Child rogue;
    StartServer(&rogue, root);
    EXPECT_TRUE(m_Mdpd.WaitLog(c.refusal)) << m_Mdpd.Log();
    EXPECT_TRUE(sarn_test::WaitUntil(
        [&] { return ServerLog(root).find("Register To MDP 127.0.0.1:") != std::string::npos; }))
        << ServerLog(root) << rogue.Out();
    rogue.Signal(SIGINT);
    rogue.Wait();
  }
  EXPECT_EQ(mdpd_test::CountOf(m_Mdpd.Log(), "registered procid=" + std::to_string(kProc)), 1u)
      << m_Mdpd.Log();

  // Every request for the process id reaches the one real instance, which
  // answers it: its own frames pass the sender check.
  mdpd_test::WireClient client;
  ASSERT_TRUE(client.Connect(m_Mdpd.Port()));
  mdpd_test::Received r;
  ASSERT_TRUE(client.Register(1890, 0, &r));
  const unsigned short handle = r.head.ReceiverProcHandle;
  for (unsigned short i = 0; i < 6; ++i) {
    mdpd_test::Head h = mdpd_test::Request(1890, handle, kProc, 0, 0x5200 + i);
    h.type = i % 2 == 0 ? MSG_REQ : MSG_BC_REQ;
    h.sch = 3;
    h.sn = 0x100 + i;
    ASSERT_TRUE(client.Send(mdpd_test::WireFrame(h, std::string("\x31", 1) +
                                                        static_cast<char>(kEchoModule) + "echo")));
    ASSERT_TRUE(client.Recv(&r)) << m_Mdpd.Log();
    EXPECT_EQ(r.head.MsgType, MSG_RSP);
    EXPECT_EQ(r.head.CmdCode, 0x5200u + i);
    EXPECT_EQ(r.sn(), 0x100u + i);
    EXPECT_EQ(r.head.SenderProcID, kProc);
  }
  // sarnctl (loopback, plain, an id the file does not bind) reaches it too.
  const std::string out = m_Root.path() + "/ctl.out";
  const std::string cmd = "timeout 60 " + std::string(kSarnCtl) + " --timeout 5 --mdp 127.0.0.1:" +
                          std::to_string(m_Mdpd.Port()) + " status " + std::to_string(kProc) +
                          " >" + out + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << sarn_test::ReadFile(out);
  EXPECT_NE(sarn_test::ReadFile(out).find(" is alive"), std::string::npos)
      << sarn_test::ReadFile(out);
  EXPECT_FALSE(m_Mdpd.LogHas("RefuseForged")) << m_Mdpd.Log();
  good.Signal(SIGINT);
  EXPECT_EQ(good.Wait(), 0) << good.Out();
}

}  // namespace
