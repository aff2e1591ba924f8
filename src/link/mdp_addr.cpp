/*
 * Defines the one list of MDP addresses, which starts out empty.
 */
#include "link/mdp_addr.h"

std::list<MdpAddr_SSL> g_lstMdpAddr;
