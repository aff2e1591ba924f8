/*
 * Runs service lookups against a record file under a test root and checks both the answers and the
 * number of records left in the process-wide cache. A lookup that misses the cache goes through
 * the library to the file, and only a success is stored. Rewriting the file between lookups
 * therefore shows which of the two gave an answer. Failures are recognised by the line they put on
 * standard output.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include "sarn/cfg_reader.h"
#include "support/svc_lookup.h"
#include "support/testutil.h"

using sarn_test::TempSarnRoot;

namespace {

// Must not be called with g_SvcInfoMutex held: ACE_Thread_Mutex is not recursive.
size_t CacheSize() {
  ACE_Guard<ACE_Thread_Mutex> lock(g_SvcInfoMutex);
  return g_lstSvcInfo.size();
}

// Each test starts with an empty cache and its own service records.
class SvcLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setFlashWyrInfoFlag(1);
    // Alarm has a comma inside its last field and Topo stops after three fields. Broken and TooBig
    // have no usable record: x is not a number, and 70000 is above 65535, the largest value of an
    // unsigned short.
    m_root.WriteFile("etc/wyrconfig.cfg",
                     "# name = procId, reserved, mid, info1, info2\n"
                     "Alarm = 120, 9, 7, primary, site A, rack 3\n"
                     "Topo=33,0,2\n"
                     "Broken = 12, x, 3\n"
                     "TooBig = 70000, 0, 1\n");
  }
  // The cache outlives the fixture, so a record left here could answer a lookup in another test.
  void TearDown() override { setFlashWyrInfoFlag(1); }

  TempSarnRoot m_root;
};

}  // namespace

TEST_F(SvcLookupTest, LooksUpThroughTheLibraryAndCaches) {
  ServiceTypeInfo info;
  ASSERT_TRUE(getWyrInfoBySvcName("Alarm", info));
  EXPECT_EQ(120, info.usProcID);
  EXPECT_EQ(9, info.usReserved);
  EXPECT_EQ(7, info.usMID);
  EXPECT_EQ("primary", info.strInfo1);
  // Text after the fourth comma is kept whole, so this field may hold commas of its own.
  EXPECT_EQ("site A, rack 3", info.strInfo2);
  EXPECT_EQ("Alarm", info.strSvcName);
  EXPECT_EQ(1u, CacheSize());
  // The library came from the library search path by its plain name.
  void* lib = dlopen("libwyrconfig.so", RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only for a library that is already loaded, so a non-null result
  // shows that the lookup loaded it.
  ASSERT_NE(nullptr, lib);
  // Gives back only the reference taken by this dlopen; the lookup keeps its own handle.
  dlclose(lib);

  ServiceTypeInfo topo;
  ASSERT_TRUE(getWyrInfoBySvcName("Topo", topo));
  EXPECT_EQ(33, topo.usProcID);
  EXPECT_EQ(2, topo.usMID);
  EXPECT_EQ("", topo.strInfo1);
  EXPECT_EQ("", topo.strInfo2);
  EXPECT_EQ(2u, CacheSize());

  // Later answers come from the cache, not the library.
  m_root.WriteFile("etc/wyrconfig.cfg", "Alarm = 1, 1, 1\n");
  ServiceTypeInfo again;
  ASSERT_TRUE(getWyrInfoBySvcName("Alarm", again));
  EXPECT_EQ(120, again.usProcID);
  EXPECT_EQ("site A, rack 3", again.strInfo2);
  EXPECT_EQ(7, getMIDBySvcName("Alarm"));
  EXPECT_EQ(120, getProcIDBySvcName("Alarm"));
  EXPECT_EQ(2u, CacheSize());

  // Zero is no request to flush: both records stay and Alarm still has its old mid 7.
  setFlashWyrInfoFlag(0);
  EXPECT_EQ(2u, CacheSize());
  EXPECT_EQ(7, getMIDBySvcName("Alarm"));

  // Any non-zero flag flushes. Alarm is then read from the rewritten file and gives 1, while Topo,
  // no longer in it, gives the 0 of a failed lookup.
  setFlashWyrInfoFlag(5);
  EXPECT_EQ(0u, CacheSize());
  EXPECT_EQ(1, getMIDBySvcName("Alarm"));
  EXPECT_EQ(1, getProcIDBySvcName("Alarm"));
  EXPECT_EQ(0, getMIDBySvcName("Topo"));
}

TEST_F(SvcLookupTest, FailedLookupsCacheNothing) {
  // error is the library's return code expected in the log line: 3 when no record has the name, 4
  // when the record is there but malformed.
  const struct {
    const char* name;
    int error;
  } cases[] = {{"Unknown", 3}, {"Broken", 4}, {"TooBig", 4}, {"", 3}};
  for (const auto& c : cases) {
    ServiceTypeInfo info;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(getWyrInfoBySvcName(c.name, info)) << c.name;
    std::string out = testing::internal::GetCapturedStdout();
    // Position 0 means that the failure line comes first in the output. The errno value after it
    // is not compared.
    EXPECT_EQ(0u, out.find("getWyrInfoBySvcName fail,svcinfo_getor return error(" + std::to_string(c.error) +
                           "),errno="))
        << out;
    EXPECT_EQ(0u, CacheSize()) << c.name;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, getMIDBySvcName(c.name));
    EXPECT_EQ(0, getProcIDBySvcName(c.name));
    testing::internal::GetCapturedStdout();
  }
  // The service added afterwards is found: no failure was remembered.
  m_root.WriteFile("etc/wyrconfig.cfg", "Unknown = 5, 0, 6\n");
  EXPECT_EQ(6, getMIDBySvcName("Unknown"));
  EXPECT_EQ(1u, CacheSize());
}

// A missing file gives code 2, apart from the 3 of a missing name. The null name is refused before
// the cache or the library is asked, so it has a line of its own.
TEST_F(SvcLookupTest, MissingRecordFileAndNullName) {
  std::remove((m_root.path() + "/etc/wyrconfig.cfg").c_str());
  ServiceTypeInfo info;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(getWyrInfoBySvcName("Alarm", info));
  EXPECT_FALSE(getWyrInfoBySvcName(nullptr, info));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("getWyrInfoBySvcName fail,svcinfo_getor return error(2),errno="));
  EXPECT_NE(std::string::npos, out.find("getWyrInfoBySvcName fail, svcname not be null\n"));
  EXPECT_EQ(0u, CacheSize());
}

// Several threads can miss the same name at once and each fetch it. The second search under the
// mutex, just before the insert, must then drop the later copies.
TEST_F(SvcLookupTest, ConcurrentLookupsKeepOneRecordPerName) {
  std::string records;
  const int kNames = 6;
  for (int i = 0; i < kNames; ++i)
    records += "Svc" + std::to_string(i) + " = " + std::to_string(100 + i) + ", 0, " + std::to_string(i + 1) + "\n";
  m_root.WriteFile("etc/wyrconfig.cfg", records);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Staggers the names by thread: thread 7 in round 3 asks for Svc4 and expects mid 5 and
        // procId 104, so a mixed-up record is noticed.
        int i = (t + round) % kNames;
        std::string name = "Svc" + std::to_string(i);
        if (getMIDBySvcName(name.c_str()) != i + 1) ++wrong;
        if (getProcIDBySvcName(name.c_str()) != 100 + i) ++wrong;
        // Thread 0 flushes in rounds 9, 19, 29, 39 and 49, which makes the others miss and insert
        // again.
        if (t == 0 && round % 10 == 9) setFlashWyrInfoFlag(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
  // A flush may have come last: ask for every name once more, so the cache
  // must hold each of them exactly once.
  for (int i = 0; i < kNames; ++i)
    EXPECT_EQ(i + 1, getMIDBySvcName(("Svc" + std::to_string(i)).c_str()));
  // Taken only after the lookups above, since they lock the same mutex.
  ACE_Guard<ACE_Thread_Mutex> lock(g_SvcInfoMutex);
  std::vector<std::string> names;
  for (const ServiceTypeInfo& rec : g_lstSvcInfo) {
    for (const std::string& seen : names) EXPECT_NE(seen, rec.strSvcName) << "duplicate record";
    names.push_back(rec.strSvcName);
  }
  EXPECT_EQ(static_cast<size_t>(kNames), names.size());
}
