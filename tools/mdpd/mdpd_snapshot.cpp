#include "mdpd/mdpd_snapshot.h"

#include <algorithm>

MdpdSnapshot MdpdMergeSnapshots(const std::vector<std::shared_ptr<const MdpdSnapshot>>& parts) {
  MdpdSnapshot out;
  for (const auto& p : parts) {
    out.m_dUptimeSeconds = std::max(out.m_dUptimeSeconds, p->m_dUptimeSeconds);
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
  }
  std::sort(out.m_vecProcesses.begin(), out.m_vecProcesses.end(),
            [](const MdpdProcSnapshot& a, const MdpdProcSnapshot& b) { return a.m_usHandle < b.m_usHandle; });
  std::sort(out.m_vecLoops.begin(), out.m_vecLoops.end(),
            [](const MdpdLoopSnapshot& a, const MdpdLoopSnapshot& b) { return a.m_uIndex < b.m_uIndex; });
  return out;
}
