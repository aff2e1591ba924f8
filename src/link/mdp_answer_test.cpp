// The readers of MDP's query answers against payloads as sarn-mdpd builds
// them and against truncated and lying ones.

#include "link/mdp_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds fields high byte first; the braces make a two-character string, so zero bytes are kept.
// Be32(200) gives 00 00 00 C8.
std::string Be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string Be32(unsigned v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
// One group is a 32-bit text length, the text, a 16-bit handle count and then 16 bits per handle,
// so Group("a", {1}) takes 4 + 1 + 2 + 2 = 9 bytes.
std::string Group(const std::string& ip, const std::vector<unsigned short>& handles) {
  std::string g = Be32(static_cast<unsigned>(ip.size())) + ip + Be16(static_cast<unsigned>(handles.size()));
  for (unsigned short h : handles) g += Be16(h);
  return g;
}

// Exactly the payload's bytes on the heap, so that ASan sees any read past it.
std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(MdpAnswer, ProcessHandlesAreReadGroupByGroupAndALyingGroupFailsTheWhole) {
  const std::string two = Group("127.0.0.1", {10, 30}) + Group("127.0.0.3", {20});
  using Handles = std::map<std::string, std::list<unsigned short>>;
  struct Case {
    const char* name;
    std::string payload;
    // The whole payload size on success, ignored tail included, or -1.
    int rc;
    Handles expected;
  };
  // The two good groups take 19 + 17 = 36 bytes, so the tail case expects 39. In the handle case,
  // substr(0, 13) keeps the length and text but cuts off the zero count; the new count of 3 needs
  // 6 bytes where 2 follow.
  const Case cases[] = {
      {"two groups", two, static_cast<int>(two.size()),
       {{"127.0.0.1", {10, 30}}, {"127.0.0.3", {20}}}},
      {"a short tail is ignored", two + "\x01\x02\x03", static_cast<int>(two.size()) + 3,
       {{"127.0.0.1", {10, 30}}, {"127.0.0.3", {20}}}},
      {"text length past the end", Be32(200) + "127.0.0.1" + Be16(0), -1, {}},
      {"text length negative", Be32(0x80000000u) + "xx", -1, {}},
      {"more handles than bytes", Group("127.0.0.1", {}).substr(0, 13) + Be16(3) + Be16(1), -1,
       {}},
      {"a good group, then a bad one", Group("a", {1}) + Be32(99) + "b", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = Bytes(c.payload);
    Handles handles;
    EXPECT_EQ(SarnReadProcHandles(bytes.data(), static_cast<int>(bytes.size()), handles), c.rc);
    // Compared on failure too: after -1 the map must be empty, even when an earlier group was
    // good.
    EXPECT_EQ(handles, c.expected);
  }
}

TEST(MdpAnswer, ConnectionRecordsAreReadUntilOneDoesNotFit) {
  struct Case {
    const char* name;
    std::string payload;
    // The sum of the counts of the records read, or -1 when it does not fit an int.
    int sum;
    std::vector<std::pair<unsigned, std::string>> expected;
  };
  // A record is a 32-bit count, a 32-bit text length and the text. Unlike a bad handle group, a
  // record that does not fit keeps those before it: 50 bytes claimed with 5 left still gives 2.
  const Case cases[] = {
      {"two endpoints", Be32(3) + Be32(15) + "127.0.0.1:31095" + Be32(0) + Be32(1) + "x", 3,
       {{3, "127.0.0.1:31095"}, {0, "x"}}},
      {"a record longer than the rest", Be32(2) + Be32(1) + "a" + Be32(5) + Be32(50) + "short", 2,
       {{2, "a"}}},
      {"a tail shorter than a record head", Be32(4) + Be32(0) + "\x00\x00\x00", 4, {{4, ""}}},
      {"empty", "", 0, {}},
      {"a sum of exactly INT_MAX", Be32(0x7ffffffe) + Be32(0) + Be32(1) + Be32(0), 0x7fffffff,
       {{0x7ffffffe, ""}, {1, ""}}},
      // 0x7fffffff + 1 does not fit the int result: refused, nothing appended.
      {"a sum past INT_MAX", Be32(0x7fffffff) + Be32(1) + "a" + Be32(1) + Be32(0), -1, {}},
      {"counts that wrap 32 bits", Be32(0xffffffffu) + Be32(0) + Be32(1) + Be32(0), -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty payload data() may be null, so the reader gets length 0 with it.
    std::vector<unsigned char> bytes = Bytes(c.payload);
    std::list<_MDPCONINFO> conns;
    EXPECT_EQ(SarnReadMdpConInfo(bytes.data(), static_cast<unsigned>(bytes.size()), conns), c.sum);
    std::vector<std::pair<unsigned, std::string>> got;
    for (const _MDPCONINFO& info : conns) got.emplace_back(info.ulNum, info.strInfo);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
