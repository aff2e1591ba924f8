// CDR streams of the service bus and the converters into MsgContent.

#include "sarn/cdr_stream.h"

#include <cstring>
#include <vector>

#include <ace/Message_Block.h>

// The base class takes the buffer with the caller's byteOrder, and the body then spends the first
// four bytes as an order word, so later reads start at offset 4. On a little-endian host reading
// unswapped, 01 00 00 00 gives 1, which matches the host order and leaves swapping off. The bytes
// 00 00 00 01 give 0x01000000, which does not match, so the rest is read as big-endian.
SARN_InputCDR::SARN_InputCDR(const char* buf, unsigned int len, int byteOrder,
                             unsigned char giopMajor, unsigned char giopMinor)
    : ACE_InputCDR(buf, len, byteOrder, giopMajor, giopMinor), m_uiByteOrder(0) {
  ACE_CDR::ULong word = 0;
  // Missing, short or unreadable input counts as word 0, which selects big-endian, and the
  // constructor reports no error.
  if (len < 4 || buf == nullptr || !read_ulong(word)) word = 0;
  // This has to follow the read, because the word itself is read in byteOrder and only the data
  // after it in the order it names.
  reset_byte_order(static_cast<int>(word));
  m_uiByteOrder = word;
}

// The word is copied and not read again, since the other stream's position is already past it.
SARN_InputCDR::SARN_InputCDR(const SARN_InputCDR& other)
    : ACE_InputCDR(other), m_uiByteOrder(other.m_uiByteOrder) {}

SARN_InputCDR& SARN_InputCDR::operator=(const SARN_InputCDR& other) {
  if (this != &other) {
    ACE_InputCDR::operator=(other);
    m_uiByteOrder = other.m_uiByteOrder;
  }
  return *this;
}

SARN_InputCDR::~SARN_InputCDR() = default;

SARN_OutputCDR::SARN_OutputCDR(size_t size, int byteOrder, ACE_Allocator* bufferAllocator,
                               ACE_Allocator* dataBlockAllocator,
                               ACE_Allocator* messageBlockAllocator, size_t memcpyTradeoff,
                               unsigned char giopMajor, unsigned char giopMinor)
    : ACE_OutputCDR(size, byteOrder, bufferAllocator, dataBlockAllocator, messageBlockAllocator,
                    memcpyTradeoff, giopMajor, giopMinor) {
  align_write_ptr(4);
  // SARN_InputCDR consumes this word first, so all data written by callers lies behind it.
  write_ulong(1);
}

SARN_OutputCDR::~SARN_OutputCDR() = default;

namespace {

// Byte order and GIOP version of the converters' streams.
const int kLittleEndian = ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN;
const unsigned char kGiopMajor = 1;
const unsigned char kGiopMinor = 2;

// Copies the stream's blocks in order into a buffer of its length rounded
// up to 4, zero padding, owned by content.
int StreamToContent(const ACE_OutputCDR& cdr, SARNcommon::MsgContent& content) {
  // A write that failed earlier clears this bit, so the converters need not check each write.
  if (!cdr.good_bit()) return -1;
  const size_t total = cdr.total_length();
  // For example, 5 becomes 8, 8 stays 8 and 0 stays 0.
  const size_t rounded = (total + 3) & ~static_cast<size_t>(3);
  // Without this check the cast below could cut the size down while the loop still copied the full
  // stream.
  if (rounded > 0xFFFFFFFFu) return -1;
  SARNcommon::Octet* buffer = SARNcommon::MsgContent::allocbuf(static_cast<unsigned int>(rounded));
  if (buffer == nullptr && rounded > 0) return -1;
  size_t at = 0;
  for (const ACE_Message_Block* block = cdr.begin(); block != nullptr; block = block->cont()) {
    if (block->length() == 0) continue;
    std::memcpy(buffer + at, block->rd_ptr(), block->length());
    at += block->length();
  }
  if (rounded > at) std::memset(buffer + at, 0, rounded - at);
  // The content is first touched here, so each failure above leaves it as it was.
  content.replace(static_cast<unsigned int>(rounded), static_cast<unsigned int>(rounded), buffer,
                  true);
  return 0;
}

// UTF-32 (wchar_t on this platform) to UTF-16 code units.
std::vector<ACE_CDR::UShort> ToUtf16(const wchar_t* text) {
  std::vector<ACE_CDR::UShort> units;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    unsigned long c = static_cast<unsigned long>(*p);
    // Lone surrogates and values above the Unicode range become U+FFFD, so the output is always
    // well-formed UTF-16.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D, and its low ten bits
      // 0x200 give 0xDE00.
      units.push_back(static_cast<ACE_CDR::UShort>(0xD800 + (c >> 10)));
      units.push_back(static_cast<ACE_CDR::UShort>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<ACE_CDR::UShort>(c));
    }
  }
  return units;
}

}  // namespace

int LOCAL_STRUCT2CONTENT(const wchar_t* value, SARNcommon::MsgContent& content) {
  ACE_OutputCDR cdr(static_cast<size_t>(0), kLittleEndian, nullptr, nullptr, nullptr, 0,
                    kGiopMajor, kGiopMinor);
  cdr.align_write_ptr(2);
  std::vector<ACE_CDR::UShort> units;
  if (value != nullptr) units = ToUtf16(value);
  // The prefix counts bytes, not characters, and no terminator follows: "hi" gives 4 and then two
  // units. A null pointer and an empty string both give just a zero prefix.
  cdr.write_ulong(static_cast<ACE_CDR::ULong>(units.size() * 2));
  if (!units.empty()) cdr.write_ushort_array(units.data(), static_cast<ACE_CDR::ULong>(units.size()));
  return StreamToContent(cdr, content);
}

int LOCAL_STRUCT2CONTENT(const bool& value, SARNcommon::MsgContent& content) {
  ACE_OutputCDR cdr(static_cast<size_t>(0), kLittleEndian, nullptr, nullptr, nullptr, 256,
                    kGiopMajor, kGiopMinor);
  // One octet is written; the padding in StreamToContent makes it four.
  cdr.write_char(value ? 1 : 0);
  return StreamToContent(cdr, content);
}

int LOCAL_STRUCT2CONTENT(SARNCdr::Argument* value, SARNcommon::MsgContent& content) {
  if (value == nullptr) return -1;
  ACE_OutputCDR cdr(static_cast<size_t>(0), kLittleEndian, nullptr, nullptr, nullptr, 0,
                    kGiopMajor, kGiopMinor);
  // A refusal by the argument returns before the content is touched, even if some octets were
  // already written to the local stream.
  if (!value->marshal(cdr)) return -1;
  return StreamToContent(cdr, content);
}
