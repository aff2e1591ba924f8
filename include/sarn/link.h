#ifndef SARN_LINK_H_
#define SARN_LINK_H_

// The public side of the link to MDP: the connection monitor an application
// installs with SarnAppMgr::StartMdpConnMonitor, the records of the MDP
// queries (SarnAppMgr::GetMdpConInfo) and of the exported registration
// request (SarnAppMgr::SarnSendRegReqMsgToMDP), and the reload switch of the
// reconnection.

#include <string>

#include "sarn/export.h"

// Told when the connection to MDP breaks and when it is back.  The
// application derives from it and keeps ownership; both calls run on the
// reactor thread (a teardown requested by another thread may run the broken
// call there) and must not block it for long.  They run under the lock of
// the monitor pointer, so they must not call StartMdpConnMonitor or
// StopMdpConnMonitor.
class SARN_API SarnMdpConnMon {
 public:
  SarnMdpConnMon() = default;
  SarnMdpConnMon(const SarnMdpConnMon&) = default;
  SarnMdpConnMon& operator=(const SarnMdpConnMon&) = default;
  ~SarnMdpConnMon() = default;

  // The connection to MDP was closed (read or write failure, oversize frame,
  // receive watchdog).
  virtual void OnMdpConnBroken() = 0;
  // A reconnection and its registration succeeded.
  virtual void OnMdpConnResume() = 0;
};

// One record of MDP's connection list: a count and a text, both as MDP sent
// them.
struct SarnMdpConInfo {
  unsigned int ulNum = 0;
  std::string strInfo;
};
// The record's name in the exported interface.
typedef SarnMdpConInfo _MDPCONINFO;

// The record of the exported registration request.  This system carries the
// fields to MDP without interpreting them; on the wire it is a 20-byte
// payload, every multi-byte field big-endian.
struct RegReqFrame {
  unsigned char ucField1;
  unsigned short usField2;
  unsigned short usField3;
  unsigned short usField4;
  unsigned short usField5;
  unsigned short usField6;
  unsigned short usField7;
  unsigned char ucField8;
  unsigned short usField9;
  unsigned int ulField10;
};

// MDP's answer to the exported registration request: its first two payload
// bytes, copied as received (network order).
struct RespToRegFrame {
  unsigned short usResult;
};

// When set, a reconnection reloads the MDP address list from sarn.cfg before
// trying the addresses.
SARN_API void SarnSetReloadIPFlag(bool flag);

#endif  // SARN_LINK_H_
