/*
 * Turns counter values and MDP lists that the caller has already fetched into text, as aligned
 * tables or as Prometheus exposition. Each public formatter builds one string and returns it, does
 * no input or output itself and keeps no state between calls. A value's position in the vector is
 * its counter index, which selects the name, the help text and whether a zero is shown. Rows are
 * formatted by Line, and Sample uses it for the labelled Prometheus values.
 */
#include "sarnctl/sarnctl_format.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The position in this array is the counter index, so reordering entries would put names on the
// wrong values. SarnCtlRuntimeCounter reads it without a range check and needs an index from 0 to
// 5.
const SarnCtlCounterInfo kRuntime[SARNCTL_RUNTIME_COUNTERS] = {
    {"sarn_mdp_sent_bytes_total", "Bytes the process wrote to the MDP (48 + MsgLen per frame)."},
    {"sarn_dispatched_bytes_total",
     "Bytes the process dispatched to its task managers (48 + MsgLen per frame)."},
    {"sarn_mdp_sent_frames_total", "Frames the process wrote to the MDP."},
    {"sarn_dispatched_frames_total", "Frames the process dispatched to its task managers."},
    {"sarn_bytes_total", "Bytes written to the MDP and dispatched, both directions."},
    {"sarn_frames_total", "Frames written to the MDP and dispatched, both directions."},
};

const SarnCtlCounterInfo kTaskFailures = {
    "sarn_task_failures_total",
    "Exceptions that escaped a task's handler or a task factory, caught by the runtime."};

const char kAppMetric[] = "sarn_app_counter";
const char kAppHelp[] = "Application counter of the process (counter index 6 to 128).";

std::string Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* fmt, ...) {
  // vsnprintf cuts a row at 511 characters. The newline is added afterwards, so even a cut row
  // ends its line.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return std::string(buf) + "\n";
}

std::string Sample(const char* metric, const SarnCtlTarget& t, int index, unsigned int value) {
  return Line("%s{proc_id=\"%u\",index=\"%d\"} %u", metric, t.m_usProcID, index, value);
}

}  // namespace

const SarnCtlCounterInfo& SarnCtlRuntimeCounter(int index) { return kRuntime[index]; }

std::string SarnCtlCounterTable(const SarnCtlTarget& target,
                                const std::vector<unsigned int>& values) {
  std::string out = Line("process %u handle %u (%s)", target.m_usProcID, target.m_usHandle,
                         target.m_strAddress.c_str());
  out += Line("%5s  %-30s %12s", "index", "counter", "value");
  for (int i = 0; i < SARNCTL_RUNTIME_COUNTERS && i < static_cast<int>(values.size()); ++i)
    out += Line("%5d  %-30s %12u", i, kRuntime[i].m_szMetric, values[i]);
  for (int i = SARNCTL_RUNTIME_COUNTERS; i < static_cast<int>(values.size()); ++i) {
    // This test comes before the zero test, so the task failure counter is listed even at zero,
    // while an application counter at zero is left out.
    if (i == SARNCTL_TASK_FAILURES)
      out += Line("%5d  %-30s %12u", i, kTaskFailures.m_szMetric, values[i]);
    else if (values[i] != 0)
      out += Line("%5d  %-30s %12u", i, "application", values[i]);
  }
  return out;
}

std::string SarnCtlCounterPrometheus(const SarnCtlTarget& target,
                                     const std::vector<unsigned int>& values) {
  std::string out;
  for (int i = 0; i < SARNCTL_RUNTIME_COUNTERS && i < static_cast<int>(values.size()); ++i) {
    out += Line("# HELP %s %s", kRuntime[i].m_szMetric, kRuntime[i].m_szHelp);
    out += Line("# TYPE %s counter", kRuntime[i].m_szMetric);
    out += Sample(kRuntime[i].m_szMetric, target, i, values[i]);
  }
  if (SARNCTL_TASK_FAILURES < static_cast<int>(values.size())) {
    out += Line("# HELP %s %s", kTaskFailures.m_szMetric, kTaskFailures.m_szHelp);
    out += Line("# TYPE %s counter", kTaskFailures.m_szMetric);
    out += Sample(kTaskFailures.m_szMetric, target, SARNCTL_TASK_FAILURES,
                  values[SARNCTL_TASK_FAILURES]);
  }
  // The application counters share one metric name and differ only in the index label, so the
  // heading may appear just once. It waits for the first non-zero value: with 0, 5, 0, 9 it is
  // written before the 5 and not again, and with all zeros the metric is absent.
  bool headed = false;
  for (int i = SARNCTL_RUNTIME_COUNTERS; i < static_cast<int>(values.size()); ++i) {
    if (values[i] == 0 || i == SARNCTL_TASK_FAILURES) continue;
    if (!headed) {
      // An application may set its counters to any value, so they are gauges.
      out += Line("# HELP %s %s", kAppMetric, kAppHelp);
      out += Line("# TYPE %s gauge", kAppMetric);
      headed = true;
    }
    out += Sample(kAppMetric, target, i, values[i]);
  }
  return out;
}

std::string SarnCtlConnTable(const std::vector<std::pair<unsigned int, std::string>>& conns) {
  std::string out = Line("%-24s %11s", "endpoint", "connections");
  for (const auto& c : conns) out += Line("%-24s %11u", c.second.c_str(), c.first);
  return out;
}

std::string SarnCtlInstanceTable(unsigned short procId,
                                 const std::map<std::string, std::vector<unsigned short>>& groups) {
  // Rows follow the map's sorted addresses, then the order of the handles in each list; an empty
  // map gives the heading alone.
  std::string out = Line("%-8s %-8s %s", "procid", "handle", "address");
  for (const auto& g : groups)
    for (unsigned short h : g.second) out += Line("%-8u %-8u %s", procId, h, g.first.c_str());
  return out;
}
