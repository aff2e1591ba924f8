#ifndef SARN_TOOLS_SARNCTL_SARNCTL_CONFIG_H_
#define SARN_TOOLS_SARNCTL_SARNCTL_CONFIG_H_

// Where sarnctl finds the MDP: the same address list and TLS settings as a
// process, from sarn.cfg (MDPAddress, MDPTrustPort, MDPTls, SarnSslCfgPath)
// or from the command line.

#include <string>
#include <vector>

#include "sarnctl/sarnctl_link.h"
#include "sock/sock.h"

const unsigned short SARNCTL_DEFAULT_MDP_PORT = 31095;

// Whether sarnctl connects with TLS.
enum { SARNCTL_TLS_CFG = -1, SARNCTL_TLS_OFF = 0, SARNCTL_TLS_ON = 1 };

struct SarnCtlSettings {
  std::vector<std::string> m_vecMdp;  // --mdp HOST[:PORT] or unix:PATH; replaces MDPAddress
  // --tls (SARNCTL_TLS_ON) or --no-tls (SARNCTL_TLS_OFF); SARNCTL_TLS_CFG
  // follows MDPTls of sarn.cfg.
  int m_iTls = SARNCTL_TLS_CFG;
  std::string m_strTlsDir;            // --tls-dir: folder of option.xml
  std::string m_strConfig;            // --config; empty: $SARN/etc/sarn.cfg
};

// The address list and the TLS option.  Addresses come from m_vecMdp (a
// missing port is MDPTrustPort of sarn.cfg, else 31095; "unix:PATH" is the
// Unix-domain admin socket of sarn-mdpd, never TLS), else from
// MDPAddress (comma-separated) and MDPTrustPort of sarn.cfg.  Every address
// is TLS with m_iTls SARNCTL_TLS_ON, or with SARNCTL_TLS_CFG when MDPTls of
// sarn.cfg is on (as for a process: an integer above 0, or a value that is
// no integer).  With TLS option.xml is read from m_strTlsDir, else from
// SarnSslCfgPath (relative to the folder of sarn.cfg), else from the ssl
// folder beside sarn.cfg.
// False with one line in err when there is no address, a value is
// malformed or option.xml cannot be loaded.
bool SarnCtlResolve(const SarnCtlSettings& settings, std::vector<SarnCtlAddress>* addrs,
                    SARN_SSL_Option* tls, std::string* err);

#endif  // SARN_TOOLS_SARNCTL_SARNCTL_CONFIG_H_
