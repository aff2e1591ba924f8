#ifndef SARN_SRC_LINK_MDP_ANSWER_H_
#define SARN_SRC_LINK_MDP_ANSWER_H_

// Readers of MDP's answers to the two MDP queries (MsgType 29): the payload
// after SenderModule and ReceiverModule, total bytes long, as MDP sent it.
// Nothing is read outside [payload, payload + total).

#include <list>
#include <map>
#include <string>

#include "sarn/link.h"

// Process handle query (CmdCode 3317): groups of a big-endian 32-bit text
// length, the text (the peer address), a big-endian 16-bit count and that
// many big-endian 16-bit handles, one after the other; a tail shorter than
// five bytes is ignored.  Each group is inserted into handles (an address
// already there keeps its first list).  total, or -1 after logging a group
// that runs past the payload; handles is cleared then.
int SarnReadProcHandles(const unsigned char* payload, int total,
                        std::map<std::string, std::list<unsigned short>>& handles);

// Connection query (CmdCode 3327): records of a big-endian 32-bit count, a
// big-endian 32-bit text length and the text, appended to conns; reading
// stops at a record that does not fit.  The sum of the counts read, added up
// in 64 bits; -1 after logging when it does not fit in an int (nothing is
// appended to conns then).
int SarnReadMdpConInfo(const unsigned char* payload, unsigned int total,
                       std::list<_MDPCONINFO>& conns);

#endif  // SARN_SRC_LINK_MDP_ANSWER_H_
