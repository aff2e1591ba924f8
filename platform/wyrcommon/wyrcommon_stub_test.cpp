// The service-bus types: ownership of octet sequences and the CDR encodings
// of an octet sequence and a sequence of them, checked byte for byte.

#include "wyrcommon/wyrcommon_stub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

using SARNcommon::MsgContent;
using SARNcommon::MsgContentSeq;
using SARNcommon::Octet;

namespace {

// The length is set first so that get_buffer() has room for the copy. Empty text skips memcpy, so
// nothing is asked of a zero-length sequence's buffer.
MsgContent Content(const std::string& text) {
  MsgContent c;
  c.length(static_cast<unsigned int>(text.size()));
  if (!text.empty()) std::memcpy(c.get_buffer(), text.data(), text.size());
  return c;
}

std::string Text(const MsgContent& c) {
  // The explicit length keeps zero octets: "abc" grown to 6 compares as six characters, not three.
  return std::string(reinterpret_cast<const char*>(c.get_buffer()), c.length());
}

// Output may be spread over a chain of message blocks; following cont() to the end collects the
// bytes in stream order, where the first block alone could fall short.
std::string Bytes(const ACE_OutputCDR& cdr) {
  std::string out;
  for (const ACE_Message_Block* b = cdr.begin(); b != nullptr; b = b->cont())
    out.append(b->rd_ptr(), b->length());
  return out;
}

// An aligned copy of bytes that an input stream can read.
class Aligned {
 public:
  // CDR reads align on memory addresses, so the bytes need storage aligned for the basic types,
  // which new char[] gives. The extra byte keeps the allocation non-empty. The stream reads this
  // buffer in place, so the object must outlive it.
  explicit Aligned(const std::string& bytes) : m_buf(new char[bytes.size() + 1]), m_len(bytes.size()) {
    std::memcpy(m_buf.get(), bytes.data(), bytes.size());
  }
  const char* data() const { return m_buf.get(); }
  size_t size() const { return m_len; }

 private:
  std::unique_ptr<char[]> m_buf;
  size_t m_len;
};

}  // namespace

TEST(MsgContent, GrowsWithZerosCopiesDeeplyAndTakesOverBuffers) {
  MsgContent a = Content("abc");
  a.length(6);
  EXPECT_EQ(std::string("abc\0\0\0", 6), Text(a));
  MsgContent b(a);
  b[0] = 'z';
  EXPECT_EQ('a', a[0]);
  EXPECT_TRUE(b.release());

  Octet* owned = MsgContent::allocbuf(4);
  ASSERT_NE(nullptr, owned);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, owned[i]);
  // Arguments are maximum, length, buffer and ownership. With true the sequence frees the buffer
  // itself, so the test must not.
  MsgContent c(4, 2, owned, true);
  EXPECT_EQ(4u, c.maximum());
  EXPECT_EQ(2u, c.length());
  EXPECT_EQ(owned, c.get_buffer());

  Octet outside[3] = {1, 2, 3};
  // The array is on the stack, so freeing it on replace or destruction would be undefined
  // behaviour.
  MsgContent d(3, 3, outside, false);
  d.replace(0, 0, nullptr);  // not owned: nothing freed
  EXPECT_EQ(1, outside[0]);
  EXPECT_EQ(nullptr, MsgContent::allocbuf(0));
}

TEST(MsgContentCdr, SequenceOfOctetSequencesHasTheStandardEncoding) {
  MsgContentSeq seq;
  seq.length(3);
  seq[0] = Content("ab");
  seq[1] = Content("");
  seq[2] = Content("xyz12");
  // The cast selects the size constructor, as a plain 0 also converts to a pointer. The fixed byte
  // order makes the expected bytes independent of the host.
  ACE_OutputCDR cdr(static_cast<size_t>(0), ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN);
  ASSERT_TRUE(cdr << seq);
  // Count 4, first item 4+2 plus 2 padding, empty item 4, last item 4+5: 25 bytes. Padding only
  // aligns a following length, so none ends the stream.
  const std::string want("\x03\0\0\0"
                         "\x02\0\0\0" "ab" "\0\0"
                         "\0\0\0\0"
                         "\x05\0\0\0" "xyz12",
                         25);
  EXPECT_EQ(want, Bytes(cdr));

  Aligned in(want);
  ACE_InputCDR rd(in.data(), in.size(), ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN);
  MsgContentSeq back;
  ASSERT_TRUE(rd >> back);
  ASSERT_EQ(3u, back.length());
  EXPECT_EQ("ab", Text(back[0]));
  EXPECT_EQ("", Text(back[1]));
  EXPECT_EQ("xyz12", Text(back[2]));
}

TEST(MsgContentCdr, BigEndianStreamsAreRead) {
  // "\x03" and "abc" are separate literals because a hex escape would swallow the letters a, b and
  // c as digits.
  const std::string be("\0\0\0\x02" "\0\0\0\x01" "q\0\0\0" "\0\0\0\x03" "abc", 19);
  Aligned in(be);
  ACE_InputCDR rd(in.data(), in.size(), ACE_CDR::BYTE_ORDER_BIG_ENDIAN);
  MsgContentSeq back;
  ASSERT_TRUE(rd >> back);
  ASSERT_EQ(2u, back.length());
  EXPECT_EQ("q", Text(back[0]));
  EXPECT_EQ("abc", Text(back[1]));
}

// Counts and lengths come from outside: each case runs past the bytes
// present and must fail without touching the target.
TEST(MsgContentCdr, CountsAndLengthsPastTheEndFailAndLeaveTheTarget) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // In the third case the 12 bytes hold one complete item although the count says 2.
  const Case cases[] = {
      {"no count", std::string("\x01\0", 2)},
      {"huge count", std::string("\xff\xff\xff\xff", 4)},
      {"count above the items present", std::string("\x02\0\0\0" "\x01\0\0\0" "a\0\0\0", 12)},
      {"item length past the end", std::string("\x01\0\0\0" "\x09\0\0\0" "abcd", 12)},
      {"huge item length", std::string("\x01\0\0\0" "\xff\xff\xff\x7f" "abcd", 12)},
      {"item length cut", std::string("\x01\0\0\0" "\x01\0", 6)},
  };
  for (const Case& c : cases) {
    Aligned in(c.bytes);
    ACE_InputCDR rd(in.data(), in.size(), ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN);
    MsgContentSeq target;
    target.length(1);
    target[0] = Content("keep");
    EXPECT_FALSE(rd >> target) << c.what;
    ASSERT_EQ(1u, target.length()) << c.what;
    EXPECT_EQ("keep", Text(target[0])) << c.what;
  }
}

TEST(MsgContentCdr, OctetSequenceRoundTripAndShortInput) {
  ACE_OutputCDR cdr(static_cast<size_t>(0), ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN);
  ASSERT_TRUE(cdr << Content("hello"));
  EXPECT_EQ(std::string("\x05\0\0\0hello", 9), Bytes(cdr));
  Aligned in(Bytes(cdr));
  ACE_InputCDR rd(in.data(), in.size(), ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN);
  MsgContent back;
  ASSERT_TRUE(rd >> back);
  EXPECT_EQ("hello", Text(back));

  // The length promises 5 octets and only 3 follow.
  Aligned cut(std::string("\x05\0\0\0hel", 7));
  ACE_InputCDR rd2(cut.data(), cut.size(), ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN);
  MsgContent target = Content("old");
  EXPECT_FALSE(rd2 >> target);
  EXPECT_EQ("old", Text(target));
}
