// Who may speak and register as whom at sarn-mdpd, and who may administer
// through it: the real daemon on 127.0.0.1, real sockets, real TLS
// certificates and a Unix-domain admin socket reached by another user.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/mdpd_fixture.h"
#include "support/pki.h"

using mdpd_test::CountOf;
using mdpd_test::ExpectNextIsAnswer;
using mdpd_test::Head;
using mdpd_test::MdpdProcess;
using mdpd_test::Received;
using mdpd_test::RegistrationFrame;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

namespace {

class MdpdIdentityTest : public mdpd_test::MdpdFixture {
 protected:
  void Start(const std::vector<std::string>& args, size_t endpoints = 1) {
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/log/mdpd.log", endpoints)) << m_Mdpd.Log();
  }

  // Registers c as procId (handle 0); the granted handle, or 0 when the
  // daemon closed the connection instead of answering.
  static unsigned short RegisterOn(WireClient* c, unsigned short procId) {
    Received answer;
    if (!c->Register(procId, 0, &answer)) return 0;
    return answer.head.ReceiverProcHandle;
  }

  std::unique_ptr<WireClient> Plain(unsigned short procId, unsigned short* handle,
                                    const char* localIp = nullptr) {
    std::unique_ptr<WireClient> c(new WireClient());
    EXPECT_TRUE(c->Connect(m_Mdpd.Port(), localIp));
    *handle = RegisterOn(c.get(), procId);
    return c;
  }
};

// ---- sender binding ------------------------------------------------------------

TEST_F(MdpdIdentityTest, FramesClaimingAnotherSenderAreRefusedAndTheTrueOnesServed) {
  Start({"--listen", "127.0.0.1:0"});
  unsigned short ht = 0, hr = 0, hv = 0;
  auto target = Plain(1100, &ht);
  auto rogue = Plain(1101, &hr);
  auto victim = Plain(1102, &hv);
  ASSERT_TRUE(ht != 0 && hr != 0 && hv != 0) << m_Mdpd.Log();
  struct Case {
    const char* what;
    unsigned short spid, sph, sdid;
    unsigned char type;
    bool answered;  // a request: MSG_DISPFAIL_RSP back to the rogue
  };
  const Case cases[] = {
      {"another process", 1102, hv, 0, MSG_REQ, true},
      {"another process, by id", 1102, 0, 0, MSG_BC_REQ, true},
      {"the MDP", SARN_MDP_PROC_ID, 0, 0, MSG_REQ, true},
      {"its id with another handle", 1101, hv, 0, MSG_REQ, true},
      {"its id and handle with another desk", 1101, hr, 9, MSG_REQ, true},
      {"a response as another process", 1102, hv, 0, MSG_RSP, false},
      {"a dispatch failure as the MDP", SARN_MDP_PROC_ID, 0, 0, MSG_DISPFAIL_RSP, false},
      {"a state query as another process", 1102, hv, 0, MSG_SVRSTATE_REQ, false},
      {"an exit notice as another process", 1102, hv, 0, MSG_EXIT, false},
  };
  unsigned short i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++i;
    Head h = Request(c.spid, c.sph, 1100, ht, 0x6600 + i);
    h.sdid = c.sdid;
    h.type = c.type;
    h.sn = 0x5500 + i;
    h.sch = 17;
    ASSERT_TRUE(rogue->Send(WireFrame(h, std::string("\x04\x00" "forged", 8))));
    if (c.answered) {
      Received r;
      ASSERT_TRUE(rogue->Recv(&r));
      EXPECT_EQ(r.head.MsgType, MSG_DISPFAIL_RSP);
      EXPECT_EQ(r.head.ErrCode, SARN_ERR_MDP_DISPFAIL);
      EXPECT_EQ(r.head.CmdCode, 0x6600u + i);
      EXPECT_EQ(r.sn(), 0x5500u + i);
      EXPECT_EQ(r.head.SenderProcID, SARN_MDP_PROC_ID);
      // Addressed to the connection's own identity, not to the claimed one.
      EXPECT_EQ(r.head.ReceiverProcID, 1101);
      EXPECT_EQ(r.head.ReceiverProcHandle, hr);
      EXPECT_EQ(r.head.ReceiverDeskID, 0);
      EXPECT_EQ(r.head.ReceiverCmdHandle, 17);
      EXPECT_EQ(r.body(), std::string("\0\x04", 2));
    }
    // The true identity is served, and 0 stands for the connection's own:
    // the target's next frame is this one, with the sender filled in; the
    // forged one never reached it.
    Head t = Request(i % 3 == 0 ? 0 : 1101, i % 2 == 0 ? hr : 0, 1100, ht, 0x7700 + i);
    ASSERT_TRUE(rogue->Send(WireFrame(t, "true")));
    Received got;
    ASSERT_TRUE(target->Recv(&got));
    EXPECT_EQ(got.head.CmdCode, 0x7700u + i);
    EXPECT_EQ(got.head.SenderProcID, 1101);
    EXPECT_EQ(got.head.SenderProcHandle, hr);
    EXPECT_EQ(got.body(), "true");
  }
  ExpectNextIsAnswer(victim.get(), 1102, hv);
  ExpectNextIsAnswer(rogue.get(), 1101, hr);
  const std::string log = m_Mdpd.Log();
  EXPECT_NE(log.find("from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("registered as procid=1101 handle=" + std::to_string(hr) +
                     " desk=0 sent MsgType=6 CMD=26113 claiming procid=1102 handle=" +
                     std::to_string(hv) + " desk=0 -> RPID=1100 RPH=" + std::to_string(ht) +
                     ": not routed, answered with MSG_DISPFAIL_RSP"),
            std::string::npos)
      << log;
  // The forged exit notice did not make the rogue's connection a leaving one.
  EXPECT_EQ(log.find("leaving (exit notice)"), std::string::npos) << log;

  // A burst is logged as a few lines, then one a second; the lines left
  // out are counted, and once the burst is over their count is logged.
  const auto start = std::chrono::steady_clock::now();
  Head burst = Request(1102, hv, 1100, ht, 0x6700);
  burst.type = MSG_RSP;
  std::string frames;
  for (int n = 0; n < 300; ++n) frames += WireFrame(burst, std::string(2, '\0'));
  ASSERT_TRUE(rogue->Send(frames));
  ExpectNextIsAnswer(rogue.get(), 1101, hr);  // the burst is processed
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(m_Mdpd.WaitLog("MdpdServer::RefuseForged, ")) << m_Mdpd.Log();
  EXPECT_TRUE(m_Mdpd.WaitLog(" similar lines suppressed")) << m_Mdpd.Log();
  const std::string text = m_Mdpd.Log();
  const size_t written = CountOf(text, "MdpdServer::RefuseForged, connection");
  EXPECT_LE(written, 20u + static_cast<size_t>(seconds) + 2) << text;
  size_t suppressed = 0;
  const std::string tail = " similar lines suppressed";
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    const size_t begin = text.find_last_not_of("0123456789", at - 1) + 1;
    suppressed += std::stoul(text.substr(begin, at - begin));
  }
  EXPECT_EQ(written + suppressed, 9u + 300u) << text;
  ExpectNextIsAnswer(target.get(), 1100, ht);
  ASSERT_EQ(m_Mdpd.Stop(), 0);
  EXPECT_TRUE(m_Mdpd.LogHas("refused while running: 309 frames with another sender")) << m_Mdpd.Log();
}

// ---- command line and identities file -------------------------------------------

TEST_F(MdpdIdentityTest, MalformedOptionsAndIdentityLinesStopTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;  // written to the --identities file when not null
    int rc;
    std::string output;
  };
  const std::string file = m_Root.path() + "/identities";
  const Case cases[] = {
      {"net", {"--allow-net", "10.0.0.1/33"}, nullptr, 2, "bad --allow-net value '10.0.0.1/33'"},
      {"uid alone", {"--admin-uid", "0"}, nullptr, 2, "--admin-uid given without --admin-socket"},
      {"uid", {"--admin-socket", file + ".sock", "--admin-uid", "0,no-such-user-sarn"}, nullptr, 2,
       "bad --admin-uid value 'no-such-user-sarn'"},
      {"empty file name", {"--identities="}, nullptr, 2, "bad --identities value ''"},
      {"missing file", {"--identities", file + ".none"}, nullptr, 1,
       "cannot read the --identities file '" + file + ".none'"},
      {"name alone", {"--identities", file}, "client\n", 1, file + ":1: expected NAME IDS"},
      {"id 0", {"--identities", file}, "# who\n\nclient 7\nclient 0\n", 1,
       file + ":4: '0' is not a process id"},
      {"backwards range", {"--identities", file}, "client 5-3 # x\n", 1,
       file + ":1: range '5-3' ends before it begins"},
      {"empty item", {"--identities", file}, "client 1,,2\n", 1, file + ":1: '' is not"},
      {"too large", {"--identities", file}, "client 70000\n", 1, file + ":1: '70000' is not"},
      {"bare prefix", {"--identities", file}, "DNS: 7\n", 1, file + ":1: 'DNS:' names nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != nullptr) std::ofstream(file, std::ios::trunc) << c.file;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    MdpdProcess mdpd;
    EXPECT_FALSE(mdpd.Start(args, m_Root.path() + "/log/cli.log"));
    EXPECT_EQ(mdpd.Wait(), c.rc) << mdpd.Log();
    EXPECT_TRUE(mdpd.LogHas(c.output)) << mdpd.Log();
  }
  const std::string out = m_Root.path() + "/help.txt";
  ASSERT_EQ(std::system((std::string(SARN_MDPD_PATH) + " --help > '" + out + "'").c_str()), 0);
  const std::string help = sarn_test::ReadFile(out);
  for (const char* opt : {"--identities", "--allow-net", "--admin-socket", "--admin-uid"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

// ---- who may register as whom ------------------------------------------------------

class MdpdIdentityTlsTest : public MdpdIdentityTest {
 protected:
  void SetUp() override {
    MdpdIdentityTest::SetUp();
    m_pTls.reset(new mdpd_test::MdpdTls(m_Root.path() + "/pki"));
    ASSERT_TRUE(m_pTls->ok());
    ASSERT_TRUE(m_pTls->Issue("client", "", &m_Client));
    ASSERT_TRUE(m_pTls->Issue("echo", "DNS:Echo.Sarn.Test,URI:spiffe://sarn/echo", &m_Echo));
    ASSERT_TRUE(m_pTls->Issue("stranger", "", &m_Stranger));
    // A common name that reads like an alternative name is no such name.
    ASSERT_TRUE(m_pTls->Issue("DNS:echo.sarn.test", "", &m_LookAlike));
    m_strIdentities = m_Root.path() + "/identities";
    std::ofstream(m_strIdentities) << "# certificate   process ids\n"
                                   << "client   1001, 1010-1019   # by common name\n"
                                   << "DNS:echo.sarn.test 1020\n"
                                   << "URI:spiffe://sarn/echo\t1021\n";
  }

  void StartTls(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0",
                                     "--tls-dir", m_pTls->dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args, 2);
  }

  std::unique_ptr<WireClient> Tls(const sarn_test::TestCert& cert) {
    std::unique_ptr<WireClient> c(new WireClient());
    EXPECT_TRUE(c->ConnectTls(m_Mdpd.Port(1), m_pTls->ClientOption(cert))) << m_Mdpd.Log();
    return c;
  }

  std::unique_ptr<mdpd_test::MdpdTls> m_pTls;
  sarn_test::TestCert m_Client, m_Echo, m_Stranger, m_LookAlike;
  std::string m_strIdentities;
};

TEST_F(MdpdIdentityTlsTest, IdentitiesDecideWhichCertificateMayRegisterWhichId) {
  StartTls({"--identities", m_strIdentities});
  EXPECT_TRUE(m_Mdpd.LogHas("identities " + m_strIdentities +
                            " (3 lines, ids 1001,1010-1019,1020,1021 only over TLS), plain "
                            "registrations from anywhere"))
      << m_Mdpd.Log();
  struct Case {
    const sarn_test::TestCert* cert;  // null: a plain connection
    unsigned short procId;
    const char* refusal;  // null: registered
  };
  const Case cases[] = {
      {&m_Client, 1001, nullptr},
      {&m_Client, 1015, nullptr},
      {&m_Echo, 1020, nullptr},  // DNS name, in another case
      {&m_Echo, 1021, nullptr},  // URI
      {&m_Client, 1020, "certificate 'client' may not register procid=1020"},
      {&m_Echo, 1001, "certificate 'echo, DNS:Echo.Sarn.Test, URI:spiffe://sarn/echo' may not "
                      "register procid=1001"},
      {&m_Stranger, 1030, "certificate 'stranger' is not named in"},
      {&m_LookAlike, 1020, "certificate without names is not named in"},
      {nullptr, 1001, "plain connection without certificate may not register procid=1001"},
      {nullptr, 1012, "plain connection without certificate may not register procid=1012"},
      {nullptr, SARN_MDP_PROC_ID, "procid=2 is the MDP's own process id"},
      {nullptr, 1030, nullptr},  // an id the file does not name
  };
  std::vector<std::unique_ptr<WireClient>> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.cert ? c.cert->cert : "plain") << " as " << c.procId);
    std::unique_ptr<WireClient> client;
    if (c.cert != nullptr) {
      client = Tls(*c.cert);
    } else {
      client.reset(new WireClient());
      ASSERT_TRUE(client->Connect(m_Mdpd.Port()));
    }
    const unsigned short handle = RegisterOn(client.get(), c.procId);
    if (c.refusal == nullptr) {
      EXPECT_NE(handle, 0) << m_Mdpd.Log();
      kept.push_back(std::move(client));
      continue;
    }
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(m_Mdpd.WaitLog(c.refusal)) << m_Mdpd.Log();
  }
}

// A rogue's second registration of a process id held over TLS: as another
// instance without --identities, refused with it; the holder gets every
// frame for its id only then.
TEST_F(MdpdIdentityTlsTest, RogueSecondRegistrationWithAndWithoutIdentities) {
  struct Case {
    bool identities;
    unsigned char rogueFlags;  // 0xFF: refused
    int holderShare;           // of 4 frames sent by process id
  };
  // Without: another instance (flag 0x01 clear), with a handle of its own
  // (0x02 set).
  const Case cases[] = {{false, 0x02, 2}, {true, 0xFF, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identities);
    MdpdProcess mdpd;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0",
                                     "--tls-dir", m_pTls->dir()};
    if (c.identities) args.insert(args.end(), {"--identities", m_strIdentities});
    ASSERT_TRUE(mdpd.Start(args, m_Root.path() + "/log/rogue.log", 2)) << mdpd.Log();
    WireClient holder, rogue, sender;
    ASSERT_TRUE(holder.ConnectTls(mdpd.Port(1), m_pTls->ClientOption(m_Client)));
    Received r;
    ASSERT_TRUE(holder.Register(1001, 0, &r));
    const unsigned short hh = r.head.ReceiverProcHandle;
    ASSERT_TRUE(rogue.Connect(mdpd.Port()));
    const bool rogueIn = rogue.Register(1001, 0, &r);
    EXPECT_EQ(rogueIn, c.rogueFlags != 0xFF) << mdpd.Log();
    if (rogueIn) {
      EXPECT_EQ(static_cast<unsigned char>(r.body()[6]), c.rogueFlags);
    } else {
      EXPECT_TRUE(mdpd.WaitLog("plain connection without certificate may not register "
                               "procid=1001"))
          << mdpd.Log();
    }
    ASSERT_TRUE(sender.Connect(mdpd.Port()));
    const unsigned short hs = RegisterOn(&sender, 1040);
    ASSERT_NE(hs, 0);
    for (int n = 0; n < 4; ++n)
      ASSERT_TRUE(sender.Send(WireFrame(Request(1040, hs, 1001, 0, 0x8800 + n), "by id")));
    for (int n = 0; n < c.holderShare; ++n) {
      ASSERT_TRUE(holder.Recv(&r));
      EXPECT_EQ(r.body(), "by id");
    }
    ExpectNextIsAnswer(&holder, 1001, hh);
    EXPECT_EQ(mdpd.Stop(), 0) << mdpd.Log();
  }
}

TEST_F(MdpdIdentityTlsTest, AllowNetLimitsPlainRegistrationsOnly) {
  StartTls({"--allow-net", "127.0.0.2", "--allow-net", "127.0.1.0/24"});
  EXPECT_TRUE(m_Mdpd.LogHas("plain registrations from 127.0.0.2/32,127.0.1.0/24")) << m_Mdpd.Log();
  struct Case {
    const char* from;  // null: TLS from 127.0.0.1
    unsigned short procId;
    bool registered;
  };
  const Case cases[] = {
      {"127.0.0.1", 1050, false}, {"127.0.0.2", 1051, true}, {"127.0.1.7", 1052, true},
      {"127.0.2.1", 1053, false}, {nullptr, 1054, true},
  };
  std::vector<std::unique_ptr<WireClient>> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procId);
    std::unique_ptr<WireClient> client;
    if (c.from == nullptr) {
      client = Tls(m_Stranger);
    } else {
      client.reset(new WireClient());
      ASSERT_TRUE(client->Connect(m_Mdpd.Port(), c.from));
    }
    EXPECT_EQ(RegisterOn(client.get(), c.procId) != 0, c.registered) << m_Mdpd.Log();
    if (!c.registered) {
      EXPECT_TRUE(m_Mdpd.WaitLog("closed: refused: plain registration of procid=" +
                                 std::to_string(c.procId) + " from outside --allow-net"))
          << m_Mdpd.Log();
    }
    kept.push_back(std::move(client));
  }
  EXPECT_EQ(CountOf(m_Mdpd.Log(), "from outside --allow-net"), 2u) << m_Mdpd.Log();
}

// ---- the admin socket ----------------------------------------------------------------

// What a client running as another user met at the admin socket.
enum ChildOutcome { kChildNoEntry = 10, kChildClosed = 11, kChildRegistered = 12 };

// Forks a child that becomes user uid/gid, connects to path, sends
// registration and reports what happened as its exit code (ChildOutcome,
// 1 for anything else); -1 when it did not end within 20 s.
int RegisterAsUser(uid_t uid, gid_t gid, const std::string& path, const std::string& registration) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  const pid_t pid = fork();
  if (pid == 0) {
    // System calls only from here on.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) _exit(1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      _exit(errno == EACCES ? kChildNoEntry : 1);
    // The daemon may have closed already: no SIGPIPE.
    if (send(fd, registration.data(), registration.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(registration.size()))
      _exit(errno == EPIPE || errno == ECONNRESET ? kChildClosed : 1);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) _exit(1);
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    _exit(n == 1 ? kChildRegistered : n == 0 || errno == ECONNRESET ? kChildClosed : 1);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (!sarn_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                            std::chrono::seconds(20))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MdpdIdentityTest, AdminSocketTrustsItsUsersAndLoopbackNoLonger) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  // Another user may pass through the root to reach the socket.
  ASSERT_EQ(chmod(m_Root.path().c_str(), 0711), 0);
  const std::string path = m_Root.path() + "/admin.sock";
  const std::string nobodyText = std::to_string(nobodyUid);

  struct Case {
    const char* name;
    std::vector<std::string> uids;  // --admin-uid values
    mode_t mode;                    // given to the socket file after the start
    int outcome;                    // of a client running as nobody
  };
  const Case cases[] = {
      {"owner-only socket", {}, 0, kChildNoEntry},
      {"open socket, user not listed", {}, 0666, kChildClosed},
      {"open socket, user listed", {"0," + nobodyText}, 0666, kChildRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MdpdProcess mdpd;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--admin-socket", path};
    for (const std::string& u : c.uids) args.insert(args.end(), {"--admin-uid", u});
    ASSERT_TRUE(mdpd.Start(args, m_Root.path() + "/log/sock.log")) << mdpd.Log();
    EXPECT_TRUE(mdpd.LogHas("admin networks none, 0 admin certificates, admin socket for uids 0" +
                            std::string(c.uids.empty() ? "\n" : "," + nobodyText)))
        << mdpd.Log();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.mode != 0) {
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }

    // Root, an admin user, administers through the socket; over loopback
    // TCP nobody is trusted any more.
    WireClient target, tcpAsker, sockAsker;
    Received r;
    ASSERT_TRUE(target.Connect(mdpd.Port()));
    const unsigned short ht = RegisterOn(&target, 1200);
    ASSERT_TRUE(tcpAsker.Connect(mdpd.Port()));
    const unsigned short ha = RegisterOn(&tcpAsker, 1201);
    ASSERT_TRUE(sockAsker.ConnectUnix(path)) << std::strerror(errno);
    const unsigned short hs = RegisterOn(&sockAsker, 1202);
    ASSERT_TRUE(ht != 0 && ha != 0 && hs != 0) << mdpd.Log();
    Head q = Request(1201, ha, 1200, ht, 0x2100);
    q.type = MSG_SVRSTATE_REQ;
    q.sn = 0x21;
    ASSERT_TRUE(tcpAsker.Send(WireFrame(q, std::string(2, '\0'))));
    ASSERT_TRUE(tcpAsker.Recv(&r));
    EXPECT_EQ(r.head.MsgType, MSG_DISPFAIL_RSP);
    EXPECT_EQ(r.head.ErrCode, SARN_ERR_NOT_ADMIN);
    q.spid = 1202;
    q.sph = hs;
    ASSERT_TRUE(sockAsker.Send(WireFrame(q, std::string(2, '\0'))));
    ASSERT_TRUE(target.Recv(&r));
    EXPECT_EQ(r.head.MsgType, MSG_SVRSTATE_REQ);
    EXPECT_EQ(r.head.SenderProcID, 1202);
    EXPECT_EQ(r.head.SenderProcIP, 0x7F000001u);  // a local peer
    // The target's answer goes back through the socket.
    Head a = Request(1200, ht, 1202, hs, 0x2100);
    a.type = MSG_RSP;
    a.sn = 0x21;
    ASSERT_TRUE(target.Send(WireFrame(a, std::string(2, '\0'))));
    ASSERT_TRUE(sockAsker.Recv(&r));
    EXPECT_EQ(r.head.MsgType, MSG_RSP);
    EXPECT_EQ(r.sn(), 0x21u);
    EXPECT_TRUE(mdpd.LogHas("from unix:uid=0,pid=")) << mdpd.Log();

    EXPECT_EQ(RegisterAsUser(nobodyUid, nobodyGid, path, RegistrationFrame(1203, 0)), c.outcome);
    if (c.outcome == kChildClosed) {
      EXPECT_TRUE(mdpd.WaitLog("from uid=" + nobodyText + " pid=")) << mdpd.Log();
    }
    EXPECT_EQ(mdpd.LogHas("registered procid=1203 "), c.outcome == kChildRegistered) << mdpd.Log();
    EXPECT_EQ(mdpd.Stop(), 0) << mdpd.Log();
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket file outlived the daemon";
  }

  // A socket file left behind is replaced; one in use, or a file that is
  // no socket, stops the start.
  MdpdProcess first;
  ASSERT_TRUE(first.Start({"--listen", "127.0.0.1:0", "--admin-socket", path},
                          m_Root.path() + "/log/first.log"));
  MdpdProcess second;
  EXPECT_FALSE(second.Start({"--listen", "127.0.0.1:0", "--admin-socket", path},
                            m_Root.path() + "/log/second.log"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(second.LogHas("is in use by a running process")) << second.Log();
  first.Kill();  // leaves its socket file
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  ASSERT_TRUE(second.Start({"--listen", "127.0.0.1:0", "--admin-socket", path},
                           m_Root.path() + "/log/second.log"))
      << second.Log();
  EXPECT_EQ(second.Stop(), 0);
  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(second.Start({"--listen", "127.0.0.1:0", "--admin-socket", path},
                            m_Root.path() + "/log/second.log"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(second.LogHas("exists and is not a socket")) << second.Log();
}

// Out of descriptors, the admin socket pauses accepting like an endpoint
// instead of spinning, and takes connections again once descriptors free.
TEST_F(MdpdIdentityTest, AdminSocketPausesWhenDescriptorsRunOut) {
  const std::string path = m_Root.path() + "/admin.sock";
  m_Mdpd.LimitDescriptors(24);
  Start({"--listen", "127.0.0.1:0", "--admin-socket", path});
  {
    // One connection deleted while descriptors are free (UBSan's first type
    // check of a deleted connection needs two; see the endpoint's test).
    WireClient early;
    ASSERT_TRUE(early.ConnectUnix(path));
  }
  ASSERT_TRUE(m_Mdpd.WaitLog("closed: peer closed")) << m_Mdpd.Log();
  unsigned short h = 0;
  auto registered = Plain(1210, &h);
  ASSERT_NE(h, 0);
  std::vector<std::unique_ptr<WireClient>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.emplace_back(new WireClient());
    ASSERT_TRUE(crowd.back()->ConnectUnix(path)) << i << ": " << std::strerror(errno);
  }
  const std::string failed = "accept on " + path + " failed: Too many open files; paused";
  ASSERT_TRUE(m_Mdpd.WaitLog(failed)) << m_Mdpd.Log();
  for (int i = 0; i < 20; ++i) ExpectNextIsAnswer(registered.get(), 1210, h);
  crowd.clear();
  WireClient late;
  ASSERT_TRUE(late.ConnectUnix(path));
  EXPECT_NE(RegisterOn(&late, 1211), 0) << m_Mdpd.Log();
  // Paused, not spinning: a few failed accepts (about one per resumption),
  // not a million.  Stopping writes the count of lines the limit left out.
  ASSERT_EQ(m_Mdpd.Stop(), 0) << m_Mdpd.Log();
  const std::string text = m_Mdpd.Log();
  size_t failures = CountOf(text, failed);
  const std::string tail = " similar lines suppressed";
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
    const size_t begin = text.find_last_not_of("0123456789", at - 1) + 1;
    failures += std::stoul(text.substr(begin, at - begin));
  }
  EXPECT_GE(failures, 1u) << text;
  EXPECT_LT(failures, 100u) << text;
}

}  // namespace
