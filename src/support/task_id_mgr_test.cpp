/*
 * Checks the id allocator through its public methods: the order of the ids, the wrap at the top of
 * the range, the free count and the lines logged on exhaustion or misuse. An allocator built
 * without arguments has the ids 31 to 65535, which is 65505 in all, and the expected numbers
 * follow from that.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sarn/task_mgr.h"

namespace {

// Two allocations leave the cursor at position 2, so the next id is 33 although 31 is free again.
TEST(TaskIDMgr, HandsOutRisingIdsAndDoesNotReuseARevokedOneAtOnce) {
  SarnTaskIDMgr ids;
  EXPECT_EQ(31, ids.AllocID());
  EXPECT_EQ(32, ids.AllocID());
  ids.RevokeID(31);
  EXPECT_EQ(33, ids.AllocID());
  EXPECT_EQ(0, ids.isUsed(31));
  EXPECT_EQ(1, ids.isUsed(32));
  // Three allocations less one revocation leave two ids in use.
  EXPECT_EQ(65505 - 2, ids.GetFreeTaskIDNum());
}

TEST(TaskIDMgr, WrapsToTheLowestFreeIdAfterTheHighest) {
  SarnTaskIDMgr ids;
  testing::internal::CaptureStdout();  // one possible-leak line per allocation
  // The counter is wider than an id: an unsigned short would go from 65535 back to 0 and the loop
  // would not end.
  for (unsigned int expected = 31; expected <= 65535; ++expected) {
    ASSERT_EQ(expected, ids.AllocID());
  }
  EXPECT_EQ(0, ids.AllocID());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            out.find("SarnTaskIDMgr::AllocID task id has been using out!size:65505,total:65505."));
  EXPECT_EQ(0, ids.GetFreeTaskIDNum());

  // The full pass brought the cursor back to position 0 and the refused call did not move it. The
  // search therefore meets 40 before 100, whatever the order of the revocations.
  ids.RevokeID(100);
  ids.RevokeID(40);
  testing::internal::CaptureStdout();
  EXPECT_EQ(40, ids.AllocID());
  EXPECT_EQ(100, ids.AllocID());
  EXPECT_EQ(0, ids.AllocID());
  testing::internal::GetCapturedStdout();
}

// The count is tested before the new id is added: the hundredth call sees 99 and is silent, the
// next sees 100, warns and still returns 131.
TEST(TaskIDMgr, WarnsOfAPossibleLeakFromTheHundredAndFirstIdOn) {
  SarnTaskIDMgr ids;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 100; ++i) ASSERT_NE(0, ids.AllocID());
  EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("may have leak"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(131, ids.AllocID());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find(
                "SarnTaskIDMgr::AllocID>>current alive taskid size:100  and you may have leak!"));
}

// The low mark is excluded and the high mark included, so 40 and 30 give ten ids and 31 and 30
// give one.
TEST(TaskIDMgr, RangeBoundsDecideWhichIdsExist) {
  struct Case {
    unsigned short high, low;
    std::vector<unsigned short> ids;  // every id handed out, in order
    bool logsParameterError;
  };
  // The last pair would wrap too: 0 - 65535 is 1 in 16 bits, and the single id 65535 + 1 would
  // come out as 0.
  const Case cases[] = {
      {40, 30, {31, 32, 33, 34, 35, 36, 37, 38, 39, 40}, false},
      {31, 30, {31}, false},
      {30, 30, {}, true},
      // 20 - 30 as a 16-bit difference is 65526: without the bound check
      // ids above the high water mark would be handed out.
      {20, 30, {}, true},
      {0, 65535, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "high " << c.high << " low " << c.low);
    testing::internal::CaptureStdout();
    SarnTaskIDMgr ids(c.high, c.low);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        c.logsParameterError,
        out.find("SarnTaskIDMgr::SarnTaskIDMgr parameter error, hwater[" + std::to_string(c.high) +
                 "], lwater[" + std::to_string(c.low) + "]") != std::string::npos);
    EXPECT_EQ(c.ids.size(), ids.GetFreeTaskIDNum());
    for (unsigned short id : c.ids) EXPECT_EQ(id, ids.AllocID());
    testing::internal::CaptureStdout();
    // One call more than there are ids; the refusal must leave the free count at 0.
    EXPECT_EQ(0, ids.AllocID());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, ids.GetFreeTaskIDNum());
  }
}

TEST(TaskIDMgr, AWideRangeStaysInsideTheBitSet) {
  // 65535 - 0 ids would need positions beyond the bit set.
  SarnTaskIDMgr ids(65535, 0);
  EXPECT_EQ(SarnTaskIDMgr::kBitCount, ids.GetFreeTaskIDNum());
  testing::internal::CaptureStdout();
  unsigned short last = 0;
  for (unsigned int i = 0; i < SarnTaskIDMgr::kBitCount; ++i) last = ids.AllocID();
  EXPECT_EQ(0, ids.AllocID());
  testing::internal::GetCapturedStdout();
  // With a low mark of 0 position p is id p + 1, so the last id equals the number of bits.
  EXPECT_EQ(SarnTaskIDMgr::kBitCount, last);
  // Within the water marks but above the cut range, so isUsed answers before it would test a bit.
  EXPECT_EQ(0, ids.isUsed(65535));
}

TEST(TaskIDMgr, RevokingAnUnusedOrOutOfRangeIdIsLoggedAndChangesNothing) {
  SarnTaskIDMgr ids;
  EXPECT_EQ(31, ids.AllocID());
  // 40 is in range but was not handed out, 30 is the excluded low mark, and 0 is what a refused
  // allocation returns.
  const struct {
    unsigned short id;
    const char* line;
  } cases[] = {
      {40, "SarnTaskIDMgr::RevokeID para nID[40] is UnUsed"},
      {30, "SarnTaskIDMgr::RevokeID para nID[30] is invalid"},
      {0, "SarnTaskIDMgr::RevokeID para nID[0] is invalid"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    ids.RevokeID(c.id);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(c.line));
  }
  EXPECT_EQ(1, ids.isUsed(31));
  EXPECT_EQ(65504, ids.GetFreeTaskIDNum());
  // The rejected revocations moved neither the count nor the cursor.
  EXPECT_EQ(32, ids.AllocID());
}

TEST(TaskIDMgr, ConcurrentAllocationsNeverShareAnId) {
  SarnTaskIDMgr ids;
  const int kThreads = 4, kEach = 2000;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<unsigned short>> got(kThreads);
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        unsigned short id = ids.AllocID();
        got[t].push_back(id);
        // Each thread gives back 667 of its 2000 ids and keeps 1333.
        if (i % 3 == 0) ids.RevokeID(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  std::vector<int> holders(65536, 0);
  size_t held = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_NE(0, got[t][i]);
      // A revoked id may rightly be handed out again, so only the kept ones must be unique.
      if (i % 3 != 0) {
        ++holders[got[t][i]];
        ++held;
      }
    }
  }
  for (int id = 0; id < 65536; ++id)
    ASSERT_LE(holders[id], 1) << "id " << id << " handed out twice";
  // Four threads hold 5332 ids, which leaves 60173 free.
  EXPECT_EQ(65505 - held, ids.GetFreeTaskIDNum());
}

}  // namespace
