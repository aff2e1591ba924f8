// A process whose registration is refused stops with a non-zero exit code
// that names the reason, so that a supervisor does not take it for success:
// the example server started beside a running instance of its process id,
// asking for a static handle another example server holds, and against an
// MDP that closes the connection instead of answering.  A server stopped
// with SIGINT exits with 0.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sarn/sarn.h"
#include "support/child_process.h"
#include "support/mdpd_fixture.h"
#include "support/scripted_mdp.h"
#include "support/testutil.h"

namespace {

const char kServer[] = SARN_BINARY_DIR "/bin/sarn-example-server";

// The example server with its process id and static handle.
void StartServer(sarn_test::Child* child, const std::string& out, unsigned short procId,
                 unsigned short handle) {
  child->Start(out, [procId, handle] {
    const std::string id = std::to_string(procId), h = std::to_string(handle);
    execl(kServer, kServer, id.c_str(), h.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

// The handle the server's "ready" line names, 0 when there is none.
unsigned short ReadyHandle(const std::string& out) {
  const std::string mark = " ready, handle ";
  const size_t at = out.find(mark);
  return at == std::string::npos
             ? 0
             : static_cast<unsigned short>(std::stoul(out.substr(at + mark.size())));
}

TEST(RegistrationExitProcess, ARefusedRegistrationEndsTheServerWithItsExitCode) {
  sarn_test::TempSarnRoot root;
  mdpd_test::MdpdProcess mdpd;
  ASSERT_TRUE(mdpd.Start({"--listen", "127.0.0.1:0"}, root.path() + "/mdpd.log")) << mdpd.Log();
  root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(mdpd.Port()) + "\n");

  // The first instance of 1961, registered with static handle 7 and serving.
  const unsigned short held = 7;
  sarn_test::Child first;
  StartServer(&first, root.path() + "/first.out", 1961, held);
  ASSERT_TRUE(first.WaitOut(" ready, handle ")) << first.Out();
  ASSERT_TRUE(mdpd.WaitLog("registered procid=1961")) << mdpd.Log();
  ASSERT_EQ(ReadyHandle(first.Out()), held) << first.Out();

  struct Case {
    const char* name;
    unsigned short procId, handle;
    int exitCode;
    const char* logLine;
  };
  const Case cases[] = {
      {"a second instance of 1961", 1961, 0, SARN_EXIT_ANOTHER_INSTANCE,
       "[error] Another instance is running!"},
      {"1962 asking for the handle 1961 holds", 1962, held, SARN_EXIT_HANDLE_HELD,
       "[error] Static ProcHandle is repeat!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = root.path() + "/" + std::to_string(c.procId) + ".out";
    sarn_test::Child second;
    StartServer(&second, out, c.procId, c.handle);
    EXPECT_EQ(second.Wait(), c.exitCode) << second.Out();
    const std::string log = sarn_test::ReadFile(root.path() + "/log/echo_server_p" +
                                                std::to_string(c.procId) + "_.log");
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_NE(log.find("[error] Force the whole application to exit!"), std::string::npos) << log;
  }

  // The first instance served on and stops in order.
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), SARN_EXIT_OK) << first.Out();
  EXPECT_NE(first.Out().find("server: stopped, exit code 0"), std::string::npos) << first.Out();
}

TEST(RegistrationExitProcess, AnMdpThatClosesInsteadOfAnsweringEndsTheServerWithItsExitCode) {
  sarn_test::TempSarnRoot root;
  sarn_test::ScriptedMdp mdp;  // no answer set: reads the registration and closes
  root.WriteCfg("MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(mdp.Port()) + "\n");
  sarn_test::Child server;
  StartServer(&server, root.path() + "/server.out", 1963, 0);
  EXPECT_EQ(server.Wait(), SARN_EXIT_REG_FAILED) << server.Out();
  EXPECT_TRUE(mdp.WaitRequests(1));
  EXPECT_NE(server.Out().find("server: stopped, exit code 3"), std::string::npos) << server.Out();
  const std::string log = sarn_test::ReadFile(root.path() + "/log/echo_server_p1963_.log");
  EXPECT_NE(log.find("Register To MDP 127.0.0.1:" + std::to_string(mdp.Port()) + " Failure"),
            std::string::npos)
      << log;
}

}  // namespace
