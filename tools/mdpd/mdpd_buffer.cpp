#include "mdpd/mdpd_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first storage of a queue: a registration answer or a trickled header
// fits, and an idle connection holds little; growth doubles from it.
const std::size_t kFirstCap = 256;

}  // namespace

MdpdByteBuf::~MdpdByteBuf() { std::free(m_pData); }

unsigned char* MdpdByteBuf::Reserve(std::size_t len) {
  if (m_ulCap - m_ulEnd >= len) return m_pData + m_ulEnd;
  std::size_t used = Size();
  // Moving the queued bytes to the front costs no more than the bytes already
  // consumed, so it is done whenever it makes enough room.
  if (m_ulStart > 0 && m_ulStart >= used && m_ulCap - used >= len) {
    std::memmove(m_pData, m_pData + m_ulStart, used);
    m_ulStart = 0;
    m_ulEnd = used;
    return m_pData + m_ulEnd;
  }
  std::size_t cap = m_ulCap == 0 ? kFirstCap : m_ulCap;
  while (cap - used < len) cap *= 2;
  if (m_ulStart > 0) {
    // Compact into the new block rather than copying the consumed head too.
    unsigned char* fresh = static_cast<unsigned char*>(std::malloc(cap));
    if (fresh == nullptr) return nullptr;
    if (used > 0) std::memcpy(fresh, m_pData + m_ulStart, used);
    std::free(m_pData);
    m_pData = fresh;
  } else {
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(m_pData, cap));
    if (grown == nullptr) return nullptr;
    m_pData = grown;
  }
  m_ulCap = cap;
  m_ulStart = 0;
  m_ulEnd = used;
  return m_pData + m_ulEnd;
}

void MdpdByteBuf::Consume(std::size_t len) {
  m_ulStart += len;
  if (m_ulStart >= m_ulEnd) m_ulStart = m_ulEnd = 0;
}

void MdpdByteBuf::Release(std::size_t keep) {
  m_ulStart = m_ulEnd = 0;
  if (m_ulCap > keep) {
    std::free(m_pData);
    m_pData = nullptr;
    m_ulCap = 0;
  }
}
