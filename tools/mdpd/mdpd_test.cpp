// sarn-mdpd against wire clients: the real daemon on 127.0.0.1, real
// sockets and real TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/mdpd_fixture.h"
#include "support/pki.h"
#include "sarn/version.h"

using mdpd_test::CountOf;
using mdpd_test::ExpectNextIsAnswer;
using mdpd_test::GetBe16;
using mdpd_test::GetBe32;
using mdpd_test::Head;
using mdpd_test::Hex;
using mdpd_test::MdpdProcess;
using mdpd_test::PutBe16;
using mdpd_test::PutBe32;
using mdpd_test::Received;
using mdpd_test::RegistrationFrame;
using mdpd_test::Request;
using mdpd_test::WireClient;
using mdpd_test::WireFrame;

namespace {

// Offsets in the wire header.
const size_t kOffSip = 1;
const size_t kOffRph = 11;
const size_t kBody = 41;

class MdpdTest : public mdpd_test::MdpdFixture {
 protected:
  // Starts the daemon on one kernel-chosen port plus args.
  void Start(std::vector<std::string> args = {}, size_t endpoints = 1) {
    if (endpoints == 1 && std::find(args.begin(), args.end(), "--listen") == args.end() &&
        std::find(args.begin(), args.end(), "--tls-listen") == args.end()) {
      args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    }
    ASSERT_TRUE(m_Mdpd.Start(args, m_Root.path() + "/log/mdpd.log", endpoints)) << m_Mdpd.Log();
  }

  // A connected, registered client (with desk id desk).
  std::unique_ptr<WireClient> Registered(unsigned short procId, unsigned short handle,
                                         unsigned short* granted = nullptr,
                                         const char* localIp = nullptr, int port = 0,
                                         unsigned short desk = 0) {
    std::unique_ptr<WireClient> c(new WireClient());
    EXPECT_TRUE(c->Connect(port != 0 ? port : m_Mdpd.Port(), localIp));
    Received answer;
    EXPECT_TRUE(c->Send(RegistrationFrame(procId, handle, MSG_REG_REQ, std::string(17, '\0'), desk)) &&
                c->Recv(&answer))
        << m_Mdpd.Log();
    if (granted != nullptr) *granted = answer.head.ReceiverProcHandle;
    return c;
  }

  // A process handle query (CmdCode 3317) for procId; answer read by asker.
  static std::string HandleQuery(const Head& asker, unsigned short procId, unsigned cmd = 3317) {
    return mdpd_test::QueryFrame(asker, procId, cmd);
  }
};

// The expected registration answer: the request with the granted handle in
// ReceiverProcHandle, flags at body offset 6 and the maximum frame length
// at body offset 7.
std::string ExpectedAnswer(const std::string& request, unsigned short handle,
                           unsigned char flags, unsigned maxFrame) {
  std::string a = request;
  a[kOffRph] = static_cast<char>(handle >> 8);
  a[kOffRph + 1] = static_cast<char>(handle & 0xFF);
  a[kBody + 6] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) a[kBody + 7 + i] = static_cast<char>((maxFrame >> (24 - 8 * i)) & 0xFF);
  return a;
}

std::string PatternBody() {
  std::string body;
  for (int i = 0; i < 17; ++i) body.push_back(static_cast<char>(0xA0 + i));
  return body;
}

TEST_F(MdpdTest, RegistrationAnswerEchoesRequestWithHandleFlagsAndMaxLength) {
  struct Case {
    std::vector<std::string> args;
    unsigned maxFrame;
  };
  const Case cases[] = {{{}, 65535}, {{"--max-frame", "1048576"}, 1048576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxFrame);
    MdpdProcess mdpd;
    ASSERT_TRUE(mdpd.Start([&] {
      std::vector<std::string> a = {"--listen", "127.0.0.1:0"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), m_Root.path() + "/log/reg.log"));
    // Static handle 5, a body whose bytes the daemon must echo.
    std::string request = RegistrationFrame(100, 5, MSG_REG_REQ, PatternBody());
    WireClient client;
    ASSERT_TRUE(client.Connect(mdpd.Port()));
    ASSERT_TRUE(client.Send(request));
    Received answer;
    ASSERT_TRUE(client.Recv(&answer));
    EXPECT_EQ(Hex(answer.wire), Hex(ExpectedAnswer(request, 5, 0x03, c.maxFrame)));
    // A requested 0 gets the first dynamic handle.
    WireClient second;
    ASSERT_TRUE(second.Connect(mdpd.Port()));
    std::string request0 = RegistrationFrame(101, 0);
    ASSERT_TRUE(second.Send(request0));
    ASSERT_TRUE(second.Recv(&answer));
    EXPECT_EQ(Hex(answer.wire), Hex(ExpectedAnswer(request0, 10001, 0x03, c.maxFrame)));
    EXPECT_TRUE(mdpd.LogHas("registered procid=101 handle=10001"));
    EXPECT_EQ(mdpd.Stop(), 0) << mdpd.Log();
  }
}

TEST_F(MdpdTest, DuplicateProcessIdAndHandleFlags) {
  Start();
  struct Step {
    unsigned short procId, requested;
    unsigned short handle;
    unsigned char flags;
  };
  // Each step registers one more connection; all stay connected.
  const Step steps[] = {
      {100, 0, 10001, 0x03},  // first instance, dynamic handle
      {100, 0, 10002, 0x02},  // second instance of 100: bit 0x01 clear
      {101, 7, 7, 0x03},      // static handle 7
      {102, 7, 10003, 0x01},  // handle 7 held by 101: bit 0x02 clear, a free handle instead
      {101, 8, 8, 0x02},      // second instance of 101 with its own static handle
      {103, 10002, 10004, 0x01},  // a dynamic handle already held
  };
  std::vector<std::unique_ptr<WireClient>> clients;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.procId << "/" << s.requested);
    clients.emplace_back(new WireClient());
    ASSERT_TRUE(clients.back()->Connect(m_Mdpd.Port()));
    std::string request = RegistrationFrame(s.procId, s.requested);
    ASSERT_TRUE(clients.back()->Send(request));
    Received answer;
    ASSERT_TRUE(clients.back()->Recv(&answer));
    EXPECT_EQ(Hex(answer.wire), Hex(ExpectedAnswer(request, s.handle, s.flags, 65535)));
  }
}

TEST_F(MdpdTest, HandleReclaimOnReRegistration) {
  Start();
  Received answer;
  // A leaving instance (exit notice sent, still connected) gives its handle
  // to the re-registration of its process.
  unsigned short h1 = 0;
  auto leaving = Registered(200, 0, &h1);
  ASSERT_EQ(h1, 10001);
  Head exitNotice;
  exitNotice.type = MSG_EXIT;
  exitNotice.spid = 200;
  exitNotice.sph = h1;
  ASSERT_TRUE(leaving->Send(WireFrame(exitNotice, std::string(2, '\0'))));
  ASSERT_TRUE(m_Mdpd.WaitLog("leaving (exit notice)"));
  WireClient back;
  ASSERT_TRUE(back.Connect(m_Mdpd.Port()));
  std::string request = RegistrationFrame(200, h1, MSG_REREG_REQ, PatternBody());
  ASSERT_TRUE(back.Send(request));
  ASSERT_TRUE(back.Recv(&answer));
  EXPECT_EQ(Hex(answer.wire), Hex(ExpectedAnswer(request, h1, 0x03, 65535)));
  EXPECT_TRUE(m_Mdpd.LogHas("taken over from connection"));

  // Frames for the handle now reach the new holder.
  auto sender = Registered(201, 0);
  Head h = Request(201, 0, 200, h1, 42);
  ASSERT_TRUE(sender->Send(WireFrame(h, "xy")));
  Received got;
  ASSERT_TRUE(back.Recv(&got));
  EXPECT_EQ(got.head.CmdCode, 42u);

  // A closed holder: its handle goes back to its process at once, whether
  // or not the daemon has read the close before the re-registration.
  unsigned short h2 = 0;
  auto gone = Registered(210, 0, &h2);
  gone->Close();
  WireClient again;
  ASSERT_TRUE(again.Connect(m_Mdpd.Port()));
  ASSERT_TRUE(again.Register(210, h2, &answer, MSG_REREG_REQ));
  EXPECT_EQ(answer.head.ReceiverProcHandle, h2);
  EXPECT_EQ(static_cast<unsigned char>(answer.body()[6]), 0x03);

  // A live holder of the same process keeps its handle.
  unsigned short h3 = 0;
  auto live = Registered(220, 0, &h3);
  WireClient thief;
  ASSERT_TRUE(thief.Connect(m_Mdpd.Port()));
  ASSERT_TRUE(thief.Register(220, h3, &answer, MSG_REREG_REQ));
  EXPECT_NE(answer.head.ReceiverProcHandle, h3);
  EXPECT_EQ(static_cast<unsigned char>(answer.body()[6]), 0x00);  // another live instance, handle held
}

TEST_F(MdpdTest, RoutesByHandleAndByProcessIdWithSenderAddress) {
  Start({"--listen", "127.0.0.1:0", "--trace"});
  auto a = Registered(301, 21);
  auto b = Registered(301, 22);
  // The sender connects from 127.0.0.2, so SenderProcIP must be the peer
  // address the daemon saw, not a constant.
  auto sender = Registered(300, 11, nullptr, "127.0.0.2", 0, 3);

  // By handle: only b gets it; every byte but SenderProcIP is unchanged.
  Head h = Request(300, 11, 301, 22, 0xDEADBEEF);
  h.sip = 0x01020304;
  h.sdid = 3;
  h.rdid = 4;
  h.err = 9;
  h.flag = 0x40 | 0x80;
  h.sn = 0x0102;
  h.sch = 33;
  h.rch = 44;
  std::string frame = WireFrame(h, std::string("\x07\x08payload", 9));
  ASSERT_TRUE(sender->Send(frame));
  Received got;
  ASSERT_TRUE(b->Recv(&got));
  std::string expected = frame;
  const char sip[4] = {127, 0, 0, 2};
  expected.replace(kOffSip, 4, sip, 4);
  EXPECT_EQ(Hex(got.wire), Hex(expected));
  // --trace shows the frame as forwarded, with the receiver's address.
  EXPECT_TRUE(m_Mdpd.WaitLog(
      "CMD=3735928559,SIP=7f000002,RIP=7f000001,SPID=300,RPID=301,SPH=11,RPH=22,SM=7,RM=8,"
      "SCH=33,RCH=44,SDID=3,RDID=4"))
      << m_Mdpd.Log();
  // Trace lines go to standard error; standard output has only the
  // endpoints.
  EXPECT_EQ(sarn_test::ReadFile(m_Root.path() + "/log/mdpd.log.out"),
            "listening on " + m_Mdpd.Endpoints()[0] + "\n");

  // By process id (handle 0), and MsgType 1 whatever its handle: round-robin.
  struct Case {
    unsigned char type;
    unsigned short rph;
  };
  const Case cases[] = {{MSG_REQ, 0}, {MSG_REQ, 0}, {MSG_BC_REQ, 21}, {MSG_BC_REQ, 21}};
  std::map<WireClient*, int> hits;
  for (const Case& c : cases) {
    Head r = h;
    r.type = c.type;
    r.rph = c.rph;
    ASSERT_TRUE(sender->Send(WireFrame(r, "rr")));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a->Recv(&got));
    EXPECT_EQ(got.body(), "rr");
    ASSERT_TRUE(b->Recv(&got));
    EXPECT_EQ(got.body(), "rr");
  }
  // Nothing more went to either.
  ExpectNextIsAnswer(a.get(), 301, 21);
  ExpectNextIsAnswer(b.get(), 301, 22);
}

TEST_F(MdpdTest, ProcessHandleAndConnectionQueriesByteForByte) {
  Start({"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"}, 2);
  // Process 400: handles 30 and 10 from 127.0.0.1, 20 from 127.0.0.3, on
  // the first endpoint; the asker on the second.
  auto p30 = Registered(400, 30);
  auto p10 = Registered(400, 10);
  auto p20 = Registered(400, 20, nullptr, "127.0.0.3");
  auto asker = Registered(401, 0, nullptr, nullptr, m_Mdpd.Port(1), 6);

  Head q;
  q.sdid = 6;
  q.spid = 401;
  q.sph = 10001;
  q.sch = 22;
  q.sn = 0x0A0B;
  ASSERT_TRUE(asker->Send(HandleQuery(q, 400)));
  Received r;
  ASSERT_TRUE(asker->Recv(&r));
  std::string body;
  body.push_back(0);  // SenderModule
  body.push_back(5);  // ReceiverModule = the query's SenderModule
  PutBe32(&body, 9);
  body += "127.0.0.1";
  PutBe16(&body, 2);
  PutBe16(&body, 10);
  PutBe16(&body, 30);
  PutBe32(&body, 9);
  body += "127.0.0.3";
  PutBe16(&body, 1);
  PutBe16(&body, 20);
  Head a = Request(SARN_MDP_PROC_ID, 0, 401, 10001, 3317);
  a.version = SARN_MSG_VERSION_QUERY;
  a.type = MSG_RSP;
  a.rdid = 6;
  a.sn = 0x0A0B;
  a.rch = 22;
  EXPECT_EQ(Hex(r.wire), Hex(WireFrame(a, body)));

  // A process without instances: no records.
  ASSERT_TRUE(asker->Send(HandleQuery(q, 499)));
  ASSERT_TRUE(asker->Recv(&r));
  EXPECT_EQ(Hex(r.wire), Hex(WireFrame(a, std::string("\0\x05", 2))));

  // Connections per endpoint: three on the first, the asker on the second.
  ASSERT_TRUE(asker->Send(HandleQuery(q, 0, 3327)));
  ASSERT_TRUE(asker->Recv(&r));
  std::string conn;
  conn.push_back(0);
  conn.push_back(5);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& ep = m_Mdpd.Endpoints()[i];
    PutBe32(&conn, i == 0 ? 3 : 1);
    PutBe32(&conn, static_cast<unsigned>(ep.size()));
    conn += ep;
  }
  a.cmd = 3327;
  EXPECT_EQ(Hex(r.wire), Hex(WireFrame(a, conn)));

  // A leaving instance is no longer listed.
  Head exitNotice;
  exitNotice.type = MSG_EXIT;
  exitNotice.spid = 400;
  exitNotice.sph = 20;
  ASSERT_TRUE(p20->Send(WireFrame(exitNotice, std::string(2, '\0'))));
  ASSERT_TRUE(m_Mdpd.WaitLog("leaving (exit notice)"));
  ASSERT_TRUE(asker->Send(HandleQuery(q, 400)));
  ASSERT_TRUE(asker->Recv(&r));
  EXPECT_EQ(GetBe32(r.wire, 37), 2u + 4 + 9 + 2 + 4);
  EXPECT_EQ(r.body().find("127.0.0.3"), std::string::npos);
}

TEST_F(MdpdTest, UndeliverableFramesGetDispatchFailure) {
  Start();
  auto receiver = Registered(501, 50);
  auto sender = Registered(500, 40, nullptr, nullptr, 0, 2);
  struct Case {
    const char* what;
    unsigned char type;
    unsigned short rpid, rph;
    bool answered;
  };
  const Case cases[] = {
      {"unknown handle", MSG_REQ, 501, 51, true},
      {"handle of another process", MSG_RSP, 502, 50, true},
      {"unknown process id", MSG_BC_REQ, 599, 0, true},
      {"response by process id", MSG_BC_RSP, 599, 0, true},
      {"not served by the MDP", MSG_REQ, SARN_MDP_PROC_ID, 0, true},
      {"other type is dropped", 20, 599, 0, false},
      {"dispatch failure is never answered", MSG_DISPFAIL_RSP, 599, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Head h = Request(500, 40, c.rpid, c.rph, 777);
    h.sdid = 2;
    h.type = c.type;
    h.sn = 0x1234;
    h.sch = 61;
    h.rch = 62;
    ASSERT_TRUE(sender->Send(WireFrame(h, std::string("\x09\x03rest", 6))));
    if (c.answered) {
      Received r;
      ASSERT_TRUE(sender->Recv(&r));
      Head f = Request(SARN_MDP_PROC_ID, 0, 500, 40, 777);
      f.rdid = 2;
      f.type = MSG_DISPFAIL_RSP;
      f.err = 3;
      f.sn = 0x1234;
      f.rch = 61;
      EXPECT_EQ(Hex(r.wire), Hex(WireFrame(f, std::string("\x00\x09", 2))));
    }
    ExpectNextIsAnswer(sender.get(), 500, 40);
  }
  ExpectNextIsAnswer(receiver.get(), 501, 50);
  EXPECT_TRUE(m_Mdpd.LogHas("no such receiver"));
}

TEST_F(MdpdTest, SlowReceiverBacklogFullDoesNotBlockOthers) {
  Start({"--listen", "127.0.0.1:0", "--max-backlog", "200000"});
  // The slow receiver never reads and has a small socket buffer.
  std::unique_ptr<WireClient> slow(new WireClient());
  ASSERT_TRUE(slow->Connect(m_Mdpd.Port(), nullptr, 4096));
  Received r;
  ASSERT_TRUE(slow->Register(601, 60, &r));
  auto fast = Registered(602, 61);
  auto sender = Registered(600, 62);

  Head h = Request(600, 62, 601, 60, 5);
  const std::string big = WireFrame(h, std::string(60000, 'z'));
  // Kernel buffers take some megabytes before the backlog fills; the
  // first dispatch failure tells it did.
  bool failed = false;
  int sent = 0;
  for (; sent < 2000 && !failed; ++sent) {
    ASSERT_TRUE(sender->Send(big));
    pollfd p{sender->Stream().get_handle(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      ASSERT_TRUE(sender->Recv(&r));
      failed = r.head.MsgType == MSG_DISPFAIL_RSP && r.head.ErrCode == 3;
    }
  }
  if (!failed) {
    ASSERT_TRUE(sender->Recv(&r));
    failed = r.head.MsgType == MSG_DISPFAIL_RSP && r.head.ErrCode == 3;
  }
  ASSERT_TRUE(failed) << "sent " << sent;
  EXPECT_TRUE(m_Mdpd.WaitLog("receiver backlog full"));

  // Meanwhile the others are served at once.
  Head f = h;
  f.rpid = 602;
  f.rph = 61;
  ASSERT_TRUE(sender->Send(WireFrame(f, "quick")));
  ASSERT_TRUE(fast->Recv(&r, 5000));
  EXPECT_EQ(r.body(), "quick");
}

TEST_F(MdpdTest, BadInputClosesOnlyItsConnection) {
  Start();
  auto survivor = Registered(700, 70);
  const unsigned limit = 65535 - 48;
  struct Case {
    const char* what;
    bool registerFirst;
    std::string bytes;
    bool shutdownAfter;
    const char* logText;
  };
  Head big = Request(701, 0, 700, 70);
  std::string oversize = WireFrame(big, "");
  oversize[37] = static_cast<char>((limit + 1) >> 24);
  oversize[38] = static_cast<char>(((limit + 1) >> 16) & 0xFF);
  oversize[39] = static_cast<char>(((limit + 1) >> 8) & 0xFF);
  oversize[40] = static_cast<char>((limit + 1) & 0xFF);
  Head v12 = big;
  v12.version = 12;
  std::string truncated = WireFrame(big, std::string(100, 't')).substr(0, 41 + 50);
  const Case cases[] = {
      {"MsgLen above the maximum", true, oversize, false, "above the maximum"},
      {"wrong version", true, WireFrame(v12, "ab"), false, "protocol version error"},
      {"truncated frame", true, truncated, true, "truncated frame"},
      {"first frame not a registration", false, WireFrame(big, "ab"), false,
       "first frame is not a registration"},
      {"registration with another MsgLen", false,
       RegistrationFrame(701, 0, MSG_REG_REQ, std::string(16, '\0')), false,
       "first frame is not a registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireClient bad;
    ASSERT_TRUE(bad.Connect(m_Mdpd.Port()));
    Received r;
    if (c.registerFirst) {
      ASSERT_TRUE(bad.Register(701, 0, &r));
    }
    ASSERT_TRUE(bad.Send(c.bytes));
    if (c.shutdownAfter) bad.ShutdownWrite();
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_TRUE(m_Mdpd.WaitLog(c.logText)) << m_Mdpd.Log();
    ExpectNextIsAnswer(survivor.get(), 700, 70);
  }
  // The largest frame allowed goes through.
  auto sender = Registered(702, 72);
  Head h = big;
  h.spid = 702;
  std::string largest = WireFrame(h, std::string(limit, 'L'));
  ASSERT_TRUE(sender->Send(largest));
  Received r;
  ASSERT_TRUE(survivor->Recv(&r));
  EXPECT_EQ(r.wire.size(), largest.size());
  EXPECT_EQ(r.body(), std::string(limit, 'L'));
}

TEST_F(MdpdTest, HeartbeatsAreAnsweredAndSilentConnectionsTimeOut) {
  Start({"--listen", "127.0.0.1:0", "--idle-timeout", "1"});
  auto talker = Registered(800, 80);
  auto silent = Registered(801, 81);
  // A heartbeat: all-zero header but its type, whatever its receiver says.
  Head hb;
  hb.version = 0;
  hb.type = MSG_HEARTBEAT;
  Head notice = hb;
  notice.type = MSG_MDP_NOTICE;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    ASSERT_TRUE(talker->Send(WireFrame(hb, "")));
    Received r;
    ASSERT_TRUE(talker->Recv(&r));
    EXPECT_EQ(Hex(r.wire), Hex(WireFrame(notice, "")));
  }
  EXPECT_TRUE(silent->WaitClosed(5000));
  EXPECT_TRUE(m_Mdpd.LogHas("idle for 1 s"));
  ExpectNextIsAnswer(talker.get(), 800, 80);
}

TEST_F(MdpdTest, StopSendsExitNoticesWhenAsked) {
  struct Case {
    bool stopProcesses;
    int signal;
  };
  const Case cases[] = {{true, SIGTERM}, {false, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopProcesses);
    MdpdProcess mdpd;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    if (c.stopProcesses) args.push_back("--stop-processes-on-exit");
    ASSERT_TRUE(mdpd.Start(args, m_Root.path() + "/log/stop.log"));
    WireClient a, b;
    Received r;
    ASSERT_TRUE(a.Connect(mdpd.Port()));
    ASSERT_TRUE(a.Register(900, 90, &r));
    ASSERT_TRUE(b.Connect(mdpd.Port()));
    ASSERT_TRUE(b.Register(901, 0, &r));
    mdpd.Signal(c.signal);
    if (c.stopProcesses) {
      Head e = Request(SARN_MDP_PROC_ID, 0, 900, 90);
      e.type = MSG_EXIT;
      ASSERT_TRUE(a.Recv(&r));
      EXPECT_EQ(Hex(r.wire), Hex(WireFrame(e, std::string(2, '\0'))));
      e.rpid = 901;
      e.rph = 10001;
      ASSERT_TRUE(b.Recv(&r));
      EXPECT_EQ(Hex(r.wire), Hex(WireFrame(e, std::string(2, '\0'))));
    }
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_EQ(mdpd.Wait(), 0);
    EXPECT_TRUE(mdpd.LogHas("stopping"));
  }
}

TEST_F(MdpdTest, CommandLineChecks) {
  struct Case {
    std::vector<std::string> args;
    const char* output;
  };
  const Case cases[] = {
      {{"--max-frame", "65534"}, "bad --max-frame"},
      {{"--tls-listen", "127.0.0.1:0"}, "--tls-listen needs --tls-dir"},
      {{"--listen", "127.0.0.1"}, "expected HOST:PORT"},
      {{"--max-backlog", "1000"}, "--max-backlog must be at least --max-frame"},
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--log-level"}, "missing value for --log-level"},
      {{"--admin-net", "127.0.0.1/33"}, "bad --admin-net value '127.0.0.1/33'"},
      {{"--admin-net", "127.0.0.1/8"}, "bad --admin-net value '127.0.0.1/8'"},
      {{"--admin-net", "none", "--admin-net", "127.0.0.1"}, "bad --admin-net value 'none'"},
      {{"--max-frame=65534"}, "bad --max-frame value '65534'"},
      {{"--log-level="}, "bad --log-level value ''"},
      {{"--bogus=1"}, "unknown argument --bogus"},
      {{"--trace=1"}, "unknown argument --trace"},
      {{"--listen", "127.0.0.1:0", "stray"}, "unexpected argument stray"},
      {{"--register-timeout", "-1"}, "bad --register-timeout value '-1'"},
      {{"--listen-backlog=0"}, "bad --listen-backlog value '0'"},
      {{"--federation", "http://127.0.0.1:4222"}, "bad --federation value"},
      {{"--federation", "nats://127.0.0.1:4222,nats://127.0.0.1"}, "bad --federation value"},
      {{"--federation", "tls://127.0.0.1:4222"}, "a tls:// --federation URL needs --tls-dir"},
      {{"--federation", "nats://127.0.0.1:4222", "--domain", "a.b"}, "bad --domain value 'a.b'"},
      {{"--domain", "a"}, "--domain, --claim-ttl and --federation-mode need --federation"},
      {{"--federation", "nats://127.0.0.1:4222", "--federation-mode", "slow"},
       "bad --federation-mode value 'slow'"},
      {{"--claim-ttl", "0"}, "bad --claim-ttl value '0'"},
      {{"--max-queued-total", "12X"},
       "bad --max-queued-total value '12X' (bytes, K, M or G may follow)"},
      {{"--max-queued-total", "60K"}, "--max-queued-total must be at least --max-frame"},
      {{"--max-queued-total=0"}, "bad --max-queued-total value '0'"},
      {{"--frame-timeout", "-1"}, "bad --frame-timeout value '-1'"},
      {{"--max-conns-per-ip", "x"}, "bad --max-conns-per-ip value 'x'"},
      {{"--max-queries-per-sec", "0"}, "bad --max-queries-per-sec value '0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    MdpdProcess mdpd;
    EXPECT_FALSE(mdpd.Start(c.args, m_Root.path() + "/log/cli.log"));
    EXPECT_EQ(mdpd.Wait(), 2);
    EXPECT_TRUE(mdpd.LogHas(c.output)) << mdpd.Log();
  }
  // --help documents the options on standard output and ends at once.
  std::string out = m_Root.path() + "/help.txt";
  std::string cmd = std::string(SARN_MDPD_PATH) + " --help > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string help = sarn_test::ReadFile(out);
  for (const char* opt : {"--listen", "--tls-listen", "--tls-dir", "--max-frame", "--max-backlog",
                          "--idle-timeout", "--stop-processes-on-exit", "--log-level", "--trace",
                          "--admin-net", "--admin-cert", "--register-timeout", "--listen-backlog",
                          "--max-queued-total", "--max-conns-per-ip", "--frame-timeout",
                          "--max-queries-per-sec", "--federation", "--domain", "--claim-ttl",
                          "--federation-mode", "--version"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  // --version prints one line and ends at once.
  cmd = std::string(SARN_MDPD_PATH) + " --version > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(sarn_test::ReadFile(out), std::string("sarn-mdpd ") + SARN_VERSION_STRING + "\n");
  // Values after '=' work like the next argument.
  MdpdProcess mdpd;
  ASSERT_TRUE(mdpd.Start({"--listen=127.0.0.1:0", "--max-frame=1048576", "--log-level=3",
                          "--max-queued-total=2G"},
                         m_Root.path() + "/log/eq.log"))
      << mdpd.Log();
  EXPECT_TRUE(mdpd.LogHas("max queued total 2147483648,")) << mdpd.Log();
  WireClient client;
  Received answer;
  ASSERT_TRUE(client.Connect(mdpd.Port()));
  ASSERT_TRUE(client.Register(990, 0, &answer));
  EXPECT_EQ(GetBe32(answer.body(), 7), 1048576u);
  EXPECT_EQ(mdpd.Stop(), 0) << mdpd.Log();
}

// ---- administration ----------------------------------------------------------

// The frames that only an admin connection may send to a process.
const unsigned char kAdminTypes[] = {MSG_COUNTER_REQ, MSG_SVRSTATE_REQ, MSG_DUMP_REQ};

// An admin frame of type from asker (procId, handle) to target (procId,
// handle), told apart by its serial number and command code.
std::string AdminFrame(unsigned char type, unsigned short spid, unsigned short sph,
                       unsigned short rpid, unsigned short rph, unsigned short sn) {
  Head h = Request(spid, sph, rpid, rph, 0x2300 + type);
  h.type = type;
  h.sch = 9;
  h.sn = sn;
  std::string body = {static_cast<char>(0x31), 0};
  if (type == MSG_COUNTER_REQ) body += std::string(6, '\0');
  return WireFrame(h, body);
}

// Each admin frame from asker reaches target unchanged but for SenderProcIP.
void ExpectAdminRouted(WireClient* asker, unsigned short spid, unsigned short sph,
                       WireClient* target, unsigned short rpid, unsigned short rph) {
  for (unsigned char type : kAdminTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    const std::string frame = AdminFrame(type, spid, sph, rpid, rph, 0x4000 + type);
    ASSERT_TRUE(asker->Send(frame));
    Received r;
    ASSERT_TRUE(target->Recv(&r));
    EXPECT_EQ(r.head.MsgType, type);
    EXPECT_EQ(r.head.CmdCode, 0x2300u + type);
    EXPECT_EQ(r.sn(), 0x4000u + type);
    EXPECT_EQ(r.body(), frame.substr(kBody));
  }
}

// Each admin frame from asker is answered by the MDP with MSG_DISPFAIL_RSP,
// ErrCode 6, addressed back to the asking task; target gets none of them.
void ExpectAdminRefused(WireClient* asker, unsigned short spid, unsigned short sph,
                        WireClient* target, unsigned short rpid, unsigned short rph) {
  for (unsigned char type : kAdminTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    ASSERT_TRUE(asker->Send(AdminFrame(type, spid, sph, rpid, rph, 0x4100 + type)));
    Received r;
    ASSERT_TRUE(asker->Recv(&r));
    EXPECT_EQ(r.head.MsgType, MSG_DISPFAIL_RSP);
    EXPECT_EQ(r.head.ErrCode, SARN_ERR_NOT_ADMIN);
    EXPECT_EQ(r.head.CmdCode, 0x2300u + type);
    EXPECT_EQ(r.sn(), 0x4100u + type);
    EXPECT_EQ(r.head.SenderProcID, SARN_MDP_PROC_ID);
    EXPECT_EQ(r.head.ReceiverProcID, spid);
    EXPECT_EQ(r.head.ReceiverProcHandle, sph);
    EXPECT_EQ(r.head.ReceiverCmdHandle, 9);
    EXPECT_EQ(r.body(), std::string("\0\x31", 2));
  }
  // The next frame target sees is a plain request sent after them all.
  ASSERT_TRUE(asker->Send(WireFrame(Request(spid, sph, rpid, rph, 0x600), "after")));
  Received r;
  ASSERT_TRUE(target->Recv(&r));
  EXPECT_EQ(r.head.MsgType, MSG_REQ);
  EXPECT_EQ(r.body(), "after");
}

TEST_F(MdpdTest, AdminFramesAreRoutedFromLoopbackByDefault) {
  Start();
  unsigned short ha = 0, ht = 0;
  auto asker = Registered(500, 0, &ha);
  auto target = Registered(501, 0, &ht);
  ExpectAdminRouted(asker.get(), 500, ha, target.get(), 501, ht);
  EXPECT_TRUE(m_Mdpd.LogHas("admin networks 127.0.0.0/8, 0 admin certificates")) << m_Mdpd.Log();
  EXPECT_FALSE(m_Mdpd.LogHas("refused")) << m_Mdpd.Log();
}

TEST_F(MdpdTest, AdminFramesFromUntrustedConnectionsAreRefusedAndAnswered) {
  // Only networks this test never connects from are trusted (a loopback
  // address it does not use and a documentation range).
  Start({"--listen", "127.0.0.1:0", "--admin-net", "127.0.0.2/32", "--admin-net", "198.51.100.0/24"});
  unsigned short ha = 0, ht = 0;
  auto asker = Registered(500, 0, &ha);
  auto target = Registered(501, 0, &ht);
  ExpectAdminRefused(asker.get(), 500, ha, target.get(), 501, ht);
  EXPECT_TRUE(m_Mdpd.WaitLog(
      "MsgType=23 CMD=8983 from connection 1 (127.0.0.1:"))
      << m_Mdpd.Log();
  EXPECT_TRUE(m_Mdpd.LogHas("procid=500 handle=10001) to RPID=501 RPH=10002 refused: the "
                            "connection is not trusted for administration"))
      << m_Mdpd.Log();
  EXPECT_TRUE(m_Mdpd.LogHas("admin networks 127.0.0.2/32,198.51.100.0/24")) << m_Mdpd.Log();
  // Frames of every other type still go through, the MDP's own queries too.
  ExpectNextIsAnswer(asker.get(), 500, ha);
}

// ---- descriptors, listen backlog, registration deadline ---------------------

TEST_F(MdpdTest, DescriptorLimitSizesTheReactorAndTooLowALimitFailsClearly) {
  struct Case {
    rlim_t limit;
    bool serves;
  };
  const Case cases[] = {{1000, true}, {64, true}, {16, true}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    MdpdProcess mdpd;
    mdpd.LimitDescriptors(c.limit);
    const bool up = mdpd.Start({"--listen", "127.0.0.1:0"}, m_Root.path() + "/log/nofile.log");
    if (!c.serves) {
      EXPECT_FALSE(up);
      EXPECT_EQ(mdpd.Wait(), 1) << mdpd.Log();
      EXPECT_TRUE(mdpd.LogHas("the descriptor limit 8 is below the 16 sarn-mdpd needs"))
          << mdpd.Log();
      continue;
    }
    ASSERT_TRUE(up) << mdpd.Log();
    EXPECT_TRUE(mdpd.LogHas(std::to_string(c.limit) + " descriptors")) << mdpd.Log();
    WireClient client;
    Received answer;
    ASSERT_TRUE(client.Connect(mdpd.Port()));
    ASSERT_TRUE(client.Register(950, 0, &answer)) << mdpd.Log();
    EXPECT_EQ(answer.head.ReceiverProcHandle, 10001);
    EXPECT_EQ(mdpd.Stop(), 0) << mdpd.Log();
  }
}

TEST_F(MdpdTest, OutOfDescriptorsPausesAcceptingUntilOneFrees) {
  m_Mdpd.LimitDescriptors(24);
  // No limit per address: this crowd comes from one.
  Start({"--listen", "127.0.0.1:0", "--max-conns-per-ip", "0"});
  const std::string failed = "failed: Too many open files";
  {
    // One connection closed before descriptors run out.  (UBSan checks the
    // type of the first connection it sees deleted by probing memory
    // through a pipe, which fails without two free descriptors; later
    // checks hit its cache.)
    WireClient early;
    ASSERT_TRUE(early.Connect(m_Mdpd.Port()));
  }
  ASSERT_TRUE(m_Mdpd.WaitLog("connection 1 from")) << m_Mdpd.Log();
  ASSERT_TRUE(m_Mdpd.WaitLog("closed: peer closed")) << m_Mdpd.Log();
  auto registered = Registered(960, 0);
  // More connections than descriptors: the kernel completes them all, the
  // daemon accepts until it runs out.
  std::vector<std::unique_ptr<WireClient>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.emplace_back(new WireClient());
    ASSERT_TRUE(crowd.back()->Connect(m_Mdpd.Port())) << i;
  }
  ASSERT_TRUE(m_Mdpd.WaitLog(failed)) << m_Mdpd.Log();
  // The daemon still serves what it holds instead of spinning on accept.
  for (int i = 0; i < 20; ++i) ExpectNextIsAnswer(registered.get(), 960, 10001);
  // Freed descriptors let the waiting connections in, oldest first; the
  // newest can register once the crowd is gone.
  crowd.clear();
  WireClient late;
  Received answer;
  ASSERT_TRUE(late.Connect(m_Mdpd.Port()));
  ASSERT_TRUE(late.Register(961, 0, &answer)) << m_Mdpd.Log();
  EXPECT_EQ(answer.head.ReceiverProcHandle, 10002);
  ExpectNextIsAnswer(registered.get(), 960, 10001);
  // One line for the whole spell, not one per attempt.
  EXPECT_EQ(CountOf(m_Mdpd.Log(), failed), 1u) << m_Mdpd.Log();
}

TEST_F(MdpdTest, ListenBacklogHoldsManyConnectionsWhileTheDaemonIsBusy) {
  Start();
  // A stopped daemon accepts nothing: every connection must wait in the
  // listen backlog (once 5 deep, which refused the sixth).
  m_Mdpd.Signal(SIGSTOP);
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back(new WireClient());
    ASSERT_TRUE(clients.back()->Connect(m_Mdpd.Port(), nullptr, 0, 3000)) << i;
  }
  m_Mdpd.Signal(SIGCONT);
  Received answer;
  for (size_t i = 0; i < clients.size(); i += 20) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->Register(static_cast<unsigned short>(970 + i), 0, &answer))
        << m_Mdpd.Log();
  }
}

TEST_F(MdpdTest, AConnectionWithoutRegistrationIsClosedAtTheDeadline) {
  Start({"--listen", "127.0.0.1:0", "--register-timeout", "1"});
  auto registered = Registered(980, 0);
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string registration = RegistrationFrame(981, 0);
  const Case cases[] = {
      {"silent", ""},
      {"half a header", registration.substr(0, 20)},
      {"a header without its body", registration.substr(0, CMDMSG_STREAM_HEADLEN)},
  };
  std::vector<std::unique_ptr<WireClient>> waiting;
  for (const Case& c : cases) {
    waiting.emplace_back(new WireClient());
    ASSERT_TRUE(waiting.back()->Connect(m_Mdpd.Port())) << c.name;
    if (!c.sent.empty()) {
      ASSERT_TRUE(waiting.back()->Send(c.sent)) << c.name;
    }
  }
  for (size_t i = 0; i < waiting.size(); ++i)
    EXPECT_TRUE(waiting[i]->WaitClosed()) << cases[i].name;
  EXPECT_EQ(CountOf(m_Mdpd.Log(), "closed: no registration within 1 s"), waiting.size())
      << m_Mdpd.Log();
  // A registered connection is quiet for longer than the deadline and stays.
  ExpectNextIsAnswer(registered.get(), 980, 10001);
}

// ---- TLS ---------------------------------------------------------------------

class MdpdTlsTest : public MdpdTest {
 protected:
  void SetUp() override {
    MdpdTest::SetUp();
    m_strPki = m_Root.path() + "/pki";
    m_pTls.reset(new mdpd_test::MdpdTls(m_strPki));
    m_pRogue.reset(new sarn_test::TestPki(m_strPki, "rogue"));
    ASSERT_TRUE(m_pTls->ok() && m_pRogue->ok());
    ASSERT_TRUE(m_pTls->Issue("client", "", &m_Client));
    ASSERT_TRUE(m_pRogue->Issue("intruder", "", &m_Intruder));
  }

  SARN_SSL_Option ClientOption(const sarn_test::TestCert& cert) const {
    return m_pTls->ClientOption(cert);
  }

  std::string m_strPki;
  std::unique_ptr<mdpd_test::MdpdTls> m_pTls;
  std::unique_ptr<sarn_test::TestPki> m_pRogue;
  sarn_test::TestCert m_Client, m_Intruder;
};

TEST_F(MdpdTlsTest, VerifiedClientRegistersAndUntrustedClientIsRefused) {
  Start({"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--tls-dir", m_strPki}, 2);
  const int tlsPort = m_Mdpd.Port(1);

  WireClient tls;
  ASSERT_TRUE(tls.ConnectTls(tlsPort, ClientOption(m_Client))) << m_Mdpd.Log();
  std::string request = RegistrationFrame(1000, 0, MSG_REG_REQ, PatternBody());
  ASSERT_TRUE(tls.Send(request));
  Received answer;
  ASSERT_TRUE(tls.Recv(&answer));
  EXPECT_EQ(Hex(answer.wire), Hex(ExpectedAnswer(request, 10001, 0x03, 65535)));

  // Frames cross between the TLS and the plain endpoint in both directions.
  auto plain = Registered(1001, 0);
  Head h = Request(1001, 10002, 1000, 10001, 1);
  const std::string big(30000, 'b');
  ASSERT_TRUE(plain->Send(WireFrame(h, big) + WireFrame(h, "second")));
  Received r;
  ASSERT_TRUE(tls.Recv(&r));
  EXPECT_EQ(r.body(), big);
  ASSERT_TRUE(tls.Recv(&r));
  EXPECT_EQ(r.body(), "second");
  Head back = Request(1000, 10001, 1001, 10002, 1);
  ASSERT_TRUE(tls.Send(WireFrame(back, "over tls")));
  ASSERT_TRUE(plain->Recv(&r));
  EXPECT_EQ(r.body(), "over tls");
  EXPECT_EQ(GetBe32(r.wire, kOffSip), 0x7F000001u);

  // A certificate from another authority, and no certificate at all, fail
  // the handshake: the daemon logs each refusal and neither client ever
  // registers.  Under TLS 1.3 the client may finish its side first and only
  // hear the refusal on its first read, so either outcome counts as long as
  // no answer comes.
  auto refused = [&](const SARN_SSL_Option& option, unsigned short procId) {
    WireClient client;
    if (!client.ConnectTls(tlsPort, option)) return true;
    client.Send(RegistrationFrame(procId, 0));
    Received none;
    return !client.Recv(&none, 3000);
  };
  auto refusals = [&] {
    const std::string log = m_Mdpd.Log();
    size_t n = 0;
    for (size_t at = log.find("TLS handshake failed"); at != std::string::npos;
         at = log.find("TLS handshake failed", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(refused(ClientOption(m_Intruder), 1002));
  EXPECT_TRUE(sarn_test::WaitUntil([&] { return refusals() == 1; })) << m_Mdpd.Log();
  SARN_SSL_Option anonymous = ClientOption(m_Client);
  anonymous.set_cert_file("");
  anonymous.set_key_file("");
  EXPECT_TRUE(refused(anonymous, 1003));
  EXPECT_TRUE(sarn_test::WaitUntil([&] { return refusals() == 2; })) << m_Mdpd.Log();
  EXPECT_FALSE(m_Mdpd.LogHas("procid=1002"));
  EXPECT_FALSE(m_Mdpd.LogHas("procid=1003"));

  // A plain client on the TLS port is refused as well.
  WireClient confused;
  ASSERT_TRUE(confused.Connect(tlsPort));
  confused.Send(RegistrationFrame(1004, 0));
  EXPECT_TRUE(confused.WaitClosed());
  EXPECT_FALSE(m_Mdpd.LogHas("procid=1004"));
}

// Over TLS the client certificates of the admin list are trusted, wherever
// the connection comes from; other verified clients are not.
TEST_F(MdpdTlsTest, AdminCertificatesAreTrustedOverTls) {
  sarn_test::TestCert other;
  ASSERT_TRUE(m_pTls->Issue("operator-b", "", &other));
  Start({"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--tls-dir", m_strPki,
         "--admin-net", "none", "--admin-cert", m_Client.cert},
        2);
  EXPECT_TRUE(m_Mdpd.LogHas("admin networks none, 1 admin certificate")) << m_Mdpd.Log();
  const int tlsPort = m_Mdpd.Port(1);
  unsigned short ht = 0;
  auto target = Registered(601, 0, &ht);

  WireClient admin;
  ASSERT_TRUE(admin.ConnectTls(tlsPort, ClientOption(m_Client))) << m_Mdpd.Log();
  Received reg;
  ASSERT_TRUE(admin.Register(600, 0, &reg));
  const unsigned short ha = reg.head.ReceiverProcHandle;
  ExpectAdminRouted(&admin, 600, ha, target.get(), 601, ht);

  WireClient stranger;
  ASSERT_TRUE(stranger.ConnectTls(tlsPort, ClientOption(other))) << m_Mdpd.Log();
  ASSERT_TRUE(stranger.Register(602, 0, &reg));
  ExpectAdminRefused(&stranger, 602, reg.head.ReceiverProcHandle, target.get(), 601, ht);
  EXPECT_TRUE(m_Mdpd.LogHas(", TLS, procid=602")) << m_Mdpd.Log();

  // With no network trusted, a loopback connection is refused as well.
  unsigned short hp = 0;
  auto plain = Registered(603, 0, &hp);
  ExpectAdminRefused(plain.get(), 603, hp, target.get(), 601, ht);
}

// A missing admin certificate file stops the daemon at start-up.
TEST_F(MdpdTlsTest, UnreadableAdminCertificateFileFailsTheStart) {
  MdpdProcess mdpd;
  EXPECT_FALSE(mdpd.Start({"--listen", "127.0.0.1:0", "--admin-cert", m_strPki + "/missing.pem"},
                          m_Root.path() + "/log/bad.log"));
  EXPECT_EQ(mdpd.Wait(), 1);
  EXPECT_TRUE(mdpd.LogHas("cannot read a certificate from --admin-cert file")) << mdpd.Log();
}

}  // namespace
