// The inventory service of docs/first-service.md as a user runs it: the
// example server and client through a real sarn-mdpd, in the clear and over
// TLS set up by examples/inventory/make_tls.sh; 1,000 lookups answered, the
// answer to a missing item carrying the not-found status in its payload.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/mdpd_fixture.h"
#include "support/testutil.h"

namespace {

const char kServer[] = SARN_BINARY_DIR "/bin/sarn-example-inventory-server";
const char kClient[] = SARN_BINARY_DIR "/bin/sarn-example-inventory-client";
const char kMakeTls[] = SARN_SOURCE_DIR "/examples/inventory/make_tls.sh";
// The expected texts below spell this id out as 1101, in the server's output and in its log file
// name, so changing the value means changing those strings too.
const unsigned short kServerProc = 1101;
const unsigned int kCmdLookup = 0x4001;
// Travels as the second body byte of a request and comes back as the first byte of the answer.
const unsigned char kInventoryTaskMgr = 40;

// Runs an example binary with arguments in a child.
void StartExample(sarn_test::Child* child, const std::string& out, const char* exe,
                  std::vector<std::string> args) {
  // The closure holds its own copy of args, so the pointers collected in argv stay valid until
  // execv. A successful execv never returns; 127 is reached only when the binary could not be run.
  child->Start(out, [exe, args] {
    std::vector<char*> argv{const_cast<char*>(exe)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe, argv.data());
    return 127;
  });
}

TEST(InventoryExample, ThousandLookupsAnsweredInTheClearAndOverTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // Each round has its own root, daemon and server, so the counts checked below start from zero.
    // Being declared first, root is destroyed last, after the processes whose files lie below it.
    sarn_test::TempSarnRoot root;
    const std::string r = root.path();
    if (tls) {
      // Has to run before the daemon starts, which is given the mdpd-tls directory below the same
      // root.
      const std::string cmd = std::string("timeout 60 sh ") + kMakeTls + " " + r + " > " + r +
                              "/make_tls.log 2>&1";
      ASSERT_EQ(0, std::system(cmd.c_str())) << sarn_test::ReadFile(r + "/make_tls.log");
    }
    mdpd_test::MdpdProcess mdpd;
    ASSERT_TRUE(mdpd.Start(tls ? std::vector<std::string>{"--tls-listen", "127.0.0.1:0",
                                                          "--tls-dir", r + "/mdpd-tls"}
                               : std::vector<std::string>{"--listen", "127.0.0.1:0"},
                           r + "/mdpd.log"))
        << mdpd.Log();
    // Port 0 lets the kernel pick the port, so the configuration can only be written once the
    // daemon is up, and must be there before the server starts.
    root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(mdpd.Port()) + "\n" +
                  (tls ? "MDPTls = 1\nSarnSslCfgPath = ssl\n" : ""));

    sarn_test::Child server;
    StartExample(&server, r + "/server.out", kServer, {std::to_string(kServerProc), "1"});
    ASSERT_TRUE(server.WaitOut("inventory server: process 1101 ready")) << server.Out();
    // The ready line alone does not prove registration: the server also prints it without MDP,
    // with this remark added.
    EXPECT_EQ(std::string::npos, server.Out().find("not registered")) << server.Out();
    sarn_test::Child client;
    StartExample(&client, r + "/client.out", kClient, {"1000", std::to_string(kServerProc), "8"});
    EXPECT_EQ(0, client.Wait(std::chrono::seconds(120))) << client.Out();
    const std::string out = client.Out();
    // 990 and 10 add up to the 1000 requests: a missing item counts as answered, neither wrong nor
    // failed.
    EXPECT_NE(std::string::npos,
              out.find("requests 1000 answered 1000 in stock 990 not in stock 10 wrong 0 failed 0"))
        << out;
    EXPECT_NE(std::string::npos, out.find("synchronous lookup: gear status 0 quantity 42")) << out;
    EXPECT_NE(std::string::npos, out.find("inventory client: 0 frames alive")) << out;

    // The client's 1000 lookups plus its one synchronous lookup, which finds its item and so
    // leaves the 10 alone. The plain round adds the raw request below, giving 1002 and 11.
    unsigned long served = 1001, notInStock = 10;
    // The raw client speaks plain TCP, and the daemon of the TLS round has only a TLS listener.
    if (!tls) {
      // The answer to a missing item on the wire: status 1, quantity 0, why.
      mdpd_test::WireClient raw;
      ASSERT_TRUE(raw.Connect(mdpd.Port()));
      mdpd_test::Received reg, answer;
      ASSERT_TRUE(raw.Register(1190, 0, &reg));
      mdpd_test::Head h =
          mdpd_test::Request(1190, reg.head.ReceiverProcHandle, kServerProc, 0, kCmdLookup);
      // Comes back as ReceiverCmdHandle, which ties the answer to this request.
      h.sch = 9;
      ASSERT_TRUE(raw.Send(mdpd_test::WireFrame(
          h, std::string("\x07") + static_cast<char>(kInventoryTaskMgr) + "unobtainium")));
      ASSERT_TRUE(raw.Recv(&answer));
      EXPECT_EQ(MSG_RSP, answer.head.MsgType);
      EXPECT_EQ(0, answer.head.ErrCode);
      EXPECT_EQ(9, answer.head.ReceiverCmdHandle);
      // The two module bytes return swapped, 40 before 7. The explicit length 6 is needed because
      // the literal starts with a zero byte, at which a plain C string would end.
      EXPECT_EQ(std::string(1, static_cast<char>(kInventoryTaskMgr)) + "\x07" +
                    std::string("\x00\x01\x00\x00\x00\x00", 6) + "no item \"unobtainium\"",
                answer.body());
      ++served;
      ++notInStock;
    }
    const std::string log = r + "/log/inventory_server_p1101_.log";
    // The heartbeat line may be written some time after the last answer, so the log is polled.
    // This must come before the SIGINT, since a stopped server logs no further totals.
    EXPECT_TRUE(sarn_test::WaitUntil([&] {
      return sarn_test::ReadFile(log).find("inventory: heartbeat, " + std::to_string(served) +
                                           " requests served, " + std::to_string(notInStock)) !=
             std::string::npos;
    })) << sarn_test::ReadFile(log);
    EXPECT_NE(std::string::npos, sarn_test::ReadFile(log).find("[info] inventory: serving 5 items"));
    // The id is 1102, not the raw client's 1190, so this line must stem from the example client's
    // lookups and is expected in both rounds.
    EXPECT_NE(std::string::npos, sarn_test::ReadFile(log).find(
                                     "[warning] inventory: process 1102 asked for \"unobtainium\""));
    if (tls) {
      EXPECT_NE(std::string::npos, sarn_test::ReadFile(log).find("current process is security mode."));
    }
    server.Signal(SIGINT);
    EXPECT_EQ(0, server.Wait()) << server.Out();
    EXPECT_NE(std::string::npos,
              server.Out().find("stopped after " + std::to_string(served) + " requests, 0 frames alive"))
        << server.Out();
  }
}

// Started before MDP listens, the server says that it is not registered yet
// instead of looking ready to a client.
TEST(InventoryExample, ServerWithoutMdpSaysItIsNotRegisteredYet) {
  sarn_test::TempSarnRoot root;
  const std::string r = root.path();
  // Nothing listens on this port, so the server cannot register however long it runs.
  root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                std::to_string(sarn_test::ClosedLoopbackPort()) + "\n");
  sarn_test::Child server;
  StartExample(&server, r + "/server.out", kServer, {std::to_string(kServerProc), "1"});
  ASSERT_TRUE(server.WaitOut(
      "inventory server: process 1101 ready, handle 0 (not registered with MDP yet, trying every "
      "5 s)"))
      << server.Out();
  // Ending must also work while the server is still unregistered, with exit code 0.
  server.Signal(SIGINT);
  EXPECT_EQ(0, server.Wait()) << server.Out();
}

}  // namespace
