#include "mdpd/mdpd_flow.h"

#include <algorithm>

void MdpdFlow::Changed(std::size_t before, std::size_t after) {
  m_ulTotal = m_ulTotal - before + after;
  m_ulPeak = std::max(m_ulPeak, m_ulTotal);
  if (before == 0 && after != 0) ++m_ulNonEmpty;
  if (before != 0 && after == 0) --m_ulNonEmpty;
}

bool MdpdFlow::OverShare(std::size_t backlog) const {
  if (m_ulTotal <= m_ulCap || backlog == 0) return false;
  return backlog >= m_ulCap / std::max<std::size_t>(1, m_ulNonEmpty);
}

void MdpdFlow::Paused(std::uint64_t sender, std::uint64_t receiver, std::size_t backlog) {
  Waiters& w = m_mapWaiters[receiver];
  w.m_vecSenders.push_back(sender);
  w.m_ulResumeAt = m_ulCap / std::max<std::size_t>(1, m_ulNonEmpty) / 2;
  if (w.m_ulResumeAt >= backlog) w.m_ulResumeAt = backlog / 2;
  m_mapReceiverOf[sender] = receiver;
}

void MdpdFlow::Release(Waiters* w, std::vector<std::uint64_t>* out) {
  for (std::uint64_t s : w->m_vecSenders) {
    auto it = m_mapReceiverOf.find(s);
    if (it == m_mapReceiverOf.end()) continue;  // forgotten
    m_mapReceiverOf.erase(it);
    out->push_back(s);
  }
  w->m_vecSenders.clear();
}

void MdpdFlow::Drained(std::uint64_t receiver, std::size_t backlog, bool closed,
                       std::vector<std::uint64_t>* out) {
  if (m_mapReceiverOf.empty()) return;
  if (m_ulTotal <= m_ulCap / 2) {
    // Low again: everybody goes on.
    for (auto& kv : m_mapWaiters) Release(&kv.second, out);
    m_mapWaiters.clear();
    return;
  }
  auto it = m_mapWaiters.find(receiver);
  if (it == m_mapWaiters.end() || (!closed && backlog > it->second.m_ulResumeAt)) return;
  Release(&it->second, out);
  m_mapWaiters.erase(it);
}

void MdpdFlow::Forget(std::uint64_t sender) { m_mapReceiverOf.erase(sender); }
