#include "mdpd/mdpd_router.h"

#include <algorithm>

#include "frame/codec.h"
#include "mdpd/mdpd_conn.h"

MdpdRouter::MdpdRouter() : m_vecByHandle(65536, nullptr), m_usNextDynamic(MDPD_FIRST_DYNAMIC_HANDLE) {}

unsigned short MdpdRouter::NextFreeHandle() {
  const unsigned int span = 65536 - MDPD_FIRST_DYNAMIC_HANDLE;
  for (unsigned int i = 0; i < span; ++i) {
    unsigned short h = m_usNextDynamic;
    m_usNextDynamic = h == 65535 ? MDPD_FIRST_DYNAMIC_HANDLE : static_cast<unsigned short>(h + 1);
    if (m_vecByHandle[h] == nullptr && (m_pForeign == nullptr || !m_pForeign->HandleHeldElsewhere(h)))
      return h;
  }
  return 0;
}

MdpdGrant MdpdRouter::Register(MdpdConn* conn, unsigned short procId, unsigned short requested) {
  MdpdGrant grant;
  if (requested != 0) {
    MdpdConn* holder = m_vecByHandle[requested];
    bool takeOver = holder != nullptr &&
                    (holder->PeerGone() || (holder->ProcId() == procId && holder->IsLeaving()));
    if (takeOver) {
      Unregister(holder);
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
  if (grant.m_usHandle == 0) grant.m_usHandle = NextFreeHandle();

  ProcEntry& entry = m_mapByProc[procId];
  bool sole = true;
  for (MdpdConn* other : entry.m_vecInstances) sole = sole && !other->IsLive();
  if (sole) grant.m_ucFlags |= MDPD_REG_FLAG_SOLE_INSTANCE;
  if (grant.m_usHandle == 0) return grant;

  m_vecByHandle[grant.m_usHandle] = conn;
  entry.m_vecInstances.push_back(conn);
  conn->SetRegistration(procId, grant.m_usHandle);
  if (!conn->IsLeaving()) {
    ++entry.m_ulLive;
    entry.m_bHandlesValid = false;
    ++m_mapLivePerEndpoint[conn->EndpointIndex()];
  }
  return grant;
}

void MdpdRouter::Uncount(ProcEntry* entry, const MdpdConn* conn) {
  --entry->m_ulLive;
  entry->m_bHandlesValid = false;
  auto it = m_mapLivePerEndpoint.find(conn->EndpointIndex());
  if (it != m_mapLivePerEndpoint.end() && --it->second == 0) m_mapLivePerEndpoint.erase(it);
}

void MdpdRouter::Unregister(MdpdConn* conn) {
  if (!conn->IsRegistered()) return;
  if (m_vecByHandle[conn->Handle()] == conn) m_vecByHandle[conn->Handle()] = nullptr;
  auto it = m_mapByProc.find(conn->ProcId());
  if (it != m_mapByProc.end()) {
    if (!conn->IsLeaving()) Uncount(&it->second, conn);
    std::vector<MdpdConn*>& v = it->second.m_vecInstances;
    v.erase(std::remove(v.begin(), v.end(), conn), v.end());
    if (v.empty()) m_mapByProc.erase(it);
  }
  conn->ClearRegistration();
}

void MdpdRouter::MarkLeaving(MdpdConn* conn) {
  if (conn->IsLeaving()) return;
  if (conn->IsRegistered()) {
    auto it = m_mapByProc.find(conn->ProcId());
    if (it != m_mapByProc.end()) Uncount(&it->second, conn);
  }
  conn->SetLeaving();
}

bool MdpdRouter::HasLiveInstance(unsigned short procId) const {
  auto it = m_mapByProc.find(procId);
  return it != m_mapByProc.end() && it->second.m_ulLive > 0;
}

MdpdConn* MdpdRouter::FindByHandle(unsigned short procId, unsigned short handle) const {
  MdpdConn* c = m_vecByHandle[handle];
  return c != nullptr && c->ProcId() == procId ? c : nullptr;
}

MdpdConn* MdpdRouter::PickInstance(unsigned short procId, std::size_t bytes) {
  auto it = m_mapByProc.find(procId);
  if (it == m_mapByProc.end()) return nullptr;
  ProcEntry& entry = it->second;
  const std::size_t n = entry.m_vecInstances.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t idx = (entry.m_ulNext + i) % n;
    MdpdConn* c = entry.m_vecInstances[idx];
    if (c->IsLeaving() || !c->HasRoomFor(bytes)) continue;
    entry.m_ulNext = idx + 1;
    return c;
  }
  return nullptr;
}

const std::string& MdpdRouter::ProcHandlesPayload(unsigned short procId) {
  auto it = m_mapByProc.find(procId);
  if (it == m_mapByProc.end()) return m_strEmpty;
  ProcEntry& entry = it->second;
  if (entry.m_bHandlesValid) return entry.m_strHandles;
  entry.m_strHandles = EncodeHandleGroups(HandleGroups(procId));
  entry.m_bHandlesValid = true;
  return entry.m_strHandles;
}

std::map<std::string, std::vector<unsigned short>> MdpdRouter::HandleGroups(
    unsigned short procId) const {
  std::map<std::string, std::vector<unsigned short>> groups;
  auto it = m_mapByProc.find(procId);
  if (it == m_mapByProc.end()) return groups;
  for (const MdpdConn* c : it->second.m_vecInstances)
    if (!c->IsLeaving()) groups[c->PeerText()].push_back(c->Handle());
  for (auto& group : groups) std::sort(group.second.begin(), group.second.end());
  return groups;
}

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
  std::vector<unsigned int> counts(endpoints, 0);
  for (const auto& kv : m_mapLivePerEndpoint)
    if (kv.first < endpoints) counts[kv.first] = kv.second;
  return counts;
}

std::vector<MdpdConn*> MdpdRouter::Registered() const {
  std::vector<MdpdConn*> out;
  for (MdpdConn* c : m_vecByHandle)
    if (c != nullptr) out.push_back(c);
  return out;
}
