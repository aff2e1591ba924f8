/*
 * Gives both frame classes their storage. The caller passes the frame's total byte length to
 * operator new, which refuses lengths above the limit or below the class's header, logs why and
 * returns null; other requests go to SarnAllocMem, and operator delete hands the storage to
 * SarnFreeMem.
 */
#include "sarn/frame.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame_alloc.h"
#include "baseutil/baseutil.h"

// Limits the whole frame, header included; a length equal to it is still accepted.
unsigned int g_ulMaxSARNMsgLen = 65535;

unsigned int SarnGetMsgMaxLen() { return g_ulMaxSARNMsgLen; }

namespace {

void* AllocFrame(SarnFrameClass frameClass, const char* className, const char* headName,
                 unsigned int headLen, unsigned int objectSize, unsigned int totalLen) {
  char buf[128];
  if (totalLen > g_ulMaxSARNMsgLen) {
    snprintf(buf, sizeof(buf), "%s::operator new fail, MsgLen(%d) > %d!\n", className,
             static_cast<int>(totalLen), static_cast<int>(g_ulMaxSARNMsgLen));
    SarnOutputString_i(buf);
    return nullptr;
  }
  if (totalLen < headLen) {
    snprintf(buf, sizeof(buf), "%s::operator new fail, MsgLen(%d) < %s!\n", className,
             static_cast<int>(totalLen), headName);
    SarnOutputString_i(buf);
    return nullptr;
  }
  // The object may be a few bytes larger than its header (alignment padding
  // after SarnCmdMSG's two module bytes); never hand out less than that.
  return SarnAllocMem(totalLen < objectSize ? objectSize : totalLen, frameClass);
}

}  // namespace

// Being noexcept, a null result makes the new expression skip the constructor and yield null, so
// callers must test it.
void* CmdMSG::operator new(std::size_t, unsigned int totalLen) noexcept {
  return AllocFrame(SARN_FRAME_CMDMSG, "CmdMSG", "CMDMSG_HEADLEN", CMDMSG_HEADLEN, sizeof(CmdMSG),
                    totalLen);
}

void CmdMSG::operator delete(void* ptr, std::size_t) noexcept { SarnFreeMem(ptr); }
// Matches the operator new above; called if a constructor throws.
void CmdMSG::operator delete(void* ptr, unsigned int) noexcept { SarnFreeMem(ptr); }

// Clears only up to the payload, which SarnAllocMem already zeroed.
SarnCmdMSG::SarnCmdMSG() { std::memset(static_cast<void*>(this), 0, SARN_CMDMSG_HEADLEN); }

void* SarnCmdMSG::operator new(std::size_t, unsigned int totalLen) noexcept {
  return AllocFrame(SARN_FRAME_SARNCMDMSG, "SarnCmdMSG", "SARN_CMDMSG_HEADLEN", SARN_CMDMSG_HEADLEN,
                    sizeof(SarnCmdMSG), totalLen);
}

void SarnCmdMSG::operator delete(void* ptr, std::size_t) noexcept { SarnFreeMem(ptr); }
void SarnCmdMSG::operator delete(void* ptr, unsigned int) noexcept { SarnFreeMem(ptr); }
