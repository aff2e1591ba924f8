#ifndef SARN_PLATFORM_WYRCOMMON_WYRCOMMON_STUB_H_
#define SARN_PLATFORM_WYRCOMMON_WYRCOMMON_STUB_H_

// The service-bus types the runtime uses, as the platform's IDL stub library
// declares them: an octet sequence (SARNcommon::MsgContent), a sequence of
// them (SARNcommon::MsgContentSeq), the out-parameter structure of a call
// (SARNcommon::OutParamSeq) and the base of objects that write themselves
// into a CDR stream (SARNCdr::Argument).  The platform's own library can be
// linked in place of this one.
//
// Encodings (standard CDR, in the stream's byte order):
//   sequence<octet>:             ulong n (aligned to 4), then n octets
//   sequence<sequence<octet>>:   ulong count (aligned to 4), then count
//                                octet sequences, each starting on a
//                                4-byte boundary (padding written as 0)
// The extraction operators check every count and length against the bytes
// left in the stream before they allocate anything, and change the target
// only when the whole value was read.

#include <vector>

#include <ace/CDR_Stream.h>

#define WYRCOMMON_API __attribute__((visibility("default")))

namespace SARNcommon {

typedef unsigned char Octet;

// An unbounded sequence of octets.  The buffer is owned when the release
// flag is set (allocbuf/freebuf, array new/delete); a sequence copied from
// another always owns its copy.
class WYRCOMMON_API MsgContent {
 public:
  MsgContent();
  // Empty, with room for maximum octets.
  explicit MsgContent(unsigned int maximum);
  // Over data (length used octets of maximum); owned when release.
  MsgContent(unsigned int maximum, unsigned int length, Octet* data, bool release = false);
  MsgContent(const MsgContent& other);
  MsgContent& operator=(const MsgContent& other);
  virtual ~MsgContent();

  unsigned int maximum() const { return m_uiMaximum; }
  unsigned int length() const { return m_uiLength; }
  // Grows (new octets are 0) or shrinks the used length.
  void length(unsigned int length);
  bool release() const { return m_bRelease; }
  const Octet* get_buffer() const { return m_pBuffer; }
  Octet* get_buffer() { return m_pBuffer; }
  Octet& operator[](unsigned int i) { return m_pBuffer[i]; }
  const Octet& operator[](unsigned int i) const { return m_pBuffer[i]; }
  // Drops the current buffer (freed when owned) and takes data over.
  void replace(unsigned int maximum, unsigned int length, Octet* data, bool release = false);

  // The sequence's own allocator: n zeroed octets (null for 0), freed by
  // freebuf (null is ignored).
  static Octet* allocbuf(unsigned int n);
  static void freebuf(Octet* buffer);

 private:
  void Free();

  unsigned int m_uiMaximum;
  unsigned int m_uiLength;
  Octet* m_pBuffer;
  bool m_bRelease;
};

// An unbounded sequence of MsgContent.
class WYRCOMMON_API MsgContentSeq {
 public:
  MsgContentSeq() = default;
  explicit MsgContentSeq(unsigned int maximum);
  MsgContentSeq(const MsgContentSeq& other) = default;
  MsgContentSeq& operator=(const MsgContentSeq& other) = default;
  virtual ~MsgContentSeq();

  unsigned int maximum() const;
  unsigned int length() const { return static_cast<unsigned int>(m_Items.size()); }
  // Grows with empty items or shrinks.
  void length(unsigned int length);
  MsgContent& operator[](unsigned int i) { return m_Items[i]; }
  const MsgContent& operator[](unsigned int i) const { return m_Items[i]; }
  void swap(MsgContentSeq& other) { m_Items.swap(other.m_Items); }

 private:
  std::vector<MsgContent> m_Items;
};

// The out-parameters of a service call: an octet sequence and a sequence of
// them.
struct WYRCOMMON_API OutParamSeq {
  MsgContent outBuf;
  MsgContentSeq outSeq;
};

// CDR insertion and extraction; false when the stream failed (extraction:
// the target is unchanged).
WYRCOMMON_API bool operator<<(ACE_OutputCDR& cdr, const MsgContent& content);
WYRCOMMON_API bool operator>>(ACE_InputCDR& cdr, MsgContent& content);
WYRCOMMON_API bool operator<<(ACE_OutputCDR& cdr, const MsgContentSeq& seq);
WYRCOMMON_API bool operator>>(ACE_InputCDR& cdr, MsgContentSeq& seq);

}  // namespace SARNcommon

namespace SARNCdr {

// An argument of a service-bus call that writes itself into a CDR stream.
class WYRCOMMON_API Argument {
 public:
  virtual ~Argument();
  // Writes the object at the stream's current position; false on failure.
  virtual bool marshal(ACE_OutputCDR& cdr) = 0;
  // Reads the object back; false on failure.  Here: reads nothing, true.
  virtual bool demarshal(ACE_InputCDR& cdr);
};

}  // namespace SARNCdr

#endif  // SARN_PLATFORM_WYRCOMMON_WYRCOMMON_STUB_H_
