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
// order.  The frames for one domain forwarded in one turn of an event loop
// travel in one NATS message (one record after the other, at most 60 KiB).
// In fast mode delivery is at most once: a frame in flight when a link or a
// node is lost may be lost, never duplicated or reordered.  In
// durable mode ("--federation-mode durable") each domain's inbound frames go
// through its JetStream stream "SARN_D_<domain>" (subject "sarn.j.<domain>",
// 3 replicas, file storage) read by the durable consumer "sarn-mdpd": a
// frame counts as sent once the stream acknowledged the message that
// carries it (at most 8192 frames unacknowledged, up to 256 messages in
// flight), each message has an id so that a retried publication is stored
// once, and the receiving domain delivers it once and in its
// sender's order, also after a partition or a restart.
//
// Threads.  The server runs several event loops; the federation is given
// the first loop's reactor, which watches its wake-up descriptor and runs its
// timer.  NATS callbacks and the claim worker run on their own threads and
// never touch server state: frames from other domains and lost claims are
// queued and handed to the sink on the first loop's thread, and only there.
// Hold, Holding and Registered are called on the first loop's thread only
// (the held frames are its own).  Every other call may come from any loop,
// several at once:
//  - Claim and Release go through the claim worker's queue; Claim waits for
//    its answer, bounded, blocking only the calling loop.  A release names
//    the local owner of the claim, so that it never deletes the claim of
//    another local connection that took the handle over meanwhile.
//  - FindRemote, PickRemote, RemoteHandles, RemoteEndpoints and
//    HandleHeldElsewhere read the claims table under its lock (PickRemote's
//    rotation has a lock of its own); SetEndpoints, Domain and LogCounters
//    take their own locks or read what never changes.
//  - Forward and Flush: a frame joins its domain's open batch under the
//    batches' lock (durable mode: the publisher's lock, where it also takes
//    its number), and batches leave under that lock in the order they were
//    filled (fast mode: published on the one NATS connection; durable mode:
//    queued for the publisher, which sends them in order).  Every loop
//    flushes at the end of its turns, so a frame waits at most for the end
//    of the turn that forwarded it.  A sender connection lives on one loop,
//    so its frames to one receiver keep their order across domains.  The receiving domain
//    takes them in order on its first loop, which hands each to its
//    receiver's loop through that loop's ordered hand-over queue.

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
  // owner: the local connection the claim is for (its id).
  virtual ClaimResult Claim(unsigned short procId, unsigned short handle, const std::string& peer,
                            unsigned int endpoint, std::uint64_t owner, bool* sole,
                            std::string* holder) = 0;
  // The local registration of handle by owner ended: its claim is deleted,
  // unless another local connection has claimed handle since.
  virtual void Release(unsigned short handle, std::uint64_t owner) = 0;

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
  // frames' bound is reached.  returned: the frame was handed on to its
  // receiver's loop and came back, the receiver having closed on the way; it
  // goes before the frames held since it was handed on (which are younger).
  virtual bool Hold(const std::string& from, unsigned short handle, const CmdMSG& head,
                    const unsigned char* body, bool returned) = 0;
  // Frames are held for (procId, handle): a new frame for it goes after them.
  virtual bool Holding(unsigned short procId, unsigned short handle) const = 0;
  // (procId, handle) registered here: its held frames go to the sink, in order.
  virtual void Registered(unsigned short procId, unsigned short handle) = 0;

  // Logs the cross-domain counters (also done on stop).
  virtual void LogCounters() = 0;
  // The cross-domain counters as a value, for the metrics.
  virtual void Counters(MdpdFederationSnapshot* out) = 0;
};

#endif  // SARN_TOOLS_MDPD_MDPD_FEDERATION_H_
