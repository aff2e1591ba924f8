// The calendar example as a process: both of its jobs run and it ends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"
#include "support/testutil.h"

namespace {

const char kExample[] = SARN_BINARY_DIR "/bin/sarn-example-calendar";

TEST(CalendarExample, BothJobsRunAndTheProcessEnds) {
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                               std::to_string(sarn_test::ClosedLoopbackPort()) + "\n");
  sarn_test::Child example;
  example.Start(root.path() + "/example.out", [] {
    execl(kExample, kExample, "1", static_cast<char*>(nullptr));
    return 127;
  });
  // The jobs are due within 2 s and fire within the 5-second period.
  ASSERT_EQ(0, example.Wait(std::chrono::seconds(30))) << example.Out();
  const std::string out = example.Out();
  EXPECT_NE(std::string::npos, out.find("calendar: daily job ran at ")) << out;
  EXPECT_NE(std::string::npos, out.find("calendar: one-off job ran at ")) << out;
  EXPECT_NE(std::string::npos, out.find("calendar: both jobs ran")) << out;
  const std::string logs = sarn_test::AllLogs(root.path());
  EXPECT_NE(std::string::npos, logs.find("First Exec Time(Day) : ")) << logs;
  EXPECT_NE(std::string::npos, logs.find("First Exec Time(Date) : ")) << logs;
}

}  // namespace
