#include "support/rw_mutex.h"

#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/testutil.h"

namespace {

// A writer that waits behind a reader closes the door to later readers, and
// gets the lock as soon as the first reader leaves.
TEST(RWMutexTest, WaitingWriterGoesAheadOfLaterReaders) {
  SarnRWMutex lock;
  ASSERT_EQ(0, lock.acquire_read());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    ACE_Write_Guard<SarnRWMutex> guard(lock);
    written = true;
  });
  // Once the writer is queued a new reader is refused; a lock that lets
  // readers overtake writers would admit this one for ever.
  bool refused = sarn_test::WaitUntil([&] {
    if (lock.tryacquire_read() != 0) return true;
    lock.release();
    return false;
  }, std::chrono::seconds(5));
  EXPECT_TRUE(refused) << "a new reader got in ahead of a waiting writer for 5 s";
  EXPECT_FALSE(written.load());
  lock.release();
  EXPECT_TRUE(sarn_test::WaitUntil([&] { return written.load(); }, std::chrono::seconds(5)))
      << "the writer did not get the lock after the reader left";
  writer.join();
  ACE_Read_Guard<SarnRWMutex> again(lock);
  EXPECT_TRUE(again.locked());
}

// Readers share the lock; a writer excludes both kinds.
TEST(RWMutexTest, ReadersShareAndWritersExclude) {
  SarnRWMutex lock;
  ASSERT_EQ(0, lock.acquire_read());
  EXPECT_EQ(0, lock.tryacquire_read());
  EXPECT_EQ(-1, lock.tryacquire_write());
  lock.release();
  lock.release();
  ASSERT_EQ(0, lock.acquire_write());
  EXPECT_EQ(-1, lock.tryacquire_read());
  EXPECT_EQ(-1, lock.tryacquire_write());
  lock.release();
  EXPECT_EQ(0, lock.tryacquire_write());
  lock.release();
}

}  // namespace
