#include "frame/frame_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sarn/frame.h"
#include "baseutil/baseutil.h"

namespace {

// Each test configures and builds its own pool and leaves the process with
// no pool and the default settings.
class MsgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_lLiveAtStart = SarnGetLiveFrameCount();
    ASSERT_FALSE(SarnMsgPoolGetStats().bBuilt);
  }
  void TearDown() override {
    SarnMsgPoolFini();
    SarnMsgPoolConfigure(1024, 2048, true);
    EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart) << "frame leak";
  }
  // Configures and builds the pool; returns what Init logged.
  static std::string Build(unsigned int size, unsigned int num, bool use = true) {
    SarnMsgPoolConfigure(size, num, use);
    testing::internal::CaptureStdout();
    SarnMsgPoolInit();
    return testing::internal::GetCapturedStdout();
  }
  long m_lLiveAtStart = 0;
};

CmdMSG* NewCmd(unsigned int total) { return new (total) CmdMSG; }
CmdMSG* NewSarn(unsigned int total) { return new (total) SarnCmdMSG; }

TEST_F(MsgPoolTest, BlockSizeDecidesBetweenPoolAndHeap) {
  // Block sizes as the configuration reader makes them from 100, 20 and 2000.
  for (unsigned int size : {104u, 56u, 1024u}) {
    EXPECT_EQ(Build(size, 4), "SarnAllocMem: preMsgMemBlockNum(4) preMsgMemBlockSize(" +
                                  std::to_string(size) + ")\n");
    SarnMsgPoolStats stats = SarnMsgPoolGetStats();
    EXPECT_TRUE(stats.bBuilt);
    EXPECT_EQ(stats.ulBlockSize, size);
    EXPECT_EQ(stats.ulBlockNum, 4u);

    CmdMSG* fits = NewCmd(size);
    CmdMSG* over = NewCmd(size + 1);
    CmdMSG* smallest = NewSarn(SARN_CMDMSG_HEADLEN);  // 52 bytes by the object size
    ASSERT_NE(fits, nullptr);
    ASSERT_NE(over, nullptr);
    ASSERT_NE(smallest, nullptr);
    EXPECT_TRUE(SarnMsgPoolIsBlock(fits)) << size;
    EXPECT_FALSE(SarnMsgPoolIsBlock(over)) << size;
    EXPECT_TRUE(SarnMsgPoolIsBlock(smallest)) << size;
    EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 2u);

    // A reused block is zero-filled again for its next frame.
    std::memset(static_cast<void*>(fits), 0xAB, size);
    void* block = fits;
    delete fits;
    delete over;  // freed to the heap, the pool is not touched
    EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 1u);
    CmdMSG* again = NewCmd(size);
    ASSERT_EQ(static_cast<void*>(again), block);
    std::vector<unsigned char> zeros(size, 0);
    EXPECT_EQ(std::memcmp(again, zeros.data(), size), 0);
    delete again;
    delete smallest;
    EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 0u);
    SarnMsgPoolFini();
    EXPECT_FALSE(SarnMsgPoolGetStats().bBuilt);
  }
}

TEST_F(MsgPoolTest, BlockSizeZeroServesEveryFrameFromTheHeap) {
  Build(0, 4);
  EXPECT_TRUE(SarnMsgPoolGetStats().bBuilt);
  CmdMSG* f = NewCmd(CMDMSG_HEADLEN);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(SarnMsgPoolIsBlock(f));
  delete f;
}

TEST_F(MsgPoolTest, TwoBlocksThreeFrames) {
  Build(1024, 2);
  CmdMSG* a = NewCmd(100);
  CmdMSG* b = NewCmd(100);
  CmdMSG* c = NewCmd(100);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(SarnMsgPoolIsBlock(a));
  EXPECT_TRUE(SarnMsgPoolIsBlock(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(SarnMsgPoolIsBlock(c)) << "all blocks taken: the heap";
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 2u);
  EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart + 3);

  void* first = a;
  delete a;
  CmdMSG* d = NewCmd(100);
  EXPECT_EQ(static_cast<void*>(d), first) << "the freed first block is reused";
  delete b;
  delete c;
  delete d;
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 0u);
}

TEST_F(MsgPoolTest, EachFrameClassSearchesFromItsOwnCursor) {
  Build(1024, 4);
  CmdMSG* a = NewCmd(100);   // block 0
  CmdMSG* b = NewCmd(100);   // block 1; CmdMSG cursor stays on 1
  CmdMSG* c = NewSarn(100);  // block 2 (its cursor started at 0)
  CmdMSG* d = NewSarn(100);  // block 3; SarnCmdMSG cursor stays on 3
  ASSERT_TRUE(a && b && c && d);
  for (CmdMSG* f : {a, b, c, d}) EXPECT_TRUE(SarnMsgPoolIsBlock(f));
  void* block0 = a;
  void* block2 = c;
  delete a;
  delete c;
  // From cursor 1 the first free block is 2; from cursor 3 the search wraps
  // to block 0.
  CmdMSG* e = NewCmd(100);
  CmdMSG* f = NewSarn(100);
  EXPECT_EQ(static_cast<void*>(e), block2);
  EXPECT_EQ(static_cast<void*>(f), block0);
  // Full: the heap, and the cursor starts over at 0.
  CmdMSG* g = NewCmd(100);
  EXPECT_FALSE(SarnMsgPoolIsBlock(g));
  delete b;
  CmdMSG* h = NewCmd(100);
  EXPECT_TRUE(SarnMsgPoolIsBlock(h));
  for (CmdMSG* x : {d, e, f, g, h}) delete x;
}

TEST_F(MsgPoolTest, UseOffBuildsNothing) {
  EXPECT_EQ(Build(1024, 4, false), "SarnAllocMem configurate not to use premalloc memory!\n");
  EXPECT_FALSE(SarnMsgPoolGetStats().bBuilt);
  CmdMSG* f = NewCmd(100);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(SarnMsgPoolIsBlock(f));
  EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart + 1);
  delete f;
}

TEST_F(MsgPoolTest, NoBlocksIsAnActivePoolServingTheHeap) {
  EXPECT_EQ(Build(1024, 0), "SarnAllocMem: preMsgMemBlockNum(0) preMsgMemBlockSize(1024)\n");
  SarnMsgPoolStats stats = SarnMsgPoolGetStats();
  EXPECT_TRUE(stats.bBuilt);
  EXPECT_EQ(stats.ulBlockNum, 0u);
  CmdMSG* a = NewCmd(100);
  CmdMSG* b = NewSarn(100);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(SarnMsgPoolIsBlock(a));
  EXPECT_FALSE(SarnMsgPoolIsBlock(b));
  delete a;
  delete b;
}

TEST_F(MsgPoolTest, SecondInitChangesNothing) {
  Build(104, 2);
  CmdMSG* held = NewCmd(104);
  ASSERT_TRUE(SarnMsgPoolIsBlock(held));
  EXPECT_EQ(Build(1024, 8), "SarnAllocMem has been initialized!\n");
  SarnMsgPoolStats stats = SarnMsgPoolGetStats();
  EXPECT_EQ(stats.ulBlockSize, 104u);
  EXPECT_EQ(stats.ulBlockNum, 2u);
  EXPECT_EQ(stats.ulInUse, 1u);
  EXPECT_TRUE(SarnMsgPoolIsBlock(held));
  delete held;
}

TEST_F(MsgPoolTest, FramesHeldAcrossTeardownStayValid) {
  Build(256, 2);
  CmdMSG* held = NewCmd(200);
  ASSERT_TRUE(SarnMsgPoolIsBlock(held));
  held->MsgLen = 152;
  std::memset(held->Body(), 0x5A, 152);
  SarnMsgPoolFini();
  EXPECT_FALSE(SarnMsgPoolGetStats().bBuilt);
  EXPECT_EQ(held->Body()[151], 0x5A) << "storage of a held frame is not freed by the teardown";
  // A fresh pool can be built while the old block is still held; releasing
  // the old frame frees its storage, not a block of the new pool.
  Build(256, 2);
  CmdMSG* fresh = NewCmd(200);
  EXPECT_TRUE(SarnMsgPoolIsBlock(fresh));
  EXPECT_FALSE(SarnMsgPoolIsBlock(held));
  delete held;
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 1u);
  delete fresh;
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 0u);
}

// Several threads allocate and free frames of both classes, sizes in and out
// of the blocks, keeping a few alive at a time.  Every frame carries its
// owner's pattern, checked before it is freed: a block handed to two holders
// at once shows up as a broken pattern.
TEST_F(MsgPoolTest, ConcurrentAllocationAndRelease) {
  const unsigned int kBlockSize = 256;
  const unsigned int kBlocks = 32;
  Build(kBlockSize, kBlocks);
  const int kThreads = 8;
  const int kRounds = 4000;
  std::atomic<int> broken{0};
  std::atomic<int> nulls{0};
  std::atomic<bool> done{false};
  std::atomic<unsigned int> maxInUse{0};

  auto worker = [&](int id) {
    std::mt19937 rng(static_cast<unsigned int>(id) * 7919u + 1u);
    std::uniform_int_distribution<unsigned int> sizeDist(SARN_CMDMSG_HEADLEN, 2 * kBlockSize);
    std::vector<CmdMSG*> held;
    auto release = [&](CmdMSG* f) {
      unsigned char mark = static_cast<unsigned char>(id + 1);
      for (unsigned int i = 0; i < f->MsgLen; ++i) {
        if (f->Body()[i] != mark) {
          broken.fetch_add(1);
          break;
        }
      }
      delete f;
    };
    for (int round = 0; round < kRounds; ++round) {
      unsigned int total = sizeDist(rng);
      CmdMSG* f = (round % 2 == 0) ? NewCmd(total) : NewSarn(total);
      if (f == nullptr) {
        nulls.fetch_add(1);
        continue;
      }
      f->MsgLen = total - CMDMSG_HEADLEN;
      std::memset(f->Body(), id + 1, f->MsgLen);
      held.push_back(f);
      if (held.size() > 6) {
        size_t victim = rng() % held.size();
        release(held[victim]);
        held.erase(held.begin() + static_cast<long>(victim));
      }
    }
    for (CmdMSG* f : held) release(f);
  };
  std::thread watcher([&] {
    while (!done.load()) {
      unsigned int inUse = SarnMsgPoolGetStats().ulInUse;
      if (inUse > maxInUse.load()) maxInUse.store(inUse);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (std::thread& t : threads) t.join();
  done.store(true);
  watcher.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(nulls.load(), 0);
  EXPECT_LE(maxInUse.load(), kBlocks);
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 0u);
  EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart);
}

}  // namespace
