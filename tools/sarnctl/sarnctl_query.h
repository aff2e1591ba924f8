#ifndef SARN_TOOLS_SARNCTL_SARNCTL_QUERY_H_
#define SARN_TOOLS_SARNCTL_SARNCTL_QUERY_H_

// What sarnctl asks, over a registered link: the MDP's own queries (MsgType
// 29: instances of a process id, connections per endpoint) and, to one
// instance of a target process, the server state (MsgType 21), its counters
// (MsgType 18) and dump and trace requests (MsgType 23).  Each operation
// returns an exit code of sarnctl and, when it is not SARNCTL_OK, one line
// saying why in err.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sarnctl/sarnctl_link.h"

// sarnctl's exit codes.
const int SARNCTL_OK = 0;
const int SARNCTL_ERROR = 1;         // an answer that makes no sense, a broken link
const int SARNCTL_USAGE = 2;         // bad command line or configuration
const int SARNCTL_NO_MDP = 3;        // no MDP address reachable, or registration failed
const int SARNCTL_UNKNOWN_PROC = 4;  // no such process (or instance) registered
const int SARNCTL_TIMEOUT = 5;       // no answer in time
const int SARNCTL_REFUSED = 6;       // the MDP does not trust this connection for administration

// Counters a process keeps (indexes 0 to 129): the traffic counters 0 to 5,
// the application's 6 to 128, and the runtime's count of task failures.  A
// process older than the last one answers 0 for it.
const int SARNCTL_COUNTER_COUNT = 130;
const int SARNCTL_RUNTIME_COUNTERS = 6;
const int SARNCTL_TASK_FAILURES = 129;

// Dump request command codes (MsgType 23).
const unsigned int SARNCTL_DUMP_INFO = 1;
const unsigned int SARNCTL_DUMP_ARRIVALS = 2;
const unsigned int SARNCTL_DUMP_GLOBALS = 3;
// The command codes of "dump all" and of trace levels 0 to 3; false for an
// unknown name or level.
bool SarnCtlDumpCodes(const std::string& what, std::vector<unsigned int>* codes);
bool SarnCtlTraceCode(int level, unsigned int* code);

// One instance of the target process.
struct SarnCtlTarget {
  unsigned short m_usProcID = 0;
  unsigned short m_usHandle = 0;
  std::string m_strAddress;  // its peer address as the MDP sees it
};

class SarnCtlSession {
 public:
  // timeoutSec: how long each operation waits for its answers.
  SarnCtlSession(SarnCtlLink* link, int timeoutSec) : m_pLink(link), m_iTimeout(timeoutSec) {}

  // Handles of the live instances of procId, grouped by peer address
  // (query 3317).
  int ProcHandles(unsigned short procId, std::map<std::string, std::vector<unsigned short>>* out,
                  std::string* err);
  // Registered connections per listening endpoint of the MDP (query 3327).
  int ConnInfo(std::vector<std::pair<unsigned int, std::string>>* out, std::string* err);

  // The instance handle of procId; with handle 0 the only instance.
  // SARNCTL_UNKNOWN_PROC when none (or no such handle) is registered;
  // SARNCTL_USAGE, with the handles listed in err, when handle is 0 and
  // several instances are: the caller must choose one.
  int Resolve(unsigned short procId, unsigned short handle, SarnCtlTarget* target, std::string* err);

  // Server state query; *micros is the round trip.
  int Status(const SarnCtlTarget& target, long* micros, std::string* err);
  // Every counter, values[i] for index i; reset reads and clears each.
  int Counters(const SarnCtlTarget& target, bool reset, std::vector<unsigned int>* values,
               std::string* err);
  // One MsgType 23 request per code, then a server state query behind them:
  // its answer shows that the process took the requests.
  int Dump(const SarnCtlTarget& target, const std::vector<unsigned int>& codes, std::string* err);

 private:
  // Sends a frame of msgType to target (MDP queries: to the MDP) with
  // payload after SenderModule/ReceiverModule; the serial number tells the
  // answers apart.
  bool SendTo(unsigned short procId, unsigned short handle, unsigned char version,
              unsigned char msgType, unsigned int cmdCode, unsigned short sn,
              const std::string& payload);
  // Reads frames until one answers (MsgType 7, the serial number sn) or
  // refuses (MsgType 27) a request; other frames are passed over.
  int Await(unsigned short sn, CmdMSG* head, std::string* body, std::string* err);
  int MdpQuery(unsigned int cmdCode, unsigned short procId, std::string* payload, std::string* err);

  SarnCtlLink* m_pLink;
  int m_iTimeout;
  unsigned short m_usNextSn = 1;
};

#endif  // SARN_TOOLS_SARNCTL_SARNCTL_QUERY_H_
