/*
 * Checks the line splitter, the file line reader, the two configuration getters, the in-place trim
 * and the copying of SarnInterString. The splitter is run over a table of lines, while the reader
 * and the getters work on real files in a temporary root. Return codes, truncation lengths and the
 * exact text printed for null arguments are all pinned, so changing a buffer limit or a message
 * breaks these tests.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sarn/cfg_reader.h"
#include "support/testutil.h"

using sarn_test::TempSarnRoot;

namespace {

// name and value are filled only when rc is 1; for other codes they stay empty, which is what the
// tables expect.
struct Split {
  int rc;
  std::string name;
  std::string value;
};

Split SplitLine(const std::string& line) {
  char name[256];
  char value[3840];
  // Non-zero filler makes a missing terminator show up as extra letters instead of being hidden by
  // a zeroed buffer.
  std::memset(name, 'N', sizeof(name));
  std::memset(value, 'V', sizeof(value));
  Split out;
  out.rc = SarnGetResources(name, value, line.c_str());
  if (out.rc == 1) {
    out.name = name;
    out.value = value;
  }
  return out;
}

}  // namespace

TEST(SarnGetResources, SplitsAtTheFirstEqualsSign) {
  // Both strings exceed their buffers, leaving 255 and 3839 characters beside the terminator. In
  // the row with 254 m's, the cut at 255 keeps one blank, which trimming then removes, and the x
  // is lost. In the last row the ten leading blanks cost the value nothing, since they go before
  // the cut.
  const std::string longName(300, 'n'), longValue(5000, 'v');
  const struct {
    std::string line;
    int rc;
    std::string name;
    std::string value;
  } cases[] = {
      {"  Key Name  =   two  words  ", 1, "Key Name", "two  words"},
      {"a=b=c", 1, "a", "b=c"},
      {"\tk\t=\tv\t\r\n", 1, "k", "v"},
      {"=value", 1, "", "value"},
      {"key=", 1, "key", ""},
      {"no equals sign", -1, "", ""},
      {"", -1, "", ""},
      {longName + "=x", 1, longName.substr(0, 255), "x"},
      {"k = " + longValue, 1, "k", longValue.substr(0, 3839)},
      // The name is cut before it is trimmed, the value after.
      {std::string(254, 'm') + "  x=1", 1, std::string(254, 'm'), "1"},
      {"k =" + std::string(10, ' ') + longValue, 1, "k", longValue.substr(0, 3839)},
  };
  for (const auto& c : cases) {
    // The call works on a copy, so that a write through the const pointer would show as a
    // difference from c.line.
    std::string line = c.line;
    Split got = SplitLine(line);
    EXPECT_EQ(c.rc, got.rc) << c.line.substr(0, 40);
    EXPECT_EQ(c.name, got.name) << c.line.substr(0, 40);
    EXPECT_EQ(c.value, got.value) << c.line.substr(0, 40);
    EXPECT_EQ(c.line, line) << "input line modified";
  }
}

TEST(SarnGetResources, NullArguments) {
  char name[256], value[3840];
  const char* message =
      "SarnGetResources: input para pszResourceName=null or pszResourceValue=null or pszString=null\n";
  // Each row makes exactly one argument null, so every check is reached on its own.
  const struct {
    char* name;
    char* value;
    const char* line;
  } cases[] = {{nullptr, value, "a=b"}, {name, nullptr, "a=b"}, {name, value, nullptr}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, SarnGetResources(c.name, c.value, c.line));
    EXPECT_EQ(message, testing::internal::GetCapturedStdout());
  }
}

TEST(SarnGetLine, ReadsLineByLine) {
  TempSarnRoot root;
  // The long line has 5005 characters before its newline. The first read takes 4095, that is
  // "long=" and 4090 v's, of which 3839 fit the value; the remaining 910 v's have no equals sign
  // and count as a line to skip.
  const std::string longValue(5000, 'v');
  root.WriteFile("etc/res.txt",
                 "# comment = 1\n"
                 "\n"
                 "\r\n"
                 "   \t \n"
                 "   # indented comment\n"
                 "no equals sign\n"
                 "  key  =  two words \r\n"
                 "long=" + longValue + "\n"
                 "last=1");
  std::FILE* fp = std::fopen((root.path() + "/etc/res.txt").c_str(), "r");
  ASSERT_NE(nullptr, fp);
  // One row per call, not per line: nine lines make ten pieces, and the last two rows check that
  // the end of the file is reported again on a repeated call. The final line has no newline and
  // must still be read.
  const std::vector<Split> expected = {
      {2, "", ""},
      {2, "", ""},
      {2, "", ""},
      {2, "", ""},
      {2, "", ""},
      {2, "", ""},
      {1, "key", "two words"},
      // The first 4095 characters, value cut to 3839; the rest comes as a
      // second piece without '='.
      {1, "long", longValue.substr(0, 3839)},
      {2, "", ""},
      {1, "last", "1"},
      {0, "", ""},
      {0, "", ""},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    char name[256] = {0};
    char value[3840] = {0};
    int rc = SarnGetLine(name, value, fp);
    EXPECT_EQ(expected[i].rc, rc) << "line " << i;
    // The buffers are compared only for a pair; what they hold after other codes is left open.
    if (rc == 1) {
      EXPECT_EQ(expected[i].name, name) << "line " << i;
      EXPECT_EQ(expected[i].value, value) << "line " << i;
    }
  }
  std::fclose(fp);
}

TEST(SarnGetLine, NullArguments) {
  char name[256], value[3840];
  // A real open stream ensures that the first two rows fail because of their null buffer alone.
  std::FILE* fp = std::tmpfile();
  ASSERT_NE(nullptr, fp);
  const char* message = "SarnGetLine: input para pszResourceName=null or pszResourceValue=null or pFile=null\n";
  const struct {
    char* name;
    char* value;
    std::FILE* file;
  } cases[] = {{nullptr, value, fp}, {name, nullptr, fp}, {name, value, nullptr}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, SarnGetLine(c.name, c.value, c.file));
    EXPECT_EQ(message, testing::internal::GetCapturedStdout());
  }
  std::fclose(fp);
}

TEST(SarnGetReg, WrapTheCfgGetters) {
  TempSarnRoot root("Port = 31095\nName = mdp host\nBad = 1.5\n");
  const std::string cfg = root.cfgFile();
  int value = 0;
  EXPECT_EQ(1, SarnGetRegInt("Port", value, cfg.c_str()));
  EXPECT_EQ(31095, value);
  // The value 9 is a marker: neither the malformed 1.5 nor the missing key may overwrite the
  // caller's variable.
  value = 9;
  // Captured only to keep the output out of the test log; its text is not checked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, SarnGetRegInt("Bad", value, cfg.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(9, value);
  EXPECT_EQ(0, SarnGetRegInt("Missing", value, cfg.c_str()));

  char buf[16];
  int len = sizeof(buf);
  EXPECT_EQ(1, SarnGetRegString("Name", buf, len, cfg.c_str()));
  EXPECT_STREQ("mdp host", buf);
  // len passes in the capacity, terminator included: 4 leaves room for "mdp", and the shortened
  // result still counts as success.
  len = 4;
  EXPECT_EQ(1, SarnGetRegString("Name", buf, len, cfg.c_str()));
  EXPECT_STREQ("mdp", buf);
  // Set anew before the call because len is passed by reference and the getter may change it.
  len = sizeof(buf);
  EXPECT_EQ(0, SarnGetRegString("Missing", buf, len, cfg.c_str()));

  const char* strMessage = "SarnGetRegString: input para pResourceName=null or pResult=null or pFileName=null\n";
  const char* intMessage = "SarnGetRegInt: input para pResourceName=null or pFileName=null\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, SarnGetRegString(nullptr, buf, len, cfg.c_str()));
  EXPECT_EQ(0, SarnGetRegString("Name", nullptr, len, cfg.c_str()));
  EXPECT_EQ(0, SarnGetRegString("Name", buf, len, nullptr));
  // Three copies in a row prove that each of the three calls printed the message exactly once.
  EXPECT_EQ(std::string(strMessage) + strMessage + strMessage, testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, SarnGetRegInt(nullptr, value, cfg.c_str()));
  EXPECT_EQ(0, SarnGetRegInt("Port", value, nullptr));
  EXPECT_EQ(std::string(intMessage) + intMessage, testing::internal::GetCapturedStdout());
}

TEST(SarnTrim, TrimsInPlace) {
  // An array rather than a pointer to a literal, because the trim writes into the text. The blanks
  // between the words must survive.
  char text[] = " \t value with blanks \r\n";
  SarnTrim(text);
  EXPECT_STREQ("value with blanks", text);
  // Null must be accepted without a crash; there is no result to check.
  SarnTrim(nullptr);
}

TEST(SarnInterString, CopiesAndAssigns) {
  SarnInterString a(std::string("first"));
  SarnInterString b = a;
  EXPECT_EQ("first", b.m_strValue);
  b = SarnInterString("second");
  EXPECT_EQ("second", b.m_strValue);
  // Assigning to the copy must leave the source at "first", so the two objects share no text.
  EXPECT_EQ("first", a.m_strValue);
}
