#include "frame/frame_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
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

// Producers allocate frames (pool blocks and heap frames), consumers free
// them on other threads while a second wave of producers runs, and consumer
// threads end while the storm goes on.  The live-frame count is exact at each
// quiet point: with every frame of the first wave held, and after every frame
// is freed.  Blocks cached by threads that ended
// come back, so a single thread can take every block afterwards.
TEST_F(MsgPoolTest, LiveFrameCountExactAfterCrossThreadStorm) {
  const unsigned int kBlockSize = 256;
  const unsigned int kBlocks = 2048;
  Build(kBlockSize, kBlocks);
  const int kProducers = 4;
  const int kConsumers = 4;
  const int kPerProducer = 20000;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<CmdMSG*> handOff;
  int producersLeft = kProducers;
  std::atomic<int> nulls{0};
  std::atomic<int> broken{0};

  auto producer = [&](int id) {
    std::mt19937 rng(static_cast<unsigned int>(id) + 11u);
    for (int i = 0; i < kPerProducer; ++i) {
      // Mostly pool-sized frames, some too big for a block.
      unsigned int total = (i % 8 == 7) ? kBlockSize + 1 + rng() % 512
                                        : SARN_CMDMSG_HEADLEN + rng() % (kBlockSize - 60);
      CmdMSG* f = (i % 2 == 0) ? NewCmd(total) : NewSarn(total);
      if (f == nullptr) {
        nulls.fetch_add(1);
        continue;
      }
      f->MsgLen = total - CMDMSG_HEADLEN;
      f->CmdCode = static_cast<unsigned int>(id * kPerProducer + i);
      std::memset(f->Body(), static_cast<int>(f->CmdCode & 0xFF), f->MsgLen);
      std::lock_guard<std::mutex> lock(mutex);
      handOff.push_back(f);
      ready.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex);
    --producersLeft;
    ready.notify_all();
  };
  // A consumer thread frees up to budget frames and ends; false when the
  // producers are done and nothing is left.  Each consumer slot runs one such
  // thread after the other, so threads with cached blocks end in the middle
  // of the storm.
  auto consumeSome = [&](int budget) {
    for (; budget > 0; --budget) {
      CmdMSG* f = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ready.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !handOff.empty() || producersLeft == 0; })) {
          broken.fetch_add(1000000);  // timed out
          return false;
        }
        if (handOff.empty()) return false;
        f = handOff.front();
        handOff.pop_front();
      }
      const unsigned char mark = static_cast<unsigned char>(f->CmdCode & 0xFF);
      for (unsigned int i = 0; i < f->MsgLen; ++i) {
        if (f->Body()[i] != mark) {
          broken.fetch_add(1);
          break;
        }
      }
      delete f;
    }
    return true;
  };
  auto consumer = [&](int budget) {
    bool more = true;
    while (more) {
      std::thread t([&] { more = consumeSome(budget); });
      t.join();
    }
  };

  // First quiet point: every frame produced and still held.
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; ++i) producers.emplace_back(producer, i);
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(nulls.load(), 0);
  EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart + kProducers * kPerProducer);
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, kBlocks) << "more frames than blocks: all held";

  // Then a second wave of producers beside the consumers, which free both
  // waves: allocation and release at once, frames freed on other threads.
  {
    std::lock_guard<std::mutex> lock(mutex);
    producersLeft = kProducers;
  }
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) consumers.emplace_back(consumer, 300 + 100 * i);
  producers.clear();
  for (int i = 0; i < kProducers; ++i) producers.emplace_back(producer, kProducers + i);
  for (std::thread& t : producers) t.join();
  for (std::thread& t : consumers) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_TRUE(handOff.empty());
  EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart);
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 0u);

  // The threads that freed the blocks have ended: this thread gets them all.
  std::vector<CmdMSG*> all;
  for (unsigned int i = 0; i < kBlocks; ++i) all.push_back(NewCmd(kBlockSize));
  for (CmdMSG* f : all) EXPECT_TRUE(SarnMsgPoolIsBlock(f));
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, kBlocks);
  for (CmdMSG* f : all) delete f;
}

// A teardown while another thread still caches free blocks and a frame holds
// one: the held frame stays valid, and the pool's memory goes once the
// thread has ended and the frame is released (ASan reports it otherwise).
TEST_F(MsgPoolTest, TeardownWithBlocksCachedByAnotherThread) {
  Build(128, 64);
  CmdMSG* held = nullptr;
  std::thread other([&] {
    std::vector<CmdMSG*> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(NewCmd(128));
    held = frames.back();
    frames.pop_back();
    for (CmdMSG* f : frames) delete f;  // cached by this thread
  });
  other.join();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(SarnMsgPoolGetStats().ulInUse, 1u);
  SarnMsgPoolFini();
  std::memset(held->Body(), 0x33, 128 - CMDMSG_HEADLEN);
  delete held;
  EXPECT_FALSE(SarnMsgPoolGetStats().bBuilt);
}

}  // namespace
