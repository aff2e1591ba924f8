/*
 * Folds the per-loop snapshots into one value and files latencies into buckets. The board calls
 * the merge on its own copy of the pointers after releasing its mutex, so a long merge does not
 * hold up publishers. It has already ruled out null parts, which the merge relies on.
 */
#include "mdpd/mdpd_snapshot.h"

#include <algorithm>

MdpdSnapshot MdpdMergeSnapshots(const std::vector<std::shared_ptr<const MdpdSnapshot>>& parts) {
  MdpdSnapshot out;
  for (const auto& p : parts) {
    out.m_dUptimeSeconds = std::max(out.m_dUptimeSeconds, p->m_dUptimeSeconds);
    // Endpoints are matched by position, so the parts must list them in the same order.
    // Connections of 3 and 1 add up to 4, while address and TLS flag come from the last part.
    if (out.m_vecEndpoints.size() < p->m_vecEndpoints.size())
      out.m_vecEndpoints.resize(p->m_vecEndpoints.size());
    for (std::size_t i = 0; i < p->m_vecEndpoints.size(); ++i) {
      const MdpdEndpointSnapshot& e = p->m_vecEndpoints[i];
      out.m_vecEndpoints[i].m_strAddress = e.m_strAddress;
      out.m_vecEndpoints[i].m_bTls = e.m_bTls;
      out.m_vecEndpoints[i].m_uConnections += e.m_uConnections;
    }
    out.m_vecProcesses.insert(out.m_vecProcesses.end(), p->m_vecProcesses.begin(),
                              p->m_vecProcesses.end());
    for (const auto& kv : p->m_mapTraffic) out.m_mapTraffic[kv.first].Add(kv.second);
    out.m_ulQueuedBytes += p->m_ulQueuedBytes;
    for (const auto& kv : p->m_mapRefusals) out.m_mapRefusals[kv.first] += kv.second;
    out.m_vecLoops.insert(out.m_vecLoops.end(), p->m_vecLoops.begin(), p->m_vecLoops.end());
    for (unsigned int i = 0; i < MDPD_STAT_COUNT; ++i) out.m_Stats.m_aulValue[i] += p->m_Stats.m_aulValue[i];
    // The first federated part supplies these counters whole; those of later parts are ignored,
    // not added.
    if (p->m_bFederated && !out.m_bFederated) {
      out.m_bFederated = true;
      out.m_Federation = p->m_Federation;
    }
  }
  std::sort(out.m_vecProcesses.begin(), out.m_vecProcesses.end(),
            [](const MdpdProcSnapshot& a, const MdpdProcSnapshot& b) { return a.m_usHandle < b.m_usHandle; });
  std::sort(out.m_vecLoops.begin(), out.m_vecLoops.end(),
            [](const MdpdLoopSnapshot& a, const MdpdLoopSnapshot& b) { return a.m_uIndex < b.m_uIndex; });
  return out;
}

const std::vector<double>& MdpdLatencyHistogram::Bounds() {
  // Must stay ascending for the binary search in Add.
  static const std::vector<double> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                              0.05,   0.1,   0.25,   0.5,   1,    2.5};
  return kBounds;
}

void MdpdLatencyHistogram::Add(double seconds) {
  const std::vector<double>& bounds = Bounds();
  // The first bound not below the value: 0.003 and 0.005 both land in bucket 3, and 3.0 in the
  // extra bucket 12.
  const std::size_t i =
      static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  ++m_vecBuckets[i];
  m_dSum += seconds;
  ++m_ulCount;
}
