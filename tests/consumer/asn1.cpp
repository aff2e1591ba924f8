// Builds a snacc-generated module against an installed Sarn: encodes a
// value, carries it in a frame and decodes it from the frame's header view.
#include <asn-incl.h>
#include "consumer.h"

#include <sarn/sarn.h>

#include <cstdio>
#include <cstring>

int main() {
  Ping ping;
  ping.id.Set(42);
  ping.text.Set("hello", 5);
  char block[256];
  AsnBuf out;
  out.Init(block, sizeof(block));
  out.ResetInWriteRvsMode();
  ping.BEnc(out);
  const size_t len = out.DataLen();

  SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + static_cast<unsigned int>(len)) SarnCmdMSG;
  if (frame == nullptr) return 1;
  frame->Version = 10;
  frame->MsgLen = static_cast<unsigned int>(len) + 2;
  std::memcpy(frame->Payload(), out.DataPtr(), len);
  TECmdMsg view;
  view.FromCmdMsg(frame);

  Ping back;
  AsnBuf in;
  in.InstallData(const_cast<char*>(reinterpret_cast<const char*>(view.Payload)), view.PayloadLen);
  AsnLen decoded = 0;
  const bool ok = view.PayloadLen == len && back.BDecPdu(in, decoded) && back.id == 42 &&
                  back.text.Len() == 5 && std::memcmp(static_cast<const char*>(back.text), "hello", 5) == 0;
  delete frame;
  std::printf("sarn %s ASN.1 consumer: %s\n", SarnGetVersion(), ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
