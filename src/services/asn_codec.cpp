// BER checks, encoding and decoding of snacc values.

#include "services/asn_codec.h"

#include <asn-incl.h>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

// One open constructed element of the walk: where its contents end, or,
// for an indefinite length, the end of the enclosing definite element.
struct BerLevel {
  size_t end;
  bool indefinite;
};

// Reads a tag at pos (below limit); false when it is cut off or longer than
// snacc's 4-byte tags.
bool ReadTag(const unsigned char* data, size_t limit, size_t& pos, bool& constructed) {
  if (pos >= limit) return false;
  const unsigned char first = data[pos++];
  constructed = (first & 0x20) != 0;
  if ((first & 0x1F) != 0x1F) return true;
  for (int extra = 1;; ++extra) {
    if (extra > 3 || pos >= limit) return false;
    if ((data[pos++] & 0x80) == 0) return true;
  }
}

// Reads a length at pos (below limit): definite into value, or indefinite.
bool ReadLength(const unsigned char* data, size_t limit, size_t& pos, size_t& value,
                bool& indefinite) {
  if (pos >= limit) return false;
  const unsigned char first = data[pos++];
  indefinite = first == 0x80;
  value = 0;
  if (first < 0x80 || indefinite) {
    value = first < 0x80 ? first : 0;
    return true;
  }
  const int count = first & 0x7F;
  if (count > 4 || limit - pos < static_cast<size_t>(count)) return false;
  for (int i = 0; i < count; ++i) value = (value << 8) | data[pos++];
  return true;
}

// Universal BOOLEAN, INTEGER, BIT STRING and ENUMERATED have at least one
// content byte.  snacc reads that byte even when the length says 0, and
// would go on reading the rest of the payload out of step with its lengths.
bool NeedsContent(unsigned char firstTagByte) {
  switch (firstTagByte) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x0A:
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t SarnBerElementLen(const unsigned char* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  BerLevel levels[SARN_BER_MAX_DEPTH];
  int depth = 0;
  size_t pos = 0;
  for (;;) {
    // Close every element that is complete at pos.
    while (depth > 0) {
      BerLevel& top = levels[depth - 1];
      if (top.indefinite) {
        if (top.end - pos >= 2 && data[pos] == 0 && data[pos + 1] == 0) {
          pos += 2;
          --depth;
          continue;
        }
      } else if (pos == top.end) {
        --depth;
        continue;
      }
      break;
    }
    if (depth == 0 && pos > 0) return pos;
    const size_t limit = depth > 0 ? levels[depth - 1].end : len;
    bool constructed = false;
    bool indefinite = false;
    size_t contentLen = 0;
    const unsigned char firstTagByte = pos < limit ? data[pos] : 0;
    if (!ReadTag(data, limit, pos, constructed) ||
        !ReadLength(data, limit, pos, contentLen, indefinite)) {
      return 0;
    }
    if (indefinite && !constructed) return 0;
    if (!indefinite && contentLen > limit - pos) return 0;
    if (!constructed) {
      if (contentLen == 0 && NeedsContent(firstTagByte)) return 0;
      pos += contentLen;
      continue;
    }
    if (depth == SARN_BER_MAX_DEPTH) return 0;
    levels[depth++] = {indefinite ? limit : pos + contentLen, indefinite};
  }
}

bool SarnAsnEncode(AsnType& value, char*& buf, int& len, size_t limit) {
  buf = nullptr;
  len = 0;
  // snacc encodes backwards from the end of a block; each thread keeps one
  // block of the largest size and copies the result out.
  thread_local std::unique_ptr<char[]> block;
  thread_local size_t blockLen = 0;
  if (blockLen < limit) {
    block.reset(new (std::nothrow) char[limit]);
    blockLen = block ? limit : 0;
    if (!block) return false;
  }
  AsnBuf out;
  out.Init(block.get(), limit);
  out.ResetInWriteRvsMode();
  value.BEnc(out);
  if (out.WriteError() || out.DataLen() == 0) return false;
  const size_t encoded = out.DataLen();
  char* copy = new (std::nothrow) char[encoded];
  if (copy == nullptr) return false;
  std::memcpy(copy, out.DataPtr(), encoded);
  buf = copy;
  len = static_cast<int>(encoded);
  return true;
}

namespace {

// The long jump of a decoding error lands here; nothing in this frame
// needs a destructor and nothing changes between setjmp and the jump.
bool DecodeChecked(AsnType& value, AsnBuf& in) {
  AsnLen decoded = 0;
  jmp_buf env;
  if (setjmp(env) != 0) return false;
  value.BDec(in, decoded, env);
  return !in.ReadError();
}

}  // namespace

bool SarnAsnDecode(AsnType& value, const unsigned char* data, size_t len) {
  const size_t elementLen = SarnBerElementLen(data, len);
  if (elementLen == 0) return false;
  // The runtime assembles constructed strings on one process-wide stack.
  static std::mutex decodeMutex;
  std::lock_guard<std::mutex> lock(decodeMutex);
  // snacc only reads through the buffer; it never writes into the data.
  AsnBuf in;
  in.InstallData(reinterpret_cast<char*>(const_cast<unsigned char*>(data)), elementLen);
  try {
    return DecodeChecked(value, in);
  } catch (...) {
    return false;
  }
}
