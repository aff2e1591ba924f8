// The service-bus types: octet sequences, sequences of them and their CDR
// encodings.

#include "wyrcommon/wyrcommon_stub.h"

#include <cstring>
#include <new>

namespace SARNcommon {

// ---- MsgContent ----

MsgContent::MsgContent() : m_uiMaximum(0), m_uiLength(0), m_pBuffer(nullptr), m_bRelease(false) {}

MsgContent::MsgContent(unsigned int maximum)
    : m_uiMaximum(maximum), m_uiLength(0), m_pBuffer(allocbuf(maximum)), m_bRelease(true) {
  // Null means either a request for 0 octets or a failed allocation. Setting the maximum to 0
  // keeps the rule that a null buffer has no capacity, so length() will allocate before it writes.
  if (m_pBuffer == nullptr) m_uiMaximum = 0;
}

MsgContent::MsgContent(unsigned int maximum, unsigned int length, Octet* data, bool release)
    : m_uiMaximum(maximum), m_uiLength(length), m_pBuffer(data), m_bRelease(release) {}

MsgContent::MsgContent(const MsgContent& other)
    : m_uiMaximum(0), m_uiLength(0), m_pBuffer(nullptr), m_bRelease(false) {
  *this = other;
}

MsgContent& MsgContent::operator=(const MsgContent& other) {
  if (this == &other) return *this;
  // Only the used octets are copied: a source with maximum 100 and length 3 gives a copy whose
  // maximum is 3. If the allocation fails, the target ends up empty.
  Octet* copy = allocbuf(other.m_uiLength);
  if (copy == nullptr && other.m_uiLength > 0) {
    replace(0, 0, nullptr, false);
    return *this;
  }
  if (other.m_uiLength > 0) std::memcpy(copy, other.m_pBuffer, other.m_uiLength);
  replace(other.m_uiLength, other.m_uiLength, copy, true);
  return *this;
}

MsgContent::~MsgContent() { Free(); }

void MsgContent::length(unsigned int length) {
  // Capacity is kept when shrinking. Going from 5 to 2 and then to 4 reuses the buffer and zeroes
  // octets 2 and 3.
  if (length <= m_uiMaximum) {
    // Octets beyond the old length read as 0 once they are in use.
    if (length > m_uiLength) std::memset(m_pBuffer + m_uiLength, 0, length - m_uiLength);
    m_uiLength = length;
    return;
  }
  Octet* grown = allocbuf(length);
  // The sequence stays as it was when memory runs out, so length() still returns the old value.
  if (grown == nullptr) return;
  if (m_uiLength > 0) std::memcpy(grown, m_pBuffer, m_uiLength);
  replace(length, length, grown, true);
}

void MsgContent::replace(unsigned int maximum, unsigned int length, Octet* data, bool release) {
  // The old buffer is freed first, so data must not point into a buffer that this object owns.
  Free();
  m_uiMaximum = maximum;
  m_uiLength = length;
  m_pBuffer = data;
  m_bRelease = release;
}

Octet* MsgContent::allocbuf(unsigned int n) {
  if (n == 0) return nullptr;
  // The trailing parentheses zero the octets, and nothrow turns a failed allocation into null,
  // which callers tell apart from the empty case by checking n.
  return new (std::nothrow) Octet[n]();
}

void MsgContent::freebuf(Octet* buffer) { delete[] buffer; }

void MsgContent::Free() {
  // A borrowed buffer is only forgotten, never deleted. The fields are reset so that a second call
  // does nothing.
  if (m_bRelease) freebuf(m_pBuffer);
  m_pBuffer = nullptr;
  m_uiMaximum = 0;
  m_uiLength = 0;
  m_bRelease = false;
}

// ---- MsgContentSeq ----

MsgContentSeq::MsgContentSeq(unsigned int maximum) { m_Items.reserve(maximum); }

MsgContentSeq::~MsgContentSeq() = default;

unsigned int MsgContentSeq::maximum() const {
  return static_cast<unsigned int>(m_Items.capacity());
}

void MsgContentSeq::length(unsigned int length) { m_Items.resize(length); }

// ---- CDR ----

namespace {

// Writes the zero octets that bring the stream to a 4-byte boundary: the
// stream would skip them without writing, leaving stale memory in them.
bool PadToFour(ACE_OutputCDR& cdr) {
  const char* at = cdr.current()->wr_ptr();
  // The distance to the next multiple of 4 is taken from the write address: an address ending in 6
  // needs 2 octets, an aligned one none.
  const size_t pad = static_cast<size_t>(ACE_ptr_align_binary(at, 4) - at);
  for (size_t i = 0; i < pad; ++i) {
    if (!cdr.write_octet(0)) return false;
  }
  return true;
}

}  // namespace

bool operator<<(ACE_OutputCDR& cdr, const MsgContent& content) {
  if (!PadToFour(cdr) || !cdr.write_ulong(content.length())) return false;
  // An empty sequence is just its length. Three octets take 4 + 3 = 7 bytes, so an item following
  // them is preceded by one padding octet.
  return content.length() == 0 || cdr.write_octet_array(content.get_buffer(), content.length());
}

bool operator>>(ACE_InputCDR& cdr, MsgContent& content) {
  ACE_CDR::ULong n = 0;
  if (!cdr.read_ulong(n)) return false;
  // The claimed length must be present before anything is allocated.
  if (n > cdr.length()) return false;
  Octet* buffer = MsgContent::allocbuf(n);
  // A null buffer is an error only when octets were expected; for n = 0 it is the normal result.
  if (buffer == nullptr && n > 0) return false;
  if (n > 0 && !cdr.read_octet_array(buffer, n)) {
    // Until replace hands it over, the buffer belongs to this function and must be freed here.
    MsgContent::freebuf(buffer);
    return false;
  }
  content.replace(n, n, buffer, true);
  return true;
}

bool operator<<(ACE_OutputCDR& cdr, const MsgContentSeq& seq) {
  if (!PadToFour(cdr) || !cdr.write_ulong(seq.length())) return false;
  for (unsigned int i = 0; i < seq.length(); ++i) {
    if (!(cdr << seq[i])) return false;
  }
  return true;
}

bool operator>>(ACE_InputCDR& cdr, MsgContentSeq& seq) {
  ACE_CDR::ULong count = 0;
  if (!cdr.read_ulong(count)) return false;
  // Every item takes at least its 4-byte length.
  if (count > cdr.length() / 4) return false;
  MsgContentSeq items(count);
  // Creates count empty items for the loop to fill; the constructor above only reserves room for
  // them.
  items.length(count);
  for (ACE_CDR::ULong i = 0; i < count; ++i) {
    // An early return destroys the partly filled items, while seq is not touched before the swap.
    if (!(cdr >> items[i])) return false;
  }
  seq.swap(items);
  return true;
}

}  // namespace SARNcommon

namespace SARNCdr {

Argument::~Argument() = default;

bool Argument::demarshal(ACE_InputCDR&) { return true; }

}  // namespace SARNCdr
