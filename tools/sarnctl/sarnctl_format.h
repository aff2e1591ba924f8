#ifndef SARN_TOOLS_SARNCTL_SARNCTL_FORMAT_H_
#define SARN_TOOLS_SARNCTL_SARNCTL_FORMAT_H_

// sarnctl's output: the counter table, the Prometheus text exposition of the
// counters, and the MDP's lists.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sarnctl/sarnctl_query.h"

// The runtime counters 0 to 5: metric name and what they count.
struct SarnCtlCounterInfo {
  const char* m_szMetric;
  const char* m_szHelp;
};
const SarnCtlCounterInfo& SarnCtlRuntimeCounter(int index);

// The six traffic counters, then every non-zero application counter (6 to
// 128) and the task failure counter (129), one per line under a heading.
std::string SarnCtlCounterTable(const SarnCtlTarget& target, const std::vector<unsigned int>& values);

// The Prometheus text exposition format (version 0.0.4): one metric per
// runtime counter (the traffic counters and sarn_task_failures_total) and
// one, sarn_app_counter, for the non-zero application counters, each with its
// # HELP and # TYPE line; every sample carries the labels proc_id and index.
std::string SarnCtlCounterPrometheus(const SarnCtlTarget& target,
                                     const std::vector<unsigned int>& values);

// The connection list of the MDP (registered connections per endpoint).
std::string SarnCtlConnTable(const std::vector<std::pair<unsigned int, std::string>>& conns);

// The instances of one process id, by peer address.
std::string SarnCtlInstanceTable(unsigned short procId,
                                 const std::map<std::string, std::vector<unsigned short>>& groups);

#endif  // SARN_TOOLS_SARNCTL_SARNCTL_FORMAT_H_
