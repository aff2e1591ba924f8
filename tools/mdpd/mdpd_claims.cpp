/*
 * Keeps handle claims and domain records in two maps, filled from bucket keys by their prefix, and
 * answers queries on them under one mutex. Queries delete nothing: an expired entry stays in its
 * map, passed over by Fresh, until a Put replaces it or Remove erases it. A claim's first revision
 * ranks it against other claims, while its last write time decides whether it still counts. A
 * caller that needs the table to be current up to some revision blocks in WaitRevision until
 * SeenRevision reaches it.
 */
#include "mdpd/mdpd_claims.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace {

// Accepts plain decimal digits only, so a sign or blank that strtoul would take is refused: "-1"
// fails at its first character. Leading zeros pass within the ten characters. out is written only
// on success.
bool ParseNumber(const std::string& text, unsigned long maxValue, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > maxValue) return false;
  *out = v;
  return true;
}

}  // namespace

std::string MdpdClaimValue(const std::string& domain, unsigned short procId,
                           const std::string& peer, unsigned int endpoint) {
  // The parser splits on whitespace, so domain and peer must be non-empty and hold no blanks, or
  // the value will not parse back.
  return domain + " " + std::to_string(procId) + " " + peer + " " + std::to_string(endpoint);
}

bool MdpdParseClaimValue(const std::string& value, MdpdClaim* out) {
  std::istringstream in(value);
  std::string domain, proc, peer, endpoint, extra;
  // Exactly four fields are wanted, so a fifth that can be read makes the value malformed.
  if (!(in >> domain >> proc >> peer >> endpoint) || (in >> extra)) return false;
  unsigned long procId = 0, ep = 0;
  if (!ParseNumber(proc, 65535, &procId) || !ParseNumber(endpoint, 65535, &ep)) return false;
  // out is touched only after every check has passed; its revision and time are left for Put to
  // fill in.
  out->m_strDomain = domain;
  out->m_usProcID = static_cast<unsigned short>(procId);
  out->m_strPeer = peer;
  out->m_ulEndpoint = static_cast<unsigned int>(ep);
  return true;
}

std::string MdpdHandleKey(unsigned short handle) { return "h." + std::to_string(handle); }

MdpdClaimTable::MdpdClaimTable(const std::string& own, std::uint64_t expiryMs)
    : m_strOwn(own), m_ulExpiryMs(expiryMs) {}

void MdpdClaimTable::Put(const std::string& key, const std::string& value, std::uint64_t rev,
                         std::uint64_t seenMs) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (key.compare(0, 2, "h.") == 0) {
    unsigned long handle = 0;
    MdpdClaim claim;
    // A malformed key or value returns here and leaves an earlier claim of the handle as it was.
    if (!ParseNumber(key.substr(2), 65535, &handle) || handle == 0 ||
        !MdpdParseClaimValue(value, &claim))
      return;
    auto it = m_mapHandles.find(static_cast<unsigned short>(handle));
    // A refresh by the same holder keeps the revision it was first seen at.
    const bool same = it != m_mapHandles.end() && it->second.m_strDomain == claim.m_strDomain &&
                      it->second.m_usProcID == claim.m_usProcID;
    // Put by domain b at revision 40 and again at 90, a claim keeps 40; taken over by domain c at
    // 95, it starts again at 95.
    claim.m_ulFirstRev = same ? it->second.m_ulFirstRev : rev;
    claim.m_ulSeenMs = seenMs;
    m_mapHandles[static_cast<unsigned short>(handle)] = claim;
  } else if (key.compare(0, 2, "d.") == 0) {
    DomainRec& rec = m_mapDomains[key.substr(2)];
    rec.m_vecEndpoints.clear();
    std::size_t at = 0;
    // Empty pieces are skipped and take no index: "x,,y" gives x at 0 and y at 1. An empty value
    // still records the domain, with no endpoints.
    while (at < value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      if (comma > at) rec.m_vecEndpoints.push_back(value.substr(at, comma - at));
      at = comma + 1;
    }
    rec.m_ulSeenMs = seenMs;
  }
}

void MdpdClaimTable::Remove(const std::string& key, std::uint64_t) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  unsigned long handle = 0;
  if (key.compare(0, 2, "h.") == 0 && ParseNumber(key.substr(2), 65535, &handle))
    m_mapHandles.erase(static_cast<unsigned short>(handle));
  else if (key.compare(0, 2, "d.") == 0)
    m_mapDomains.erase(key.substr(2));
}

void MdpdClaimTable::SeenRevision(std::uint64_t rev) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The mark only rises, so a lower revision reported late cannot undo a wait that was already
    // satisfied.
    if (rev > m_ulSeenRev) m_ulSeenRev = rev;
  }
  m_Cond.notify_all();
}

bool MdpdClaimTable::WaitRevision(std::uint64_t rev, std::uint64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // The predicate is tested before sleeping and after each wakeup, so a timeout of 0 simply
  // reports whether rev has been seen.
  return m_Cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_ulSeenRev >= rev; });
}

void MdpdClaimTable::WatcherAlive(std::uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (nowMs > m_ulAliveMs) m_ulAliveMs = nowMs;
}

bool MdpdClaimTable::HeldElsewhere(unsigned short handle, std::uint64_t nowMs) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto it = m_mapHandles.find(handle);
  return it != m_mapHandles.end() && it->second.m_strDomain != m_strOwn &&
         Fresh(it->second.m_ulSeenMs, nowMs);
}

bool MdpdClaimTable::InstanceElsewhere(unsigned short procId, std::uint64_t beforeRev,
                                       std::uint64_t nowMs) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (const auto& kv : m_mapHandles) {
    const MdpdClaim& c = kv.second;
    // The comparison is strict, so a claim first seen exactly at beforeRev does not count as
    // earlier.
    if (c.m_usProcID == procId && c.m_strDomain != m_strOwn && Fresh(c.m_ulSeenMs, nowMs) &&
        (beforeRev == 0 || c.m_ulFirstRev < beforeRev))
      return true;
  }
  return false;
}

bool MdpdClaimTable::FindElsewhere(unsigned short procId, unsigned short handle,
                                   std::uint64_t nowMs, std::string* domain) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto it = m_mapHandles.find(handle);
  if (it == m_mapHandles.end() || it->second.m_usProcID != procId ||
      it->second.m_strDomain == m_strOwn || !Fresh(it->second.m_ulSeenMs, nowMs))
    return false;
  *domain = it->second.m_strDomain;
  return true;
}

std::vector<std::pair<unsigned short, MdpdClaim>> MdpdClaimTable::InstancesElsewhere(
    unsigned short procId, std::uint64_t nowMs) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::vector<std::pair<unsigned short, MdpdClaim>> out;
  for (const auto& kv : m_mapHandles)
    if (kv.second.m_usProcID == procId && kv.second.m_strDomain != m_strOwn &&
        Fresh(kv.second.m_ulSeenMs, nowMs))
      out.push_back(kv);
  return out;
}

std::map<std::string, MdpdClaimTable::Domain> MdpdClaimTable::DomainsElsewhere(
    std::uint64_t nowMs) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::map<std::string, Domain> out;
  for (const auto& kv : m_mapDomains) {
    if (kv.first == m_strOwn || !Fresh(kv.second.m_ulSeenMs, nowMs)) continue;
    Domain& d = out[kv.first];
    d.m_vecEndpoints = kv.second.m_vecEndpoints;
    d.m_vecCounts.assign(d.m_vecEndpoints.size(), 0);
  }
  for (const auto& kv : m_mapHandles) {
    auto it = out.find(kv.second.m_strDomain);
    // Domains were filtered first, so claims of this domain, or of one whose own record has
    // expired, find no entry and go uncounted.
    if (it == out.end() || !Fresh(kv.second.m_ulSeenMs, nowMs)) continue;
    // The index comes from the claim's text and may not fit the record: index 7 against two
    // endpoints is dropped.
    if (kv.second.m_ulEndpoint < it->second.m_vecCounts.size())
      ++it->second.m_vecCounts[kv.second.m_ulEndpoint];
  }
  return out;
}

bool MdpdClaimTable::Lookup(unsigned short handle, std::uint64_t nowMs, MdpdClaim* out) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto it = m_mapHandles.find(handle);
  if (it == m_mapHandles.end() || !Fresh(it->second.m_ulSeenMs, nowMs)) return false;
  *out = it->second;
  return true;
}
