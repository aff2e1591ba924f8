// CDR streams of the service bus and the converters into MsgContent.

#include "sarn/cdr_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <ace/Message_Block.h>

using SARNcommon::MsgContent;

namespace {

// The length is passed explicitly because the encodings contain zero bytes that would end a C
// string early.
std::string Bytes(const MsgContent& c) {
  return std::string(reinterpret_cast<const char*>(c.get_buffer()), c.length());
}

// The stream may hold its data in a chain of blocks, so they are joined in order before comparing.
std::string Bytes(const ACE_OutputCDR& cdr) {
  std::string out;
  for (const ACE_Message_Block* b = cdr.begin(); b != nullptr; b = b->cont())
    out.append(b->rd_ptr(), b->length());
  return out;
}

// The extra byte keeps the allocation non-empty for an empty string; it is not set, so callers
// must pass the real length along.
std::unique_ptr<char[]> Copy(const std::string& bytes) {
  std::unique_ptr<char[]> buf(new char[bytes.size() + 1]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  return buf;
}

// Writes a fixed number of octets, or fails.
class OctetsArg : public SARNCdr::Argument {
 public:
  OctetsArg(std::string bytes, bool ok) : m_bytes(std::move(bytes)), m_ok(ok) {}
  bool marshal(ACE_OutputCDR& cdr) override {
    // Failing before any write leaves the stream's own state good, so the converter can only
    // notice the failure through the return value.
    if (!m_ok) return false;
    return cdr.write_octet_array(reinterpret_cast<const ACE_CDR::Octet*>(m_bytes.data()),
                                 m_bytes.size());
  }

 private:
  std::string m_bytes;
  bool m_ok;
};

}  // namespace

// Each case stores 0x01020304 in the order its word selects, so a wrong choice would read
// 0x04030201. The word is also compared unreduced: 2 stays 2 and does not become 0.
TEST(SarnInputCdr, TheFirstWordChoosesTheByteOrderOfTheRest) {
  struct Case {
    const char* what;
    std::string bytes;
    unsigned int word;
    unsigned int value;  // the ulong after the word
  };
  const Case cases[] = {
      {"word 1: little-endian", std::string("\x01\0\0\0\x04\x03\x02\x01", 8), 1, 0x01020304},
      {"word 0: big-endian", std::string("\0\0\0\0\x01\x02\x03\x04", 8), 0, 0x01020304},
      // Only the host's own order word reads unswapped.
      {"word 2: big-endian", std::string("\x02\0\0\0\x01\x02\x03\x04", 8), 2, 0x01020304},
  };
  for (const Case& c : cases) {
    auto buf = Copy(c.bytes);
    SARN_InputCDR in(buf.get(), static_cast<unsigned int>(c.bytes.size()));
    EXPECT_EQ(c.word, in.m_uiByteOrder) << c.what;
    ACE_CDR::ULong v = 0;
    ASSERT_TRUE(in.read_ulong(v)) << c.what;
    EXPECT_EQ(c.value, v) << c.what;
    // A copy has the same position, byte order and word.
    SARN_InputCDR again(buf.get(), static_cast<unsigned int>(c.bytes.size()));
    // The copy is made from a fresh stream because reading the value has already moved the first
    // one to its end.
    SARN_InputCDR copy(again);
    EXPECT_EQ(c.word, copy.m_uiByteOrder) << c.what;
    ACE_CDR::ULong w = 0;
    ASSERT_TRUE(copy.read_ulong(w)) << c.what;
    EXPECT_EQ(c.value, w) << c.what;
    // Length 0 gives this stream word 0 at first, so for words 1 and 2 the check below passes only
    // if the assignment carries the word over.
    SARN_InputCDR assigned(buf.get(), 0);
    assigned = again;
    EXPECT_EQ(c.word, assigned.m_uiByteOrder) << c.what;
  }
}

TEST(SarnInputCdr, ShortOrMissingInputGivesWordZero) {
  SARN_InputCDR none(nullptr, 0);
  EXPECT_EQ(0u, none.m_uiByteOrder);
  auto buf = Copy(std::string("\x01\0", 2));
  // The two bytes are the start of a valid little-endian word 1, so a result of 0 shows that the
  // length is respected and no partial word is used.
  SARN_InputCDR shortOne(buf.get(), 2);
  EXPECT_EQ(0u, shortOne.m_uiByteOrder);
  ACE_CDR::ULong v = 0;
  EXPECT_FALSE(shortOne.read_ulong(v));
}

// Writes two converted contents through the output stream, compares the exact bytes, then reads
// them back through the input stream.
TEST(SarnOutputCdr, StartsWithTheByteOrderWordAndRoundTripsASequence) {
  SARN_OutputCDR out;
  SARNcommon::MsgContentSeq seq;
  seq.length(2);
  bool yes = true;
  ASSERT_EQ(0, LOCAL_STRUCT2CONTENT(yes, seq[0]));
  ASSERT_EQ(0, LOCAL_STRUCT2CONTENT(L"hi", seq[1]));
  ASSERT_TRUE(out << seq);
  const std::string bytes = Bytes(out);
  // The groups are the order word 1, the count 2, length 4 with the padded bool, and length 8 with
  // the string. The string's content starts with its own byte count of 4, so 28 bytes result.
  EXPECT_EQ(std::string("\x01\0\0\0" "\x02\0\0\0" "\x04\0\0\0" "\x01\0\0\0"
                        "\x08\0\0\0" "\x04\0\0\0h\0i\0",
                        28),
            bytes);
  auto buf = Copy(bytes);
  SARN_InputCDR in(buf.get(), static_cast<unsigned int>(bytes.size()));
  EXPECT_EQ(1u, in.m_uiByteOrder);
  SARNcommon::MsgContentSeq back;
  // Extraction starts directly at the sequence count, as the constructor has already consumed the
  // order word.
  ASSERT_TRUE(in >> back);
  ASSERT_EQ(2u, back.length());
  EXPECT_EQ(Bytes(seq[0]), Bytes(back[0]));
  EXPECT_EQ(Bytes(seq[1]), Bytes(back[1]));
}

// Each converter's output: the encoding, rounded up to 4 with zero bytes,
// owned by the content with that length as maximum and length.
TEST(LocalStruct2Content, EncodingsAreRoundedToFourWithZeroPadding) {
  struct Case {
    const char* what;
    // The overloads take different argument types, so each case wraps its call to fit one table.
    std::function<int(MsgContent&)> convert;
    std::string want;
  };
  bool yes = true, no = false;
  OctetsArg five("12345", true);
  OctetsArg empty("", true);
  const Case cases[] = {
      {"true", [&](MsgContent& c) { return LOCAL_STRUCT2CONTENT(yes, c); },
       std::string("\x01\0\0\0", 4)},
      {"false", [&](MsgContent& c) { return LOCAL_STRUCT2CONTENT(no, c); }, std::string(4, '\0')},
      {"wide string of one character",
       [](MsgContent& c) { return LOCAL_STRUCT2CONTENT(L"A", c); },
       std::string("\x02\0\0\0A\0\0\0", 8)},
      {"wide string of two characters",
       [](MsgContent& c) { return LOCAL_STRUCT2CONTENT(L"\u00e9z", c); },
       std::string("\x04\0\0\0\xe9\0z\0", 8)},
      {"character above U+FFFF becomes a surrogate pair",
       [](MsgContent& c) { return LOCAL_STRUCT2CONTENT(L"\U0001F600", c); },
       std::string("\x04\0\0\0\x3d\xd8\x00\xde", 8)},
      {"empty wide string", [](MsgContent& c) { return LOCAL_STRUCT2CONTENT(L"", c); },
       std::string(4, '\0')},
      {"null wide string",
       [](MsgContent& c) { return LOCAL_STRUCT2CONTENT(static_cast<const wchar_t*>(nullptr), c); },
       std::string(4, '\0')},
      {"argument of five octets", [&](MsgContent& c) { return LOCAL_STRUCT2CONTENT(&five, c); },
       std::string("12345\0\0\0", 8)},
      {"argument writing nothing", [&](MsgContent& c) { return LOCAL_STRUCT2CONTENT(&empty, c); },
       std::string()},
  };
  for (const Case& c : cases) {
    MsgContent content;
    // The content starts with three bytes of its own, so a converter that appended or left old
    // data behind would fail the comparison, above all in the case that must end up empty.
    content.length(3);
    content[0] = 0x55;
    ASSERT_EQ(0, c.convert(content)) << c.what;
    EXPECT_EQ(c.want, Bytes(content)) << c.what;
    // Equal maximum and length show that the buffer was allocated at exactly the rounded size.
    EXPECT_EQ(content.length(), content.maximum()) << c.what;
    EXPECT_EQ(0u, content.length() % 4) << c.what;
  }
}

TEST(LocalStruct2Content, AFailedOrNullArgumentLeavesTheContent) {
  OctetsArg failing("abc", false);
  MsgContent content;
  content.length(2);
  content[0] = 'k';
  EXPECT_EQ(-1, LOCAL_STRUCT2CONTENT(&failing, content));
  // The cast selects the overload; a bare nullptr would fit both the wide string and the argument
  // pointer and not compile.
  EXPECT_EQ(-1, LOCAL_STRUCT2CONTENT(static_cast<SARNCdr::Argument*>(nullptr), content));
  // Length and first byte are still the old ones, so neither failure replaced the buffer.
  EXPECT_EQ(2u, content.length());
  EXPECT_EQ('k', content[0]);
}

TEST(LocalStruct2Content, ALongArgumentSpanningSeveralBlocksIsCopiedInOrder) {
  std::string big(5000, '\0');
  // The pattern runs through all 256 byte values before it repeats (1, 8, 15 and so on), so bytes
  // that are lost or out of order show up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
  // 4999 octets leave exactly one byte of padding. The dropped source byte is not zero, so the
  // last check can tell padding from copied data.
  OctetsArg arg(big.substr(0, 4999), true);
  MsgContent content;
  ASSERT_EQ(0, LOCAL_STRUCT2CONTENT(&arg, content));
  ASSERT_EQ(5000u, content.length());
  EXPECT_EQ(big.substr(0, 4999), Bytes(content).substr(0, 4999));
  EXPECT_EQ('\0', Bytes(content)[4999]);
}
