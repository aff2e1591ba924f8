/*
 * Turns the header of a frame into readable text and writes that text to the runtime log.
 * SarnDebugFrame answers a null frame with a message on stdout and otherwise hands over to
 * SarnFrameTraceText, whose empty result means that nothing is logged. The text is made from a
 * host-order copy of the header, so the caller's frame keeps its byte order. The message type
 * decides between a short timer line, no line and the full two-line form.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/codec.h"
#include "frame/frame_trace.h"
#include "frame/msg_access_internal.h"
#include "sarn/frame.h"
#include "baseutil/baseutil.h"

namespace {

// Types whose trace line shows SenderModule and ReceiverModule.
bool ShowsModules(unsigned char type) {
  switch (type) {
    case 1: case 2: case 6: case 7: case 20: case 24: case 25: case 26: case 27:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SarnDebugFrame(const CmdMSG* frame, unsigned int sipOverride, unsigned int rip, bool discarded,
                    bool networkOrder) {
  if (frame == nullptr) {
    printf("SarnDebugFrame: input para pMsg=null\n");
    return;
  }
  const std::string line = SarnFrameTraceText(frame, sipOverride, rip, discarded, networkOrder);
  if (!line.empty()) SarnOutputString_i(line.c_str());
}

std::string SarnFrameTraceText(const CmdMSG* frame, unsigned int sipOverride, unsigned int rip,
                               bool discarded, bool networkOrder) {
  // Only this copy is converted below; the module bytes are still read from the body behind the
  // caller's frame.
  CmdMSG h = *frame;
  if (networkOrder) SarnMsgHeaderToHost(&h);
  unsigned short sn = SarnMsgGetSn(&h);
  unsigned short appLen = SarnMsgGetAppendixLen(&h);
  unsigned int sip = sipOverride != 0 ? sipOverride : h.SenderProcIP;

  int sm = 0;
  int rm = 0;
  // MsgLen is in host order by now. A body of 0 or 1 bytes has no module pair, so SM and RM stay
  // 0.
  if (h.MsgLen >= 2 && ShowsModules(h.MsgType)) {
    sm = frame->Body()[0];
    rm = frame->Body()[1];
  }
  char buf[2048];
  if (h.MsgType == MSG_TIMER) {
    snprintf(buf, sizeof(buf), "pMsg->MsgType= (%d),IP[0x%x]->[0x%x], not show the message \n",
             h.MsgType, sip, rip);
    return buf;
  }
  if (h.MsgType == MSG_MDP_NOTICE || h.MsgType == MSG_HEARTBEAT) return std::string();

  char aln[24] = "";
  // The comma is part of the fragment, so an appendix of 6 bytes gives "ALN=6,LEN=..." and a
  // missing one leaves no gap.
  if (appLen != 0) snprintf(aln, sizeof(aln), "ALN=%u,", appLen);
  const char* prefix = discarded ? "Discard! " : "";
  const char* name = SarnGetMsgTypeString(h.MsgType);
  // An SN of 0 counts as no number, and the SN field is left out.
  if (sn != 0) {
    snprintf(buf, sizeof(buf),
             "%s%s,VER=%d,SN=%u,%sLEN=%u,FLG=0x%02X,ERR=%d\nCMD=%u,SIP=%08x,RIP=%08x,SPID=%d,RPID=%d,"
             "SPH=%d,RPH=%d,SM=%d,RM=%d,SCH=%d,RCH=%d,SDID=%d,RDID=%d\n\n",
             prefix, name, h.Version, sn, aln, h.MsgLen, h.CommuFlag, h.ErrCode, h.CmdCode, sip, rip,
             h.SenderProcID, h.ReceiverProcID, h.SenderProcHandle, h.ReceiverProcHandle, sm, rm,
             h.SenderCmdHandle, h.ReceiverCmdHandle, h.SenderDeskID, h.ReceiverDeskID);
  } else {
    snprintf(buf, sizeof(buf),
             "%s%s,VER=%d,%sLEN=%u,FLG=0x%02X,ERR=%d\nCMD=%u,SIP=%08x,RIP=%08x,SPID=%d,RPID=%d,"
             "SPH=%d,RPH=%d,SM=%d,RM=%d,SCH=%d,RCH=%d,SDID=%d,RDID=%d\n\n",
             prefix, name, h.Version, aln, h.MsgLen, h.CommuFlag, h.ErrCode, h.CmdCode, sip, rip,
             h.SenderProcID, h.ReceiverProcID, h.SenderProcHandle, h.ReceiverProcHandle, sm, rm,
             h.SenderCmdHandle, h.ReceiverCmdHandle, h.SenderDeskID, h.ReceiverDeskID);
  }
  return buf;
}
