#ifndef SARN_LINK_MDP_ADDR_H_
#define SARN_LINK_MDP_ADDR_H_

// The addresses of MDP the link tries, in order.  The runtime fills the list
// from sarn.cfg or from the list an application gives (the runtime's config);
// the link reads it when it connects and reconnects.

#include <ace/INET_Addr.h>

#include <list>

// One address of MDP to try, with its SSL mode (0 off).  Every entry the
// runtime builds has bSSL 0.
struct MdpAddr_SSL {
  ACE_INET_Addr MdpAddr;
  int bSSL = 0;
};

// Used on the reactor thread only.
extern std::list<MdpAddr_SSL> g_lstMdpAddr;

#endif  // SARN_LINK_MDP_ADDR_H_
