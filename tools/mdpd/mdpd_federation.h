#ifndef SARN_TOOLS_MDPD_MDPD_FEDERATION_H_
#define SARN_TOOLS_MDPD_MDPD_FEDERATION_H_

// Several sarn-mdpd joined into one MDP through a NATS cluster.  Each
// sarn-mdpd is a domain with a unique name.  The domains share one process
// handle space: a registration claims its handle in the replicated bucket
// "sarn_mdp_claims" (create-only), valued with the domain's name, refreshed
// by its domain every claim period while the connection lives and expiring
// three periods after its domain stopped refreshing it (or deleted at once
// when its connection closes).  A frame for a process registered in another
// domain is published to that domain's subject "sarn.d.<domain>"; one NATS
// connection per domain publishes in order and one subscription receives in
// order, so the frames of one sender connection to one receiver keep their
// order.  The frames for one domain forwarded in one dispatch of the event
// loop travel in one NATS message (one record after the other).  In fast mode delivery is at most once: a frame in flight when a
// link or a node is lost may be lost, never duplicated or reordered.  In
// durable mode ("--federation-mode durable") each domain's inbound frames go
// through its JetStream stream "SARN_D_<domain>" (subject "sarn.j.<domain>",
// 3 replicas, file storage) read by the durable consumer "sarn-mdpd": a
// frame counts as sent once the stream acknowledged the message that
// carries it (at most 8192 frames unacknowledged, up to 256 messages in
// flight), each message has an id so that a retried publication is stored
// once, and the receiving domain delivers it once and in its
// sender's order, also after a partition or a restart.
//
// Threads: the server calls everything below on its reactor thread.  NATS
// callbacks and the claim worker run on their own threads and never touch
// server state: frames from other domains and lost claims are queued and
// handed to the sink on the reactor thread, woken through a descriptor the
// reactor watches.  Registration calls wait for the claim worker, bounded.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mdpd/mdpd_options.h"
#include "mdpd/mdpd_router.h"
#include "mdpd/mdpd_snapshot.h"
#include "sarn/frame.h"

class ACE_Reactor;

// What the federation hands to the server, on the reactor thread.
class MdpdFederationSink {
 public:
  // A frame from domain from for the local process (head.ReceiverProcID,
  // handle); head in host order, body head.MsgLen bytes.
  virtual void OnRemoteFrame(const std::string& from, unsigned short handle, const CmdMSG& head,
                             const unsigned char* body) = 0;
  // Another domain took over the claim of the local handle: its connection
  // must go.
  virtual void OnClaimLost(unsigned short handle, const std::string& holder) = 0;

 protected:
  ~MdpdFederationSink() = default;
};

class MdpdFederation : public MdpdForeignClaims {
 public:
  // Connects to the NATS servers of opts in the background and starts the
  // claim worker and the watcher.  Null with the reason in err when the NATS
  // options cannot be set up (bad TLS files).
  static std::unique_ptr<MdpdFederation> Create(const MdpdOptions& opts, ACE_Reactor* reactor,
                                                MdpdFederationSink* sink, std::string* err);
  virtual ~MdpdFederation() = default;

  // The texts of this domain's listening endpoints, for the other domains'
  // connection lists.
  virtual void SetEndpoints(const std::vector<std::string>& texts) = 0;

  // Registration.  Claim takes handle for procId in the bucket: kClaimed,
  // kHeld when another domain holds it, kUnavailable when the bucket cannot
  // be reached within the bound (or the federation is not ready yet).  A
  // claim this domain held before is taken over.  On kClaimed, *sole tells
  // whether no other domain held an instance of procId before this claim.
  enum ClaimResult { kClaimed, kHeld, kUnavailable };
  virtual ClaimResult Claim(unsigned short procId, unsigned short handle, const std::string& peer,
                            unsigned int endpoint, bool* sole, std::string* holder) = 0;
  // The local registration of handle ended: its claim is deleted.
  virtual void Release(unsigned short handle) = 0;

  // Routing.  The domain holding (procId, handle) elsewhere.
  virtual bool FindRemote(unsigned short procId, unsigned short handle, std::string* domain) = 0;
  // Round robin over the instances of procId elsewhere.
  virtual bool PickRemote(unsigned short procId, std::string* domain, unsigned short* handle) = 0;
  // Queues the frame (host-order head, body head.MsgLen bytes) for the
  // process handle of domain, in the domain's open batch.  False when it
  // cannot go out: fast mode, publications to the domain fail and the
  // frame's own attempt failed too; durable mode, the bound of
  // unacknowledged frames is reached.
  virtual bool Forward(const std::string& domain, unsigned short handle, const CmdMSG& head,
                       const unsigned char* body) = 0;
  // Sends the open batches (one NATS message per domain).  The event loop
  // calls it at the end of every turn (a dispatch and the writes after it),
  // so that a frame waits at most for the rest of the turn that forwarded it.
  virtual void Flush() = 0;

  // Queries.  Instances of procId elsewhere, grouped by peer address text.
  virtual std::map<std::string, std::vector<unsigned short>> RemoteHandles(
      unsigned short procId) = 0;
  // The other live domains' endpoints: (registered connections, "domain/endpoint").
  virtual std::vector<std::pair<unsigned int, std::string>> RemoteEndpoints() = 0;
  virtual const std::string& Domain() const = 0;

  // Durable mode: keeps a frame from domain from whose receiver
  // (head.ReceiverProcID, handle) is not registered here, until it
  // registers (Registered) or three claim periods pass (then the frames are
  // dropped, counted and logged).  False in fast mode or when the held
  // frames' bound is reached.
  virtual bool Hold(const std::string& from, unsigned short handle, const CmdMSG& head,
                    const unsigned char* body) = 0;
  // (procId, handle) registered here: its held frames go to the sink, in order.
  virtual void Registered(unsigned short procId, unsigned short handle) = 0;

  // Logs the cross-domain counters (also done on stop).
  virtual void LogCounters() = 0;
  // The cross-domain counters as a value, for the metrics.
  virtual void Counters(MdpdFederationSnapshot* out) = 0;
};

#endif  // SARN_TOOLS_MDPD_MDPD_FEDERATION_H_
