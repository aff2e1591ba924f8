#ifndef SARN_CDR_STREAM_H_
#define SARN_CDR_STREAM_H_

// CDR streams of the service bus and the converters that pack local values
// into SARNcommon::MsgContent octet sequences.
//
// A CDR request payload starts with a 4-byte byte-order word, read as
// little-endian (0 big-endian, 1 little-endian), followed by the encoded
// values in that byte order.  SARN_OutputCDR writes that word first;
// SARN_InputCDR reads it and switches to the order it names.

#include <ace/CDR_Stream.h>

#include "sarn/export.h"
#include "wyrcommon/wyrcommon_stub.h"

// An input stream over a caller's buffer (not copied; it must stay valid and
// be 8-byte aligned, as array new gives).  The constructor reads the first
// unsigned 32-bit word in byteOrder (0 when fewer than 4 bytes are there),
// switches the stream to that byte order and keeps the word in m_uiByteOrder.
// The word names the order as ACE_CDR does: 1 little-endian; 0, and any
// other value, big-endian (on this little-endian host every word but 1 reads
// swapped).
class SARN_API SARN_InputCDR : public ACE_InputCDR {
 public:
  SARN_InputCDR(const char* buf, unsigned int len, int byteOrder = ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN,
                unsigned char giopMajor = 1, unsigned char giopMinor = 2);
  SARN_InputCDR(const SARN_InputCDR& other);
  SARN_InputCDR& operator=(const SARN_InputCDR& other);
  ~SARN_InputCDR();

  unsigned int m_uiByteOrder;
};

// An output stream whose first item is the unsigned 32-bit byte-order word
// 1.  Values are written in host order (little-endian here) whatever
// byteOrder says: ACE's streams do not swap on writing.
class SARN_API SARN_OutputCDR : public ACE_OutputCDR {
 public:
  explicit SARN_OutputCDR(size_t size = 0, int byteOrder = ACE_CDR::BYTE_ORDER_LITTLE_ENDIAN,
                          ACE_Allocator* bufferAllocator = nullptr,
                          ACE_Allocator* dataBlockAllocator = nullptr,
                          ACE_Allocator* messageBlockAllocator = nullptr,
                          size_t memcpyTradeoff = 256, unsigned char giopMajor = 1,
                          unsigned char giopMinor = 2);
  ~SARN_OutputCDR();
};

// Converters into content.  Each encodes the value into a fresh CDR stream
// (little-endian, GIOP 1.2, no byte-order word), rounds its length up to a
// multiple of 4 with zero bytes, and makes content own exactly those bytes
// (length and maximum both the rounded length).  0 on success; -1 when the
// value could not be encoded (content is then left as it was).
//
// A wide string: ulong byte count, then the string's UTF-16 code units
// (2 bytes each, no terminator); null or empty gives the count 0.  wchar_t
// holds UTF-32 here, so characters above U+FFFF become surrogate pairs and
// values that are no character become U+FFFD.
SARN_API int LOCAL_STRUCT2CONTENT(const wchar_t* value, SARNcommon::MsgContent& content);
// A bool: one octet, 0 or 1 (true gives 01 00 00 00).
SARN_API int LOCAL_STRUCT2CONTENT(const bool& value, SARNcommon::MsgContent& content);
// Whatever the argument's marshal writes; a null argument gives -1.
SARN_API int LOCAL_STRUCT2CONTENT(SARNCdr::Argument* value, SARNcommon::MsgContent& content);

#endif  // SARN_CDR_STREAM_H_
