#ifndef SARN_TOOLS_MDPD_MDPD_OPTIONS_H_
#define SARN_TOOLS_MDPD_MDPD_OPTIONS_H_

// Command line of sarn-mdpd.

#include <cstddef>
#include <string>
#include <vector>

struct MdpdEndpointOption {
  std::string m_strHost;
  unsigned short m_usPort = 0;  // 0: the kernel picks one
  bool m_bTls = false;
};

struct MdpdOptions {
  std::vector<MdpdEndpointOption> m_vecEndpoints;  // never empty after parsing
  std::string m_strTlsDir;                         // holds option.xml
  unsigned int m_ulMaxFrame = 65535;               // largest total frame, 48 + MsgLen
  std::size_t m_ulMaxBacklog = 64u << 20;          // bytes queued for one receiver
  // Bytes queued for all receivers together: beyond it the senders to the
  // fullest receivers are paused.  Default MdpdDefaultMaxQueuedTotal().
  std::size_t m_ulMaxQueuedTotal = 0;
  long m_lMaxConnsPerIp = -1;                      // per source address; 0: any; -1: half the descriptors
  unsigned int m_ulFrameTimeout = 30;              // seconds for a begun frame; 0 never
  unsigned int m_ulMaxQueriesPerSec = 1000;        // MDP queries and registrations per connection
  unsigned int m_ulIdleTimeout = 270;              // seconds; 0 never closes
  unsigned int m_ulRegisterTimeout = 10;           // seconds to registration; 0 never
  int m_iListenBacklog = 0;                        // 0: the system's maximum
  bool m_bStopProcessesOnExit = false;
  int m_iLogLevel = 2;
  bool m_bTrace = false;
  bool m_bHelp = false;
  bool m_bVersion = false;
  // Trusted for administration (see mdpd_admin.h): networks ("a.b.c.d/len",
  // or "none"; empty: 127.0.0.0/8) and PEM files of admin certificates.
  std::vector<std::string> m_vecAdminNets;
  std::vector<std::string> m_vecAdminCerts;
  // --http: /metrics and /status on this address (host 127.0.0.1 when only
  // a port is given); off when m_bHttp is false.
  bool m_bHttp = false;
  MdpdEndpointOption m_Http;
  // Event loops (--threads); 0 until parsed: the cores, at most
  // MDPD_DEFAULT_MAX_THREADS.
  unsigned int m_uThreads = 0;
  // Federation (see mdpd_federation.h): the NATS servers, tried in order
  // (empty: sarn-mdpd runs alone), this MDP's domain name (default the host
  // name) and the claim refresh period; a claim expires three periods after
  // its domain last refreshed it.
  std::vector<std::string> m_vecFederation;
  std::string m_strDomain;
  unsigned int m_ulClaimPeriod = 5;  // seconds
  // --federation-mode durable: frames between domains go through a
  // replicated stream per receiving domain (mdpd_federation.h).
  bool m_bDurable = false;
  // The admin socket (a Unix-domain socket path, "" none) and the user ids
  // let in through it (lists of ids or names; empty: own uid and root).
  std::string m_strAdminSocket;
  std::vector<std::string> m_vecAdminUids;
  // Who may register as whom (see mdpd_identity.h): the identities file
  // ("" none) and the networks plain registrations may come from (empty:
  // any).
  std::string m_strIdentities;
  std::vector<std::string> m_vecAllowNets;
};

const unsigned short MDPD_DEFAULT_PORT = 31095;
const unsigned int MDPD_DEFAULT_MAX_THREADS = 16;
const unsigned int MDPD_MAX_THREADS = 64;
const unsigned int MDPD_MIN_MAX_FRAME = 65535;
const unsigned int MDPD_MAX_MAX_FRAME = 1u << 30;

// 512 MiB, or a quarter of the physical memory when that is less (at least
// 64 MiB).
std::size_t MdpdDefaultMaxQueuedTotal();

// A byte count: digits with an optional K, M or G (binary multiples).
// False for anything else or a value above maxValue.
bool MdpdParseBytes(const char* text, unsigned long long maxValue, unsigned long long* out);

// Parses argv into opts (getopt_long: a value as the next argument or after
// '=', an unambiguous prefix of an option's name).  False with a one-line
// reason in err for an unknown option, a missing or malformed value, a
// value out of range, an argument that is no option, --tls-listen without
// --tls-dir, a tls:// federation URL without --tls-dir, or a domain name
// that is not 1 to 64 letters, digits, '-' and '_'.  --help and --version set m_bHelp or m_bVersion and
// stop parsing.
// Without any --listen or --tls-listen the one endpoint is 127.0.0.1:31095.
bool MdpdParseArgs(int argc, char** argv, MdpdOptions* opts, std::string* err);

// The --help text.
const char* MdpdUsage();

#endif  // SARN_TOOLS_MDPD_MDPD_OPTIONS_H_
