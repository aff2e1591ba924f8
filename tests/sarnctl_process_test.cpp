// sarnctl end to end: the installed command against a real sarn-mdpd and a
// real Sarn process (the example echo server), its output and exit codes as
// an operator sees them.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/mdpd_fixture.h"
#include "support/pki.h"
#include "support/scripted_mdp.h"
#include "support/prometheus_check.h"
#include "support/testutil.h"

namespace {

const char kSarnCtl[] = SARN_BINARY_DIR "/bin/sarnctl";
const char kServer[] = SARN_BINARY_DIR "/bin/sarn-example-server";
const unsigned short kProc = 1701;

// What one sarnctl run printed and returned.
struct CtlRun {
  int rc = -1;
  std::string out, err;
};

class SarnCtlProcessTest : public ::testing::Test {
 protected:
  // sarn-mdpd with extra arguments, a sarn.cfg naming it, and the server
  // registered with it.
  void StartAll(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/mdpd.log")) << m_Mdpd.Log();
    m_Root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_Mdpd.Port()) +
                    "\nSarnCounterEnable = 1\n");
    m_Server.Start(m_Root.path() + "/server.out", [] {
      const std::string id = std::to_string(kProc);
      execl(kServer, kServer, id.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_TRUE(m_Server.WaitOut(" ready, handle ")) << m_Server.Out();
    ASSERT_TRUE(m_Mdpd.WaitLog("registered procid=" + std::to_string(kProc))) << m_Mdpd.Log();
  }

  // sarnctl with args (bounded by its own --timeout and by timeout(1)).
  CtlRun Ctl(const std::string& args, int timeoutSec = 5) const {
    const std::string out = m_Root.path() + "/ctl.out", err = m_Root.path() + "/ctl.err";
    const std::string cmd = "timeout 60 " + std::string(kSarnCtl) + " --timeout " +
                            std::to_string(timeoutSec) + " " + args + " >" + out + " 2>" + err;
    CtlRun r;
    const int status = std::system(cmd.c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = sarn_test::ReadFile(out);
    r.err = sarn_test::ReadFile(err);
    return r;
  }

  std::string ServerLog() const {
    return sarn_test::ReadFile(m_Root.path() + "/log/echo_server_p" + std::to_string(kProc) +
                               "_.log");
  }

  sarn_test::TempSarnRoot m_Root;
  mdpd_test::MdpdProcess m_Mdpd;
  sarn_test::Child m_Server;
};

TEST_F(SarnCtlProcessTest, StatusCountersDumpTraceAndProcsFromLoopback) {
  StartAll();
  const std::string pid = std::to_string(kProc);

  CtlRun r = Ctl("status " + pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.find("process " + pid + " handle "), 0u) << r.out;
  EXPECT_NE(r.out.find(" (127.0.0.1) is alive, answered in "), std::string::npos) << r.out;

  r = Ctl("counters " + pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("index  counter                               value\n"
                       "    0  sarn_mdp_sent_bytes_total"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    5  sarn_frames_total"), std::string::npos) << r.out;

  r = Ctl("counters " + pid + " --format=prometheus");
  ASSERT_EQ(r.rc, 0) << r.err;
  sarn_test::PromText prom;
  std::string err;
  ASSERT_TRUE(sarn_test::ParsePrometheus(r.out, &prom, &err)) << err << "\n" << r.out;
  ASSERT_GE(prom.samples.size(), 6u) << r.out;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(prom.samples[i].labels.at("proc_id"), pid);
    EXPECT_EQ(prom.samples[i].labels.at("index"), std::to_string(i));
    EXPECT_EQ(prom.type[prom.samples[i].name], "counter");
  }

  r = Ctl("dump " + pid + " info");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("took the info dump request"), std::string::npos) << r.out;
  EXPECT_TRUE(sarn_test::WaitUntil(
      [&] { return ServerLog().find("dump request CMD=1, SPID=65534") != std::string::npos; }))
      << ServerLog();
  EXPECT_TRUE(sarn_test::WaitUntil(
      [&] { return ServerLog().find("] DumpInfo end[") != std::string::npos; }))
      << ServerLog();

  r = Ctl("trace " + pid + " 2");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("took the request for trace level 2"), std::string::npos) << r.out;
  // The process's globals dump shows the new level.
  r = Ctl("dump " + pid + " globals");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(sarn_test::WaitUntil([&] {
    return ServerLog().find("BOOL g_bSarnRunTimePrintFlag                    val          2 [") !=
           std::string::npos;
  })) << ServerLog();

  r = Ctl("procs");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("endpoint                 connections\n"), std::string::npos) << r.out;
  r = Ctl("procs " + pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(pid + "     "), std::string::npos) << r.out;

  m_Server.Signal(SIGINT);
  EXPECT_EQ(m_Server.Wait(), 0) << m_Server.Out();
}

// With several event loops: the process's connection is on the first loop,
// and each sarnctl run lands on the next loop in turn (connections go to the
// loops in turn), so the runs reach it from every loop, its own included.
TEST_F(SarnCtlProcessTest, ServedWhicheverEventLoopsTheProcessAndSarnctlLandOn) {
  StartAll({"--threads", "4"});
  ASSERT_TRUE(m_Mdpd.LogHas("4 event loops")) << m_Mdpd.Log();
  const std::string pid = std::to_string(kProc);
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    CtlRun r = Ctl(run % 2 == 0 ? "status " + pid : "counters " + pid);
    EXPECT_EQ(r.rc, 0) << r.err << m_Mdpd.Log();
    EXPECT_NE(r.out.find(run % 2 == 0 ? " is alive, answered in " : "sarn_frames_total"),
              std::string::npos)
        << r.out;
  }
  m_Server.Signal(SIGINT);
  EXPECT_EQ(m_Server.Wait(), 0) << m_Server.Out();
}

TEST_F(SarnCtlProcessTest, ExitCodesForAnUnknownProcessNoMdpAndUsage) {
  StartAll();
  CtlRun r = Ctl("status 1799");
  EXPECT_EQ(r.rc, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("1799"), std::string::npos) << r.err;

  r = Ctl("--mdp 127.0.0.1:" + std::to_string(sarn_test::ClosedLoopbackPort()) + " status 1701");
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("MDP not reachable"), std::string::npos) << r.err;

  // A registered process that never answers.
  mdpd_test::WireClient silent;
  ASSERT_TRUE(silent.Connect(m_Mdpd.Port()));
  mdpd_test::Received reg;
  ASSERT_TRUE(silent.Register(1798, 0, &reg));
  r = Ctl("status 1798", 1);
  EXPECT_EQ(r.rc, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("1798"), std::string::npos) << r.err;

  r = Ctl("trace 1701 7");
  EXPECT_EQ(r.rc, 2) << r.out << r.err;
  r = Ctl("counters 1701 --format=json");
  EXPECT_EQ(r.rc, 2) << r.out << r.err;
}

// From a connection the MDP does not trust for administration, every query
// to the process is refused (exit code 6) and the process sees none of it;
// the MDP's own connection list is still answered.
TEST_F(SarnCtlProcessTest, RequestsFromAnUntrustedConnectionAreRefused) {
  StartAll({"--admin-net", "127.0.0.2/32"});
  const std::string pid = std::to_string(kProc);
  for (const std::string& args :
       {"status " + pid, "counters " + pid, "dump " + pid + " all", "trace " + pid + " 3"}) {
    SCOPED_TRACE(args);
    const CtlRun r = Ctl(args);
    EXPECT_EQ(r.rc, 6) << r.out << r.err;
    EXPECT_NE(r.err.find("not trusted for administration"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(m_Mdpd.LogHas("refused: the connection is not trusted for administration"))
      << m_Mdpd.Log();
  EXPECT_EQ(ServerLog().find("dump request"), std::string::npos) << ServerLog();
  EXPECT_EQ(Ctl("procs").rc, 0);
  m_Server.Signal(SIGINT);
  EXPECT_EQ(m_Server.Wait(), 0) << m_Server.Out();
}

// The six runtime counters after a known exchange through sarn-mdpd: five
// requests of known lengths to the echo task manager (module 10) and their
// five answers.  The counter queries (MsgType 18) and their answers are not
// counted; sarnctl then shows the same values.
TEST_F(SarnCtlProcessTest, RuntimeCountersEqualTheFramesAndBytesExchanged) {
  StartAll();
  mdpd_test::WireClient raw;
  ASSERT_TRUE(raw.Connect(m_Mdpd.Port()));
  mdpd_test::Received r;
  ASSERT_TRUE(raw.Register(1790, 0, &r));
  const unsigned short handle = r.head.ReceiverProcHandle;
  unsigned short sn = 1;
  // Reads counter index (and clears it with reset).
  auto counter = [&](int index, bool reset, unsigned int* value) {
    mdpd_test::Head h = mdpd_test::Request(1790, handle, kProc, 0, 0);
    h.type = MSG_COUNTER_REQ;
    h.sch = 4;
    h.sn = ++sn;
    std::string body = std::string("\x31\x00", 2) + std::string(6, '\0');
    body[6] = static_cast<char>(index);
    body[7] = reset ? 1 : 0;
    if (!raw.Send(mdpd_test::WireFrame(h, body)) || !raw.Recv(&r)) return false;
    EXPECT_EQ(sn, r.sn());
    *value = mdpd_test::GetBe32(r.body(), 2);
    return true;
  };
  unsigned int v = 0;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(counter(i, true, &v));

  unsigned int bytes = 0;
  for (unsigned short i = 0; i < 5; ++i) {
    mdpd_test::Head h = mdpd_test::Request(1790, handle, kProc, 0, 0x5100 + i);
    h.sch = 3;
    h.sn = ++sn;
    const std::string body = std::string("\x31\x0a", 2) + std::string(10 * i + 3, 'x');
    bytes += CMDMSG_HEADLEN + static_cast<unsigned int>(body.size());
    ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(h, body)));
    ASSERT_TRUE(raw.Recv(&r));
    EXPECT_EQ(0x5100u + i, r.head.CmdCode);
    EXPECT_EQ(body.size(), r.head.MsgLen);
  }
  // The sender thread counts an answer once written: read until the five
  // are in (bounded).
  bool answered = true;
  ASSERT_TRUE(sarn_test::WaitUntil([&] {
    answered = counter(2, false, &v);
    return !answered || v >= 5;
  }));
  ASSERT_TRUE(answered);
  const unsigned int want[6] = {bytes, bytes, 5, 5, 2 * bytes, 10};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(counter(i, false, &v));
    EXPECT_EQ(want[i], v) << "counter " << i;
  }

  CtlRun run = Ctl("counters " + std::to_string(kProc) + " --format=prometheus");
  ASSERT_EQ(run.rc, 0) << run.err;
  sarn_test::PromText prom;
  std::string err;
  ASSERT_TRUE(sarn_test::ParsePrometheus(run.out, &prom, &err)) << err;
  // sarnctl's own state query has been answered (and counted) by now.
  EXPECT_EQ(prom.samples.at(1).value, bytes) << run.out;
  EXPECT_EQ(prom.samples.at(3).value, 5) << run.out;
  m_Server.Signal(SIGINT);
  EXPECT_EQ(m_Server.Wait(), 0) << m_Server.Out();
}

// With a second instance of the process registered and no --handle,
// sarnctl does not choose: it lists the handles and exits with 2; the
// process sees none of the requests.  With --handle it asks that instance.
TEST_F(SarnCtlProcessTest, SeveralInstancesNeedAHandle) {
  StartAll();
  const std::string pid = std::to_string(kProc);
  const std::string out = m_Server.Out();
  const size_t at = out.find(" ready, handle ");
  ASSERT_NE(at, std::string::npos) << out;
  const unsigned long server = std::stoul(out.substr(at + std::strlen(" ready, handle ")));
  mdpd_test::WireClient second;
  ASSERT_TRUE(second.Connect(m_Mdpd.Port()));
  mdpd_test::Received reg;
  ASSERT_TRUE(second.Register(kProc, 0, &reg));
  const unsigned long rogue = reg.head.ReceiverProcHandle;
  const std::string low = std::to_string(std::min(server, rogue));
  const std::string high = std::to_string(std::max(server, rogue));
  for (const std::string& args :
       {"status " + pid, "counters " + pid, "dump " + pid + " info", "trace " + pid + " 1"}) {
    SCOPED_TRACE(args);
    const CtlRun r = Ctl(args);
    EXPECT_EQ(r.rc, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("process " + pid + " has 2 instances, handles " + low + " (127.0.0.1), " +
                         high + " (127.0.0.1); choose one with --handle"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ServerLog().find("dump request"), std::string::npos) << ServerLog();
  const CtlRun r = Ctl("--handle " + std::to_string(server) + " status " + pid);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.find("process " + pid + " handle " + std::to_string(server) + " (127.0.0.1) is "
                       "alive"),
            0u)
      << r.out;
  m_Server.Signal(SIGINT);
  EXPECT_EQ(m_Server.Wait(), 0) << m_Server.Out();
}

// With --admin-socket, loopback TCP is no longer trusted for
// administration; sarnctl --mdp unix:PATH is, for an admin user only.
TEST_F(SarnCtlProcessTest, AdminSocketServesSarnctlForAdminUsersOnly) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run sarnctl as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  const std::string path = m_Root.path() + "/admin.sock";
  StartAll({"--admin-socket", path});
  const std::string pid = std::to_string(kProc);

  CtlRun r = Ctl("status " + pid);
  EXPECT_EQ(r.rc, 6) << r.out << r.err;
  r = Ctl("--mdp unix:" + path + " status " + pid);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" is alive, answered in "), std::string::npos) << r.out;
  r = Ctl("--mdp unix:" + path + " counters " + pid);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sarn_frames_total"), std::string::npos) << r.out;
  r = Ctl("--mdp unix:" + path + " procs");
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("MDP unix:" + path), std::string::npos) << r.out;

  // Another user, even with the file opened to everyone, is turned away by
  // its user id.
  ASSERT_EQ(chmod(m_Root.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  sarn_test::Child asNobody;
  const std::string mdp = "unix:" + path;
  asNobody.Start(m_Root.path() + "/nobody.out", [&] {
    if (setgroups(0, nullptr) != 0 || setgid(nobodyGid) != 0 || setuid(nobodyUid) != 0) return 126;
    execl(kSarnCtl, kSarnCtl, "--timeout", "5", "--mdp", mdp.c_str(), "status", pid.c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(asNobody.Wait(), 3) << asNobody.Out();
  EXPECT_NE(asNobody.Out().find("MDP not reachable"), std::string::npos) << asNobody.Out();
  EXPECT_TRUE(m_Mdpd.WaitLog("from uid=" + std::to_string(nobodyUid) + " pid=")) << m_Mdpd.Log();
  m_Server.Signal(SIGINT);
  EXPECT_EQ(m_Server.Wait(), 0) << m_Server.Out();
}

// TLS follows MDPTls of sarn.cfg unless --tls or --no-tls says otherwise, and
// a plain registration on the TLS endpoint, or a TLS handshake with the plain
// one, names TLS as the likely cause.  sarn-mdpd asks for client
// certificates (auth_peer), so the TLS runs below really verify both ends.
TEST_F(SarnCtlProcessTest, TlsFollowsMdpTlsAndAMismatchIsNamed) {
  sarn_test::TestPki pki(m_Root.path(), "ctl");
  ASSERT_TRUE(pki.ok());
  sarn_test::TestCert server, client;
  ASSERT_TRUE(pki.Issue("mdpd", "IP:127.0.0.1", &server));
  ASSERT_TRUE(pki.Issue("sarnctl", "IP:127.0.0.1", &client));
  auto option = [&](const sarn_test::TestCert& own) {
    return "<?xml version=\"1.0\"?>\n<sslOption enable=\"true\" auth_peer=\"true\">\n  <ca_file>" +
           pki.caFile() + "</ca_file>\n  <cert_file>" + own.cert + "</cert_file>\n  <key_file>" +
           own.key + "</key_file>\n</sslOption>\n";
  };
  m_Root.WriteFile("mdpd-tls/option.xml", option(server));
  m_Root.WriteFile("etc/ssl/option.xml", option(client));
  // A client whose CA is not the MDP's: the handshake fails after the TCP
  // connect, which is no plain/TLS mismatch.
  sarn_test::TestPki otherPki(m_Root.path(), "other");
  ASSERT_TRUE(otherPki.ok());
  sarn_test::TestCert stranger;
  ASSERT_TRUE(otherPki.Issue("stranger", "IP:127.0.0.1", &stranger));
  m_Root.WriteFile("other-ssl/option.xml",
                   "<?xml version=\"1.0\"?>\n<sslOption enable=\"true\">\n  <ca_file>" +
                       otherPki.caFile() + "</ca_file>\n  <cert_file>" + stranger.cert +
                       "</cert_file>\n  <key_file>" + stranger.key +
                       "</key_file>\n</sslOption>\n");
  const std::string otherDir = m_Root.path() + "/other-ssl";
  ASSERT_TRUE(m_Mdpd.Start({"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--tls-dir",
                            m_Root.path() + "/mdpd-tls"},
                           m_Root.path() + "/mdpd.log", 2))
      << m_Mdpd.Log();
  const std::string plain = "127.0.0.1:" + std::to_string(m_Mdpd.Port(0));
  const std::string tls = "127.0.0.1:" + std::to_string(m_Mdpd.Port(1));
  const std::string closed = "127.0.0.1:" + std::to_string(sarn_test::ClosedLoopbackPort());
  sarn_test::ScriptedMdp closer;  // no answer set: reads, then closes
  const std::string closing = "127.0.0.1:" + std::to_string(closer.Port());
  const char kHint[] = "TLS is the likely cause";

  struct Case {
    std::string cfg;   // sarn.cfg after MDPAddress
    std::string args;  // before the command
    int rc;
    std::string out;   // expected in standard output
    std::string err;   // expected in standard error ("" with rc 0)
    bool hint;         // the TLS hint is (not) in standard error
  };
  const std::string onTls = "MDPTrustPort = " + std::to_string(m_Mdpd.Port(1)) + "\nMDPTls = 1\n";
  const Case cases[] = {
      {onTls, "", 0, "MDP " + tls + "\n", "", false},
      {onTls, "--tls", 0, "MDP " + tls + "\n", "", false},
      {"MDPTls = on\n", "--mdp " + tls, 0, "MDP " + tls + "\n", "", false},
      {onTls, "--no-tls", 3, "",
       tls + ": registration failed: the MDP closed the connection\n    TLS is the likely cause: "
             "this port serves TLS (set MDPTls = 1 in sarn.cfg, or give --tls)\n",
       true},
      {"MDPTls = 0\n", "--mdp " + tls, 3, "", "(set MDPTls = 1 in sarn.cfg, or give --tls)", true},
      {onTls, "--mdp " + plain, 3, "",
       plain + " (TLS): Connection reset by peer\n    TLS is the likely cause: this port answers "
               "a registration in the clear, not TLS (set MDPTls = 0 in sarn.cfg, or give "
               "--no-tls)\n",
       true},
      {onTls, "--no-tls --mdp " + plain, 0, "MDP " + plain + "\n", "", false},
      {onTls, "--tls-dir " + otherDir, 3, "",
       tls + " (TLS): Protocol error\n    the TLS handshake failed: check ca_file, cert_file and "
             "key_file of option.xml",
       false},
      {"MDPTls = 0\n", "--mdp " + plain, 0, "MDP " + plain + "\n", "", false},
      // A refused TCP connect is no TLS matter, with TLS or without.
      {onTls, "--mdp " + closed, 3, "", closed + " (TLS): Connection refused\n", false},
      {"", "--mdp " + closed, 3, "", closed + ": Connection refused\n", false},
      {onTls, "--tls --no-tls", 2, "", "excludes", false},
      // A peer that closes every connection unanswered, plain or TLS, is no
      // TLS matter either.
      {onTls, "--mdp " + closing, 3, "", closing + " (TLS): Connection reset by peer\n", false},
      {"", "--mdp " + closing, 3, "",
       closing + ": registration failed: the MDP closed the connection\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg + " / " + c.args);
    m_Root.WriteCfg("MDPAddress = 127.0.0.1\n" + c.cfg);
    const CtlRun r = Ctl(c.args + " procs");
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    if (c.rc == 0) {
      EXPECT_EQ(r.out.find(c.out), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      // Without -v no line of the socket library (a TLS probe, a refused
      // certificate) reaches standard output.
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.find(kHint) != std::string::npos, c.hint) << r.err;
  }
  // The connections that succeeded over TLS were verified TLS sessions.
  EXPECT_TRUE(m_Mdpd.LogHas("TLS established")) << m_Mdpd.Log();
}

}  // namespace
