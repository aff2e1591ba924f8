/*
 * Routes by two atomic pointer tables, one indexed by handle and one by process id, which the
 * loops read without a lock and which change only under m_mutex. An instance list is copied,
 * altered and published anew; the list it replaces waits in m_vecRetired until the grace object
 * lets it go. Live counts and encoded query answers sit in plain maps under the same mutex and
 * must move in step with registration and leaving. ReplaceProc, NextFreeHandle, Count, Uncount and
 * the methods ending in Locked expect the caller to hold that mutex.
 */
#include "mdpd/mdpd_router.h"

#include <algorithm>

#include "frame/codec.h"
#include "mdpd/mdpd_conn.h"
#include "mdpd/mdpd_grace.h"

namespace {
// One slot for each unsigned short value, so handles and process ids index the tables without a
// range check.
const unsigned int kSlots = 65536;
}  // namespace

MdpdRouter::MdpdRouter(MdpdGrace* grace)
    : m_pGrace(grace),
      m_apByHandle(new std::atomic<MdpdConn*>[kSlots]),
      m_apByProc(new std::atomic<ProcEntry*>[kSlots]),
      m_usNextDynamic(MDPD_FIRST_DYNAMIC_HANDLE) {
  for (unsigned int i = 0; i < kSlots; ++i) {
    m_apByHandle[i].store(nullptr, std::memory_order_relaxed);
    m_apByProc[i].store(nullptr, std::memory_order_relaxed);
  }
}

MdpdRouter::~MdpdRouter() {
  // Takes no lock and asks for no grace period, so every reader must have finished. The
  // connections are not owned here.
  for (unsigned int i = 0; i < kSlots; ++i) delete m_apByProc[i].load();
  for (auto& r : m_vecRetired) delete r.second;
}

// Tries each handle from 10001 to 65535 at most once, 55535 in all, and returns 0 when none is
// free.
unsigned short MdpdRouter::NextFreeHandle() {
  const unsigned int span = 65536 - MDPD_FIRST_DYNAMIC_HANDLE;
  for (unsigned int i = 0; i < span; ++i) {
    unsigned short h = m_usNextDynamic;
    // Wraps explicitly: 65535 + 1 would become 0, the value that means no handle.
    m_usNextDynamic = h == 65535 ? MDPD_FIRST_DYNAMIC_HANDLE : static_cast<unsigned short>(h + 1);
    if (m_apByHandle[h].load(std::memory_order_relaxed) == nullptr &&
        (m_pForeign == nullptr || !m_pForeign->HandleHeldElsewhere(h)))
      return h;
  }
  return 0;
}

void MdpdRouter::ReplaceProc(unsigned short procId, std::vector<MdpdConn*> instances) {
  ProcEntry* fresh = nullptr;
  ProcEntry* old = m_apByProc[procId].load(std::memory_order_relaxed);
  if (!instances.empty()) {
    fresh = new ProcEntry();
    fresh->m_vecInstances = std::move(instances);
    // Keeps the rotation going across a change of instances. A position beyond a shortened list
    // does no harm, since PickInstance reduces it modulo the size.
    if (old != nullptr) fresh->m_ulNext.store(old->m_ulNext.load(std::memory_order_relaxed));
  }
  m_apByProc[procId].store(fresh, std::memory_order_release);
  // The ticket is taken after the store: a reader could still pick up the old entry after an
  // earlier ticket.
  if (old != nullptr) m_vecRetired.emplace_back(m_pGrace->Retire(), old);
}

MdpdGrant MdpdRouter::Register(MdpdConn* conn, unsigned short procId, unsigned short requested) {
  std::lock_guard<std::mutex> lock(m_mutex);
  CollectLocked();
  MdpdGrant grant;
  if (requested != 0) {
    MdpdConn* holder = m_apByHandle[requested].load(std::memory_order_relaxed);
    bool takeOver = holder != nullptr &&
                    (holder->PeerGone() || (holder->ProcId() == procId && holder->IsLeaving()));
    if (takeOver) {
      UnregisterLocked(holder);
      grant.m_pDisplaced = holder;
      holder = nullptr;
    }
    if (holder == nullptr) {
      grant.m_usHandle = requested;
      grant.m_ucFlags |= MDPD_REG_FLAG_HANDLE_FREE;
    }
  } else {
    grant.m_ucFlags |= MDPD_REG_FLAG_HANDLE_FREE;
  }
  // Still 0 for a requested 0 or a requested handle that stays held.
  if (grant.m_usHandle == 0) grant.m_usHandle = NextFreeHandle();

  // Read after the takeover, which may have replaced this entry: a displaced holder is then
  // neither counted as another instance nor copied into the new list.
  const ProcEntry* entry = m_apByProc[procId].load(std::memory_order_relaxed);
  bool sole = true;
  if (entry != nullptr)
    for (MdpdConn* other : entry->m_vecInstances) sole = sole && !other->IsLive();
  if (sole) grant.m_ucFlags |= MDPD_REG_FLAG_SOLE_INSTANCE;
  // No takeover can have happened on this path, as one always grants the requested handle.
  if (grant.m_usHandle == 0) return grant;

  // The connection's fields before the table entries that lead to it.
  conn->SetRegistration(procId, grant.m_usHandle);
  std::vector<MdpdConn*> instances;
  if (entry != nullptr) instances = entry->m_vecInstances;
  instances.push_back(conn);
  ReplaceProc(procId, std::move(instances));
  m_apByHandle[grant.m_usHandle].store(conn, std::memory_order_release);
  // A connection marked leaving before it registered is never counted, and UnregisterLocked skips
  // it likewise.
  if (!conn->IsLeaving()) Count(conn);
  return grant;
}

void MdpdRouter::Count(const MdpdConn* conn) {
  QueryEntry& q = m_mapQuery[conn->ProcId()];
  ++q.m_ulLive;
  q.m_bHandlesValid = false;
  ++m_mapLivePerEndpoint[conn->EndpointIndex()];
}

// Needs conn's process id, so it runs before ClearRegistration. Going from 2 live to 1 only marks
// the encoded list stale; from 1 to 0 drops the entry, list included.
void MdpdRouter::Uncount(const MdpdConn* conn) {
  auto q = m_mapQuery.find(conn->ProcId());
  if (q != m_mapQuery.end() && --q->second.m_ulLive == 0)
    m_mapQuery.erase(q);
  else if (q != m_mapQuery.end())
    q->second.m_bHandlesValid = false;
  auto it = m_mapLivePerEndpoint.find(conn->EndpointIndex());
  if (it != m_mapLivePerEndpoint.end() && --it->second == 0) m_mapLivePerEndpoint.erase(it);
}

void MdpdRouter::Unregister(MdpdConn* conn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnregisterLocked(conn);
  CollectLocked();
}

void MdpdRouter::UnregisterLocked(MdpdConn* conn) {
  // A holder displaced by Register comes here again when its connection is closed.
  if (!conn->IsRegistered()) return;
  if (m_apByHandle[conn->Handle()].load(std::memory_order_relaxed) == conn)
    m_apByHandle[conn->Handle()].store(nullptr, std::memory_order_release);
  if (!conn->IsLeaving()) Uncount(conn);
  const ProcEntry* entry = m_apByProc[conn->ProcId()].load(std::memory_order_relaxed);
  if (entry != nullptr) {
    std::vector<MdpdConn*> v = entry->m_vecInstances;
    v.erase(std::remove(v.begin(), v.end(), conn), v.end());
    if (v.size() != entry->m_vecInstances.size()) ReplaceProc(conn->ProcId(), std::move(v));
  }
  conn->ClearRegistration();
}

// The table entries stay: FindByHandle still finds a leaving connection, while PickInstance passes
// it by.
void MdpdRouter::MarkLeaving(MdpdConn* conn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (conn->IsLeaving()) return;
  if (conn->IsRegistered()) Uncount(conn);
  conn->SetLeaving();
}

// Ignores backlogs, which lets Route tell a missing process from one whose instances are all full.
bool MdpdRouter::HasLiveInstance(unsigned short procId) const {
  const ProcEntry* entry = m_apByProc[procId].load(std::memory_order_acquire);
  if (entry == nullptr) return false;
  for (const MdpdConn* c : entry->m_vecInstances)
    if (!c->IsLeaving()) return true;
  return false;
}

MdpdConn* MdpdRouter::FindByHandle(unsigned short procId, unsigned short handle) const {
  MdpdConn* c = m_apByHandle[handle].load(std::memory_order_acquire);
  return c != nullptr && c->ProcId() == procId ? c : nullptr;
}

MdpdConn* MdpdRouter::FindHolder(unsigned short handle) const {
  return m_apByHandle[handle].load(std::memory_order_acquire);
}

// With 3 instances and position 2 the order tried is 2, 0, 1; if 0 is taken, the next search
// starts at 1. Concurrent callers may pick the same instance, which costs only balance. Room is
// checked but not reserved.
MdpdConn* MdpdRouter::PickInstance(unsigned short procId, std::size_t bytes) {
  const ProcEntry* entry = m_apByProc[procId].load(std::memory_order_acquire);
  if (entry == nullptr) return nullptr;
  const std::size_t n = entry->m_vecInstances.size();
  const std::size_t start = entry->m_ulNext.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t idx = (start + i) % n;
    MdpdConn* c = entry->m_vecInstances[idx];
    if (c->IsLeaving() || !c->HasRoomFor(bytes)) continue;
    entry->m_ulNext.store(idx + 1, std::memory_order_relaxed);
    return c;
  }
  return nullptr;
}

std::string MdpdRouter::ProcHandlesPayload(unsigned short procId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapQuery.find(procId);
  if (it == m_mapQuery.end()) return std::string();
  QueryEntry& q = it->second;
  if (!q.m_bHandlesValid) {
    q.m_strHandles = EncodeHandleGroups(HandleGroupsLocked(procId));
    q.m_bHandlesValid = true;
  }
  return q.m_strHandles;
}

std::map<std::string, std::vector<unsigned short>> MdpdRouter::HandleGroups(
    unsigned short procId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return HandleGroupsLocked(procId);
}

std::map<std::string, std::vector<unsigned short>> MdpdRouter::HandleGroupsLocked(
    unsigned short procId) const {
  std::map<std::string, std::vector<unsigned short>> groups;
  const ProcEntry* entry = m_apByProc[procId].load(std::memory_order_relaxed);
  if (entry == nullptr) return groups;
  for (const MdpdConn* c : entry->m_vecInstances)
    if (!c->IsLeaving()) groups[c->PeerText()].push_back(c->Handle());
  // Instances are listed in order of registration, not of handle.
  for (auto& group : groups) std::sort(group.second.begin(), group.second.end());
  return groups;
}

// A group with an 8-byte text and handles 10001 and 10002 takes 4 + 8 + 2 + 4 = 18 bytes.
std::string MdpdRouter::EncodeHandleGroups(
    const std::map<std::string, std::vector<unsigned short>>& groups) {
  std::string out;
  unsigned char be[4];
  for (const auto& group : groups) {
    SarnPutBe32(be, static_cast<unsigned int>(group.first.size()));
    out.append(reinterpret_cast<const char*>(be), 4);
    out += group.first;
    SarnPutBe16(be, static_cast<unsigned short>(group.second.size()));
    out.append(reinterpret_cast<const char*>(be), 2);
    for (unsigned short h : group.second) {
      SarnPutBe16(be, h);
      out.append(reinterpret_cast<const char*>(be), 2);
    }
  }
  return out;
}

std::vector<unsigned int> MdpdRouter::LiveCountPerEndpoint(std::size_t endpoints) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<unsigned int> counts(endpoints, 0);
  // Connections of the admin socket are counted under an index beyond the endpoints and are left
  // out here.
  for (const auto& kv : m_mapLivePerEndpoint)
    if (kv.first < endpoints) counts[kv.first] = kv.second;
  return counts;
}

// Includes leaving connections. The lock is gone when the caller uses the pointers; the grace
// period keeps them valid.
std::vector<MdpdConn*> MdpdRouter::Registered() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<MdpdConn*> out;
  for (unsigned int h = 0; h < kSlots; ++h)
    if (MdpdConn* c = m_apByHandle[h].load(std::memory_order_relaxed)) out.push_back(c);
  return out;
}

void MdpdRouter::Collect() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CollectLocked();
}

void MdpdRouter::CollectLocked() {
  // Deletes as it tests, which works because remove_if applies it exactly once to each element.
  auto passed = [this](const std::pair<std::uint64_t, ProcEntry*>& r) {
    if (!m_pGrace->Passed(r.first)) return false;
    delete r.second;
    return true;
  };
  m_vecRetired.erase(std::remove_if(m_vecRetired.begin(), m_vecRetired.end(), passed),
                     m_vecRetired.end());
}
