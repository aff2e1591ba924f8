#include "mdpd/mdpd_http.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Threads answering requests: a scrape or two at a time is the load.
const std::size_t kHttpThreads = 2;
// A client that sends nothing for this long is dropped.
const time_t kHttpTimeoutSec = 5;

const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

// A label value or a JSON string body: backslash, double quote and line
// ends escaped (other control bytes as \u00XX, which JSON needs).
std::string Escape(const std::string& s, bool json) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (json && c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class MetricsWriter {
 public:
  void Head(const char* name, const char* type, const char* help) {
    m_str += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    m_str += name;
    if (!labels.empty()) m_str += "{" + labels + "}";
    m_str += " " + value + "\n";
  }
  static std::string Label(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + Escape(value, false) + "\"";
  }
  const std::string& Text() const { return m_str; }

 private:
  std::string m_str;
};

}  // namespace

std::string MdpdMetricsText(const MdpdSnapshot& snap) {
  MetricsWriter w;
  w.Head("sarn_mdpd_uptime_seconds", "gauge", "Seconds since sarn-mdpd started.");
  w.Sample("sarn_mdpd_uptime_seconds", "", Number(snap.m_dUptimeSeconds));
  w.Head("sarn_mdpd_connections", "gauge", "Open connections per listening endpoint.");
  for (const MdpdEndpointSnapshot& ep : snap.m_vecEndpoints)
    w.Sample("sarn_mdpd_connections", MetricsWriter::Label("endpoint", ep.m_strAddress),
             std::to_string(ep.m_uConnections));
  w.Head("sarn_mdpd_registered_processes", "gauge", "Registered connections.");
  w.Sample("sarn_mdpd_registered_processes", "", std::to_string(snap.m_vecProcesses.size()));
  struct Counter {
    const char* m_pName;
    const char* m_pHelp;
    std::uint64_t MdpdTraffic::*m_pField;
  };
  static const Counter kTraffic[] = {
      {"sarn_mdpd_frames_in_total", "Frames read from connections of the process id.",
       &MdpdTraffic::m_ulFramesIn},
      {"sarn_mdpd_bytes_in_total", "Bytes of frames read from connections of the process id.",
       &MdpdTraffic::m_ulBytesIn},
      {"sarn_mdpd_frames_out_total", "Frames queued to connections of the process id.",
       &MdpdTraffic::m_ulFramesOut},
      {"sarn_mdpd_bytes_out_total", "Bytes of frames queued to connections of the process id.",
       &MdpdTraffic::m_ulBytesOut},
  };
  for (const Counter& c : kTraffic) {
    w.Head(c.m_pName, "counter", c.m_pHelp);
    for (const auto& kv : snap.m_mapTraffic)
      w.Sample(c.m_pName, MetricsWriter::Label("procid", std::to_string(kv.first)),
               std::to_string(kv.second.*c.m_pField));
  }
  w.Head("sarn_mdpd_queued_bytes", "gauge", "Bytes queued for receivers, not yet written.");
  w.Sample("sarn_mdpd_queued_bytes", "", std::to_string(snap.m_ulQueuedBytes));
  w.Head("sarn_mdpd_refusals_total", "counter", "Connections and frames refused, by reason.");
  for (const auto& kv : snap.m_mapRefusals)
    w.Sample("sarn_mdpd_refusals_total", MetricsWriter::Label("reason", kv.first),
             std::to_string(kv.second));
  w.Head("sarn_mdpd_loop_iterations_total", "counter", "Reactor dispatches of the event loop.");
  for (const MdpdLoopSnapshot& l : snap.m_vecLoops)
    w.Sample("sarn_mdpd_loop_iterations_total", MetricsWriter::Label("loop", std::to_string(l.m_uIndex)),
             std::to_string(l.m_ulIterations));
  w.Head("sarn_mdpd_loop_busy_seconds_total", "counter", "CPU time of the event loop's thread.");
  for (const MdpdLoopSnapshot& l : snap.m_vecLoops)
    w.Sample("sarn_mdpd_loop_busy_seconds_total",
             MetricsWriter::Label("loop", std::to_string(l.m_uIndex)), Number(l.m_dBusySeconds));
  w.Head("sarn_mdpd_loop_frames_crossed_total", "counter",
         "Frames the event loop handed to another loop.");
  for (const MdpdLoopSnapshot& l : snap.m_vecLoops)
    w.Sample("sarn_mdpd_loop_frames_crossed_total",
             MetricsWriter::Label("loop", std::to_string(l.m_uIndex)),
             std::to_string(l.m_ulFramesCrossed));
  // The hub's counters of its bounds and refusals, each by its own name.
  for (unsigned int i = 0; i < MDPD_STAT_COUNT; ++i) {
    const MdpdStat stat = static_cast<MdpdStat>(i);
    if (stat == MDPD_STAT_QUEUED_BYTES) continue;  // sarn_mdpd_queued_bytes above
    const bool gauge = stat == MDPD_STAT_PAUSED_SENDERS || stat == MDPD_STAT_QUEUED_BYTES_PEAK;
    const std::string name =
        std::string("sarn_mdpd_") + MdpdStats::Name(stat) + (gauge ? "" : "_total");
    w.Head(name.c_str(), gauge ? "gauge" : "counter", "A counter of the hub (see its manual page).");
    w.Sample(name.c_str(), "", std::to_string(snap.m_Stats.Get(stat)));
  }
  return w.Text();
}

std::string MdpdStatusJson(const MdpdSnapshot& snap) {
  auto str = [](const std::string& s) { return "\"" + Escape(s, true) + "\""; };
  std::string out = "{\"uptime_seconds\": " + Number(snap.m_dUptimeSeconds) + ", \"endpoints\": [";
  for (std::size_t i = 0; i < snap.m_vecEndpoints.size(); ++i) {
    const MdpdEndpointSnapshot& ep = snap.m_vecEndpoints[i];
    out += (i ? ", " : "") + std::string("{\"address\": ") + str(ep.m_strAddress) +
           ", \"tls\": " + (ep.m_bTls ? "true" : "false") +
           ", \"connections\": " + std::to_string(ep.m_uConnections) + "}";
  }
  out += "], \"processes\": [";
  for (std::size_t i = 0; i < snap.m_vecProcesses.size(); ++i) {
    const MdpdProcSnapshot& p = snap.m_vecProcesses[i];
    out += (i ? ", " : "") + std::string("{\"procid\": ") + std::to_string(p.m_usProcId) +
           ", \"handle\": " + std::to_string(p.m_usHandle) +
           ", \"connection\": " + std::to_string(p.m_ulConnId) + ", \"peer\": " + str(p.m_strPeer) +
           ", \"endpoint\": " + str(p.m_strEndpoint) + ", \"tls\": " + (p.m_bTls ? "true" : "false") +
           ", \"tls_identity\": " + (p.m_strTlsIdentity.empty() ? "null" : str(p.m_strTlsIdentity)) +
           ", \"leaving\": " + (p.m_bLeaving ? "true" : "false") +
           ", \"loop\": " + std::to_string(p.m_uLoop) +
           ", \"queued_bytes\": " + std::to_string(p.m_ulQueuedBytes) +
           ", \"frames_in\": " + std::to_string(p.m_Traffic.m_ulFramesIn) +
           ", \"frames_out\": " + std::to_string(p.m_Traffic.m_ulFramesOut) +
           ", \"bytes_in\": " + std::to_string(p.m_Traffic.m_ulBytesIn) +
           ", \"bytes_out\": " + std::to_string(p.m_Traffic.m_ulBytesOut) + "}";
  }
  out += "]}\n";
  return out;
}

MdpdHttp::MdpdHttp(const MdpdSnapshotBoard* board) : m_pBoard(board) {}

MdpdHttp::~MdpdHttp() { Close(); }

bool MdpdHttp::Open(const std::string& host, unsigned short port, std::string* err) {
  m_pServer.reset(new httplib::Server());
  httplib::Server& srv = *m_pServer;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  srv.set_read_timeout(kHttpTimeoutSec, 0);
  srv.set_write_timeout(kHttpTimeoutSec, 0);
  srv.set_keep_alive_max_count(16);
  srv.set_payload_max_length(4096);
  const MdpdSnapshotBoard* board = m_pBoard;
  auto serve = [board](const char* type, std::string (*render)(const MdpdSnapshot&)) {
    return [board, type, render](const httplib::Request&, httplib::Response& res) {
      std::shared_ptr<const MdpdSnapshot> snap = board->Latest();
      if (!snap) {
        res.status = 503;
        res.set_content("no snapshot yet\n", "text/plain");
        return;
      }
      res.set_content(render(*snap), type);
    };
  };
  srv.Get("/metrics", serve(kMetricsType, &MdpdMetricsText));
  srv.Get("/status", serve("application/json", &MdpdStatusJson));
  int bound = port;
  if (port == 0)
    bound = srv.bind_to_any_port(host);
  else if (!srv.bind_to_port(host, port))
    bound = -1;
  if (bound <= 0) {
    *err = "cannot listen for HTTP on " + host + ":" + std::to_string(port);
    m_pServer.reset();
    return false;
  }
  m_strAddress = host + ":" + std::to_string(bound);
  m_Thread = std::thread([this] { m_pServer->listen_after_bind(); });
  // A stop before the serving thread runs would be lost (the library's stop
  // acts on a running server only): Close relies on this wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!srv.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!srv.is_running()) {
    *err = "the HTTP server on " + m_strAddress + " did not start";
    return false;  // the thread is left to Close, which stops whatever it got to
  }
  return true;
}

void MdpdHttp::Close() {
  if (!m_pServer) return;
  m_pServer->stop();
  if (m_Thread.joinable()) m_Thread.join();
  m_pServer.reset();
}
