#ifndef SARN_TOOLS_MDPD_MDPD_BUFFER_H_
#define SARN_TOOLS_MDPD_MDPD_BUFFER_H_

// A contiguous byte queue: bytes are appended at the tail and consumed at
// the head.  Used for a connection's unparsed input and for its backlog of
// output.  Growth and compaction cost amortised O(1) per byte; storage is
// not zero-filled.

#include <cstddef>

class MdpdByteBuf {
 public:
  MdpdByteBuf() = default;
  ~MdpdByteBuf();
  MdpdByteBuf(const MdpdByteBuf&) = delete;
  MdpdByteBuf& operator=(const MdpdByteBuf&) = delete;

  std::size_t Size() const { return m_ulEnd - m_ulStart; }
  bool Empty() const { return m_ulEnd == m_ulStart; }
  const unsigned char* Data() const { return m_pData + m_ulStart; }
  unsigned char* Data() { return m_pData + m_ulStart; }

  // Writable space of at least len bytes behind the queued bytes, or null
  // when memory runs out.  Commit(n) then appends the first n of them.
  unsigned char* Reserve(std::size_t len);
  // Writable bytes behind the queued bytes without growing.
  std::size_t Room() const { return m_ulCap - m_ulEnd; }
  unsigned char* Tail() { return m_pData + m_ulEnd; }
  void Commit(std::size_t len) { m_ulEnd += len; }

  // Drops len bytes from the head.
  void Consume(std::size_t len);

  // Empties the queue and returns its storage when more than keep bytes are
  // allocated.
  void Release(std::size_t keep);

 private:
  unsigned char* m_pData = nullptr;
  std::size_t m_ulStart = 0;
  std::size_t m_ulEnd = 0;
  std::size_t m_ulCap = 0;
};

#endif  // SARN_TOOLS_MDPD_MDPD_BUFFER_H_
