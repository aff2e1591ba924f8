// Feeds arbitrary bytes as the payload of MDP's answers to the process
// handle query and the connection query.  Byte 0 picks the reader; the rest
// is the payload.  The connection records read must re-encode to the bytes
// they came from, and their counts add up to the result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "link/mdp_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  // A copy of exactly the payload, so that a read past it is seen.
  std::vector<unsigned char> payload(data + 1, data + size);
  const unsigned char* p = payload.empty() ? nullptr : payload.data();
  if ((data[0] & 1) == 0) {
    std::map<std::string, std::list<unsigned short>> handles;
    const int rc = SarnReadProcHandles(p, static_cast<int>(payload.size()), handles);
    if (rc == -1 && !handles.empty()) __builtin_trap();
    if (rc != -1 && rc != static_cast<int>(payload.size())) __builtin_trap();
    size_t bytes = 0;
    for (const auto& group : handles) bytes += 6 + group.first.size() + 2 * group.second.size();
    if (bytes > payload.size()) __builtin_trap();
  } else {
    std::list<_MDPCONINFO> conns;
    const int sum = SarnReadMdpConInfo(p, static_cast<unsigned int>(payload.size()), conns);
    std::vector<unsigned char> again;
    uint64_t expected = 0;
    for (const _MDPCONINFO& c : conns) {
      unsigned char be[8];
      SarnPutBe32(be, c.ulNum);
      SarnPutBe32(be + 4, static_cast<unsigned int>(c.strInfo.size()));
      again.insert(again.end(), be, be + 8);
      again.insert(again.end(), c.strInfo.begin(), c.strInfo.end());
      expected += c.ulNum;
    }
    if (again.size() > payload.size()) __builtin_trap();
    if (!again.empty() && std::memcmp(again.data(), payload.data(), again.size()) != 0)
      __builtin_trap();
    // A sum past INT_MAX is refused and reads nothing.
    if (sum == -1 && !conns.empty()) __builtin_trap();
    if (sum != -1 && (sum < 0 || static_cast<uint64_t>(sum) != expected)) __builtin_trap();
  }
  return 0;
}
