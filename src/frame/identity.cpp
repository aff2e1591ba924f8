/*
 * Keeps the process's own identity in three globals and stamps it as sender on new frames.
 * SarnBuildFailResponse gets its frame from SarnNewOwnFrame, which calls SarnSetOwnSender, and
 * then makes the sender of the request the receiver.
 */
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

SarnCmdMSG* SarnBuildFailResponse(const SarnCmdMSG* pMsg, unsigned char msgType,
                                  SarnErrorCode errCode) {
  SarnCmdMSG* rsp = SarnNewOwnFrame(pMsg->Version, msgType, SARN_CMDMSG_HEADLEN);
  if (rsp == nullptr) return nullptr;
  rsp->ReceiverDeskID = pMsg->SenderDeskID;
  rsp->ReceiverProcHandle = pMsg->SenderProcHandle;
  rsp->ReceiverProcID = pMsg->SenderProcID;
  rsp->CmdCode = pMsg->CmdCode;
  rsp->ReceiverCmdHandle = pMsg->SenderCmdHandle;
  // A body under 2 bytes has no module to answer to.
  rsp->ReceiverModule = pMsg->MsgLen >= 2 ? pMsg->SenderModule : 0;
  rsp->ErrCode = errCode;
  SarnMsgSetSn(rsp, SarnMsgGetSn(const_cast<SarnCmdMSG*>(pMsg)));
  return rsp;
}
