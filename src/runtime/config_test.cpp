/*
 * Each test writes a small sarn.cfg under a temporary root, runs one or more configuration loaders
 * on it and compares what they leave behind: process-wide globals, the address list, the log on
 * standard output and warnings on standard error. Pool settings have no global to inspect here, so
 * they are observed by building a pool after the load. The globals outlive a test, which is why
 * several tests end by putting values back that a later one would otherwise inherit. The address
 * loaders take the TLS flag from g_bMdpTls, so a process configuration load has to come first
 * wherever that flag matters.
 */
#include "runtime/config_internal.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/compress.h"
#include "frame/frame_pool.h"
#include "baseutil/baseutil.h"
#include "support/trace_internal.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using sarn_test::TempSarnRoot;

namespace {

// Loads the process configuration from cfgText and returns what was logged.
std::string LoadConfig(const TempSarnRoot& root, const std::string& cfgText) {
  root.WriteCfg(cfgText);
  // GoogleTest permits one standard output capture at a time, so neither this helper nor BuildPool
  // may be called while a test holds its own capture. Standard error is not captured here, so a
  // bad value's warning appears in the test output and is not part of the returned text.
  testing::internal::CaptureStdout();
  SarnLoadProcessConfig(root.cfgFile().c_str());
  return testing::internal::GetCapturedStdout();
}

// The pool SarnMsgPoolInit builds from the settings the configuration handed
// over; released again at once.
SarnMsgPoolStats BuildPool() {
  // The pool settings take effect only when a pool is initialised, so this has to run after the
  // load under test. The statistics are copied out before the pool is released, because they
  // describe the pool while it exists.
  testing::internal::CaptureStdout();
  SarnMsgPoolInit();
  SarnMsgPoolStats stats = SarnMsgPoolGetStats();
  SarnMsgPoolFini();
  testing::internal::GetCapturedStdout();
  return stats;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Renders g_lstMdpAddr in list order as "a.b.c.d:port", so one vector comparison checks addresses,
// ports, order and length. It also expects bSSL 0 on every entry, so it suits only tests that run
// with TLS off.
std::vector<std::string> AddrList() {
  std::vector<std::string> out;
  for (const MdpAddr_SSL& entry : g_lstMdpAddr) {
    out.push_back(std::string(entry.MdpAddr.get_host_addr()) + ":" +
                  std::to_string(entry.MdpAddr.get_port_number()));
    EXPECT_EQ(0, entry.bSSL);
  }
  return out;
}

// Builds and releases a pool on the way, so it needs a preceding load and no open output capture.
void ExpectDefaults() {
  EXPECT_EQ(3600, g_iAutoCtrlThreadInterval);
  EXPECT_TRUE(g_bEnableAutoTaskThread);
  EXPECT_EQ(4, g_iMaxIncThrNum);
  EXPECT_EQ(4, g_iMaxDecThrNum);
  EXPECT_EQ(0, g_iCompressThreshold.load());
  EXPECT_TRUE(g_setCompressPID.empty());
  EXPECT_EQ(0, g_iCompressPIDThreshold);
  SarnMsgPoolStats pool = BuildPool();
  EXPECT_TRUE(pool.bBuilt);
  EXPECT_EQ(1024u, pool.ulBlockSize);
  EXPECT_EQ(2048u, pool.ulBlockNum);
  EXPECT_FLOAT_EQ(0.2f, g_fThrWaitVThrTotalOnInc);
  EXPECT_FLOAT_EQ(3.0f, g_fTskReadyVThrTotalOnInc);
  EXPECT_FLOAT_EQ(0.8f, g_fThrWaitVThrTotalOnDec);
  EXPECT_FLOAT_EQ(0.2f, g_fTskReadyVThrTotalOnDec);
}

TEST(ProcessConfig, AbsentKeysKeepDefaultsAndEveryKeyIsRead) {
  TempSarnRoot root;
  std::string log = LoadConfig(root, "# nothing set\nUnrelated = 7\n");
  ExpectDefaults();
  EXPECT_EQ("", log);

  // Every value whose effect is checked after this load differs from its default, so a key that
  // was not read would show up. The interval of -5 and the ratio of 7 also show that these keys
  // have no bounds.
  LoadConfig(root,
             "AutoctrlThreadInterval = -5\n"
             "EnableAutoTaskThread = 0\n"
             "iMaxIncThrNum = 9\n"
             "iMaxDecThrNum = 0\n"
             "iCompressThreshold = 64\n"
             "CompressPIDList = 3\n"
             "preMsgMemBlockSize = 512\n"
             "preMsgMemBlockNum = 16\n"
             "MsgUseAllocMen = 0\n"
             "fThrWaitVThrTotalOnInc = 0.5\n"
             "fTskReadyVThrTotalOnInc = 1.25\n"
             "fThrWaitVThrTotalOnDec = 7\n"
             "fTskReadyVThrTotalOnDec = 0.0625\n");
  EXPECT_EQ(-5, g_iAutoCtrlThreadInterval);
  EXPECT_FALSE(g_bEnableAutoTaskThread);
  EXPECT_EQ(9, g_iMaxIncThrNum);
  EXPECT_EQ(0, g_iMaxDecThrNum);
  EXPECT_EQ(64, g_iCompressThreshold.load());
  EXPECT_EQ(std::set<unsigned short>({3}), g_setCompressPID);
  // MsgUseAllocMen = 0 prevents a pool from being built, which hides the block size and number set
  // in the same text. The next load therefore sets these two again without that key, and the pool
  // is back because the flag returned to its default.
  EXPECT_FALSE(BuildPool().bBuilt);
  EXPECT_FLOAT_EQ(0.5f, g_fThrWaitVThrTotalOnInc);
  EXPECT_FLOAT_EQ(1.25f, g_fTskReadyVThrTotalOnInc);
  EXPECT_FLOAT_EQ(7.0f, g_fThrWaitVThrTotalOnDec);
  EXPECT_FLOAT_EQ(0.0625f, g_fTskReadyVThrTotalOnDec);

  LoadConfig(root, "preMsgMemBlockSize = 512\npreMsgMemBlockNum = 16\n");
  SarnMsgPoolStats pool = BuildPool();
  EXPECT_TRUE(pool.bBuilt);
  EXPECT_EQ(512u, pool.ulBlockSize);
  EXPECT_EQ(16u, pool.ulBlockNum);

  // A second load starts again from the defaults.
  LoadConfig(root, "");
  ExpectDefaults();
}

TEST(ProcessConfig, BoundedAndFlagKeys) {
  struct Case {
    const char* line;
    // Called after the line has been loaded, so it reads the state that load produced; the table
    // itself holds no results.
    std::function<int()> actual;
    int expected;
  };
  auto blockSize = [] { return static_cast<int>(BuildPool().ulBlockSize); };
  auto blockNum = [] { return static_cast<int>(BuildPool().ulBlockNum); };
  auto autoThread = [] { return static_cast<int>(g_bEnableAutoTaskThread); };
  auto usePool = [] { return static_cast<int>(BuildPool().bBuilt); };
  auto interval = [] { return g_iAutoCtrlThreadInterval; };
  auto maxDec = [] { return g_iMaxDecThrNum; };
  // Non-zero block sizes come out rounded up to a multiple of 8 and no smaller than 56: 1 and 50
  // give 56, 100 gives 104, 1023 gives 1024. Zero stays zero, while 2000 and -1 are out of bounds
  // and leave 1024. The two flags differ on negative input: EnableAutoTaskThread = -1 is off
  // because it must be above 0, but MsgUseAllocMen = -1 still builds the pool. 99999999999 exceeds
  // 32 bits and so counts as malformed.
  const Case cases[] = {
      {"preMsgMemBlockSize = 0", blockSize, 0},
      {"preMsgMemBlockSize = 1", blockSize, 56},
      {"preMsgMemBlockSize = 20", blockSize, 56},
      {"preMsgMemBlockSize = 49", blockSize, 56},
      {"preMsgMemBlockSize = 50", blockSize, 56},
      {"preMsgMemBlockSize = 56", blockSize, 56},
      {"preMsgMemBlockSize = 100", blockSize, 104},
      {"preMsgMemBlockSize = 104", blockSize, 104},
      {"preMsgMemBlockSize = 1023", blockSize, 1024},
      {"preMsgMemBlockSize = 1024", blockSize, 1024},
      {"preMsgMemBlockSize = 2000", blockSize, 1024},
      {"preMsgMemBlockSize = -1", blockSize, 1024},
      {"preMsgMemBlockNum = 0", blockNum, 0},
      {"preMsgMemBlockNum = 2048", blockNum, 2048},
      {"preMsgMemBlockNum = 100", blockNum, 100},
      {"preMsgMemBlockNum = 2049", blockNum, 2048},
      {"preMsgMemBlockNum = -1", blockNum, 2048},
      {"EnableAutoTaskThread = 0", autoThread, 0},
      {"EnableAutoTaskThread = -1", autoThread, 0},
      {"EnableAutoTaskThread = 1", autoThread, 1},
      {"EnableAutoTaskThread = 2", autoThread, 1},
      {"MsgUseAllocMen = 0", usePool, 0},
      {"MsgUseAllocMen = -1", usePool, 1},
      {"MsgUseAllocMen = 5", usePool, 1},
      // Malformed integers count as absent.
      {"AutoctrlThreadInterval = 10s", interval, 3600},
      {"AutoctrlThreadInterval = ", interval, 3600},
      {"iMaxDecThrNum = 0x10", maxDec, 4},
      {"iMaxDecThrNum = 99999999999", maxDec, 4},
      {"iMaxDecThrNum =  12 ", maxDec, 12},
  };
  TempSarnRoot root;
  for (const Case& c : cases) {
    // Each load contains just one key and resets the others, so the cases do not influence one
    // another and their order is free.
    LoadConfig(root, std::string(c.line) + "\n");
    EXPECT_EQ(c.expected, c.actual()) << c.line;
  }
  // An empty configuration puts the globals and the pool settings back to their defaults after the
  // last case.
  LoadConfig(root, "");
}

TEST(ProcessConfig, DecimalTextKeys) {
  struct Case {
    const char* value;
    float expected;
  };
  // "0.123456789" is cut to "0.1234567", nine characters including the point. The two numbers lie
  // about 12 float steps apart and EXPECT_FLOAT_EQ accepts 4, so the case does detect a missing
  // cut. "abc" is present but no number, and it replaces the default 0.2 with 0.
  const Case cases[] = {
      {"0.5", 0.5f},
      {"2", 2.0f},
      {"abc", 0.0f},  // read with atof: not a number gives 0
      {"1.5xyz", 1.5f},
      {"0.123456789", 0.1234567f},  // cut to 9 characters
  };
  TempSarnRoot root;
  for (const Case& c : cases) {
    LoadConfig(root, std::string("fTskReadyVThrTotalOnDec = ") + c.value + "\n");
    EXPECT_FLOAT_EQ(c.expected, g_fTskReadyVThrTotalOnDec) << c.value;
  }
}

TEST(ProcessConfig, CompressPIDList) {
  struct Case {
    const char* value;
    std::set<unsigned short> ids;
    int threshold;
    std::vector<std::string> logged;
  };
  // Ids stand before the first colon and the threshold after it; in "5:8:9" the 9 has no effect.
  // Empty pieces are dropped, whereas a piece without digits such as "x" is kept as id 0. The id
  // of 65637 is 65637 - 65536 = 101.
  const Case cases[] = {
      {"100,200:64",
       {100, 200},
       64,
       {"CompressPIDList Threshold=64", "CompressPIDList ProcID=100", "CompressPIDList ProcID=200"}},
      {",,100,,200", {100, 200}, 0, {"CompressPIDList ProcID=100", "CompressPIDList ProcID=200"}},
      {"7,8:1", {7, 8}, 1, {"Threshold=1"}},
      {"5:8:9", {5}, 8, {"Threshold=8", "ProcID=5"}},
      // Only the low 16 bits become the id; the log shows the full value.
      {"65637", {101}, 0, {"SarnAppMgr::InitProcessEnv CompressPIDList ProcID=65637"}},
      {":32", {}, 32, {"SarnAppMgr::InitProcessEnv CompressPIDList Threshold=32"}},
      {"x,12", {0, 12}, 0, {"ProcID=0", "ProcID=12"}},
  };
  TempSarnRoot root;
  for (const Case& c : cases) {
    std::string log = LoadConfig(root, std::string("CompressPIDList = ") + c.value + "\n");
    EXPECT_EQ(c.ids, g_setCompressPID) << c.value;
    EXPECT_EQ(c.threshold, g_iCompressPIDThreshold) << c.value;
    // Only the listed fragments are looked for, so further log lines do not fail a case.
    for (const std::string& line : c.logged) EXPECT_TRUE(Contains(log, line)) << c.value << ": " << log;
    // Without a colon there is no threshold to report, so the log must not mention one even though
    // the stored value is 0.
    if (std::string(c.value).find(':') == std::string::npos) {
      EXPECT_FALSE(Contains(log, "Threshold=")) << c.value;
    }
  }
}

TEST(MdpAddressList, LoadedFromCfg) {
  TempSarnRoot root;
  std::string first = "unchanged";
  // A recognisable entry planted beforehand tells a list left alone from one that was emptied or
  // rebuilt.
  MdpAddr_SSL stale;
  stale.MdpAddr.set(1, "127.0.0.9");
  g_lstMdpAddr.assign(1, stale);

  // Absent: fails and leaves the list alone.
  root.WriteCfg("MDPTrustPort = 4000\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "You have not configured the MDPAddress!"));
  EXPECT_EQ(std::vector<std::string>({"127.0.0.9:1"}), AddrList());
  EXPECT_EQ("unchanged", first);

  // Two addresses with blanks around them, no port: both get 31095.
  root.WriteCfg("MDPAddress =  127.0.0.1 ,\t127.0.0.2  \n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1:31095", "127.0.0.2:31095"}), AddrList());
  EXPECT_EQ("127.0.0.1:31095", first);
  // The notice about the default port is logged once per address, hence two for this list, not
  // once per load.
  EXPECT_EQ(2u, CountOf(log, "You have not configured the MDPTrustPort,using default trust port"));

  // With a port, empty pieces skipped, a host name resolved to its address.
  root.WriteCfg("MDPAddress = ,localhost,,127.0.0.3,\nMDPTrustPort = 4000\n");
  // Leading, doubled and trailing commas produce no entries. The case needs localhost to resolve
  // to 127.0.0.1.
  EXPECT_EQ(1, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1:4000", "127.0.0.3:4000"}), AddrList());
  EXPECT_EQ("127.0.0.1:4000", first);
}

TEST(MdpAddressList, LongPiecesAreSkippedAndBadAddressesFail) {
  std::string why;
  // 300 is not a valid octet, so the text is tried as a host name. The test is skipped when it
  // cannot have a network of its own, since the expected failure depends on that lookup.
  if (!sarn_test::EnterOwnNetwork(&why)) GTEST_SKIP() << "300.1.1.1 is looked up by name: " << why;
  TempSarnRoot root;
  std::string first = "unchanged";

  // Only a piece of 16 characters: an empty list, still a success.
  root.WriteCfg("MDPAddress = 127.000.000.0001\n");
  testing::internal::CaptureStdout();
  // A return of 1 does not promise an entry: the only piece was skipped, so the list is empty and
  // the output string keeps its old value.
  EXPECT_EQ(1, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "You have configured the MDPAddress is too large! The IP str is "
                       "127.000.000.0001"));
  EXPECT_TRUE(g_lstMdpAddr.empty());
  EXPECT_EQ("unchanged", first);

  // 15 characters are fine; the long piece between is skipped.
  root.WriteCfg("MDPAddress = 127.000.000.001, 127.000.000.0001 ,127.0.0.2\n");
  EXPECT_EQ(1, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1:31095", "127.0.0.2:31095"}), AddrList());

  // An address that does not resolve stops the load; earlier entries stay.
  root.WriteCfg("MDPAddress = 127.0.0.5,300.1.1.1,127.0.0.6\n");
  // The successful load before this one overwrote the string, so it is set again to show that a
  // failing load does not touch it.
  first = "unchanged";
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnAppMgr::LoadIpAddrFromCfg tmpMdpAddr_SSL.MdpAddr.set fail! Please "
                       "check sarn.cfg."));
  EXPECT_EQ(std::vector<std::string>({"127.0.0.5:31095"}), AddrList());
  EXPECT_EQ("unchanged", first);

  // A port text that is not a port fails the same way.
  root.WriteCfg("MDPAddress = 127.0.0.5\nMDPTrustPort = 99999\n");
  EXPECT_EQ(0, SarnLoadIpAddrFromCfg(root.cfgFile().c_str(), first));
  // Unlike a missing MDPAddress, which leaves the old list in place, a bad port empties it: the
  // list is cleared before the first address is tried, and none succeeds with 99999.
  EXPECT_TRUE(g_lstMdpAddr.empty());
}

// The values the runtime reads are kept as they always were, but never
// silently: each bad configuration and the warning it gives on standard
// error (after "Configuration warning: <sarn.cfg>").
TEST(ConfigWarnings, BadValuesAreReportedAndKeepTheirMeaning) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> warnings;  // SarnLoadProcessConfig, SarnLoadRunTimePrintFlag, then
                                        // SarnLoadIpAddrFromCfg
    size_t addresses;
    // Rows whose load succeeds leave this out; a list that ends up empty still counts as success,
    // so those rows state 0 addresses and keep the 1.
    int loaded = 1;  // what SarnLoadIpAddrFromCfg returns
  };
  // A warning starts with the line number of its key, except for a missing MDPAddress, which has
  // no line to point to. In the CompressPIDList row the threshold is reported before the ids, and
  // 70000 is read as 70000 - 65536 = 4464. A "#" behind a value is part of the value, which makes
  // that address too long.
  const std::vector<Case> cases = {
      {"good", "MDPAddress = 127.0.0.1\nfThrWaitVThrTotalOnInc = 0.5\n", {}, 1},
      {"comment after the address", "MDPAddress = 127.0.0.1   # the local MDP\n",
       {":1: MDPAddress = \"127.0.0.1   # the local MDP\": the address \"127.0.0.1   # the "
        "local MDP\" is 16 characters or longer, skipped",
        ":1: MDPAddress = \"127.0.0.1   # the local MDP\": no address is left, the process cannot "
        "reach MDP"},
       0},
      {"one long piece of two", "MDPAddress = 127.0.0.1,127.000.000.0001\n",
       {":1: MDPAddress = \"127.0.0.1,127.000.000.0001\": the address \"127.000.000.0001\" is 16 "
        "characters or longer, skipped"},
       1},
      {"only commas", "MDPAddress = ,,\n",
       {":1: MDPAddress = \",,\": no address is left, the process cannot reach MDP"}, 0},
      {"bad float", "MDPAddress = 127.0.0.1\nfThrWaitVThrTotalOnDec = 0,8\n",
       {":2: fThrWaitVThrTotalOnDec = \"0,8\": not a decimal number (at most 9 characters), read "
        "as 0.000000"},
       1},
      {"bad MDPTls", "MDPAddress = 127.0.0.1\nMDPTls = yes\n",
       {":2: MDPTls = \"yes\": not 0 or 1, TLS is on"}, 1},
      {"port with a letter", "MDPAddress = 127.0.0.1\nMDPTrustPort = 37647x\n",
       {":2: MDPTrustPort = \"37647x\": not a port number (0 to 65535) or a service name, no "
        "address of MDP is usable"},
       0, 0},
      {"port out of range", "MDPAddress = 127.0.0.1,127.0.0.2\nMDPTrustPort = 376470\n",
       {":2: MDPTrustPort = \"376470\": out of range 0 to 65535, no address of MDP is usable"}, 0,
       0},
      {"no MDPAddress", "MDPTrustPort = 4000\n",
       {": MDPAddress is missing, the process cannot reach MDP"}, 0, 0},
      {"malformed integer", "MDPAddress = 127.0.0.1\nAutoctrlThreadInterval = 60s\n",
       {":2: AutoctrlThreadInterval = \"60s\": SarnGetCfgInt, not a decimal 32-bit integer, the key "
        "counts as absent"},
       1},
      {"pool keys out of range",
       "MDPAddress = 127.0.0.1\npreMsgMemBlockSize = 4096\npreMsgMemBlockNum = -1\n",
       {":2: preMsgMemBlockSize = \"4096\": out of range 0 to 1024, ignored (1024 is used)",
        ":3: preMsgMemBlockNum = \"-1\": out of range 0 to 2048, ignored (2048 is used)"},
       1},
      {"CompressPIDList", "MDPAddress = 127.0.0.1\nCompressPIDList = 100,1x,70000:6k\n",
       {":2: CompressPIDList = \"100,1x,70000:6k\": the threshold \"6k\" is not a decimal number "
        "of KiB, read as 6",
        ":2: CompressPIDList = \"100,1x,70000:6k\": \"1x\" is not a process id (0 to 65535), read "
        "as 1",
        ":2: CompressPIDList = \"100,1x,70000:6k\": \"70000\" is not a process id (0 to 65535), "
        "read as 4464"},
       1},
      {"trace level", "MDPAddress = 127.0.0.1\nSarnRunTimePrintFlag = 7\n",
       {":2: SarnRunTimePrintFlag = \"7\": not a trace level 0 to 3, traces as level 3"}, 1},
  };
  for (const Case& c : cases) {
    TempSarnRoot root(c.text);
    const std::string cfg = root.cfgFile();
    std::string first;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The three loaders run in the order in which each row lists its warnings; calling them in
    // another order would break the comparison of the whole text.
    SarnLoadProcessConfig(cfg.c_str());
    SarnLoadRunTimePrintFlag(cfg.c_str());
    EXPECT_EQ(c.loaded, SarnLoadIpAddrFromCfg(cfg.c_str(), first)) << c.name;
    // A reload of the same value says nothing again.
    EXPECT_EQ(c.loaded, SarnLoadIpAddrFromCfg(cfg.c_str(), first)) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::string expected;
    for (const std::string& w : c.warnings) expected += "Configuration warning: " + cfg + w + "\n";
    // The entire standard error text is compared, so an extra, repeated or reordered warning fails
    // the row, and the "good" row demands silence.
    EXPECT_EQ(expected, err) << c.name;
    // Counted after two loads of the same file, so it also shows that a reload replaces the
    // entries instead of appending to them.
    EXPECT_EQ(c.addresses, g_lstMdpAddr.size()) << c.name;
  }
  // The last row leaves an address and trace level 7 behind. SarnLoadProcessConfig does not reset
  // the trace level, so it has to be cleared by hand.
  g_lstMdpAddr.clear();
  g_bMdpTls = false;
  g_bSarnRunTimePrintFlag = 0;
}

// MDPTls makes every entry of both loaders ask for TLS.
TEST(MdpAddressList, MdpTlsMarksEveryEntrySecure) {
  struct Case {
    const char* setting;
    bool tls;
  };
  // "on" is not a number and yet switches TLS on, unlike the plain integer keys, where malformed
  // text counts as absent.
  const Case cases[] = {{"", false}, {"MDPTls = 0\n", false}, {"MDPTls = 1\n", true},
                        {"MDPTls = on\n", true}};
  for (const Case& c : cases) {
    TempSarnRoot root(std::string("MDPAddress = 127.0.0.1,127.0.0.2\nMDPTrustPort = 4000\n") +
                      c.setting);
    const std::string cfg = root.cfgFile();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Has to precede both address loaders, because they copy g_bMdpTls into each entry as they
    // build it.
    SarnLoadProcessConfig(cfg.c_str());
    EXPECT_EQ(c.tls, g_bMdpTls) << c.setting;
    std::string first;
    std::vector<int> fromCfg, fromList;
    ASSERT_EQ(1, SarnLoadIpAddrFromCfg(cfg.c_str(), first));
    for (const MdpAddr_SSL& entry : g_lstMdpAddr) fromCfg.push_back(entry.bSSL);
    // This loader replaces the list, so the flags of the two entries from the file were copied out
    // first; one entry remains to be checked now.
    ASSERT_EQ(1, SarnLoadIpAddrFromList(cfg.c_str(), "127.0.0.3"));
    for (const MdpAddr_SSL& entry : g_lstMdpAddr) fromList.push_back(entry.bSSL);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::vector<int>(2, c.tls ? 1 : 0), fromCfg) << c.setting;
    EXPECT_EQ(std::vector<int>(1, c.tls ? 1 : 0), fromList) << c.setting;
  }
  // The last case leaves TLS on. GivenByTheApplication never loads the process configuration and
  // expects bSSL 0 through AddrList, so a flag left set would make it fail.
  g_lstMdpAddr.clear();
  g_bMdpTls = false;
}

TEST(MdpAddressList, GivenByTheApplication) {
  std::string why;
  if (!sarn_test::EnterOwnNetwork(&why)) GTEST_SKIP() << "300.1.1.1 is looked up by name: " << why;
  struct Case {
    const char* portLine;
    unsigned short port;
    // The default-port notice belongs to an absent or unreadable key; a number out of range gets a
    // warning on standard error instead, though both end at 31095.
    bool defaultLogged;
    const char* warning;  // on standard error after "Configuration warning: <sarn.cfg>"
  };
  // Here a bad port falls back to 31095, whereas SarnLoadIpAddrFromCfg fails on one. The key is
  // read as an integer, so a word such as "port" counts as absent and is not looked up as a
  // service name. 0 and 65535 are the accepted ends of the range.
  const Case cases[] = {
      {"", 31095, true, ""},
      {"MDPTrustPort = 4000\n", 4000, false, ""},
      {"MDPTrustPort = 0\n", 0, false, ""},
      {"MDPTrustPort = 65535\n", 65535, false, ""},
      {"MDPTrustPort = 65536\n", 31095, false,
       ":1: MDPTrustPort = \"65536\": out of range 0 to 65535, using 31095"},
      {"MDPTrustPort = -1\n", 31095, false,
       ":1: MDPTrustPort = \"-1\": out of range 0 to 65535, using 31095"},
      {"MDPTrustPort = port\n", 31095, true,
       ":1: MDPTrustPort = \"port\": SarnGetCfgInt, not a decimal 32-bit integer, the key counts "
       "as absent"},
  };
  TempSarnRoot root;
  for (const Case& c : cases) {
    root.WriteCfg(c.portLine);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, SarnLoadIpAddrFromList(root.cfgFile().c_str(), " 127.0.0.1 ,, 300.1.1.1, 127.0.0.2"));
    const std::string err = testing::internal::GetCapturedStderr();
    std::string log = testing::internal::GetCapturedStdout();
    // An empty warning in the table means that standard error must stay empty.
    EXPECT_EQ(*c.warning == '\0' ? std::string()
                                 : "Configuration warning: " + root.cfgFile() + c.warning + "\n",
              err)
        << c.portLine;
    std::string p = std::to_string(c.port);
    EXPECT_EQ(std::vector<std::string>({"127.0.0.1:" + p, "127.0.0.2:" + p}), AddrList())
        << c.portLine;
    EXPECT_TRUE(Contains(log, "Invoke MdpAddr.set 300.1.1.1:" + p + " fail!")) << log;
    EXPECT_EQ(c.defaultLogged,
              Contains(log, "Failed to get MDPTrustPort configuration value, using default trust "
                            "port:31095"))
        << c.portLine;
  }

  root.WriteCfg("");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // With no usable piece the result is 0, and the message quotes the list as given, blank and
  // commas included.
  EXPECT_EQ(0, SarnLoadIpAddrFromList(root.cfgFile().c_str(), "300.1.1.1, ,"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(), "InitProcessEnv, Read pMdpAddrInfo fail."));
  EXPECT_EQ("InitProcessEnv failed: the MDP address list \"300.1.1.1, ,\" given by the application "
            "leaves no usable address of MDP\n",
            err);
  EXPECT_TRUE(g_lstMdpAddr.empty());
}

TEST(ProcessLimits, ThreadLimitsAreClampedAndCompressThresholdStoredUnchanged) {
  struct Case {
    unsigned int n;
    int limit;
  };
  // Both limits receive the same number, held within 50 to 100: 10 becomes 50 and 200 becomes 100.
  // 4294967295 must also give 100; taken as a 32-bit signed int it would be -1 and end up at 50.
  const Case cases[] = {{10, 50}, {0, 50}, {50, 50}, {75, 75}, {100, 100}, {200, 100}, {4294967295u, 100}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SarnSetTaskmgrMaxThreadNum(c.n));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.limit, LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR.load()) << c.n;
    EXPECT_EQ(c.limit, LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR.load()) << c.n;
    std::string l = std::to_string(c.limit);
    EXPECT_TRUE(Contains(log, "SarnAppMgr::setTaskmgrMaxThreadNum set LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR=" +
                                  l + ", LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR=" + l + "."))
        << log;
  }
  // Puts back the initial limit of 50 for whatever runs later in the process.
  SarnSetTaskmgrMaxThreadNum(50);

  // The compression threshold has no such range, so even -3 is stored unchanged. The final call
  // returns it to its default of 0.
  for (int kib : {-3, 0, 1, 4096}) {
    SarnSetCompressThreshold(kib);
    EXPECT_EQ(kib, g_iCompressThreshold.load());
  }
  SarnSetCompressThreshold(0);
}

TEST(OtherKeys, ReadersLeaveTheValueWhenAbsent) {
  TempSarnRoot root;
  const std::string cfg = root.cfgFile();
  // These globals belong to the whole process and the test overwrites them, so their values are
  // kept for restoring at the end.
  const int oldLevel = g_bSarnRunTimePrintFlag;
  const bool oldAsnPrint = g_bSarnAsnPrint, oldAsnLog = g_bSarnAsnLog;

  // The flags start with a mix of true and false, so a loader that wrote a fixed value for an
  // absent key would be noticed on at least one of them.
  g_bSarnRunTimePrintFlag = 0;
  g_bSarnAsnPrint = true;
  g_bSarnAsnLog = false;
  bool counters = true;
  SarnLoadRunTimePrintFlag(cfg.c_str());
  SarnLoadAsnTraceFlags(cfg.c_str());
  EXPECT_FALSE(SarnReadCounterEnable(cfg.c_str(), counters));
  EXPECT_EQ(0, g_bSarnRunTimePrintFlag.load());
  EXPECT_TRUE(g_bSarnAsnPrint.load());
  EXPECT_FALSE(g_bSarnAsnLog.load());
  EXPECT_TRUE(counters);
  EXPECT_FALSE(SarnReadIgnoreMid(cfg.c_str()));

  // The trace level takes any value; the others are flags (> 0).
  root.WriteCfg("SarnRunTimePrintFlag = -2\nSarnCounterEnable = 0\nSarnAsnPrint = 0\nSarnAsnLog = 3\n");
  // Each expected value differs from the one held before, so a key that was not read cannot pass
  // unnoticed. The trace level keeps -2 as it is, while SarnAsnLog = 3 just becomes true.
  SarnLoadRunTimePrintFlag(cfg.c_str());
  SarnLoadAsnTraceFlags(cfg.c_str());
  EXPECT_TRUE(SarnReadCounterEnable(cfg.c_str(), counters));
  EXPECT_EQ(-2, g_bSarnRunTimePrintFlag.load());
  EXPECT_FALSE(g_bSarnAsnPrint.load());
  EXPECT_TRUE(g_bSarnAsnLog.load());
  EXPECT_FALSE(counters);

  root.WriteCfg("SarnCounterEnable = 1\nSarnAsnPrint = 1\nSarnAsnLog = -1\n");
  // This text has no SarnRunTimePrintFlag, so the 0 set here must survive although other keys are
  // present. The three flags turn round once more, with -1 counting as off.
  g_bSarnRunTimePrintFlag = 0;
  SarnLoadRunTimePrintFlag(cfg.c_str());
  SarnLoadAsnTraceFlags(cfg.c_str());
  EXPECT_TRUE(SarnReadCounterEnable(cfg.c_str(), counters));
  EXPECT_EQ(0, g_bSarnRunTimePrintFlag.load());
  EXPECT_TRUE(counters);
  EXPECT_TRUE(g_bSarnAsnPrint.load());
  EXPECT_FALSE(g_bSarnAsnLog.load());

  g_bSarnRunTimePrintFlag = oldLevel;
  g_bSarnAsnPrint = oldAsnPrint;
  g_bSarnAsnLog = oldAsnLog;
}

TEST(OtherKeys, IgnoreMidIsOnlyExactlyTrue) {
  struct Case {
    const char* value;
    bool on;
  };
  // Blanks around the value are trimmed before the comparison, which is case-sensitive and covers
  // the whole text: "true1" and "truetrue" do not pass as "true".
  const Case cases[] = {{"true", true},   {"  true  ", true}, {"True", false}, {"TRUE", false},
                        {"1", false},     {"true1", false},   {"truetrue", false}, {"", false},
                        {"false", false}};
  TempSarnRoot root;
  for (const Case& c : cases) {
    root.WriteCfg(std::string("ignoremid = ") + c.value + "\n");
    EXPECT_EQ(c.on, SarnReadIgnoreMid(root.cfgFile().c_str())) << c.value;
  }
}

TEST(OtherKeys, SslCfgPathIsMadeAbsoluteUnderTheCfgDirectory) {
  TempSarnRoot root;
  const std::string cfg = root.cfgFile();
  // The directory must exist before its path can be resolved. Comparing with the canonical form
  // keeps the test valid when the temporary root itself is reached through a symbolic link.
  fs::create_directories(root.etc() + "/certs/mdp");
  const std::string canonical = fs::canonical(root.etc() + "/certs/mdp").string();

  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnGetDefaultSslPath(), SarnReadSslCfgPath(cfg.c_str()));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnAppHandler::SarnAppHandler get SarnSslCfgPath fail, use default value."));

  root.WriteCfg("SarnSslCfgPath = certs/mdp\n");
  EXPECT_EQ(canonical, SarnReadSslCfgPath(cfg.c_str()));
  // The value is taken relative to the configuration directory, not the working directory, and the
  // "..", "." and trailing slash disappear from the result.
  root.WriteCfg("SarnSslCfgPath = ../etc/./certs/mdp/\n");
  EXPECT_EQ(canonical, SarnReadSslCfgPath(cfg.c_str()));

  root.WriteCfg("SarnSslCfgPath = no/such/dir\n");
  testing::internal::CaptureStdout();
  // A path that does not exist cannot be resolved, so the default directory is returned and not
  // the joined text. The log line differs from the one for an absent key.
  EXPECT_EQ(SarnGetDefaultSslPath(), SarnReadSslCfgPath(cfg.c_str()));
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStdout(),
                       "SarnAppHandler::SarnAppHandler get realpath error, use default value."));
}

}  // namespace
