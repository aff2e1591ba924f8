#ifndef SARN_FRAME_IDENTITY_H_
#define SARN_FRAME_IDENTITY_H_

// The own process's identity as frames carry it, and the frames built from
// it.  Written at start-up (InitProcessEnv) and by the registration with MDP,
// read by every path that builds a frame; nothing else keeps a copy.

#include "sarn/frame.h"
#include "sarn/types.h"

extern unsigned short g_AppInstProcID;
extern unsigned short g_AppInstProcHandle;
extern unsigned short g_AppInstDeskID;

// Loopback address as a host-order integer: the sender address of a frame a
// task builds and the receiver address shown in the trace of frames that do
// not leave the process.
const unsigned int SARN_LOOPBACK_IP = 0x7F000001;

// SenderDeskID, SenderProcHandle and SenderProcID := the own identity.
void SarnSetOwnSender(CmdMSG* frame);

// A new frame of totalLen bytes (header included; at least
// SARN_CMDMSG_HEADLEN) with its header zeroed, Version, MsgType and MsgLen
// set and the own identity as sender.  Null when no frame can be allocated.
SarnCmdMSG* SarnNewOwnFrame(unsigned char version, unsigned char msgType, unsigned int totalLen);

// Addresses answer back to the sender of request: ReceiverDeskID,
// ReceiverProcHandle, ReceiverProcID and ReceiverCmdHandle from request's
// sender fields, ReceiverModule from its SenderModule (0 when its MsgLen is
// below 2), CmdCode and SN copied.
void SarnAddressAnswer(const SarnCmdMSG* request, SarnCmdMSG* answer);

// The local answer to the sender of pMsg (a MsgType 7 or MSG_DISPFAIL_RSP
// frame of MsgLen 2): from the own identity to pMsg's sender desk, handle,
// process, task and module, same Version, CmdCode and SN, ErrCode errCode.
// Null when no frame can be allocated.
SarnCmdMSG* SarnBuildFailResponse(const SarnCmdMSG* pMsg, unsigned char msgType,
                                  SarnErrorCode errCode);

#endif  // SARN_FRAME_IDENTITY_H_
