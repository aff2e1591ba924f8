/*
 * Turns the command's settings and sarn.cfg into a list of MDP addresses and, if TLS is wanted, a
 * loaded TLS option. The configuration is read once into a map, and the small parsers above
 * SarnCtlResolve check or trim its values. Settings from the command line take precedence over the
 * file. A value that cannot be used stops the work with a message in err, before anything is
 * connected.
 */
#include "sarnctl/sarnctl_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "baseutil/cfg_line.h"

namespace {

// The keys of sarn.cfg; the first line with a key wins.  A missing file
// holds no key.
std::map<std::string, std::string> ReadCfg(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return keys;
  char name[SARN_CFG_NAME_LEN];
  char value[SARN_CFG_VALUE_LEN];
  int rc;
  // 0 ends the file and 1 means that a key was read; lines with another result are skipped.
  // emplace leaves an existing key alone, which is what makes the first line win.
  while ((rc = SarnCfgReadLine(name, value, f)) != 0)
    if (rc == 1) keys.emplace(name, value);
  std::fclose(f);
  return keys;
}

bool ParsePort(const std::string& text, unsigned short* port) {
  // strtoul would accept blanks and a sign, so only digits are let through. Five digits at most
  // also keep the number far from overflow: "70000" gets past here and fails the range test below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v == 0 || v > 65535) return false;
  *port = static_cast<unsigned short>(v);
  return true;
}

std::string Trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  // For "  a b " the first character kept is at 2 and the last at 4, so the length is 4 - 2 + 1 =
  // 3 and "a b" remains.
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path without a slash lies in the current folder. For "/sarn.cfg" the result is empty, which
  // still works because callers append "/" and a name.
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// MDPTls as a process reads it: on for an integer above 0 and for a value
// that is no integer, so that a switch meant to secure the link is never
// read as off by mistake.
bool TlsFromCfg(const std::map<std::string, std::string>& cfg) {
  auto key = cfg.find("MDPTls");
  if (key == cfg.end()) return false;
  const char* text = key->second.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // "0" and "-1" give off and "1" gives on; "yes", an empty value and a number too large for long
  // fall through to on.
  if (end != text && *end == '\0' && errno == 0) return value > 0;
  return true;
}

}  // namespace

// The outputs count only when true is returned; after a failure addrs may already hold the entries
// before the bad one.
bool SarnCtlResolve(const SarnCtlSettings& settings, std::vector<SarnCtlAddress>* addrs,
                    SARN_SSL_Option* tls, std::string* err) {
  addrs->clear();
  std::string cfgPath = settings.m_strConfig;
  if (cfgPath.empty()) {
    const char* root = std::getenv("SARN");
    if (root != nullptr && *root != '\0') cfgPath = std::string(root) + "/etc/sarn.cfg";
  }
  const std::map<std::string, std::string> cfg =
      cfgPath.empty() ? std::map<std::string, std::string>() : ReadCfg(cfgPath);
  const std::string where = cfgPath.empty() ? "sarn.cfg ($SARN is not set)" : cfgPath;

  unsigned short defaultPort = SARNCTL_DEFAULT_MDP_PORT;
  auto port = cfg.find("MDPTrustPort");
  // Checked even if each address names its own port, so a bad MDPTrustPort is always reported.
  if (port != cfg.end() && !ParsePort(port->second, &defaultPort)) {
    *err = "MDPTrustPort '" + port->second + "' in " + where + " is not a port";
    return false;
  }

  // Addresses from the command line replace the MDPAddress list; the two are never merged.
  std::vector<std::string> entries = settings.m_vecMdp;
  if (entries.empty()) {
    auto list = cfg.find("MDPAddress");
    if (list == cfg.end() || Trimmed(list->second).empty()) {
      *err = "no MDP address: give --mdp HOST[:PORT] or set MDPAddress in " + where;
      return false;
    }
    std::string text = list->second;
    // In "a, b:80" the first comma is at 1, giving "a"; the second piece runs to the end at 7 and
    // is trimmed to "b:80". Then at becomes 8 and the loop ends. Empty pieces, as after a trailing
    // comma, are dropped.
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t comma = text.find(',', at);
      if (comma == std::string::npos) comma = text.size();
      const std::string one = Trimmed(text.substr(at, comma - at));
      if (!one.empty()) entries.push_back(one);
      at = comma + 1;
    }
  }
  const bool useTls = settings.m_iTls == SARNCTL_TLS_CFG ? TlsFromCfg(cfg)
                                                          : settings.m_iTls == SARNCTL_TLS_ON;
  for (const std::string& e : entries) {
    SarnCtlAddress a;
    // Tested before the search for a colon, which would take the prefix for a host name. Neither
    // port nor TLS is set for a socket path.
    if (e.compare(0, 5, "unix:") == 0) {
      a.m_strUnixPath = e.substr(5);
      if (a.m_strUnixPath.empty()) {
        *err = "bad MDP address '" + e + "' (no socket path)";
        return false;
      }
      addrs->push_back(a);
      continue;
    }
    a.m_bTls = useTls;
    a.m_usPort = defaultPort;
    const std::size_t colon = e.rfind(':');
    a.m_strHost = e.substr(0, colon);
    // The default port stays when there is no colon. "hub:" is refused, since an empty port is no
    // port.
    if (colon != std::string::npos && !ParsePort(e.substr(colon + 1), &a.m_usPort)) {
      *err = "bad MDP address '" + e + "' (expected HOST or HOST:PORT)";
      return false;
    }
    if (a.m_strHost.empty()) {
      *err = "bad MDP address '" + e + "' (no host)";
      return false;
    }
    addrs->push_back(a);
  }

  *tls = SARN_SSL_Option();
  if (!useTls) return true;
  std::string dir = settings.m_strTlsDir;
  if (dir.empty()) {
    auto rel = cfg.find("SarnSslCfgPath");
    const std::string etc = FolderOf(cfgPath.empty() ? std::string("./sarn.cfg") : cfgPath);
    // SarnSslCfgPath is taken relative to the folder of sarn.cfg: "tls" beside /opt/s/etc/sarn.cfg
    // gives /opt/s/etc/tls. A folder from the command line is used as it stands.
    dir = rel != cfg.end() && !rel->second.empty() ? etc + "/" + rel->second : etc + "/ssl";
  }
  if (tls->initialize(dir, "option.xml") != 0) {
    *err = "cannot load the TLS settings " + dir + "/option.xml";
    return false;
  }
  tls->enable_ssl(true);
  return true;
}
