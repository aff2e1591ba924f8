// Feeds arbitrary bytes to SARNMsgComSvc::processWyrMsg as the payload of a
// CDR request: the byte-order word, the sequence count and every item length
// come from the input.  The service echoes what was decoded, so the response
// layout is written too; both are checked against the input's size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <ace/Guard_T.h>

#include "sarn/msg_com_svc.h"

namespace {

class EchoSvc : public SARNMsgComSvc {
 public:
  EchoSvc() : SARNMsgComSvc(1, "fuzz", 1, false, true) {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    m_bRunning = true;
  }

  int processIdlMsg(int, SARNcommon::MsgContentSeq& in, SARNcommon::OutParamSeq& out,
                    int& byteOrder) override {
    m_uiDecoded = 0;
    for (unsigned int i = 0; i < in.length(); ++i) m_uiDecoded += 4 + in[i].length();
    m_iWord = byteOrder;
    out.outSeq = in;
    return 0;
  }

  size_t m_uiDecoded = 0;  // bytes the decoded items stand for (4 + n each)
  int m_iWord = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static EchoSvc svc;
  unsigned char* in = size > 0 ? new unsigned char[size] : nullptr;
  if (size > 0) std::memcpy(in, data, size);
  unsigned char* out = nullptr;
  int outLen = 50;
  svc.processWyrMsg(1, in, static_cast<int>(size), out, outLen);

  // Nothing decoded can stand for more than the input after the word and
  // the count.
  if (svc.m_uiDecoded > (size >= 8 ? size - 8 : 0)) std::abort();
  uint32_t word = 0;
  if (size >= 4) word = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24);
  if (svc.m_iWord != static_cast<int>(word)) std::abort();
  // Word 1, L = 0, the items, N: 12 + the items' bytes.
  if (out == nullptr || static_cast<size_t>(outLen) != 12 + svc.m_uiDecoded) std::abort();
  if (out[0] != 1 || out[1] != 0 || out[2] != 0 || out[3] != 0) std::abort();
  delete[] out;
  return 0;
}
