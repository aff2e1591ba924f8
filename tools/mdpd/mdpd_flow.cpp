/*
 * Judges when one receiver's backlog takes too much of a shared cap, and remembers which senders
 * wait for which receiver. Changed feeds the atomic total, peak and non-empty count that Share and
 * OverShare read without a lock. Paused records a waiting sender under the mutex, and Drained
 * hands back those that may go on.
 */
#include "mdpd/mdpd_flow.h"

#include <algorithm>

void MdpdFlow::Changed(std::size_t before, std::size_t after) {
  std::size_t total;
  if (after >= before)
    total = m_ulTotal.fetch_add(after - before, std::memory_order_relaxed) + (after - before);
  else
    total = m_ulTotal.fetch_sub(before - after, std::memory_order_relaxed) - (before - after);
  std::size_t peak = m_ulPeak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a higher one.
  while (total > peak && !m_ulPeak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
  // Only crossings of zero count, so before must be the after of that backlog's previous change.
  if (before == 0 && after != 0) m_ulNonEmpty.fetch_add(1, std::memory_order_relaxed);
  if (before != 0 && after == 0) m_ulNonEmpty.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t MdpdFlow::Share() const {
  // A cap of 900 over 3 non-empty backlogs gives 300; the floor of 1 avoids dividing by zero.
  return m_ulCap / std::max<std::size_t>(1, m_ulNonEmpty.load(std::memory_order_relaxed));
}

bool MdpdFlow::OverShare(std::size_t backlog) const {
  if (Total() <= m_ulCap || backlog == 0) return false;
  return backlog >= Share();
}

void MdpdFlow::Paused(std::uint64_t sender, std::uint64_t receiver, std::size_t backlog) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Waiters& w = m_mapWaiters[receiver];
  w.m_vecSenders.push_back(sender);
  w.m_ulResumeAt = Share() / 2;
  // The mark must lie below a non-zero backlog: with share 300 and backlog 100, 150 becomes 50.
  if (w.m_ulResumeAt >= backlog) w.m_ulResumeAt = backlog / 2;
  m_mapReceiverOf[sender] = receiver;
  m_ulPaused.store(m_mapReceiverOf.size(), std::memory_order_relaxed);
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
  if (PausedCount() == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Total() <= m_ulCap / 2) {
    // Low again: everybody goes on.
    for (auto& kv : m_mapWaiters) Release(&kv.second, out);
    m_mapWaiters.clear();
  } else {
    auto it = m_mapWaiters.find(receiver);
    // A closed receiver frees its senders whatever its backlog.
    if (it == m_mapWaiters.end() || (!closed && backlog > it->second.m_ulResumeAt)) return;
    Release(&it->second, out);
    m_mapWaiters.erase(it);
  }
  m_ulPaused.store(m_mapReceiverOf.size(), std::memory_order_relaxed);
}

void MdpdFlow::Forget(std::uint64_t sender) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The id stays in its receiver's waiter list, where Release skips it.
  m_mapReceiverOf.erase(sender);
  m_ulPaused.store(m_mapReceiverOf.size(), std::memory_order_relaxed);
}
