#ifndef SARN_TOOLS_MDPD_MDPD_ROUTER_H_
#define SARN_TOOLS_MDPD_MDPD_ROUTER_H_

// The registration table of sarn-mdpd: which connection holds which process
// handle, the registered instances of each process id, and the choice of an
// instance for frames addressed by process id only.
//
// Handles are unique within the MDP.  A connection is live while it is
// registered, has not sent an exit notice (leaving) and its peer has not
// closed the connection.

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class MdpdConn;

// Registration answer flags (body offset 6).
const unsigned char MDPD_REG_FLAG_SOLE_INSTANCE = 0x01;  // no other live instance
const unsigned char MDPD_REG_FLAG_HANDLE_FREE = 0x02;    // requested handle was free

// First handle handed out for a request of handle 0.
const unsigned short MDPD_FIRST_DYNAMIC_HANDLE = 10001;

// Claims held by other MDP domains of a federation (mdpd_federation.h).
class MdpdForeignClaims {
 public:
  // Another domain holds handle.
  virtual bool HandleHeldElsewhere(unsigned short handle) const = 0;

 protected:
  ~MdpdForeignClaims() = default;
};

struct MdpdGrant {
  unsigned short m_usHandle = 0;  // 0: no handle left, registration failed
  unsigned char m_ucFlags = 0;
  MdpdConn* m_pDisplaced = nullptr;  // former holder that lost the handle
};

class MdpdRouter {
 public:
  MdpdRouter();

  // Registers conn (not yet registered) for procId.  A requested handle is
  // granted when nobody holds it, or when its holder's peer has closed, or
  // when its holder is a leaving or closed connection of the same process
  // id; that former holder is unregistered and returned in m_pDisplaced.
  // Otherwise, and for a requested 0, the next free handle from 10001 upward
  // is granted (rotating, so a freed handle is not reused at once) and, for a
  // non-zero request, MDPD_REG_FLAG_HANDLE_FREE is left clear.  Records the
  // registration in conn.
  // With foreign claims set, the next free handle also passes by the
  // handles other domains hold (a requested handle and the flags are the
  // federation's to settle, see MdpdServer::FederateRegistration).
  MdpdGrant Register(MdpdConn* conn, unsigned short procId, unsigned short requested);

  // The other domains' claims, or null (the default) for an MDP on its own.
  void SetForeignClaims(const MdpdForeignClaims* foreign) { m_pForeign = foreign; }

  // Removes conn's registration, if any.
  void Unregister(MdpdConn* conn);

  // The connection holding handle when it is registered for procId, else
  // null.
  MdpdConn* FindByHandle(unsigned short procId, unsigned short handle) const;

  // Round-robin over the live, not leaving instances of procId whose backlog
  // has room for bytes more; null when none has.
  MdpdConn* PickInstance(unsigned short procId, std::size_t bytes);

  // Handles of the live instances of procId, grouped by peer address text,
  // each group in ascending order.
  std::map<std::string, std::vector<unsigned short>> LiveHandles(unsigned short procId) const;

  // Live registered connections per endpoint index (endpoints entries).
  std::vector<unsigned int> LiveCountPerEndpoint(std::size_t endpoints) const;

  // Every registered connection, in handle order.
  std::vector<MdpdConn*> Registered() const;

 private:
  struct ProcEntry {
    std::vector<MdpdConn*> m_vecInstances;
    std::size_t m_ulNext = 0;  // round-robin position
  };

  unsigned short NextFreeHandle();

  std::vector<MdpdConn*> m_vecByHandle;  // index: handle
  std::unordered_map<unsigned short, ProcEntry> m_mapByProc;
  unsigned short m_usNextDynamic;
  const MdpdForeignClaims* m_pForeign = nullptr;
};

#endif  // SARN_TOOLS_MDPD_MDPD_ROUTER_H_
