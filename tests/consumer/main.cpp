// Builds against an installed Sarn and checks a few calls through libsarn.so.
#include <sarn/sarn.h>

#include <cstdio>
#include <cstring>

int main() {
  SarnCmdMSG* f = new (SARN_CMDMSG_HEADLEN + 4) SarnCmdMSG;
  if (f == nullptr) return 1;
  f->MsgLen = 6;
  std::memcpy(f->Payload(), "ping", 4);
  SarnMsgSetSn(f, 0x0102);
  bool ok = SarnMsgGetSn(f) == 0x0102 && SarnGetLiveFrameCount() == 1 && SarnGetMsgMaxLen() == 65535;
  delete f;
  ok = ok && SarnGetLiveFrameCount() == 0;
  std::printf("sarn %s consumer: %s\n", SarnGetVersion(), ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
