#ifndef SARN_TOOLS_MDPD_MDPD_CLAIMS_H_
#define SARN_TOOLS_MDPD_MDPD_CLAIMS_H_

// The federation's view of the claims bucket: every process handle claimed
// by a domain, and every domain's record, as the bucket's watcher last
// reported them.  Written by the watcher thread, read by the reactor thread;
// every call takes the table's own lock.
//
// Bucket keys:
//   h.<handle>  a claimed process handle, value "<domain> <procId> <peer> <endpoint>"
//               (peer: the process's address text; endpoint: the index of the
//               domain's listening endpoint it came through)
//   d.<domain>  a domain's record, value its endpoints' texts joined by ','
// A key unseen for the expiry time counts as gone, as the bucket itself
// drops it then.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct MdpdClaim {
  std::string m_strDomain;
  unsigned short m_usProcID = 0;
  std::string m_strPeer;
  unsigned int m_ulEndpoint = 0;
  std::uint64_t m_ulFirstRev = 0;  // bucket revision at which the table first saw it
  std::uint64_t m_ulSeenMs = 0;    // last write, on the steady clock
};

// Claim values, both ways.  Parse is false for a malformed value.
std::string MdpdClaimValue(const std::string& domain, unsigned short procId,
                           const std::string& peer, unsigned int endpoint);
bool MdpdParseClaimValue(const std::string& value, MdpdClaim* out);
std::string MdpdHandleKey(unsigned short handle);

class MdpdClaimTable {
 public:
  // own: this MDP's domain; expiryMs: how long an unrefreshed key lives.
  MdpdClaimTable(const std::string& own, std::uint64_t expiryMs);

  // Watcher side.  key/value as in the bucket; rev its revision; seenMs the
  // steady-clock time of its last write.  Unknown keys are ignored.
  void Put(const std::string& key, const std::string& value, std::uint64_t rev,
           std::uint64_t seenMs);
  void Remove(const std::string& key, std::uint64_t rev);
  // The revision the table has seen up to (every key of lower or equal
  // revision is in it); wakes WaitRevision.
  void SeenRevision(std::uint64_t rev);
  // True once the table has seen rev, within timeoutMs.
  bool WaitRevision(std::uint64_t rev, std::uint64_t timeoutMs);
  // The watcher received something at nowMs.  Once called, claims age only
  // while the watcher is heard from (every domain writes its record every
  // period, a third of the expiry): a watcher that lost its consumer (a
  // NATS node gone, a cut) leaves the last view standing instead of letting
  // every claim expire.
  void WatcherAlive(std::uint64_t nowMs);

  // Reactor side; nowMs on the steady clock.  Only claims of other domains
  // that have not expired count.
  bool HeldElsewhere(unsigned short handle, std::uint64_t nowMs) const;
  // Another domain holds a claim of procId first seen below beforeRev
  // (0: any).
  bool InstanceElsewhere(unsigned short procId, std::uint64_t beforeRev,
                         std::uint64_t nowMs) const;
  // The domain holding handle for procId elsewhere.
  bool FindElsewhere(unsigned short procId, unsigned short handle, std::uint64_t nowMs,
                     std::string* domain) const;
  // Handles of procId held elsewhere, ascending, with their domains.
  std::vector<std::pair<unsigned short, MdpdClaim>> InstancesElsewhere(unsigned short procId,
                                                                      std::uint64_t nowMs) const;
  // Live domains other than this one: name -> endpoint texts, and the
  // claims per endpoint index.
  struct Domain {
    std::vector<std::string> m_vecEndpoints;
    std::vector<unsigned int> m_vecCounts;
  };
  std::map<std::string, Domain> DomainsElsewhere(std::uint64_t nowMs) const;
  // The claim of handle, whichever domain holds it.
  bool Lookup(unsigned short handle, std::uint64_t nowMs, MdpdClaim* out) const;

 private:
  bool Fresh(std::uint64_t seenMs, std::uint64_t nowMs) const {
    if (m_ulAliveMs != 0 && nowMs > m_ulAliveMs + m_ulExpiryMs / 3) nowMs = m_ulAliveMs + m_ulExpiryMs / 3;
    return nowMs < seenMs || nowMs - seenMs < m_ulExpiryMs;
  }

  const std::string m_strOwn;
  const std::uint64_t m_ulExpiryMs;
  mutable std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::map<unsigned short, MdpdClaim> m_mapHandles;
  struct DomainRec {
    std::vector<std::string> m_vecEndpoints;
    std::uint64_t m_ulSeenMs = 0;
  };
  std::map<std::string, DomainRec> m_mapDomains;
  std::uint64_t m_ulSeenRev = 0;
  std::uint64_t m_ulAliveMs = 0;  // 0: not told, claims age with the clock
};

#endif  // SARN_TOOLS_MDPD_MDPD_CLAIMS_H_
