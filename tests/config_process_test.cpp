// A Sarn process as its sarn.cfg sets it up: TLS to a real sarn-mdpd
// switched on by MDPTls, the configuration warnings a bad file gives at
// start-up, and SIGTERM taking the shutdown path.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/link_peer.h"
#include "support/mdpd_fixture.h"
#include "support/pki.h"
#include "support/testutil.h"

namespace {

using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;
using sarn_test::Child;

const unsigned char kEchoTaskMgr = 10;
const unsigned int kCmdEcho = 0x1001;

using sarn_test::Say;

// A child process body: the runtime with an echo task manager, its event
// loop until a signal ends it, then the shutdown path.  Exit code 0 when the
// loop ended by a signal and no frame is left alive.
std::function<int()> EchoProcess(unsigned short procId) {
  return [procId] {
    SarnAppMgr* app = SarnAppMgr::Instance();
    if (app->InitProcessEnv(procId, "cfgtest", false) != 1) {
      Say("InitProcessEnv failed");
      return 2;
    }
    app->TMInsertTaskMgr(new sarn_test::EchoTaskMgr(app, kEchoTaskMgr, 2), true);
    Say("ready tls=%d", app->GetCfgSslMode() ? 1 : 0);
    SarnRunEventLoop();
    const bool bySignal = GetReceiveSIGINTFlag();
    SarnAppMgr::Destroy();
    const long live = SarnGetLiveFrameCount();
    Say("stopped signal=%d live=%ld", bySignal ? 1 : 0, live);
    return bySignal && live == 0 ? 0 : 1;
  };
}

class ConfigProcessTest : public ::testing::Test {
 protected:
  std::string ChildLog(unsigned short procId) const {
    return sarn_test::ReadFile(m_Root.path() + "/log/cfgtest_p" + std::to_string(procId) + "_.log");
  }
  bool WaitChildLog(unsigned short procId, const std::string& text) const {
    return sarn_test::WaitUntil([&] { return ChildLog(procId).find(text) != std::string::npos; },
                                std::chrono::seconds(30));
  }
  std::string OutPath(const std::string& name) const { return m_Root.path() + "/" + name + ".out"; }

  sarn_test::TempSarnRoot m_Root;
  MdpdProcess m_Mdpd;
};

// MDPTls = 1 in sarn.cfg: the process reaches sarn-mdpd over TLS when it
// can verify the daemon's certificate, and otherwise never registers: not
// with a CA that did not sign it, not by falling back to plain TCP when the
// configured port speaks plain.
TEST_F(ConfigProcessTest, MdpTlsFromSarnCfg) {
  const std::string pkiDir = m_Root.path() + "/pki";
  m_Root.WriteFile("pki/.keep", "");
  sarn_test::TestPki pki(pkiDir, "good");
  sarn_test::TestPki rogue(pkiDir, "rogue");
  ASSERT_TRUE(pki.ok() && rogue.ok());
  sarn_test::TestCert server, client;
  ASSERT_TRUE(pki.Issue("mdpd", "IP:127.0.0.1", &server));
  ASSERT_TRUE(pki.Issue("client", "IP:127.0.0.1", &client));
  auto option = [](const std::string& ca, const sarn_test::TestCert& own,
                   const char* authPeer = "true") {
    return std::string("<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" auth_peer=\"") +
           authPeer + "\" handshake_timeout=\"3\">\n  <ca_file>" +
           ca + "</ca_file>\n  <cert_file>" + own.cert + "</cert_file>\n  <key_file>" + own.key +
           "</key_file>\n</sslOption>\n";
  };
  m_Root.WriteFile("mdpd-tls/option.xml", option(pki.caFile(), server));
  const int plainPort = sarn_test::FreeLoopbackPort();
  const int tlsPort = sarn_test::FreeLoopbackPort();
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:" + std::to_string(plainPort), "--tls-listen",
                            "127.0.0.1:" + std::to_string(tlsPort), "--tls-dir",
                            m_Root.path() + "/mdpd-tls"},
                           m_Root.path() + "/mdpd.log", 2))
      << m_Mdpd.Log();
  auto cfg = [](int port) {
    return "MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(port) +
           "\nMDPTls = 1\nSarnSslCfgPath = tls\n";
  };

  // Trusted: registers over TLS and answers a request sent through MDP.
  m_Root.WriteCfg(cfg(tlsPort));
  m_Root.WriteFile("etc/tls/option.xml", option(pki.caFile(), client));
  Child trusted;
  trusted.Start(OutPath("trusted"), EchoProcess(1601));
  ASSERT_TRUE(trusted.WaitOut("ready tls=1")) << trusted.Out();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1601")) << m_Mdpd.Log();
  EXPECT_TRUE(WaitChildLog(1601, "current process is security mode.")) << ChildLog(1601);
  EXPECT_TRUE(WaitChildLog(1601, "NMS is security mode now.")) << ChildLog(1601);
  WireClient raw;
  ASSERT_TRUE(raw.Connect(plainPort));
  Received r;
  ASSERT_TRUE(raw.Register(1600, 0, &r));
  Head h = mdpd_test::Request(1600, r.head.ReceiverProcHandle, 1601, 0, kCmdEcho);
  h.sch = 5;
  ASSERT_TRUE(raw.Send(WireFrame(h, std::string("\x01\x0a" "over tls", 10))));
  ASSERT_TRUE(raw.Recv(&r));
  EXPECT_EQ(MSG_RSP, r.head.MsgType);
  EXPECT_EQ("over tls", r.body().substr(2));

  // Untrusted: the daemon's certificate is not signed by the CA it trusts.
  m_Root.WriteFile("etc/tls/option.xml", option(rogue.caFile(), client));
  Child untrusted;
  untrusted.Start(OutPath("untrusted"), EchoProcess(1602));
  // A failure is a warning.
  EXPECT_TRUE(WaitChildLog(1602, "[warning] Connect To MDP 127.0.0.1:" + std::to_string(tlsPort) +
                                     " Failure"))
      << ChildLog(1602);
  // auth_peer="false" in option.xml does not lower that.
  m_Root.WriteFile("etc/tls/option.xml", option(rogue.caFile(), client, "false"));
  Child unverified;
  unverified.Start(OutPath("unverified"), EchoProcess(1604));
  EXPECT_TRUE(WaitChildLog(1604, "Connect To MDP 127.0.0.1:" + std::to_string(tlsPort) + " Failure"))
      << ChildLog(1604);
  EXPECT_TRUE(WaitChildLog(1604, "auth_peer=false in option.xml is not followed")) << ChildLog(1604);
  // Each connect reads option.xml and the reloads sarn.cfg again: both
  // refused processes end before the files change.
  for (Child* c : {&untrusted, &unverified}) {
    // Signalled only once its SIGINT handler is in (InitProcessEnv returned).
    ASSERT_TRUE(c->WaitOut("ready tls=1")) << c->Out();
    c->Signal(SIGINT);
    EXPECT_EQ(0, c->Wait()) << c->Out();
  }
  // Plain port: the handshake fails and nothing is sent in the clear.
  m_Root.WriteCfg(cfg(plainPort));
  m_Root.WriteFile("etc/tls/option.xml", option(pki.caFile(), client));
  Child plain;
  plain.Start(OutPath("plain"), EchoProcess(1603));
  EXPECT_TRUE(WaitChildLog(1603, "Connect To MDP 127.0.0.1:" + std::to_string(plainPort) + " Failure"))
      << ChildLog(1603);

  ASSERT_TRUE(plain.WaitOut("ready tls=1")) << plain.Out();
  plain.Signal(SIGINT);
  EXPECT_EQ(0, plain.Wait()) << plain.Out();
  for (unsigned short id : {1602, 1603, 1604}) {
    EXPECT_EQ(std::string::npos, ChildLog(id).find("to MDP Success")) << id;
    EXPECT_EQ(std::string::npos, ChildLog(id).find("Successful")) << id;
    EXPECT_FALSE(m_Mdpd.LogHas("registered procid=" + std::to_string(id))) << m_Mdpd.Log();
  }
  trusted.Signal(SIGINT);
  EXPECT_EQ(0, trusted.Wait()) << trusted.Out();
}

// A bad sarn.cfg still starts the process, but says what is wrong: on
// standard error and in the log at error level, naming file, line, key and
// value.
TEST_F(ConfigProcessTest, StartUpReportsABadSarnCfg) {
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/mdpd.log")) << m_Mdpd.Log();
  m_Root.WriteCfg(
      "MDPAddress = 127.0.0.1   # the local MDP\n"
      "MDPTrustPort = 1\n"
      "LogLevl = debug\n"
      "just words\n"
      "MDPTrustPort = 2\n");
  Child c;
  c.Start(OutPath("bad"), EchoProcess(1611));
  ASSERT_TRUE(c.WaitOut("ready")) << c.Out();
  const std::string file = m_Root.cfgFile();
  const std::vector<std::string> warnings = {
      file + ":1: MDPAddress = \"127.0.0.1   # the local MDP\": the value holds '#'",
      file + ":3: LogLevl = \"debug\": unknown key, ignored",
      file + ":4: \"just words\" is not a \"key = value\" line, ignored",
      file + ":5: MDPTrustPort = \"2\": the key is given again, ignored (line 2 is used)",
      file + ":1: MDPAddress = \"127.0.0.1   # the local MDP\": the address \"127.0.0.1   # the "
             "local MDP\" is 16 characters or longer, skipped",
      file + ":1: MDPAddress = \"127.0.0.1   # the local MDP\": no address is left, the process "
             "cannot reach MDP",
  };
  ASSERT_TRUE(WaitChildLog(1611, "Application start successful!")) << ChildLog(1611);
  const std::string out = c.Out();
  const std::string log = ChildLog(1611);
  for (const std::string& w : warnings) {
    EXPECT_NE(std::string::npos, out.find("Configuration warning: " + w)) << w << "\n" << out;
    EXPECT_NE(std::string::npos, log.find("[error] Configuration warning: " + w)) << w << "\n" << log;
  }
  c.Signal(SIGINT);
  EXPECT_EQ(0, c.Wait()) << c.Out();

  // Without sarn.cfg the process does not start, and says why first.
  std::remove(file.c_str());
  Child none;
  none.Start(OutPath("none"), EchoProcess(1612));
  EXPECT_EQ(2, none.Wait()) << none.Out();
  EXPECT_NE(std::string::npos,
            none.Out().find("Configuration warning: " + file +
                            ": cannot be read, every key takes its default"))
      << none.Out();
}

// A value that leaves no usable address of MDP fails InitProcessEnv, and
// the process says why: the configuration warning of the key, then one line
// naming it.  A host name is looked up in a network namespace of its own,
// so that no query leaves this machine.
TEST_F(ConfigProcessTest, NoUsableMdpAddressIsReported) {
  struct Case {
    const char* name;
    const char* cfg;
    const char* warning;  // after "Configuration warning: <sarn.cfg>"
    const char* key;      // named by the InitProcessEnv line
    bool ownNetwork;
  };
  const Case cases[] = {
      {"port with a letter", "MDPAddress = 127.0.0.1\nMDPTrustPort = 37647x\n",
       ":2: MDPTrustPort = \"37647x\": not a port number (0 to 65535) or a service name, no "
       "address of MDP is usable",
       "MDPTrustPort", false},
      {"port out of range", "MDPAddress = 127.0.0.1\nMDPTrustPort = 376470\n",
       ":2: MDPTrustPort = \"376470\": out of range 0 to 65535, no address of MDP is usable",
       "MDPTrustPort", false},
      {"unresolvable name", "MDPTrustPort = 31095\nMDPAddress = nosuch.invalid, 127.0.0.1\n",
       ":2: MDPAddress = \"nosuch.invalid, 127.0.0.1\": the address \"nosuch.invalid\" is not an "
       "IPv4 address and does not resolve to one, the addresses after it are not read",
       "MDPAddress", true},
      {"no MDPAddress", "MDPTrustPort = 31095\n",
       ": MDPAddress is missing, the process cannot reach MDP", "MDPAddress", false},
  };
  const std::string file = m_Root.cfgFile();
  std::string skipped;
  unsigned short procId = 1630;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Root.WriteCfg(c.cfg);
    const unsigned short id = ++procId;
    const bool ownNetwork = c.ownNetwork;
    Child child;
    child.Start(OutPath("noaddr"), [id, ownNetwork] {
      std::string why;
      if (ownNetwork && !sarn_test::EnterOwnNetwork(&why)) {
        Say("skipped: %s", why.c_str());
        return 77;
      }
      return EchoProcess(id)();
    });
    const int rc = child.Wait();
    const std::string out = child.Out();
    if (rc == 77) {
      skipped = c.name + std::string(": ") + out;
      continue;
    }
    EXPECT_EQ(2, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Configuration warning: " + file + c.warning + "\n")) << out;
    const std::string failed = std::string("InitProcessEnv failed: ") + c.key + " of " + file +
                               " leaves no usable address of MDP\n";
    EXPECT_EQ(1u, sarn_test::CountOf(out, "InitProcessEnv failed:")) << out;
    EXPECT_NE(std::string::npos, out.find(failed)) << out;
    const std::string log = ChildLog(id);
    EXPECT_NE(std::string::npos, log.find("[error] Configuration warning: " + file + c.warning))
        << log;
    EXPECT_NE(std::string::npos, log.find("[error] " + failed)) << log;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A connection MDP refuses is logged with the system's reason on a line of
// its own, at start-up and at each reconnection.
TEST_F(ConfigProcessTest, ConnectFailuresGiveTheSystemReason) {
  const std::string port = std::to_string(sarn_test::ClosedLoopbackPort());
  m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + port + "\n");
  Child c;
  c.Start(OutPath("refused"), EchoProcess(1641));
  ASSERT_TRUE(c.WaitOut("ready")) << c.Out();
  const std::string reason = std::strerror(ECONNREFUSED);
  for (const std::string& failure :
       {"Connect To MDP 127.0.0.1:" + port + " Failure, ReloadFlag=0!\n",
        "ReConnect 127.0.0.1:" + port + " Failure, ReloadFlag=0!\n"}) {
    EXPECT_TRUE(WaitChildLog(1641, failure)) << ChildLog(1641);
    const std::string log = ChildLog(1641);
    const size_t at = log.find(failure);
    ASSERT_NE(std::string::npos, at) << log;
    // The reason follows on a line of its own; another thread's line may
    // come between the two.
    const std::string name = failure.substr(0, failure.find(" Failure"));
    EXPECT_NE(std::string::npos, log.find("[warning] " + name + ": " + reason + "\n", at))
        << log.substr(at);
  }
  c.Signal(SIGINT);
  EXPECT_EQ(0, c.Wait()) << c.Out();
}

// SIGTERM ends a connected process through its shutdown path, like SIGINT.
TEST_F(ConfigProcessTest, SigtermRunsTheShutdownPath) {
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/mdpd.log")) << m_Mdpd.Log();
  m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_Mdpd.Port()) + "\n");
  Child c;
  c.Start(OutPath("term"), EchoProcess(1621));
  ASSERT_TRUE(c.WaitOut("ready")) << c.Out();
  ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=1621")) << m_Mdpd.Log();
  c.Signal(SIGTERM);
  EXPECT_EQ(0, c.Wait()) << c.Out();
  EXPECT_NE(std::string::npos, c.Out().find("stopped signal=1 live=0")) << c.Out();
  EXPECT_NE(std::string::npos, ChildLog(1621).find("Receive SarnAppMgr::Destroy.")) << ChildLog(1621);
}

}  // namespace
