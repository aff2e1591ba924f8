#include "frame/identity.h"

#include "sarn/msg_access.h"

unsigned short g_AppInstProcID = 0;
unsigned short g_AppInstProcHandle = 0;
unsigned short g_AppInstDeskID = 0;

void SarnSetOwnSender(CmdMSG* frame) {
  frame->SenderDeskID = g_AppInstDeskID;
  frame->SenderProcHandle = g_AppInstProcHandle;
  frame->SenderProcID = g_AppInstProcID;
}

SarnCmdMSG* SarnNewOwnFrame(unsigned char version, unsigned char msgType, unsigned int totalLen) {
  SarnCmdMSG* frame = new (totalLen) SarnCmdMSG;
  if (frame == nullptr) return nullptr;
  frame->Version = version;
  frame->MsgType = msgType;
  // MsgLen leaves out the base header, so a totalLen of SARN_CMDMSG_HEADLEN gives 2, the module
  // bytes.
  frame->MsgLen = totalLen - CMDMSG_HEADLEN;
  SarnSetOwnSender(frame);
  return frame;
}

void SarnAddressAnswer(const SarnCmdMSG* request, SarnCmdMSG* answer) {
  answer->ReceiverDeskID = request->SenderDeskID;
  answer->ReceiverProcHandle = request->SenderProcHandle;
  answer->ReceiverProcID = request->SenderProcID;
  answer->CmdCode = request->CmdCode;
  answer->ReceiverCmdHandle = request->SenderCmdHandle;
  answer->ReceiverModule = request->MsgLen >= 2 ? request->SenderModule : 0;
  SarnMsgSetSn(answer, SarnMsgGetSn(const_cast<SarnCmdMSG*>(request)));
}

SarnCmdMSG* SarnBuildFailResponse(const SarnCmdMSG* pMsg, unsigned char msgType,
                                  SarnErrorCode errCode) {
  SarnCmdMSG* rsp = SarnNewOwnFrame(pMsg->Version, msgType, SARN_CMDMSG_HEADLEN);
  if (rsp == nullptr) return nullptr;
  SarnAddressAnswer(pMsg, rsp);
  rsp->ErrCode = errCode;
  return rsp;
}
