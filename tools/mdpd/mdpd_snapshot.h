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
};

// One snapshot of the parts (each event loop's share of the counters):
// endpoint connections, traffic, queued bytes and refusals added up,
// processes in handle order, loops in index order.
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
