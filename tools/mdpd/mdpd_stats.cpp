/*
 * Keeps the counters as relaxed atomics: each value is read whole, but a snapshot taken while
 * other threads count may mix moments, so related counters need not agree.
 */
#include "mdpd/mdpd_stats.h"

#include "mdpd/mdpd_log.h"

namespace {

// In enum order, since the counter is the index; a missing entry would still compile and leave a
// null pointer here.
const char* const kNames[MDPD_STAT_COUNT] = {
    "conns_accepted",    "conns_per_ip_refused", "accept_failures", "register_timeouts",
    "idle_timeouts",     "frame_timeouts",       "rate_limited",    "undeliverable",
    "admin_refused",     "sender_pauses",        "paused_senders",  "queued_bytes",
    "queued_bytes_peak", "log_suppressed",       "forged_frames",   "registrations_refused",
    "admin_peers_refused",
};

}  // namespace

MdpdStats::MdpdStats() {
  for (auto& v : m_aulValue) v.store(0, std::memory_order_relaxed);
}

MdpdStatsSnapshot MdpdStats::Snapshot() const {
  MdpdStatsSnapshot snap;
  for (unsigned int i = 0; i < MDPD_STAT_COUNT; ++i)
    snap.m_aulValue[i] = m_aulValue[i].load(std::memory_order_relaxed);
  // The log limiters keep this total themselves, so it replaces whatever the loop above loaded for
  // the slot.
  snap.m_aulValue[MDPD_STAT_LOG_SUPPRESSED] = MdpdLogLimiter::SuppressedTotal();
  return snap;
}

const char* MdpdStats::Name(MdpdStat s) { return s < MDPD_STAT_COUNT ? kNames[s] : "?"; }

std::string MdpdStats::Describe(const MdpdStatsSnapshot& snap) {
  std::string out;
  for (unsigned int i = 0; i < MDPD_STAT_COUNT; ++i) {
    if (snap.m_aulValue[i] == 0) continue;
    if (!out.empty()) out += ' ';
    out += kNames[i];
    out += '=';
    out += std::to_string(snap.m_aulValue[i]);
  }
  return out.empty() ? "none" : out;
}
