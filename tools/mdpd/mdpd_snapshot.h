#ifndef SARN_TOOLS_MDPD_MDPD_SNAPSHOT_H_
#define SARN_TOOLS_MDPD_MDPD_SNAPSHOT_H_

// What a running sarn-mdpd is doing, as a value: taken by the event loop
// from its own counters between two reactor dispatches, and published on a
// board that readers (the HTTP endpoint) copy from.  The frame path only
// bumps plain counters that the loop owns; it never touches the board.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mdpd/mdpd_stats.h"

// Frames and bytes through the hub, counted as they are read from a
// connection (in) and queued to one (out).
struct MdpdTraffic {
  std::uint64_t m_ulFramesIn = 0;
  std::uint64_t m_ulBytesIn = 0;
  std::uint64_t m_ulFramesOut = 0;
  std::uint64_t m_ulBytesOut = 0;

  void Add(const MdpdTraffic& other) {
    m_ulFramesIn += other.m_ulFramesIn;
    m_ulBytesIn += other.m_ulBytesIn;
    m_ulFramesOut += other.m_ulFramesOut;
    m_ulBytesOut += other.m_ulBytesOut;
  }
};

// One registered connection.
struct MdpdProcSnapshot {
  unsigned short m_usProcId = 0;
  unsigned short m_usHandle = 0;
  std::uint64_t m_ulConnId = 0;
  std::string m_strPeer;         // "ip:port"
  std::string m_strEndpoint;     // the endpoint that accepted it, "ip:port"
  bool m_bTls = false;
  std::string m_strTlsIdentity;  // SHA-256 of the client certificate; "" without one
  bool m_bLeaving = false;
  unsigned int m_uLoop = 0;
  std::size_t m_ulQueuedBytes = 0;
  MdpdTraffic m_Traffic;
};

struct MdpdEndpointSnapshot {
  std::string m_strAddress;  // "ip:port" bound
  bool m_bTls = false;
  unsigned int m_uConnections = 0;  // open connections, registered or not
};

struct MdpdLoopSnapshot {
  unsigned int m_uIndex = 0;
  std::uint64_t m_ulIterations = 0;     // reactor dispatches
  double m_dBusySeconds = 0;            // CPU time of the loop's thread
  std::uint64_t m_ulFramesCrossed = 0;  // frames handed to another loop
};

// Latencies in seconds, counted per bucket of Bounds() (each an upper bound;
// one more bucket for those above the last), with their sum.
struct MdpdLatencyHistogram {
  static const std::vector<double>& Bounds();
  std::vector<std::uint64_t> m_vecBuckets = std::vector<std::uint64_t>(Bounds().size() + 1, 0);
  double m_dSum = 0;
  std::uint64_t m_ulCount = 0;
  void Add(double seconds);
};

// Traffic with one other domain: frames and their wire bytes (header and
// body), out once handed to NATS (fast) or acknowledged by the stream
// (durable), in once handed to this domain's hub.
struct MdpdFederationPeer {
  std::uint64_t m_ulFramesOut = 0;
  std::uint64_t m_ulBytesOut = 0;
  std::uint64_t m_ulFramesIn = 0;
  std::uint64_t m_ulBytesIn = 0;
};

// The federation's counters (--federation).
struct MdpdFederationSnapshot {
  std::string m_strDomain;
  bool m_bDurable = false;
  bool m_bReady = false;  // the claims bucket is watched
  std::map<std::string, MdpdFederationPeer> m_mapPeers;
  std::uint64_t m_ulPublishFailures = 0;  // frames not handed to NATS, durable publications failed
  std::uint64_t m_ulInboundDropped = 0;   // messages over the inbound bound
  std::size_t m_ulInboundBytes = 0;       // waiting for the event loop
  std::uint64_t m_ulAcked = 0;            // durable frames acknowledged
  std::size_t m_ulUnackedFrames = 0;      // durable frames not acknowledged yet
  MdpdLatencyHistogram m_AckLatency;      // per durable message
  std::uint64_t m_ulGivenUp = 0;          // durable frames never acknowledged
  std::uint64_t m_ulDuplicates = 0;       // durable frames received twice, dropped
  std::uint64_t m_ulGapLost = 0;          // durable frames that never arrived
  std::size_t m_ulHeldFrames = 0;         // held for receivers not registered (yet)
  std::size_t m_ulHeldBytes = 0;
  std::uint64_t m_ulLeftDropped = 0;      // held frames dropped: the receiver did not come
  std::uint64_t m_ulClaimsTaken = 0;
  std::uint64_t m_ulClaimsRefused = 0;
  std::uint64_t m_ulClaimsLost = 0;       // taken over by another domain after expiring
};

struct MdpdSnapshot {
  double m_dUptimeSeconds = 0;
  std::vector<MdpdEndpointSnapshot> m_vecEndpoints;
  std::vector<MdpdProcSnapshot> m_vecProcesses;  // in handle order
  // By process id, closed connections included (counters never go back).
  std::map<unsigned short, MdpdTraffic> m_mapTraffic;
  std::size_t m_ulQueuedBytes = 0;
  // Refused connections and frames by reason (see mdpd_http.h for the names).
  std::map<std::string, std::uint64_t> m_mapRefusals;
  std::vector<MdpdLoopSnapshot> m_vecLoops;
  // The hub's counters (mdpd_stats.h).
  MdpdStatsSnapshot m_Stats;
  // With --federation.
  bool m_bFederated = false;
  MdpdFederationSnapshot m_Federation;
};

// One snapshot of the parts (each event loop's share of the counters):
// endpoint connections, traffic, queued bytes and refusals added up,
// processes in handle order, loops in index order, the federation's
// counters from the part that has them.
MdpdSnapshot MdpdMergeSnapshots(const std::vector<std::shared_ptr<const MdpdSnapshot>>& parts);

// The latest snapshot of each part.  Publish swaps a pointer under a mutex
// that only the publishers and the readers take; a reader keeps what it got
// alive for as long as it needs it.
class MdpdSnapshotBoard {
 public:
  explicit MdpdSnapshotBoard(unsigned int parts = 1) : m_vecParts(parts) {}
  void Resize(unsigned int parts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecParts.resize(parts);
  }
  void Publish(unsigned int part, std::shared_ptr<const MdpdSnapshot> snapshot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecParts.at(part).swap(snapshot);
  }
  // Null until every part was published once.
  std::shared_ptr<const MdpdSnapshot> Latest() const {
    std::vector<std::shared_ptr<const MdpdSnapshot>> parts;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      parts = m_vecParts;
    }
    for (const auto& p : parts)
      if (!p) return nullptr;
    if (parts.size() == 1) return parts[0];
    return std::make_shared<const MdpdSnapshot>(MdpdMergeSnapshots(parts));
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<const MdpdSnapshot>> m_vecParts;
};

#endif  // SARN_TOOLS_MDPD_MDPD_SNAPSHOT_H_
