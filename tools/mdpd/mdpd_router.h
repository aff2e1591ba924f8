#ifndef SARN_TOOLS_MDPD_MDPD_ROUTER_H_
#define SARN_TOOLS_MDPD_MDPD_ROUTER_H_

// The registration table of sarn-mdpd: which connection holds which process
// handle, the registered instances of each process id, and the choice of an
// instance for frames addressed by process id only.
//
// Handles are unique within the MDP.  A connection is live while it is
// registered, has not sent an exit notice (leaving) and its peer has not
// closed the connection.
//
// Every event loop routes through the one table.  Changes and the queries
// (Register, Unregister, MarkLeaving, ProcHandlesPayload,
// LiveCountPerEndpoint, Registered) are serialised by a lock, so
// registrations on several loops have the outcomes of some order of them
// on one loop.  FindByHandle, FindHolder, PickInstance and HasLiveInstance
// take no lock: they read entries published with atomics, and what a change
// takes out of reach is freed after a grace period (mdpd_grace.h).  The answers
// to the MDP's queries come from counts and encoded lists kept up to date
// on registration, exit notice and close, so that a query costs no system
// call per connection: a connection counts as live here until its close
// has been read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class MdpdConn;
class MdpdGrace;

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
  // grace: the grace periods of the loops that read the table.
  explicit MdpdRouter(MdpdGrace* grace);
  ~MdpdRouter();
  MdpdRouter(const MdpdRouter&) = delete;
  MdpdRouter& operator=(const MdpdRouter&) = delete;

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

  // Marks conn as leaving (its exit notice came).
  void MarkLeaving(MdpdConn* conn);

  // True when procId has a registered instance that is not leaving.
  bool HasLiveInstance(unsigned short procId) const;

  // The connection holding handle when it is registered for procId, else
  // null.
  MdpdConn* FindByHandle(unsigned short procId, unsigned short handle) const;
  // The connection holding handle, whatever its process id, else null.
  MdpdConn* FindHolder(unsigned short handle) const;

  // Round-robin over the live, not leaving instances of procId whose backlog
  // has room for bytes more; null when none has.
  MdpdConn* PickInstance(unsigned short procId, std::size_t bytes);

  // The payload of the process handle query (3317) for procId: for each
  // peer address text of its live instances, in text order, a big-endian
  // 32-bit length, the text, a big-endian 16-bit count and the handles
  // (16-bit big-endian, ascending).  Kept until procId's instances change.
  std::string ProcHandlesPayload(unsigned short procId);
  // The live instances' handles of procId by peer address text, and the
  // payload above made of such groups.
  std::map<std::string, std::vector<unsigned short>> HandleGroups(unsigned short procId) const;
  static std::string EncodeHandleGroups(
      const std::map<std::string, std::vector<unsigned short>>& groups);

  // Live registered connections per endpoint index (endpoints entries).
  std::vector<unsigned int> LiveCountPerEndpoint(std::size_t endpoints) const;

  // Every registered connection, in handle order.
  std::vector<MdpdConn*> Registered() const;

  // Frees what changes took out of reach once its grace period is over.
  void Collect();

 private:
  // The instances of one process id; replaced, never changed, once published.
  struct ProcEntry {
    std::vector<MdpdConn*> m_vecInstances;
    mutable std::atomic<std::size_t> m_ulNext{0};  // round-robin position
  };
  // What the queries of one process id answer; under the lock.
  struct QueryEntry {
    unsigned int m_ulLive = 0;  // instances not leaving
    std::string m_strHandles;   // ProcHandlesPayload, when m_bHandlesValid
    bool m_bHandlesValid = false;
  };

  unsigned short NextFreeHandle();
  void UnregisterLocked(MdpdConn* conn);
  std::map<std::string, std::vector<unsigned short>> HandleGroupsLocked(unsigned short procId) const;
  // Publishes instances as procId's entry (none when empty) and retires the
  // entry it replaces.
  void ReplaceProc(unsigned short procId, std::vector<MdpdConn*> instances);
  void CollectLocked();
  // conn starts or stops counting as live (registered and not leaving).
  void Count(const MdpdConn* conn);
  void Uncount(const MdpdConn* conn);

  MdpdGrace* m_pGrace;
  mutable std::mutex m_mutex;
  std::unique_ptr<std::atomic<MdpdConn*>[]> m_apByHandle;      // index: handle
  std::unique_ptr<std::atomic<ProcEntry*>[]> m_apByProc;       // index: process id
  std::vector<std::pair<std::uint64_t, ProcEntry*>> m_vecRetired;  // ticket, entry
  unsigned short m_usNextDynamic;
  const MdpdForeignClaims* m_pForeign = nullptr;
  // Live connections by endpoint index (any index: the admin socket's too).
  std::map<std::size_t, unsigned int> m_mapLivePerEndpoint;
  std::map<unsigned short, QueryEntry> m_mapQuery;
};

#endif  // SARN_TOOLS_MDPD_MDPD_ROUTER_H_
