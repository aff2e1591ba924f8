#include "link/mdp_answer.h"

#include <climits>
#include <cstdint>

#include "frame/codec.h"
#include "baseutil/baseutil.h"

int SarnReadProcHandles(const unsigned char* payload, int total,
                        std::map<std::string, std::list<unsigned short>>& handles) {
  const unsigned char* p = payload;
  int index = 0;
  while (index < total - 4) {
    const int ipLen = static_cast<int>(SarnGetBe32(p + index));
    index += 4;
    // The 2 reserves room for the count read after the text. A wire length of 0x80000000 or more
    // turns negative and is refused too.
    if (ipLen < 0 || ipLen > total - index - 2) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnAppMgr::GetProcHandleByProcId get IP content error, nIPLen = %d, totalLen = %d, "
          "index = %d",
          ipLen, total, index);
      handles.clear();
      return -1;
    }
    std::string ip(reinterpret_cast<const char*>(p + index), static_cast<size_t>(ipLen));
    index += ipLen;
    const int count = SarnGetBe16(p + index);
    index += 2;
    // Two bytes per handle: a count of 3 with 2 bytes left fails, as 3 > 1.
    if (count > (total - index) / 2) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING,
          "SarnAppMgr::GetProcHandleByProcId get Handle content error, nHandleCount = %d, "
          "totalLen = %d, index = %d",
          count, total, index);
      handles.clear();
      return -1;
    }
    std::list<unsigned short> list;
    for (int i = 0; i < count; ++i, index += 2) list.push_back(SarnGetBe16(p + index));
    handles.insert(std::make_pair(ip, list));
  }
  return total;
}

int SarnReadMdpConInfo(const unsigned char* payload, unsigned int total,
                       std::list<_MDPCONINFO>& conns) {
  const unsigned char* p = payload;
  std::list<_MDPCONINFO> read;
  unsigned int index = 0;
  uint64_t sum = 0;
  while (total - index >= 8) {
    const unsigned int num = SarnGetBe32(p + index);
    const unsigned int len = SarnGetBe32(p + index + 4);
    if (len > total - index - 8) break;
    SarnMdpConInfo info;
    info.ulNum = num;
    info.strInfo.assign(reinterpret_cast<const char*>(p + index + 8), len);
    read.push_back(info);
    sum += num;
    index += 8 + len;
  }
  if (sum > static_cast<uint64_t>(INT_MAX)) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING,
        "SarnAppMgr::GetMdpConInfo connection counts add up to %llu, more than %d, answer refused",
        static_cast<unsigned long long>(sum), INT_MAX);
    return -1;
  }
  conns.splice(conns.end(), read);
  return static_cast<int>(sum);
}
