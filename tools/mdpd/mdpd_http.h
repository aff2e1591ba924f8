#ifndef SARN_TOOLS_MDPD_MDPD_HTTP_H_
#define SARN_TOOLS_MDPD_MDPD_HTTP_H_

// sarn-mdpd's HTTP endpoint (--http): GET /metrics in the Prometheus text
// exposition format (0.0.4) and GET /status as JSON, both rendered from the
// latest snapshot on a MdpdSnapshotBoard.  It runs on threads of its own
// and never waits for an event loop.
//
// /metrics (every counter ends in _total):
//   sarn_mdpd_uptime_seconds                     gauge
//   sarn_mdpd_connections{endpoint}              gauge, open connections
//   sarn_mdpd_registered_processes               gauge, registered connections
//   sarn_mdpd_frames_in_total{procid}            counter, frames read from the process
//   sarn_mdpd_bytes_in_total{procid}             counter
//   sarn_mdpd_frames_out_total{procid}           counter, frames queued to the process
//   sarn_mdpd_bytes_out_total{procid}            counter
//   sarn_mdpd_queued_bytes                       gauge, output waiting for receivers
//   sarn_mdpd_refusals_total{reason}             counter
//   sarn_mdpd_loop_iterations_total{loop}        counter, reactor dispatches
//   sarn_mdpd_loop_busy_seconds_total{loop}      counter, CPU time of the loop
//   sarn_mdpd_loop_frames_crossed_total{loop}    counter, frames handed to another loop
// With --federation, the domain's traffic with the others and its bounds:
//   sarn_mdpd_federation_info{domain,mode}                gauge, 1
//   sarn_mdpd_federation_ready                            gauge, 1 once ready
//   sarn_mdpd_federation_frames_out_total{peer}           counter (durable: once acknowledged)
//   sarn_mdpd_federation_bytes_out_total{peer}            counter, wire bytes
//   sarn_mdpd_federation_frames_in_total{peer}            counter
//   sarn_mdpd_federation_bytes_in_total{peer}             counter, wire bytes
//   sarn_mdpd_federation_publish_failures_total           counter
//   sarn_mdpd_federation_inbound_dropped_total            counter, messages
//   sarn_mdpd_federation_inbound_bytes                    gauge
//   sarn_mdpd_federation_acknowledged_frames_total        counter
//   sarn_mdpd_federation_unacknowledged_frames            gauge
//   sarn_mdpd_federation_ack_seconds                      histogram, per durable message
//   sarn_mdpd_federation_given_up_frames_total            counter
//   sarn_mdpd_federation_duplicate_frames_total           counter
//   sarn_mdpd_federation_lost_frames_total                counter
//   sarn_mdpd_federation_held_frames                      gauge
//   sarn_mdpd_federation_held_bytes                       gauge
//   sarn_mdpd_federation_held_dropped_frames_total        counter
//   sarn_mdpd_federation_claims_total{outcome}            counter, taken, refused, lost
// Refusal reasons: no_receiver, backlog_full, out_of_memory, not_served,
// bad_query, not_admin, not_registration, no_handle, tls_handshake,
// register_timeout.
//
// /status: {"uptime_seconds": S, "endpoints": [{"address", "tls",
// "connections"}], "processes": [{"procid", "handle", "connection", "peer",
// "endpoint", "tls", "tls_identity" (null without a client certificate),
// "leaving", "loop", "queued_bytes", "frames_in", "frames_out", "bytes_in",
// "bytes_out"}], "federation": null without --federation, else {"domain",
// "mode", "ready", "unacknowledged_frames", "held_frames", "peers":
// [{"domain", "frames_out", "bytes_out", "frames_in", "bytes_in"}]}}.

#include <memory>
#include <string>
#include <thread>

#include "mdpd/mdpd_snapshot.h"

namespace httplib {
class Server;
}

std::string MdpdMetricsText(const MdpdSnapshot& snap);
std::string MdpdStatusJson(const MdpdSnapshot& snap);

class MdpdHttp {
 public:
  explicit MdpdHttp(const MdpdSnapshotBoard* board);
  ~MdpdHttp();
  MdpdHttp(const MdpdHttp&) = delete;
  MdpdHttp& operator=(const MdpdHttp&) = delete;

  // Binds host:port (port 0: the kernel picks) and starts serving.  False
  // with the reason in err.
  bool Open(const std::string& host, unsigned short port, std::string* err);
  // "ip:port" bound.
  const std::string& Address() const { return m_strAddress; }
  // Stops serving and joins the threads.  Idempotent.
  void Close();

 private:
  const MdpdSnapshotBoard* m_pBoard;
  std::unique_ptr<httplib::Server> m_pServer;
  std::thread m_Thread;
  std::string m_strAddress;
};

#endif  // SARN_TOOLS_MDPD_MDPD_HTTP_H_
