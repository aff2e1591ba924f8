/*
 * Turns the command line into a filled MdpdOptions, or into one line saying why it was refused.
 * Small parsers check a single value and hand back a result; the argument loop calls them and
 * stores what they return. Rules that span several options wait until the loop has ended, because
 * options may come in any order. Last, values still marked as not given are replaced by defaults
 * that depend on the machine, and a default endpoint is added when none was named. A false return
 * can leave the options partly filled, so they are to be used only after true.
 */
#include "mdpd/mdpd_options.h"

#include <getopt.h>
#include <unistd.h>

#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mdpd/mdpd_admin.h"

namespace {

// Limits and defaults are written out here as text, for example 31095, 65535 and "1 to 64", while
// the parser uses the constants of mdpd_options.h. Nothing ties the two together, so a changed
// constant needs the same change here and in the error messages that quote it.
const char kUsage[] =
    "Usage: sarn-mdpd [OPTION]...\n"
    "A message dispatch process (MDP) for developing and testing Sarn processes.\n"
    "It registers processes, routes frames between them and answers the MDP\n"
    "queries of the runtime.  It runs in the foreground until SIGINT or SIGTERM.\n"
    "\n"
    "  --listen HOST:PORT       accept plain TCP connections on HOST:PORT; may be\n"
    "                           repeated; PORT 0 lets the kernel choose\n"
    "                           (default 127.0.0.1:31095 when no endpoint is given)\n"
    "  --tls-listen HOST:PORT   accept TLS connections on HOST:PORT; may be repeated;\n"
    "                           needs --tls-dir\n"
    "  --tls-dir DIR            folder holding option.xml (certificate, key, CA,\n"
    "                           peer verification), the runtime's SSL option format\n"
    "  --max-frame BYTES        largest total frame (48 + MsgLen) accepted and\n"
    "                           announced at registration; 65535 to 1073741824\n"
    "                           (default 65535)\n"
    "  --max-backlog BYTES      bytes queued for one slow receiver before frames to\n"
    "                           it count as undeliverable; at least --max-frame\n"
    "                           (default 67108864)\n"
    "  --max-queued-total BYTES bytes queued for all receivers together; beyond\n"
    "                           it the senders to the fullest receivers are\n"
    "                           paused (not read) until those drain; K, M or G\n"
    "                           may follow the number (default 512M, or a quarter\n"
    "                           of the memory when that is less)\n"
    "  --max-conns-per-ip N     connections from one source address; more are\n"
    "                           closed at once; 0 sets no limit (default half\n"
    "                           the descriptor limit)\n"
    "  --frame-timeout SECONDS  close a connection whose frame, once begun, is not\n"
    "                           complete within this long; 0 never (default 30)\n"
    "  --max-queries-per-sec N  MDP queries (MsgType 29) and repeated registrations\n"
    "                           one connection may send per second; a query\n"
    "                           beyond is answered with MSG_DISPFAIL_RSP, a\n"
    "                           registration dropped (default 1000)\n"
    "  --idle-timeout SECONDS   close a connection silent for this long; 0 never\n"
    "                           (default 270)\n"
    "  --register-timeout SECONDS  close a connection that has not sent its\n"
    "                           registration this long after it was accepted;\n"
    "                           0 never (default 10)\n"
    "  --listen-backlog N       connections the kernel queues for accepting on each\n"
    "                           endpoint (default the system's maximum,\n"
    "                           net.core.somaxconn)\n"
    "  --stop-processes-on-exit send every registered process an exit notice\n"
    "                           (MsgType 9) before stopping\n"
    "  --log-level N            0 errors only, 1 adds warnings, 2 adds connections,\n"
    "                           registrations, refusals, closes and undeliverable\n"
    "                           frames, 3 adds write back-pressure (default 2)\n"
    "  --trace                  print the trace line of every frame routed or\n"
    "                           answered\n"
    "  --admin-net NET          trust connections from NET (a.b.c.d or a.b.c.d/len)\n"
    "                           for administration: counter and state queries and\n"
    "                           dump and trace requests (MsgType 18, 21, 23) are\n"
    "                           routed only from trusted connections; may be\n"
    "                           repeated; 'none' trusts no address.  An address\n"
    "                           trusts every local user of the host (default\n"
    "                           127.0.0.0/8; none with --admin-cert or\n"
    "                           --admin-socket)\n"
    "  --admin-cert FILE        also trust TLS connections whose client certificate\n"
    "                           is one of the certificates in the PEM file FILE;\n"
    "                           may be repeated\n"
    "  --http [HOST:]PORT       serve GET /metrics (Prometheus text) and GET /status\n"
    "                           (JSON) over HTTP on HOST:PORT; HOST 127.0.0.1 when\n"
    "                           only PORT is given; PORT 0 lets the kernel choose\n"
    "                           (default off)\n"
    "  --threads N              event loops, each on its own thread; 1 to 64\n"
    "                           (default the number of cores, at most 16)\n"
    "  --federation URL[,URL...]  join the federation of MDP domains through these\n"
    "                           NATS servers (nats://HOST:PORT or tls://HOST:PORT),\n"
    "                           tried in order and reconnected for ever; tls://\n"
    "                           uses the certificate, key and CA of --tls-dir\n"
    "  --domain NAME            this MDP's domain in the federation, unique among\n"
    "                           them: letters, digits, '-', '_' (default the host\n"
    "                           name)\n"
    "  --claim-ttl SECONDS      refresh period of the federation's process claims;\n"
    "                           a claim expires 3 periods after its domain stopped\n"
    "                           refreshing it; the same in every domain (default 5)\n"
    "  --federation-mode fast|durable  fast: frames cross domains at most once\n"
    "                           (core NATS); durable: through a replicated\n"
    "                           JetStream stream per domain, acknowledged, stored\n"
    "                           while the receiving domain is away and delivered\n"
    "                           once, in order; the same in every domain\n"
    "                           (default fast)\n"
    "  --admin-socket PATH      also accept administration on the Unix-domain\n"
    "                           socket PATH (made with mode 0600), from the users\n"
    "                           of --admin-uid only (sarnctl --mdp unix:PATH)\n"
    "  --admin-uid UIDS         user ids or names (comma-separated; may be\n"
    "                           repeated) let in through --admin-socket (default\n"
    "                           the user sarn-mdpd runs as, and root)\n"
    "  --identities FILE        who may register as whom: lines 'NAME IDS', NAME a\n"
    "                           client certificate's subject CN or DNS:name or\n"
    "                           URI:uri, IDS process ids and ranges (7,100-199);\n"
    "                           a TLS registration must be for an id listed for\n"
    "                           its certificate, and the ids listed are taken over\n"
    "                           TLS only; '#' starts a comment\n"
    "  --allow-net NET          plain (not TLS) registrations only from NET\n"
    "                           (a.b.c.d or a.b.c.d/len); may be repeated\n"
    "                           (default from anywhere)\n"
    "  --help                   show this text\n"
    "  --version                print the version and exit\n"
    "\n"
    "An option's value follows it as the next argument or after '='\n"
    "(--listen=127.0.0.1:0).  Each endpoint prints \"listening on HOST:PORT\" on\n"
    "standard output once it accepts connections; every log and trace line goes\n"
    "to standard error.  SIGINT and SIGTERM stop it cleanly.\n";

// Converts a whole string to a number of at most maxValue. strtoull would accept a minus sign and
// wrap the value around, so a leading sign is refused first. *out is written only on success, so a
// caller's variable keeps its old value after a failure.
bool ParseUnsigned(const char* text, unsigned long long maxValue, unsigned long long* out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  // strtoull reports overflow through errno and leaves errno alone on success, so an error left
  // from an earlier call would otherwise look like an overflow here.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Requiring *end to be the terminator refuses trailing text: "30s" stops at the 's' and fails,
  // "30" passes.
  if (errno != 0 || *end != '\0' || v > maxValue) return false;
  *out = v;
  return true;
}

// Takes 0 to 31536000 seconds (365 days), which fits an unsigned int, so the cast below loses
// nothing. Zero is let through because the timeouts use it for "never".
bool ParseSeconds(const char* text, unsigned int* out) {
  unsigned long long n = 0;
  if (!ParseUnsigned(text, 24ull * 3600 * 365, &n)) return false;
  *out = static_cast<unsigned int>(n);
  return true;
}

bool ParseEndpoint(const char* text, bool tls, MdpdEndpointOption* ep) {
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  unsigned long long port = 0;
  if (!ParseUnsigned(colon + 1, 65535, &port)) return false;
  ep->m_strHost.assign(text, colon - text);
  ep->m_usPort = static_cast<unsigned short>(port);
  ep->m_bTls = tls;
  return true;
}

// A domain name goes into NATS subjects and key names.
bool ValidDomain(const char* text) {
  const std::size_t len = std::strlen(text);
  if (len == 0 || len > 64) return false;
  // The cast matters: isalnum is undefined for a negative value, which a plain char holding a
  // non-ASCII byte may have.
  for (const char* p = text; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return false;
  return true;
}

// Appends the comma-separated URLs of text to urls.
bool ParseFederationUrls(const char* text, std::vector<std::string>* urls) {
  std::string all(text);
  std::size_t at = 0;
  for (;;) {
    // Each URL is cut out into its own string because ParseUnsigned needs the port to end at a
    // terminator, not at a comma. An empty piece, as from a trailing or doubled comma, has no
    // scheme and fails the whole list.
    const std::size_t comma = all.find(',', at);
    const std::string url = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const bool schemeOk = url.compare(0, 7, "nats://") == 0 || url.compare(0, 6, "tls://") == 0;
    const std::size_t colon = url.rfind(':');
    unsigned long long port = 0;
    if (!schemeOk || colon == std::string::npos || colon < 6 ||
        url.find("//") + 2 >= colon || !ParseUnsigned(url.c_str() + colon + 1, 65535, &port) ||
        port == 0)
      return false;
    // URLs are appended as they are found, so the ones before a bad URL stay in the vector when
    // false is returned. The order is kept, and it is the order in which the servers are tried.
    urls->push_back(url);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

}  // namespace

// The text has static storage, so the pointer stays valid for the life of the process and must not
// be freed.
const char* MdpdUsage() { return kUsage; }

// Clamps a quarter of the physical memory to between 64 MiB and 512 MiB. With 1 GiB of memory the
// result is 256 MiB, with 8 GiB it is 512 MiB, and with 128 MiB the quarter of 32 MiB is raised to
// 64 MiB.
std::size_t MdpdDefaultMaxQueuedTotal() {
  const std::size_t preferred = std::size_t(512) << 20;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it can't tell. Without this test the negative number would turn into a
  // huge one in the unsigned product below.
  if (pages <= 0 || pageSize <= 0) return preferred;
  // The cast comes before the multiplication so that the product is computed in unsigned long
  // long, even where long has 32 bits.
  const unsigned long long quarter = static_cast<unsigned long long>(pages) * pageSize / 4;
  return static_cast<std::size_t>(
      std::max<unsigned long long>(64ull << 20, std::min<unsigned long long>(preferred, quarter)));
}

// Reads the digits, then at most one unit letter as a power of two: "512M" becomes 512 << 20 =
// 536870912. "5KB" fails because text is left after the K. Zero is accepted, so a caller for whom
// 0 is no valid size must test for it.
bool MdpdParseBytes(const char* text, unsigned long long maxValue, unsigned long long* out) {
  // Insisting on a digit first keeps out signs and also the leading blanks strtoull would skip.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  unsigned int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': shift = 10; ++end; break;
    case 'M': case 'm': shift = 20; ++end; break;
    case 'G': case 'g': shift = 30; ++end; break;
    default: return false;
  }
  // The limit is shifted down instead of the value up, so the test itself can't overflow. With a
  // limit of 1 << 40 and G, the limit becomes 1024: "1024G" passes and "1025G" is refused. Only
  // after this is the shift of v known to fit.
  if (*end != '\0' || v > (maxValue >> shift)) return false;
  *out = v << shift;
  return true;
}

// Works in three stages: the getopt_long loop, the checks between options, and the defaults. It
// uses getopt's global state, so two threads must not run it at the same time.
bool MdpdParseArgs(int argc, char** argv, MdpdOptions* opts, std::string* err) {
  *opts = MdpdOptions();
  // The codes begin at 256 to stay clear of the characters getopt_long also returns here: 'h', ':'
  // and '?'.
  enum {
    kListen = 256, kTlsListen, kTlsDir, kMaxFrame, kMaxBacklog, kIdleTimeout, kRegisterTimeout,
    kListenBacklog, kStopProcesses, kLogLevel, kTrace, kAdminNet, kAdminCert, kHttp, kThreads,
    kAdminSocket, kAdminUid, kIdentities, kAllowNet, kVersion, kMaxQueuedTotal, kMaxConnsPerIp,
    kFrameTimeout, kMaxQueriesPerSec,
    kFederation, kDomain, kClaimTtl, kFederationMode
  };
  // The null flag field makes getopt_long return the code in the last field. Names can be
  // shortened to an unambiguous prefix, so a new option may make a prefix already used in scripts
  // ambiguous. An exact name wins over longer ones, which is why "--listen" works beside
  // "--listen-backlog". The entry of zeros ends the table and must stay last.
  static const option kLong[] = {
      {"listen", required_argument, nullptr, kListen},
      {"tls-listen", required_argument, nullptr, kTlsListen},
      {"tls-dir", required_argument, nullptr, kTlsDir},
      {"max-frame", required_argument, nullptr, kMaxFrame},
      {"max-backlog", required_argument, nullptr, kMaxBacklog},
      {"max-queued-total", required_argument, nullptr, kMaxQueuedTotal},
      {"max-conns-per-ip", required_argument, nullptr, kMaxConnsPerIp},
      {"frame-timeout", required_argument, nullptr, kFrameTimeout},
      {"max-queries-per-sec", required_argument, nullptr, kMaxQueriesPerSec},
      {"idle-timeout", required_argument, nullptr, kIdleTimeout},
      {"register-timeout", required_argument, nullptr, kRegisterTimeout},
      {"listen-backlog", required_argument, nullptr, kListenBacklog},
      {"stop-processes-on-exit", no_argument, nullptr, kStopProcesses},
      {"log-level", required_argument, nullptr, kLogLevel},
      {"trace", no_argument, nullptr, kTrace},
      {"admin-net", required_argument, nullptr, kAdminNet},
      {"admin-cert", required_argument, nullptr, kAdminCert},
      {"http", required_argument, nullptr, kHttp},
      {"threads", required_argument, nullptr, kThreads},
      {"federation", required_argument, nullptr, kFederation},
      {"domain", required_argument, nullptr, kDomain},
      {"claim-ttl", required_argument, nullptr, kClaimTtl},
      {"federation-mode", required_argument, nullptr, kFederationMode},
      {"admin-socket", required_argument, nullptr, kAdminSocket},
      {"admin-uid", required_argument, nullptr, kAdminUid},
      {"identities", required_argument, nullptr, kIdentities},
      {"allow-net", required_argument, nullptr, kAllowNet},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  // The option as the user wrote it, without its "=value".
  auto written = [&](int index) {
    // getopt_long has already moved optind past a long option that is unknown or lacks its value,
    // so the option stands at index - 1. "--no-such=1" is cut to "--no-such" for the message.
    std::string text = index > 0 && index <= argc ? argv[index - 1] : "";
    const std::size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(0, eq);
  };
  bool anyTls = false;
  bool federationOnly = false;  // --domain or --claim-ttl given
  opterr = 0;  // the messages below replace getopt's own
  // getopt keeps its position in this global; setting it back lets the function start at the first
  // argument even if something was parsed before.
  optind = 1;
  for (;;) {
    // In the short option string, '+' stops at the first argument that is no option instead of
    // reordering argv, and ':' makes a missing value come back as ':' rather than '?', so the two
    // errors get different messages.
    const int c = getopt_long(argc, argv, "+:h", kLong, nullptr);
    if (c == -1) break;
    const std::string name = written(optind);
    // Null for options declared no_argument. The required_argument cases below can read it without
    // a test, as getopt_long returns ':' when the value is missing.
    const char* value = optarg;
    unsigned long long n = 0;
    switch (c) {
      // Returns before the later checks and defaults, so the endpoint list may be empty and the
      // thread count 0. A caller has to look at m_bHelp and m_bVersion before using the other
      // fields. An error in an earlier argument is still reported first.
      case 'h':
        opts->m_bHelp = true;
        return true;
      case kVersion:
        opts->m_bVersion = true;
        return true;
      case ':':
        *err = "missing value for " + name;
        return false;
      case '?':
        *err = "unknown argument " + name;
        return false;
      case kStopProcesses:
        opts->m_bStopProcessesOnExit = true;
        break;
      case kTrace:
        opts->m_bTrace = true;
        break;
      case kListen:
      case kTlsListen: {
        MdpdEndpointOption ep;
        if (!ParseEndpoint(value, c == kTlsListen, &ep)) {
          *err = "bad " + name + " value '" + value + "' (expected HOST:PORT)";
          return false;
        }
        // Remembered for the --tls-dir checks after the loop, since --tls-dir may come later on
        // the command line.
        anyTls = anyTls || ep.m_bTls;
        opts->m_vecEndpoints.push_back(ep);
        break;
      }
      case kHttp: {
        const std::string text = value;
        const std::string full = text.find(':') == std::string::npos ? "127.0.0.1:" + text : text;
        if (!ParseEndpoint(full.c_str(), false, &opts->m_Http)) {
          *err = "bad --http value '" + text + "' (expected [HOST:]PORT)";
          return false;
        }
        opts->m_bHttp = true;
        break;
      }
      case kThreads:
        // Zero is refused because m_uThreads == 0 is the mark for "not given", which is replaced
        // by the core count at the end.
        if (!ParseUnsigned(value, MDPD_MAX_THREADS, &n) || n == 0) {
          *err = std::string("bad --threads value '") + value + "' (1 to 64)";
          return false;
        }
        opts->m_uThreads = static_cast<unsigned int>(n);
        break;
      // Only collected here. The list is checked as a whole by MdpdParseAdminNets after the loop,
      // and --admin-uid values are treated the same way by MdpdParseAdminUids.
      case kAdminNet:
        opts->m_vecAdminNets.push_back(value);
        break;
      case kAdminCert:
        opts->m_vecAdminCerts.push_back(value);
        break;
      case kAdminSocket:
        // An empty path would later be indistinguishable from no --admin-socket at all, so it is
        // an error here.
        if (*value == '\0') {
          *err = "bad --admin-socket value '' (a path)";
          return false;
        }
        opts->m_strAdminSocket = value;
        break;
      case kAdminUid:
        opts->m_vecAdminUids.push_back(value);
        break;
      case kIdentities:
        if (*value == '\0') {
          *err = "bad --identities value '' (a file)";
          return false;
        }
        opts->m_strIdentities = value;
        break;
      case kAllowNet: {
        // Parsed only to report a bad network at once; the result is dropped and the text itself
        // is kept in the options.
        MdpdNet net;
        if (!MdpdParseNet(value, &net)) {
          *err = std::string("bad --allow-net value '") + value + "' (expected a.b.c.d[/len])";
          return false;
        }
        opts->m_vecAllowNets.push_back(value);
        break;
      }
      case kTlsDir:
        opts->m_strTlsDir = value;
        break;
      case kFederation:
        // Repeating --federation extends the list, so "--federation A --federation B" gives the
        // same servers in the same order as "--federation A,B".
        if (!ParseFederationUrls(value, &opts->m_vecFederation)) {
          *err = std::string("bad --federation value '") + value +
                 "' (expected nats://HOST:PORT or tls://HOST:PORT, comma-separated)";
          return false;
        }
        break;
      case kDomain:
        if (!ValidDomain(value)) {
          *err = std::string("bad --domain value '") + value +
                 "' (1 to 64 letters, digits, '-' and '_')";
          return false;
        }
        opts->m_strDomain = value;
        federationOnly = true;
        break;
      case kClaimTtl:
        if (!ParseUnsigned(value, 3600, &n) || n == 0) {
          *err = std::string("bad --claim-ttl value '") + value + "' (1 to 3600)";
          return false;
        }
        opts->m_ulClaimPeriod = static_cast<unsigned int>(n);
        federationOnly = true;
        break;
      case kFederationMode:
        if (std::strcmp(value, "fast") != 0 && std::strcmp(value, "durable") != 0) {
          *err = std::string("bad --federation-mode value '") + value + "' (fast or durable)";
          return false;
        }
        opts->m_bDurable = std::strcmp(value, "durable") == 0;
        // The mode means nothing without a federation either, so it sets the same flag as --domain
        // and --claim-ttl. The flag is needed because the value alone can't show whether "fast"
        // was typed or is the default.
        federationOnly = true;
        break;
      case kMaxFrame:
        // ParseUnsigned must run first: it sets n, which the lower bound then tests. The upper
        // bound of 1 << 30 keeps the cast to unsigned int exact.
        if (!ParseUnsigned(value, MDPD_MAX_MAX_FRAME, &n) || n < MDPD_MIN_MAX_FRAME) {
          *err = std::string("bad --max-frame value '") + value + "' (65535 to 1073741824)";
          return false;
        }
        opts->m_ulMaxFrame = static_cast<unsigned int>(n);
        break;
      case kMaxBacklog:
        // Takes plain digits only, so "64M" is refused here although --max-queued-total accepts
        // it. The comparison with --max-frame waits until both values are final.
        if (!ParseUnsigned(value, 1ull << 40, &n) || n == 0) {
          *err = std::string("bad --max-backlog value '") + value + "'";
          return false;
        }
        opts->m_ulMaxBacklog = static_cast<std::size_t>(n);
        break;
      case kIdleTimeout:
      case kRegisterTimeout:
      case kFrameTimeout: {
        // The three timeouts share one parser and one range; only the field to fill and the name
        // in the message differ.
        unsigned int* target = c == kIdleTimeout       ? &opts->m_ulIdleTimeout
                               : c == kRegisterTimeout ? &opts->m_ulRegisterTimeout
                                                       : &opts->m_ulFrameTimeout;
        if (!ParseSeconds(value, target)) {
          *err = std::string("bad ") +
                 (c == kIdleTimeout       ? "--idle-timeout"
                  : c == kRegisterTimeout ? "--register-timeout"
                                          : "--frame-timeout") +
                 " value '" + value + "'";
          return false;
        }
        break;
      }
      case kMaxQueuedTotal:
        // MdpdParseBytes accepts 0, but in m_ulMaxQueuedTotal 0 means "not given", so it is
        // refused here.
        if (!MdpdParseBytes(value, 1ull << 40, &n) || n == 0) {
          *err = std::string("bad --max-queued-total value '") + value +
                 "' (bytes, K, M or G may follow)";
          return false;
        }
        opts->m_ulMaxQueuedTotal = static_cast<std::size_t>(n);
        break;
      case kMaxConnsPerIp:
      case kMaxQueriesPerSec:
        // Zero is a setting for --max-conns-per-ip (no limit), distinct from its default of -1,
        // but an error for --max-queries-per-sec. The bound of 1 << 30 fits both target types.
        if (!ParseUnsigned(value, 1u << 30, &n) || (c == kMaxQueriesPerSec && n == 0)) {
          *err = std::string("bad ") +
                 (c == kMaxConnsPerIp ? "--max-conns-per-ip" : "--max-queries-per-sec") +
                 " value '" + value + "'";
          return false;
        }
        if (c == kMaxConnsPerIp)
          opts->m_lMaxConnsPerIp = static_cast<long>(n);
        else
          opts->m_ulMaxQueriesPerSec = static_cast<unsigned int>(n);
        break;
      case kListenBacklog:
        // Zero can't be given explicitly: the field's default of 0 already stands for the system's
        // maximum.
        if (!ParseUnsigned(value, 1u << 30, &n) || n == 0) {
          *err = std::string("bad --listen-backlog value '") + value + "'";
          return false;
        }
        opts->m_iListenBacklog = static_cast<int>(n);
        break;
      case kLogLevel:
        if (!ParseUnsigned(value, 3, &n)) {
          *err = std::string("bad --log-level value '") + value + "' (0 to 3)";
          return false;
        }
        opts->m_iLogLevel = static_cast<int>(n);
        break;
      default:
        *err = "unknown argument " + name;
        return false;
    }
  }
  // The loop also ends at the first argument that is no option, so in "5000 --trace" the message
  // names 5000 and --trace is never read.
  if (optind < argc) {
    *err = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  bool tlsFederation = false;
  for (const std::string& url : opts->m_vecFederation)
    tlsFederation = tlsFederation || url.compare(0, 6, "tls://") == 0;
  if (anyTls && opts->m_strTlsDir.empty()) {
    *err = "--tls-listen needs --tls-dir";
    return false;
  }
  if (tlsFederation && opts->m_strTlsDir.empty()) {
    *err = "a tls:// --federation URL needs --tls-dir";
    return false;
  }
  if (!anyTls && !tlsFederation && !opts->m_strTlsDir.empty()) {
    *err = "--tls-dir given without --tls-listen";
    return false;
  }
  if (federationOnly && opts->m_vecFederation.empty()) {
    *err = "--domain, --claim-ttl and --federation-mode need --federation";
    return false;
  }
  // The host name is consulted only when a federation is joined and no --domain was given, so an
  // unsuitable host name doesn't stop an MDP that runs alone.
  if (!opts->m_vecFederation.empty() && opts->m_strDomain.empty()) {
    char host[256] = "";
    // One byte less than the buffer is offered: the array starts out zeroed, so the text stays
    // terminated even if gethostname cuts a long name without adding a terminator.
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    // A host name's dots are not allowed in a domain name.
    std::string name(host);
    for (char& ch : name)
      if (ch == '.') ch = '_';
    // "node1.lab" has become "node1_lab" and passes. A failed gethostname leaves an empty name,
    // and a name over 64 characters is too long; both end in the message asking for --domain.
    if (!ValidDomain(name.c_str())) {
      *err = "the host name '" + std::string(host) + "' is no domain name; give --domain";
      return false;
    }
    opts->m_strDomain = name;
  }
  // The parsed networks and user ids are thrown away; these calls exist to refuse bad values at
  // startup, with the reason put in err by the callee. The options keep the original strings.
  std::vector<MdpdNet> nets;
  if (!MdpdParseAdminNets(opts->m_vecAdminNets, &nets, err)) return false;
  std::vector<uid_t> uids;
  if (!MdpdParseAdminUids(opts->m_vecAdminUids, &uids, err)) return false;
  if (!opts->m_vecAdminUids.empty() && opts->m_strAdminSocket.empty()) {
    *err = "--admin-uid given without --admin-socket";
    return false;
  }
  // One frame of the largest size has to fit into a receiver's queue. As the default backlog is
  // 67108864, "--max-frame 100000000" by itself is refused until --max-backlog is raised too.
  if (opts->m_ulMaxBacklog < opts->m_ulMaxFrame) {
    *err = "--max-backlog must be at least --max-frame";
    return false;
  }
  if (opts->m_uThreads == 0) {
    const unsigned int cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and then one loop is used. The
    // cap of 16 applies to this default only: 32 cores give 16, while an explicit "--threads 32"
    // is kept.
    opts->m_uThreads = cores == 0 ? 1 : std::min(cores, MDPD_DEFAULT_MAX_THREADS);
  }
  // Has to come before the comparison below, which would otherwise refuse the 0 that stands for
  // "not given".
  if (opts->m_ulMaxQueuedTotal == 0) opts->m_ulMaxQueuedTotal = MdpdDefaultMaxQueuedTotal();
  if (opts->m_ulMaxQueuedTotal < opts->m_ulMaxFrame) {
    *err = "--max-queued-total must be at least --max-frame";
    return false;
  }
  // --http doesn't count as an endpoint, so "--http 9100" alone still gets this one. m_bTls keeps
  // its default of false, making it a plain TCP endpoint.
  if (opts->m_vecEndpoints.empty()) {
    MdpdEndpointOption ep;
    ep.m_strHost = "127.0.0.1";
    ep.m_usPort = MDPD_DEFAULT_PORT;
    opts->m_vecEndpoints.push_back(ep);
  }
  return true;
}
