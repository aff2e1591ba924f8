// The total queued for all receivers and the senders paused because of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mdpd/mdpd_flow.h"

namespace {

TEST(MdpdFlow, TheSendersOfTheFullestReceiverArePausedUntilItDrains) {
  MdpdFlow flow(1000);
  // Receivers 1 and 2 fill up; below the cap nobody is over its share.
  flow.Changed(0, 600);  // receiver 1
  flow.Changed(0, 300);  // receiver 2
  EXPECT_EQ(flow.Total(), 900u);
  EXPECT_FALSE(flow.OverShare(600));
  // Above the cap the share is 1000 / 2: receiver 1 is over it, 2 is not.
  flow.Changed(600, 800);
  EXPECT_EQ(flow.Total(), 1100u);
  EXPECT_EQ(flow.Peak(), 1100u);
  EXPECT_TRUE(flow.OverShare(800));
  EXPECT_FALSE(flow.OverShare(300));
  EXPECT_FALSE(flow.OverShare(0));
  flow.Paused(10, 1, 800);
  flow.Paused(11, 1, 800);
  flow.Paused(12, 2, 300);
  EXPECT_EQ(flow.PausedCount(), 3u);

  struct Step {
    const char* what;
    std::uint64_t receiver;
    std::size_t before, after;
    bool closed;
    std::vector<std::uint64_t> resumed;
  };
  const Step steps[] = {
      // Receiver 1 resumes at half its share (250), not before.
      {"receiver 1 drains a little", 1, 800, 400, false, {}},
      {"receiver 1 at half its share", 1, 400, 250, false, {10, 11}},
      // Receiver 2 closes: its senders go on.
      {"receiver 2 closes", 2, 300, 0, true, {12}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    flow.Changed(s.before, s.after);
    std::vector<std::uint64_t> out;
    flow.Drained(s.receiver, s.after, s.closed, &out);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, s.resumed);
  }
  EXPECT_EQ(flow.PausedCount(), 0u);
  EXPECT_EQ(flow.Total(), 250u);
}

TEST(MdpdFlow, ALowTotalLetsEverySenderGoAndAClosedSenderIsForgotten) {
  MdpdFlow flow(1000);
  flow.Changed(0, 700);  // receiver 1
  flow.Changed(0, 700);  // receiver 2
  flow.Paused(10, 1, 700);
  flow.Paused(11, 2, 700);
  flow.Paused(12, 2, 700);
  flow.Forget(12);  // closed while paused
  EXPECT_EQ(flow.PausedCount(), 2u);
  std::vector<std::uint64_t> out;
  // Receiver 2 drains to 400: above its mark, but the total (1100) is not
  // low yet.
  flow.Changed(700, 400);
  flow.Drained(2, 400, false, &out);
  EXPECT_TRUE(out.empty());
  // At half the cap every paused sender goes on, whatever it waits for.
  flow.Changed(700, 100);
  flow.Drained(1, 100, false, &out);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(flow.PausedCount(), 0u);
  EXPECT_EQ(flow.Peak(), 1400u);
}

}  // namespace
