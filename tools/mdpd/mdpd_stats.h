#ifndef SARN_TOOLS_MDPD_MDPD_STATS_H_
#define SARN_TOOLS_MDPD_MDPD_STATS_H_

// sarn-mdpd's counters: what it served and each time one of its bounds
// refused or held back a peer.  The reactor thread updates them; any thread
// may take a snapshot.

#include <atomic>
#include <cstdint>
#include <string>

enum MdpdStat : unsigned int {
  MDPD_STAT_CONNS_ACCEPTED = 0,    // connections accepted
  MDPD_STAT_CONNS_PER_IP_REFUSED,  // closed at once: --max-conns-per-ip reached
  MDPD_STAT_ACCEPT_FAILURES,       // accept failed (descriptors, memory)
  MDPD_STAT_REGISTER_TIMEOUTS,     // closed: no registration in time
  MDPD_STAT_IDLE_TIMEOUTS,         // closed: idle
  MDPD_STAT_FRAME_TIMEOUTS,        // closed: a frame not complete in time
  MDPD_STAT_RATE_LIMITED,          // queries and registrations over the rate
  MDPD_STAT_UNDELIVERABLE,         // frames that could not be delivered
  MDPD_STAT_ADMIN_REFUSED,         // admin frames from untrusted connections
  MDPD_STAT_SENDER_PAUSES,         // senders paused by --max-queued-total
  MDPD_STAT_PAUSED_SENDERS,        // gauge: senders paused now
  MDPD_STAT_QUEUED_BYTES,          // gauge: bytes queued for every receiver
  MDPD_STAT_QUEUED_BYTES_PEAK,     // gauge: the most ever queued
  MDPD_STAT_LOG_SUPPRESSED,        // log lines left out by the rate limits
  MDPD_STAT_FORGED_FRAMES,         // frames claiming another sender, not routed
  MDPD_STAT_REGISTRATIONS_REFUSED, // registrations the identity rules refused
  MDPD_STAT_ADMIN_PEERS_REFUSED,   // admin socket peers of a user not trusted
  MDPD_STAT_COUNT
};

// The counters at one moment.
struct MdpdStatsSnapshot {
  std::uint64_t m_aulValue[MDPD_STAT_COUNT] = {};
  std::uint64_t Get(MdpdStat s) const { return m_aulValue[s]; }
};

class MdpdStats {
 public:
  MdpdStats();
  void Add(MdpdStat s, std::uint64_t n = 1) {
    m_aulValue[s].fetch_add(n, std::memory_order_relaxed);
  }
  void Sub(MdpdStat s, std::uint64_t n = 1) {
    m_aulValue[s].fetch_sub(n, std::memory_order_relaxed);
  }
  void Set(MdpdStat s, std::uint64_t v) { m_aulValue[s].store(v, std::memory_order_relaxed); }
  std::uint64_t Get(MdpdStat s) const { return m_aulValue[s].load(std::memory_order_relaxed); }

  // Every counter; MDPD_STAT_LOG_SUPPRESSED comes from the log limiters.
  MdpdStatsSnapshot Snapshot() const;

  // Short lower-case name of a counter ("frame_timeouts").
  static const char* Name(MdpdStat s);
  // "name=value" of every non-zero counter of snap, separated by spaces.
  static std::string Describe(const MdpdStatsSnapshot& snap);

 private:
  std::atomic<std::uint64_t> m_aulValue[MDPD_STAT_COUNT];
};

#endif  // SARN_TOOLS_MDPD_MDPD_STATS_H_
