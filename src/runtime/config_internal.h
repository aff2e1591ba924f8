#ifndef SARN_RUNTIME_CONFIG_INTERNAL_H_
#define SARN_RUNTIME_CONFIG_INTERNAL_H_

// The process configuration: the values read from sarn.cfg and the address
// list of MDP.  Everything here is process-wide.  The values are written at
// initialisation, before the runtime's threads start, and read afterwards;
// the two that calls may change later (the compression threshold and the
// thread limits) are atomic.

#include <ace/INET_Addr.h>

#include <atomic>
#include <list>
#include <string>

#include "link/mdp_addr.h"
#include "sarn/config.h"

const unsigned short SARN_DEFAULT_MDP_TRUST_PORT = 31095;

// Read by SarnLoadProcessConfig, defaults in brackets.  The compression
// settings (iCompressThreshold, CompressPIDList) are stored in the globals of
// frame/compress.h and the pool settings (preMsgMemBlockSize,
// preMsgMemBlockNum, MsgUseAllocMen) are handed to SarnMsgPoolConfigure.
extern int g_iAutoCtrlThreadInterval;   // AutoctrlThreadInterval, seconds [3600]
extern bool g_bEnableAutoTaskThread;    // EnableAutoTaskThread > 0 [true]
extern int g_iMaxIncThrNum;             // iMaxIncThrNum [4]
extern int g_iMaxDecThrNum;             // iMaxDecThrNum [4]
extern float g_fThrWaitVThrTotalOnInc;  // [0.2]
extern float g_fTskReadyVThrTotalOnInc; // [3.0]
extern float g_fThrWaitVThrTotalOnDec;  // [0.8]
extern float g_fTskReadyVThrTotalOnDec; // [0.2]

// MDPTls > 0 [false]: every MDP address entry the loaders build asks for
// TLS (bSSL 1), and the process's security mode is on.
extern bool g_bMdpTls;

// Thread limits of one task manager, both 50 until SarnSetTaskmgrMaxThreadNum.
extern std::atomic<int> LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR;
extern std::atomic<int> LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR;

// Sets every value it reads back to its default (so the result depends on
// cfgFile alone, also over an earlier SarnSetCompressThreshold), then reads from cfgFile, in this order, AutoctrlThreadInterval,
// EnableAutoTaskThread, iMaxIncThrNum, iMaxDecThrNum, iCompressThreshold,
// CompressPIDList, preMsgMemBlockSize, preMsgMemBlockNum, MsgUseAllocMen,
// fThrWaitVThrTotalOnInc, fTskReadyVThrTotalOnInc, fThrWaitVThrTotalOnDec and
// fTskReadyVThrTotalOnDec, then MDPTls.  An absent or unreadable key keeps
// its default; a bounded key out of its bounds (preMsgMemBlockSize outside
// 0..1024, preMsgMemBlockNum outside 0..2048) is ignored; CompressPIDList
// pieces are read with atoi.  Each of these, a malformed integer and a
// decimal text key that is not a number is reported (SarnCfgWarning).  The
// pool settings take effect at the next SarnMsgPoolInit.
void SarnLoadProcessConfig(const char* cfgFile);

// SarnCfgCheck of cfgFile against every key the runtime reads.
int SarnCheckProcessConfig(const char* cfgFile);

// Rebuilds g_lstMdpAddr from MDPAddress (a comma-separated list; each piece
// trimmed, pieces of 16 characters or more logged and skipped), each address
// with the port text of MDPTrustPort (default "31095") and bSSL from
// g_bMdpTls.  1 when MDPAddress was read and every address tried resolved;
// then firstAddr is the first entry as "a.b.c.d:port" (unchanged when the
// list is empty).  0 when MDPAddress is absent (list untouched) or an address
// does not resolve with the port (the entries before it stay in the list).
// Each problem is also reported (SarnCfgWarning), once per pair of
// MDPAddress and MDPTrustPort values: a missing MDPAddress, a skipped piece,
// a list left empty, an MDPTrustPort that is no port (not decimal 0..65535
// nor a service name) and an address that does not resolve.
int SarnLoadIpAddrFromCfg(const char* cfgFile, std::string& firstAddr);

// The line of an InitProcessEnv that stops because SarnLoadIpAddrFromCfg
// failed, on standard error and in the log at error level, naming the key
// that left no usable address:
//   InitProcessEnv failed: <key> of <file> leaves no usable address of MDP
void SarnReportNoMdpAddress(const char* cfgFile);

// Rebuilds g_lstMdpAddr from addrList, an address list the application gave:
// comma-separated, each piece trimmed and given the integer port MDPTrustPort
// of cfgFile (31095 when absent or outside 0..65535, the latter reported by
// SarnCfgWarning) and bSSL from g_bMdpTls.  Pieces that do not resolve are
// logged and skipped.  1 when the list is not empty afterwards; otherwise
// standard error says that the list leaves no usable address.
int SarnLoadIpAddrFromList(const char* cfgFile, const std::string& addrList);

// Keys read outside SarnLoadProcessConfig.  An absent or unreadable key
// leaves the value as it was.
// SarnRunTimePrintFlag: the trace level g_bSarnRunTimePrintFlag, any value
// (one outside 0..3 is reported and acts as the nearest level).
void SarnLoadRunTimePrintFlag(const char* cfgFile);
// SarnAsnPrint, SarnAsnLog: g_bSarnAsnPrint, g_bSarnAsnLog := value > 0.
void SarnLoadAsnTraceFlags(const char* cfgFile);
// SarnCounterEnable: enable := value > 0.  False (enable unchanged) when absent.
bool SarnReadCounterEnable(const char* cfgFile, bool& enable);

// The directory of option.xml: the configuration directory, "/" and the value
// of SarnSslCfgPath made absolute, or the default SSL directory (logged) when
// the key is absent or the path cannot be resolved.
std::string SarnReadSslCfgPath(const char* cfgFile);

// True when ignoremid is exactly "true".
bool SarnReadIgnoreMid(const char* cfgFile);

#endif  // SARN_RUNTIME_CONFIG_INTERNAL_H_
