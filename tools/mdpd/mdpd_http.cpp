/*
 * Renders a hub snapshot as Prometheus text or as JSON and serves both over HTTP. The renderers
 * are plain functions of one MdpdSnapshot, so the values in an answer come from the same snapshot,
 * and they need neither a server nor a lock of their own. The server part binds a port, runs
 * httplib on its own thread and, for each request, takes the board's latest snapshot and hands it
 * to the renderer chosen by path. Opening binds before the thread starts and waits until the
 * server runs; closing stops the server, joins the thread and only then frees the server.
 */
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

// The version names the text format that MetricsWriter produces, so a change to its line layout
// has to agree with this value.
const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// Fixed notation with six decimals, so 1.5 becomes "1.500000": no exponent appears, and ordinary
// values are valid both as a Prometheus sample and as a JSON number.
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return buf;
}

// A label value or a JSON string body: backslash, double quote and line
// ends escaped (other control bytes as \u00XX, which JSON needs).
std::string Escape(const std::string& s, bool json) {
  std::string out;
  // The bytes are taken as unsigned char so that those from 0x80 up, as in UTF-8 text, do not
  // compare as negative and fall into the control byte branch; they pass through unchanged.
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

// Builds the text by appending only, so the order of calls is the order of the output. The format
// wants the samples of a metric together in one group after its HELP and TYPE lines: call Head
// once per name, then every Sample of that name before the next Head.
class MetricsWriter {
 public:
  void Head(const char* name, const char* type, const char* help) {
    m_str += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // labels is already formatted, as Label returns it; several are joined with commas by the
  // caller. Name "x", labels a="1" and value "2" give the line x{a="1"} 2, and empty labels leave
  // the braces out.
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    m_str += name;
    if (!labels.empty()) m_str += "{" + labels + "}";
    m_str += " " + value + "\n";
  }
  // Only the value is escaped; the key is written as it stands and has to be a valid label name.
  static std::string Label(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + Escape(value, false) + "\"";
  }
  const std::string& Text() const { return m_str; }

 private:
  std::string m_str;
};

// The federation's counters (--federation).
void FederationMetrics(const MdpdFederationSnapshot& f, MetricsWriter* w) {
  w->Head("sarn_mdpd_federation_info", "gauge", "This domain of the federation and its delivery mode (always 1).");
  w->Sample("sarn_mdpd_federation_info",
            MetricsWriter::Label("domain", f.m_strDomain) + "," +
                MetricsWriter::Label("mode", f.m_bDurable ? "durable" : "fast"),
            "1");
  w->Head("sarn_mdpd_federation_ready", "gauge", "1 once the domain watches the claims bucket.");
  w->Sample("sarn_mdpd_federation_ready", "", f.m_bReady ? "1" : "0");
  struct PeerCounter {
    const char* m_pName;
    const char* m_pHelp;
    // A pointer to member lets one table row pick the same counter out of every peer, so a new
    // per-peer counter needs only a new row.
    std::uint64_t MdpdFederationPeer::*m_pField;
  };
  static const PeerCounter kPeer[] = {
      {"sarn_mdpd_federation_frames_out_total",
       "Frames sent to the peer domain (fast: handed to NATS; durable: acknowledged by the stream).",
       &MdpdFederationPeer::m_ulFramesOut},
      {"sarn_mdpd_federation_bytes_out_total", "Wire bytes (header and body) of the frames sent to the peer domain.",
       &MdpdFederationPeer::m_ulBytesOut},
      {"sarn_mdpd_federation_frames_in_total", "Frames from the peer domain handed to this domain's hub.",
       &MdpdFederationPeer::m_ulFramesIn},
      {"sarn_mdpd_federation_bytes_in_total", "Wire bytes (header and body) of the frames from the peer domain.",
       &MdpdFederationPeer::m_ulBytesIn},
  };
  // Metrics outside, peers inside: the other nesting would scatter the samples of one metric among
  // the others. Without peers only the heads are written.
  for (const PeerCounter& c : kPeer) {
    w->Head(c.m_pName, "counter", c.m_pHelp);
    for (const auto& kv : f.m_mapPeers)
      w->Sample(c.m_pName, MetricsWriter::Label("peer", kv.first), std::to_string(kv.second.*c.m_pField));
  }
  struct Single {
    const char* m_pName;
    const char* m_pType;
    const char* m_pHelp;
    std::uint64_t m_ulValue;
  };
  // Unlike kPeer this table is not static: it holds values copied from f, and a static one would
  // keep those of the first call for good.
  const Single kSingle[] = {
      {"sarn_mdpd_federation_publish_failures_total", "counter",
       "Frames that could not be handed to NATS and durable publications not acknowledged (those are sent again).",
       f.m_ulPublishFailures},
      {"sarn_mdpd_federation_inbound_dropped_total", "counter",
       "Messages from other domains dropped over the bound of bytes waiting for the event loop.",
       f.m_ulInboundDropped},
      {"sarn_mdpd_federation_inbound_bytes", "gauge", "Bytes from other domains waiting for the event loop.",
       f.m_ulInboundBytes},
      {"sarn_mdpd_federation_acknowledged_frames_total", "counter",
       "Durable frames acknowledged by the receiving domain's stream.", f.m_ulAcked},
      {"sarn_mdpd_federation_unacknowledged_frames", "gauge",
       "Durable frames queued or in flight, not acknowledged yet.", f.m_ulUnackedFrames},
      {"sarn_mdpd_federation_given_up_frames_total", "counter",
       "Durable frames dropped because the stream did not acknowledge them in time.", f.m_ulGivenUp},
      {"sarn_mdpd_federation_duplicate_frames_total", "counter",
       "Durable frames received a second time and dropped.", f.m_ulDuplicates},
      {"sarn_mdpd_federation_lost_frames_total", "counter",
       "Durable frames of a sender that never arrived (a gap not filled in time).", f.m_ulGapLost},
      {"sarn_mdpd_federation_held_frames", "gauge",
       "Durable frames held for receivers not registered in this domain (yet).", f.m_ulHeldFrames},
      {"sarn_mdpd_federation_held_bytes", "gauge", "Bytes of the held frames.", f.m_ulHeldBytes},
      {"sarn_mdpd_federation_held_dropped_frames_total", "counter",
       "Held frames dropped because their receiver did not register in time.", f.m_ulLeftDropped},
  };
  for (const Single& c : kSingle) {
    w->Head(c.m_pName, c.m_pType, c.m_pHelp);
    w->Sample(c.m_pName, "", std::to_string(c.m_ulValue));
  }
  const MdpdLatencyHistogram& h = f.m_AckLatency;
  w->Head("sarn_mdpd_federation_ack_seconds", "histogram",
          "Time from publishing a durable message to the stream's acknowledgement.");
  const std::vector<double>& bounds = MdpdLatencyHistogram::Bounds();
  std::uint64_t cumulative = 0;
  // Runs one step past the last bound, for the +Inf bucket that a Prometheus histogram must have.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // The snapshot counts each bucket by itself while Prometheus wants running totals: with two
    // bounds and buckets 2, 3, 1 the samples are 2, 5 and 6. Buckets the vector does not hold
    // count as 0, so an empty histogram still shows every bound.
    cumulative += i < h.m_vecBuckets.size() ? h.m_vecBuckets[i] : 0;
    char le[32];
    if (i < bounds.size())
      std::snprintf(le, sizeof(le), "%g", bounds[i]);
    else
      std::snprintf(le, sizeof(le), "+Inf");
    w->Sample("sarn_mdpd_federation_ack_seconds_bucket", MetricsWriter::Label("le", le),
              std::to_string(cumulative));
  }
  w->Sample("sarn_mdpd_federation_ack_seconds_sum", "", Number(h.m_dSum));
  // This comes from a field of its own, not from the running total above; the two must agree,
  // since the +Inf bucket of a histogram equals its count.
  w->Sample("sarn_mdpd_federation_ack_seconds_count", "", std::to_string(h.m_ulCount));
  w->Head("sarn_mdpd_federation_claims_total", "counter",
          "Process handle claims of this domain: taken, refused (held elsewhere or out of reach), "
          "lost (taken over by another domain after expiring).");
  const std::pair<const char*, std::uint64_t> claims[] = {
      {"taken", f.m_ulClaimsTaken}, {"refused", f.m_ulClaimsRefused}, {"lost", f.m_ulClaimsLost}};
  for (const auto& c : claims)
    w->Sample("sarn_mdpd_federation_claims_total", MetricsWriter::Label("outcome", c.first),
              std::to_string(c.second));
}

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
  // Same nesting as for the peers: one head per counter, then a sample for each process id in the
  // traffic map.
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
  if (snap.m_bFederated) FederationMetrics(snap.m_Federation, &w);
  // The hub's counters of its bounds and refusals, each by its own name.
  for (unsigned int i = 0; i < MDPD_STAT_COUNT; ++i) {
    // Walks the enum by number, so a new MdpdStat value shows up here without further work. It is
    // exported as a counter ending in _total unless it is added to the gauge test below.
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

// The JSON is put together by hand: text taken from the snapshot has to go through str, which
// quotes and escapes it, while numbers, true, false and null are appended bare.
std::string MdpdStatusJson(const MdpdSnapshot& snap) {
  auto str = [](const std::string& s) { return "\"" + Escape(s, true) + "\""; };
  std::string out = "{\"uptime_seconds\": " + Number(snap.m_dUptimeSeconds) + ", \"endpoints\": [";
  for (std::size_t i = 0; i < snap.m_vecEndpoints.size(); ++i) {
    const MdpdEndpointSnapshot& ep = snap.m_vecEndpoints[i];
    // The std::string around the first literal is needed because two character pointers cannot be
    // added. The separator goes before each element but the first, so no comma trails.
    out += (i ? ", " : "") + std::string("{\"address\": ") + str(ep.m_strAddress) +
           ", \"tls\": " + (ep.m_bTls ? "true" : "false") +
           ", \"connections\": " + std::to_string(ep.m_uConnections) + "}";
  }
  out += "], \"processes\": [";
  for (std::size_t i = 0; i < snap.m_vecProcesses.size(); ++i) {
    const MdpdProcSnapshot& p = snap.m_vecProcesses[i];
    // A missing TLS identity is written as a bare null, not as an empty string, so that readers
    // can tell it from a name.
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
  out += "], \"federation\": ";
  // This exit closes only the outer object. The federated path below also has the peers array and
  // the federation object open, hence its longer ending.
  if (!snap.m_bFederated) {
    out += "null}\n";
    return out;
  }
  const MdpdFederationSnapshot& f = snap.m_Federation;
  out += "{\"domain\": " + str(f.m_strDomain) + ", \"mode\": " +
         str(f.m_bDurable ? "durable" : "fast") + ", \"ready\": " + (f.m_bReady ? "true" : "false") +
         ", \"unacknowledged_frames\": " + std::to_string(f.m_ulUnackedFrames) +
         ", \"held_frames\": " + std::to_string(f.m_ulHeldFrames) + ", \"peers\": [";
  // The map is walked without an index, so a flag tells whether a separator is due.
  bool first = true;
  for (const auto& kv : f.m_mapPeers) {
    out += (first ? "" : ", ") + std::string("{\"domain\": ") + str(kv.first) +
           ", \"frames_out\": " + std::to_string(kv.second.m_ulFramesOut) +
           ", \"bytes_out\": " + std::to_string(kv.second.m_ulBytesOut) +
           ", \"frames_in\": " + std::to_string(kv.second.m_ulFramesIn) +
           ", \"bytes_in\": " + std::to_string(kv.second.m_ulBytesIn) + "}";
    first = false;
  }
  out += "]}}\n";
  return out;
}

// The board is borrowed, and the request handlers keep the pointer too: it has to outlive the
// server.
MdpdHttp::MdpdHttp(const MdpdSnapshotBoard* board) : m_pBoard(board) {}

// Destroying a std::thread that is still joinable ends the process, so the join in Close must come
// first.
MdpdHttp::~MdpdHttp() { Close(); }

// Binds in the calling thread, so that a busy port is reported here and not lost in the serving
// thread. Call Close before opening again, even after a failed start: assigning to a joinable
// m_Thread would end the process.
bool MdpdHttp::Open(const std::string& host, unsigned short port, std::string* err) {
  m_pServer.reset(new httplib::Server());
  httplib::Server& srv = *m_pServer;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  srv.set_read_timeout(kHttpTimeoutSec, 0);
  srv.set_write_timeout(kHttpTimeoutSec, 0);
  // A kept-alive connection occupies a pool thread, and there are only kHttpThreads of them; the
  // limit makes clients give theirs up after 16 requests.
  srv.set_keep_alive_max_count(16);
  srv.set_payload_max_length(4096);
  const MdpdSnapshotBoard* board = m_pBoard;
  // Makes the handler for one path. It captures by value because the handlers run long after Open
  // has returned; type is kept as a bare pointer, so it must be a string that lives as long as the
  // server.
  auto serve = [board](const char* type, std::string (*render)(const MdpdSnapshot&)) {
    return [board, type, render](const httplib::Request&, httplib::Response& res) {
      // The shared pointer keeps this snapshot alive while it is rendered, even if the board moves
      // on to a newer one meanwhile.
      std::shared_ptr<const MdpdSnapshot> snap = board->Latest();
      // Until a first snapshot is there the answer is 503, which a scraper records as a failed
      // scrape and not as zero values.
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
  // Both ways of binding end in one test: bind_to_any_port returns the chosen port or -1, and a
  // failed bind_to_port is turned into -1 above.
  if (bound <= 0) {
    *err = "cannot listen for HTTP on " + host + ":" + std::to_string(port);
    // No thread exists yet, so dropping the server is enough, and a later Close finds nothing to
    // do.
    m_pServer.reset();
    return false;
  }
  // Uses the port really bound: when 0 was asked for, this is where the caller learns the kernel's
  // choice.
  m_strAddress = host + ":" + std::to_string(bound);
  m_Thread = std::thread([this] { m_pServer->listen_after_bind(); });
  // A stop before the serving thread runs would be lost (the library's stop
  // acts on a running server only): Close relies on this wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!srv.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached without a running server when the five seconds ran out, for instance because listening
  // ended at once.
  if (!srv.is_running()) {
    *err = "the HTTP server on " + m_strAddress + " did not start";
    return false;  // the thread is left to Close, which stops whatever it got to
  }
  return true;
}

// The order matters: stop makes listen_after_bind return, the join waits for that, and only then
// may the server go, since the thread still uses it. The null server left behind makes a second
// call return at once.
void MdpdHttp::Close() {
  if (!m_pServer) return;
  m_pServer->stop();
  if (m_Thread.joinable()) m_Thread.join();
  m_pServer.reset();
}
