/*
 * Turns the text of a configuration file into the globals the runtime works from: thread control,
 * compression, the message pool, TLS, the MDP address list and trace flags. SarnLoadProcessConfig
 * sets defaults and then overlays the keys it finds; the address loaders copy the TLS switch into
 * each entry, so they belong after it. Small readers fetch one key each and report absence, while
 * values that are present but unusable are reported through SarnCfgWarnKey and replaced,
 * reinterpreted or skipped. Warnings from SarnLoadIpAddrFromCfg are held back while its input
 * stays the same, so it can be called repeatedly.
 */
#include "runtime/config_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <netdb.h>
#include <string>
#include <vector>

#include "frame/compress.h"
#include "frame/frame_pool.h"
#include "sarn/cfg_reader.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"
#include "support/trace_internal.h"

namespace {

// The value of every key read by SarnLoadProcessConfig when sarn.cfg does not
// set it.
struct ProcessConfigDefaults {
  int iAutoCtrlThreadInterval = 3600;
  bool bEnableAutoTaskThread = true;
  int iMaxIncThrNum = 4;
  int iMaxDecThrNum = 4;
  int iCompressThreshold = 0;
  int iCompressPIDThreshold = 0;
  // The three pool values have no global here; SarnLoadProcessConfig starts local variables from
  // them and hands the result to SarnMsgPoolConfigure.
  int iPreMsgMemBlockSize = 1024;
  int iPreMsgMemBlockNum = 2048;
  bool bMsgUseAllocMem = true;
  float fThrWaitVThrTotalOnInc = 0.2f;
  float fTskReadyVThrTotalOnInc = 3.0f;
  float fThrWaitVThrTotalOnDec = 0.8f;
  float fTskReadyVThrTotalOnDec = 0.2f;
};
// Being constexpr, it makes the globals below constant-initialized, so they hold their defaults
// before any dynamic initializer runs.
constexpr ProcessConfigDefaults kDefaults{};

}  // namespace

int g_iAutoCtrlThreadInterval = kDefaults.iAutoCtrlThreadInterval;
bool g_bEnableAutoTaskThread = kDefaults.bEnableAutoTaskThread;
int g_iMaxIncThrNum = kDefaults.iMaxIncThrNum;
int g_iMaxDecThrNum = kDefaults.iMaxDecThrNum;
float g_fThrWaitVThrTotalOnInc = kDefaults.fThrWaitVThrTotalOnInc;
float g_fTskReadyVThrTotalOnInc = kDefaults.fTskReadyVThrTotalOnInc;
float g_fThrWaitVThrTotalOnDec = kDefaults.fThrWaitVThrTotalOnDec;
float g_fTskReadyVThrTotalOnDec = kDefaults.fTskReadyVThrTotalOnDec;

// Copied into bSSL when an address entry is built. Changing it later does not alter entries
// already in g_lstMdpAddr.
bool g_bMdpTls = false;

// Both limits start at 50 and are moved together by SarnSetTaskmgrMaxThreadNum, so they stay equal
// as far as this code sets them.
std::atomic<int> LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR{50};
std::atomic<int> LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR{50};

namespace {

// Writes value only on success, through a local, so callers can preload a default and ignore the
// result, as SarnLoadProcessConfig does.
bool ReadInt(const char* key, int& value, const char* cfgFile) {
  int v = 0;
  if (SarnGetRegInt(key, v, cfgFile) != 1) return false;
  value = v;
  return true;
}

// Reads key as text into buf of capacity bytes (always NUL-terminated).
bool ReadText(const char* key, char* buf, int capacity, const char* cfgFile) {
  buf[0] = '\0';
  int len = capacity;
  return SarnGetRegString(key, buf, len, cfgFile) == 1;
}

// Leaves value alone when the key can't be read. Otherwise the number is stored first and checked
// after: "0.5x" stores 0.5 and warns, and an empty text stores 0 and warns.
void ReadFloat(const char* key, float& value, const char* cfgFile) {
  char buf[10];
  if (!ReadText(key, buf, sizeof(buf), cfgFile)) return;
  value = static_cast<float>(std::atof(buf));
  char* end = nullptr;
  std::strtod(buf, &end);
  if (end == buf || *end != '\0')
    SarnCfgWarnKey(cfgFile, key,
                   "not a decimal number (at most 9 characters), read as " + std::to_string(value));
}

// MDPTls: on for an integer above 0.  A value that is no integer counts as
// on: a switch meant to secure the link is never read as off by mistake.
bool ReadMdpTls(const char* cfgFile) {
  // Looks at the raw entry instead of using ReadInt, so that a missing key (off) can be told from
  // a malformed one (on). "1" gives on, "0" and "-1" give off without a warning, and "yes", an
  // empty text or a number too large for long gives on with one.
  const SarnCfgLine* entry = SarnCfgRead(cfgFile)->Find("MDPTls");
  if (entry == nullptr) return false;
  const char* text = entry->strValue.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0) return value > 0;
  SarnCfgWarnKey(cfgFile, "MDPTls", "not 0 or 1, TLS is on");
  return true;
}

// Every key the runtime and its base library read from sarn.cfg.
const char* const kKnownKeys[] = {
    "AutoctrlThreadInterval", "EnableAutoTaskThread", "iMaxIncThrNum", "iMaxDecThrNum",
    "iCompressThreshold", "CompressPIDList", "preMsgMemBlockSize", "preMsgMemBlockNum",
    "MsgUseAllocMen", "fThrWaitVThrTotalOnInc", "fTskReadyVThrTotalOnInc",
    "fThrWaitVThrTotalOnDec", "fTskReadyVThrTotalOnDec", "MDPTrustPort", "MDPAddress", "MDPTls",
    "SarnRunTimePrintFlag", "SarnSslCfgPath", "SarnCounterEnable", "SarnAsnPrint", "SarnAsnLog",
    "EnablePrint", "EnableLog", "ignoremid", "LogLevel", "LogDir", "LogFileSize", "LogFileCount",
};

// The MDPAddress and MDPTrustPort values last warned about: a reload every
// few seconds repeats nothing already said.
std::mutex g_addrWarnMutex;
// Starts empty, which no caller passes: each key begins with the file name and a newline.
std::string g_strAddrWarned;

// Remembers just the latest values, under the lock. Going from A to B and back to A therefore
// warns three times, while A again and again warns once.
bool FirstWarningFor(const std::string& values) {
  std::lock_guard<std::mutex> lock(g_addrWarnMutex);
  if (g_strAddrWarned == values) return false;
  g_strAddrWarned = values;
  return true;
}

// True when text is a decimal integer in min..max.
bool IsDecimalIn(const std::string& text, long min, long max) {
  // strtol reports overflow only through errno, which it never clears, hence the reset before the
  // call. Empty text fails on end == begin, and trailing characters, blanks included, fail on
  // *end; leading blanks pass.
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  return end != begin && *end == '\0' && errno == 0 && value >= min && value <= max;
}

// What makes an MDPTrustPort text unusable, "" when it is a port: decimal
// 0..65535, or a service name the system knows (as the address resolver
// takes it).
std::string PortProblem(const std::string& text) {
  // The order picks the message: "70000" fails the first test but is still an integer, so it is
  // called out of range. Only text that is no integer is looked up as a tcp service name.
  if (IsDecimalIn(text, 0, 65535)) return std::string();
  if (IsDecimalIn(text, LONG_MIN, LONG_MAX)) return "out of range 0 to 65535";
  if (!text.empty() && getservbyname(text.c_str(), "tcp") != nullptr) return std::string();
  return "not a port number (0 to 65535) or a service name";
}

// The pieces of text between commas, empty pieces left out.
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type pos = 0;
  // Skipping runs of commas before each piece is what drops the empty ones: ",a,,b" gives "a" and
  // "b", and "" or ",," gives nothing. Blanks are kept, so callers trim.
  while ((pos = text.find_first_not_of(',', pos)) != std::string::npos) {
    std::string::size_type end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

// SarnStrTrim works in place on a C string, so the text goes through a writable, NUL-terminated
// copy.
std::string Trimmed(const std::string& piece) {
  std::vector<char> buf(piece.begin(), piece.end());
  buf.push_back('\0');
  SarnStrTrim(buf.data());
  return buf.data();
}

// "ids[:threshold]": ids separated by commas, threshold in KiB.  Pieces are
// read with atoi as always; one that is not a process id (decimal 0..65535),
// or a threshold that is not a decimal integer, is reported.
void ParseCompressPIDList(const std::string& text, const char* cfgFile) {
  // For "12,70000:8" the threshold becomes 8 and the ids 12 and 4464, because 70000 & 0xFFFF is
  // 4464; the second id is also reported. Without a colon the threshold keeps the value set by
  // ResetProcessConfig.
  std::string list = text;
  std::string::size_type colon = text.find(':');
  if (colon != std::string::npos) {
    // Trimmed for the check only. atoi ignores blanks around a number, while IsDecimalIn rejects
    // trailing ones, so " 8 " would otherwise be reported although it is read correctly.
    const std::string threshold = Trimmed(text.substr(colon + 1));
    g_iCompressPIDThreshold = std::atoi(text.c_str() + colon + 1);
    SarnOutputFrmtString("SarnAppMgr::InitProcessEnv CompressPIDList Threshold=%d",
                         g_iCompressPIDThreshold);
    if (!IsDecimalIn(threshold, INT_MIN, INT_MAX))
      SarnCfgWarnKey(cfgFile, "CompressPIDList",
                     "the threshold \"" + threshold + "\" is not a decimal number of KiB, read as " +
                         std::to_string(g_iCompressPIDThreshold));
    list = text.substr(0, colon);
  }
  // Ids are only ever added here; removal depends on the clear in ResetProcessConfig.
  for (const std::string& piece : SplitAtCommas(list)) {
    int procId = std::atoi(piece.c_str());
    g_setCompressPID.insert(static_cast<unsigned short>(procId & 0xFFFF));
    SarnOutputFrmtString("SarnAppMgr::InitProcessEnv CompressPIDList ProcID=%d", procId);
    if (!IsDecimalIn(Trimmed(piece), 0, 65535))
      SarnCfgWarnKey(cfgFile, "CompressPIDList",
                     "\"" + Trimmed(piece) + "\" is not a process id (0 to 65535), read as " +
                         std::to_string(procId & 0xFFFF));
  }
}

// Pool block size: 0 stays 0, 1..49 become 56, 50..1023 are rounded up to a
// multiple of 8; anything else leaves current.
int PoolBlockSize(int value, int current) {
  // 49 gives 56 and 50 gives (50 + 7) / 8 * 8 = 56, so the two ranges join; 100 gives 104 and 1023
  // gives 1024. A value of 1024 itself falls through to current, which is 1024 for the one caller.
  if (value == 0) return 0;
  if (value >= 1 && value <= 49) return 56;
  if (value >= 50 && value <= 1023) return (value + 7) / 8 * 8;
  return current;
}

// Needed before every load because the readers leave a global untouched when its key is absent.
// Without it, a key deleted from the file would keep its old value after a reload, and ids taken
// off CompressPIDList would stay in the set.
void ResetProcessConfig() {
  g_iAutoCtrlThreadInterval = kDefaults.iAutoCtrlThreadInterval;
  g_bEnableAutoTaskThread = kDefaults.bEnableAutoTaskThread;
  g_iMaxIncThrNum = kDefaults.iMaxIncThrNum;
  g_iMaxDecThrNum = kDefaults.iMaxDecThrNum;
  g_iCompressThreshold = kDefaults.iCompressThreshold;
  g_setCompressPID.clear();
  g_iCompressPIDThreshold = kDefaults.iCompressPIDThreshold;
  g_fThrWaitVThrTotalOnInc = kDefaults.fThrWaitVThrTotalOnInc;
  g_fTskReadyVThrTotalOnInc = kDefaults.fTskReadyVThrTotalOnInc;
  g_fThrWaitVThrTotalOnDec = kDefaults.fThrWaitVThrTotalOnDec;
  g_fTskReadyVThrTotalOnDec = kDefaults.fTskReadyVThrTotalOnDec;
  g_bMdpTls = false;
}

std::string AddrText(const ACE_INET_Addr& addr) {
  return std::string(addr.get_host_addr()) + ":" + std::to_string(addr.get_port_number());
}

}  // namespace

// Safe to repeat in the sense that the result depends on the file alone, not on the previous load.
// Run it before either address loader, since they read g_bMdpTls.
void SarnLoadProcessConfig(const char* cfgFile) {
  ResetProcessConfig();
  int value = 0;
  ReadInt("AutoctrlThreadInterval", g_iAutoCtrlThreadInterval, cfgFile);
  // Switches go through value, because ReadInt fills an int; above 0 is on, so a negative number
  // is off.
  if (ReadInt("EnableAutoTaskThread", value, cfgFile)) g_bEnableAutoTaskThread = value > 0;
  ReadInt("iMaxIncThrNum", g_iMaxIncThrNum, cfgFile);
  ReadInt("iMaxDecThrNum", g_iMaxDecThrNum, cfgFile);
  if (ReadInt("iCompressThreshold", value, cfgFile)) g_iCompressThreshold = value;

  char pidList[1791];
  if (ReadText("CompressPIDList", pidList, sizeof(pidList), cfgFile))
    ParseCompressPIDList(pidList, cfgFile);

  int blockSize = kDefaults.iPreMsgMemBlockSize;
  int blockNum = kDefaults.iPreMsgMemBlockNum;
  bool usePool = kDefaults.bMsgUseAllocMem;
  // -3 or 2000 is reported and the default 1024 stays. The check uses the raw value, so 20, which
  // becomes 56, is accepted without a warning.
  if (ReadInt("preMsgMemBlockSize", value, cfgFile)) {
    blockSize = PoolBlockSize(value, blockSize);
    if (value < 0 || value > 1024)
      SarnCfgWarnKey(cfgFile, "preMsgMemBlockSize",
                     "out of range 0 to 1024, ignored (" + std::to_string(blockSize) + " is used)");
  }
  if (ReadInt("preMsgMemBlockNum", value, cfgFile)) {
    if (value >= 0 && value <= 2048)
      blockNum = value;
    else
      SarnCfgWarnKey(cfgFile, "preMsgMemBlockNum",
                     "out of range 0 to 2048, ignored (" + std::to_string(blockNum) + " is used)");
  }
  // Unlike the other integer switches, a negative value counts as on here.
  if (ReadInt("MsgUseAllocMen", value, cfgFile)) usePool = value != 0;
  // Called on each load, also when none of the three keys is set, so the pool is given the
  // defaults again once the keys are gone.
  SarnMsgPoolConfigure(static_cast<unsigned int>(blockSize), static_cast<unsigned int>(blockNum),
                       usePool);

  ReadFloat("fThrWaitVThrTotalOnInc", g_fThrWaitVThrTotalOnInc, cfgFile);
  ReadFloat("fTskReadyVThrTotalOnInc", g_fTskReadyVThrTotalOnInc, cfgFile);
  ReadFloat("fThrWaitVThrTotalOnDec", g_fThrWaitVThrTotalOnDec, cfgFile);
  ReadFloat("fTskReadyVThrTotalOnDec", g_fTskReadyVThrTotalOnDec, cfgFile);
  g_bMdpTls = ReadMdpTls(cfgFile);
}

int SarnCheckProcessConfig(const char* cfgFile) {
  // kKnownKeys is kept apart from the code that reads the keys, so a new key has to be added in
  // both places.
  return SarnCfgCheck(cfgFile, std::vector<std::string>(std::begin(kKnownKeys), std::end(kKnownKeys)));
}

// Returns 0 when MDPAddress can't be read, leaving g_lstMdpAddr as it was, or when an address
// can't be set, leaving the entries before it. It returns 1 once all pieces are gone through, even
// if each was skipped, so callers that need an address must look at the list too. firstAddr
// changes only when the list ends up with an entry.
int SarnLoadIpAddrFromCfg(const char* cfgFile, std::string& firstAddr) {
  SarnTraceGuard guard("SarnAppMgr::LoadIpAddrFromCfg");
  char addrList[1024];
  if (!ReadText("MDPAddress", addrList, sizeof(addrList), cfgFile)) {
    SarnOutputString_i("You have not configured the MDPAddress!");
    if (FirstWarningFor(std::string(cfgFile) + "\n"))
      SarnCfgWarning(cfgFile, 0, "", "", "MDPAddress is missing, the process cannot reach MDP");
    return 0;
  }
  g_lstMdpAddr.clear();
  char port[16];
  const bool portGiven = ReadText("MDPTrustPort", port, sizeof(port), cfgFile);
  // Decided once for the whole pass, so several bad addresses in one new configuration are each
  // reported, and none of them on the next identical load.
  const bool warn = FirstWarningFor(std::string(cfgFile) + "\n" + addrList + "\n" +
                                    (portGiven ? port : ""));
  for (const std::string& piece : SplitAtCommas(addrList)) {
    std::string host = Trimmed(piece);
    if (host.size() >= 16) {
      char line[1024];
      std::snprintf(line, sizeof(line),
                    "You have configured the MDPAddress is too large! The IP str is %s",
                    host.c_str());
      SarnOutputString_i(line);
      if (warn)
        SarnCfgWarnKey(cfgFile, "MDPAddress",
                       "the address \"" + host + "\" is 16 characters or longer, skipped");
      continue;
    }
    if (!portGiven) {
      std::snprintf(port, sizeof(port), "%u", SARN_DEFAULT_MDP_TRUST_PORT);
      SarnOutputString_i("You have not configured the MDPTrustPort,using default trust port");
    }
    MdpAddr_SSL entry;
    // The port stays text, so a service name can be resolved together with the host.
    std::string text = host + ":" + port;
    // MDP is reached over IPv4 only: the frame header carries 32-bit addresses.
    if (entry.MdpAddr.set(text.c_str(), AF_INET) != 0) {
      SarnOutputLevelString(SARN_LOG_WARNING,
          "SarnAppMgr::LoadIpAddrFromCfg tmpMdpAddr_SSL.MdpAddr.set fail! Please check sarn.cfg.");
      if (warn) {
        // set fails in the same way for a bad host and a bad port, so the port is tested
        // separately to name the right key.
        const std::string portProblem = PortProblem(port);
        if (!portProblem.empty())
          SarnCfgWarnKey(cfgFile, "MDPTrustPort", portProblem + ", no address of MDP is usable");
        else
          SarnCfgWarnKey(cfgFile, "MDPAddress",
                         "the address \"" + host +
                             "\" is not an IPv4 address and does not resolve to one, "
                             "the addresses after it are not read");
      }
      return 0;
    }
    entry.bSSL = g_bMdpTls ? 1 : 0;
    g_lstMdpAddr.push_back(entry);
  }
  if (!g_lstMdpAddr.empty()) firstAddr = AddrText(g_lstMdpAddr.front().MdpAddr);
  if (g_lstMdpAddr.empty() && warn)
    SarnCfgWarnKey(cfgFile, "MDPAddress", "no address is left, the process cannot reach MDP");
  return 1;
}

// Blames MDPTrustPort only when MDPAddress can be read and a port is given but unusable. A missing
// port is no cause, since the default stands in for it. The message goes to stderr as well as the
// log.
void SarnReportNoMdpAddress(const char* cfgFile) {
  char value[1024];
  const char* key = "MDPAddress";
  // value is reused for the port; 16 is the capacity SarnLoadIpAddrFromCfg reads it with, so both
  // see the same text.
  if (ReadText("MDPAddress", value, sizeof(value), cfgFile) &&
      ReadText("MDPTrustPort", value, 16, cfgFile) && !PortProblem(value).empty())
    key = "MDPTrustPort";
  const std::string line = std::string("InitProcessEnv failed: ") + key + " of " + cfgFile +
                           " leaves no usable address of MDP";
  SarnOutputLevelString(SARN_LOG_ERROR, line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Takes the addresses from the application and only the port from the file. Unlike
// SarnLoadIpAddrFromCfg, it reads the port as an integer, has no length limit on a host, and
// passes over an address that can't be set. It returns 1 only if at least one entry is left.
int SarnLoadIpAddrFromList(const char* cfgFile, const std::string& addrList) {
  int port = 0;
  if (!ReadInt("MDPTrustPort", port, cfgFile)) {
    SarnOutputFrmtString(
        "Failed to get MDPTrustPort configuration value, using default trust port:%d\n",
        SARN_DEFAULT_MDP_TRUST_PORT);
    port = SARN_DEFAULT_MDP_TRUST_PORT;
  }
  // Checked before the cast, which would otherwise turn 70000 into port 4464.
  if (port < 0 || port > 65535) {
    SarnCfgWarnKey(cfgFile, "MDPTrustPort",
                   "out of range 0 to 65535, using " + std::to_string(SARN_DEFAULT_MDP_TRUST_PORT));
    port = SARN_DEFAULT_MDP_TRUST_PORT;
  }
  const unsigned short usPort = static_cast<unsigned short>(port);

  g_lstMdpAddr.clear();
  for (const std::string& piece : SplitAtCommas(addrList)) {
    std::string host = Trimmed(piece);
    MdpAddr_SSL entry;
    // The 1 asks ACE to convert the port from host to network byte order.
    if (entry.MdpAddr.set(usPort, host.c_str(), 1, AF_INET) != 0) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Invoke MdpAddr.set %s:%d fail!", host.c_str(), usPort);
      continue;
    }
    entry.bSSL = g_bMdpTls ? 1 : 0;
    g_lstMdpAddr.push_back(entry);
  }
  if (g_lstMdpAddr.empty()) {
    SarnOutputLevelString(SARN_LOG_ERROR, "InitProcessEnv, Read pMdpAddrInfo fail.");
    std::fprintf(stderr,
                 "InitProcessEnv failed: the MDP address list \"%s\" given by the application "
                 "leaves no usable address of MDP\n",
                 addrList.c_str());
    return 0;
  }
  return 1;
}

void SarnLoadRunTimePrintFlag(const char* cfgFile) {
  int level = 0;
  if (!ReadInt("SarnRunTimePrintFlag", level, cfgFile)) return;
  // Stored as read, even outside 0 to 3; the warning only tells how such a level acts.
  g_bSarnRunTimePrintFlag = level;
  if (level < 0 || level > 3)
    SarnCfgWarnKey(cfgFile, "SarnRunTimePrintFlag",
                   std::string("not a trace level 0 to 3, traces as level ") +
                       (level < 0 ? "0" : "3"));
}

// The two flags are independent, and a key that is absent leaves its flag as it was.
void SarnLoadAsnTraceFlags(const char* cfgFile) {
  int value = 0;
  if (ReadInt("SarnAsnPrint", value, cfgFile)) g_bSarnAsnPrint = value > 0;
  if (ReadInt("SarnAsnLog", value, cfgFile)) g_bSarnAsnLog = value > 0;
}

// A false result means the key couldn't be read and enable is untouched, which lets the caller
// tell "not set" from "set to 0".
bool SarnReadCounterEnable(const char* cfgFile, bool& enable) {
  int value = 0;
  if (!ReadInt("SarnCounterEnable", value, cfgFile)) return false;
  enable = value > 0;
  return true;
}

// The configured path is taken relative to the default configuration directory, not to the place
// of cfgFile; a leading slash does not change that.
std::string SarnReadSslCfgPath(const char* cfgFile) {
  char rel[1024];
  if (!ReadText("SarnSslCfgPath", rel, sizeof(rel), cfgFile)) {
    SarnOutputString_i("SarnAppHandler::SarnAppHandler get SarnSslCfgPath fail, use default value.");
    return SarnGetDefaultSslPath();
  }
  std::string joined = SarnGetDefaultCfgPath() + "/" + rel;
  // realpath also fails for a path that doesn't exist, which leads to the default. Given a null
  // buffer it allocates the result, so it is copied and freed below.
  char* absolute = realpath(joined.c_str(), nullptr);
  if (absolute == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnAppHandler::SarnAppHandler get realpath error, use default value.");
    return SarnGetDefaultSslPath();
  }
  std::string path = absolute;
  std::free(absolute);
  return path;
}

bool SarnReadIgnoreMid(const char* cfgFile) {
  // Just large enough for "false" and its NUL. Only the exact text "true" turns the option on;
  // "TRUE" or "1" leaves it off.
  char value[6];
  if (!ReadText("ignoremid", value, sizeof(value), cfgFile))
    std::snprintf(value, sizeof(value), "%s", "false");
  return std::strcmp(value, "true") == 0;
}

bool SarnSetTaskmgrMaxThreadNum(unsigned int n) {
  // Clamps to 50..100: 0 gives 50, 75 stays 75 and 500 gives 100. Comparing before the cast keeps
  // huge unsigned values from becoming negative.
  int limit = n < 50 ? 50 : (n > 100 ? 100 : static_cast<int>(n));
  LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR = limit;
  LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR = limit;
  SarnOutputFrmtString(
      "SarnAppMgr::setTaskmgrMaxThreadNum set LIMIT_OF_MIN_THREAD_NUM_ONE_TASKMGR=%d, "
      "LIMIT_OF_MAX_THREAD_NUM_ONE_TASKMGR=%d.",
      limit, limit);
  return true;
}

// Holds until the next SarnLoadProcessConfig, which puts back the default or the value in the
// file.
void SarnSetCompressThreshold(int kib) { g_iCompressThreshold = kib; }
