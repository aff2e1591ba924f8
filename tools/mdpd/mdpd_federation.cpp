#include "mdpd/mdpd_federation.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <nats/nats.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "frame/codec.h"
#include "mdpd/mdpd_claims.h"
#include "mdpd/mdpd_log.h"
#include "sock/sock.h"

namespace {

const char kBucket[] = "sarn_mdp_claims";
const char kSubjectPrefix[] = "sarn.d.";
// Durable mode: the subject and stream of a domain's inbound frames, and its
// durable consumer.
const char kDurableSubjectPrefix[] = "sarn.j.";
const char kStreamPrefix[] = "SARN_D_";
const char kConsumer[] = "sarn-mdpd";
// Frames a durable stream keeps at most this long (ns), and its size.
const int64_t kStreamMaxAgeNs = 600LL * 1000 * 1000 * 1000;
const int64_t kStreamMaxBytes = 1LL << 30;
// Unacknowledged frames a domain may have out (queued and in flight), and
// their bytes: a frame beyond either counts as not sent.
const std::size_t kMaxUnacked = 8192;
const std::size_t kMaxUnackedBytes = 64u << 20;
// Frames for one domain travel together in one NATS message, closed at the
// end of the event loop's dispatch or once it holds this many bytes (well
// below the servers' 1 MiB payload bound): one publication, one write and
// one stored message per batch instead of per frame.
const std::size_t kBatchBytes = 60u << 10;
// Durable messages published and not yet acknowledged, at most.
const std::size_t kMaxInFlight = 256;
// After a failed durable publication the unacknowledged messages go again
// after this pause.
const std::uint64_t kRetryPauseMs = 100;
// A frame whose publication failed is tried again (same message id, so the
// stream stores it once) until it is this old, then dropped and counted;
// well inside the stream's duplicate window (2 minutes).
const std::uint64_t kPublishGiveUpMs = 60000;
// Durable mode, receiving: one pull request at a time asks the consumer for
// this many stored frames and lasts at most kPullExpiresMs; the next one goes
// when it is filled or over.  A request lost with a link (a cut, a node
// gone) is thus replaced within a period, and the pulls resume by
// themselves once the consumer's leader is reachable again.
const int kFetchBatch = 256;
const std::uint64_t kPullExpiresMs = 1000;
// Each stored frame is acknowledged on its own once delivered.  A delivery
// lost on the way (a cut) is not acknowledged and the consumer sends it
// again after this long, well before a later frame of its sender stops
// waiting for it (kGapWaitMs).
const int64_t kAckWaitNs = 3LL * 1000 * 1000 * 1000;
// Stored frames delivered and not acknowledged yet, at most.
const int64_t kMaxAckPending = 4 * kFetchBatch;
// How long a durable frame that arrived ahead of an earlier one of the same
// sender waits for it before the earlier one counts as lost.
const std::uint64_t kGapWaitMs = 10000;
// Frames from other domains held for receivers that are not registered here
// (durable mode), in bytes.
const std::size_t kMaxHeldBytes = 64u << 20;
// Period of the federation's own reactor timer (held frames, gaps).
const long kTimerUsec = 250 * 1000;
// Replicas of the claims bucket: the three nodes of a NATS cluster.
const int kReplicas = 3;
// Bound of one NATS request (JetStream API, key-value operation).
const int64_t kRequestMs = 2000;
// How long a registration waits for its claim.
const std::uint64_t kClaimWaitMs = 3000;
// How long a claim waits for the watcher to have seen it.
const std::uint64_t kCatchUpMs = 2000;
// Bytes of frames from other domains waiting for the reactor; beyond it
// frames are dropped (counted), as a full socket buffer would.
const std::size_t kMaxInboundBytes = 64u << 20;
// Reconnect back-off: doubling from 100 ms up to 2 s per pass over the
// server list, for ever.
const int64_t kReconnectFirstMs = 100;
const int64_t kReconnectMaxMs = 2000;
// How long a stopping domain waits for its claim releases.
const std::uint64_t kStopDrainMs = 3000;
// Cross-domain counters are logged at most this often while they change.
const std::uint64_t kCounterLogMs = 60000;

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t WallNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string StatusText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string out = natsStatus_GetText(s);
  if (last != nullptr && *last != '\0') out += std::string(" (") + last + ")";
  return out;
}

int64_t ReconnectDelay(natsConnection*, int attempts, void*) {
  int64_t d = kReconnectFirstMs;
  for (int i = 1; i < attempts && d < kReconnectMaxMs; ++i) d *= 2;
  return std::min(d, kReconnectMaxMs);
}

void OnDisconnected(natsConnection*, void*) {
  MdpdLog(SARN_LOG_WARNING, "MdpdFederation, NATS connection lost; reconnecting");
}

void OnConnected(natsConnection* nc, void*) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof(url));
  MdpdLog(SARN_LOG_INFO, "MdpdFederation, NATS connection made through %s", url);
}

void OnReconnected(natsConnection* nc, void*) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof(url));
  MdpdLog(SARN_LOG_INFO, "MdpdFederation, NATS connection back through %s", url);
}

void PutBe64(std::string* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t GetBe64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// A NATS message on a domain subject carries one or more frame records, one
// after the other: sender domain length (1 byte), sender domain, receiver
// handle (2 bytes, big-endian); in durable mode the sender's run id and the
// frame's number in that run (8 bytes each, big-endian); then the frame's
// 41-byte wire header and body (its MsgLen tells where the next record
// starts).
void AppendRecord(std::string* out, const std::string& from, unsigned short handle,
                  const CmdMSG& head, const unsigned char* body, bool durable, std::uint64_t run,
                  std::uint64_t seq) {
  out->push_back(static_cast<char>(from.size()));
  *out += from;
  out->push_back(static_cast<char>(handle >> 8));
  out->push_back(static_cast<char>(handle & 0xFF));
  if (durable) {
    PutBe64(out, run);
    PutBe64(out, seq);
  }
  CmdMSG net = head;
  SarnMsgHeaderToNetwork(&net);
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(net, &wire);
  out->append(reinterpret_cast<const char*>(&wire), sizeof(wire));
  if (head.MsgLen > 0) out->append(reinterpret_cast<const char*>(body), head.MsgLen);
}

// One record of a message: its parts, pointing into the message.
struct Record {
  std::string m_strFrom;
  unsigned short m_usHandle = 0;
  std::uint64_t m_ulRun = 0;
  std::uint64_t m_ulSeq = 0;
  const unsigned char* m_pFrame = nullptr;  // wire header and body
  std::size_t m_ulFrameLen = 0;
};

// The record at *at of the message p (len bytes); advances *at past it.
// False when what is left is not a whole record.
bool NextRecord(const unsigned char* p, std::size_t len, bool durable, std::size_t* at, Record* r) {
  const std::size_t extra = durable ? 16 : 0;
  const std::size_t i = *at;
  if (i >= len || len - i < 1u + p[i] + 2 + extra + CMDMSG_STREAM_HEADLEN) return false;
  const std::size_t fromLen = p[i];
  r->m_strFrom.assign(reinterpret_cast<const char*>(p + i + 1), fromLen);
  std::size_t k = i + 1 + fromLen;
  r->m_usHandle = static_cast<unsigned short>((p[k] << 8) | p[k + 1]);
  k += 2;
  if (durable) {
    r->m_ulRun = GetBe64(p + k);
    r->m_ulSeq = GetBe64(p + k + 8);
    k += 16;
  }
  CmdMSGStreamHeader wire;
  std::memcpy(&wire, p + k, sizeof(wire));
  CmdMSG head;
  SarnWireHeaderToMem(wire, &head);
  SarnMsgHeaderToHost(&head);
  if (head.MsgLen > len - k - sizeof(wire)) return false;
  r->m_pFrame = p + k;
  r->m_ulFrameLen = sizeof(wire) + head.MsgLen;
  *at = k + r->m_ulFrameLen;
  return true;
}

// Calls each(record) for the records of msg, in order; what follows a
// malformed record is dropped with a log line.
template <class Each>
void ForEachRecord(natsMsg* msg, bool durable, Each each) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
  const std::size_t len = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
  std::size_t at = 0;
  Record r;
  while (at < len) {
    if (!NextRecord(p, len, durable, &at, &r)) {
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, malformed %s frame of %zu bytes dropped",
              durable ? "stored" : "published", len - at);
      return;
    }
    each(r);
  }
}

class NatsFederation : public MdpdFederation, public ACE_Event_Handler {
 public:
  NatsFederation(const MdpdOptions& opts, ACE_Reactor* reactor, MdpdFederationSink* sink)
      : m_strDomain(opts.m_strDomain),
        m_vecUrls(opts.m_vecFederation),
        m_strTlsDir(opts.m_strTlsDir),
        m_ulPeriodMs(static_cast<std::uint64_t>(opts.m_ulClaimPeriod) * 1000),
        m_pReactor(reactor),
        m_pSink(sink),
        m_Claims(opts.m_strDomain, 3 * static_cast<std::uint64_t>(opts.m_ulClaimPeriod) * 1000),
        m_bTrace(opts.m_bTrace),
        m_bDurable(opts.m_bDurable),
        m_ulRunId(static_cast<std::uint64_t>(WallNs()) ^ (static_cast<std::uint64_t>(getpid()) << 40)) {}

  ~NatsFederation() override { Close(); }

  bool Open(std::string* err) {
    m_iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_iWakeFd < 0 || m_pReactor->register_handler(this, ACE_Event_Handler::READ_MASK) != 0) {
      *err = "cannot set up the federation's wake-up descriptor";
      return false;
    }
    if (!SetUpOptions(err)) return false;
    // One pass over the servers first: a TLS failure (a server this domain
    // cannot verify, or one that refuses its certificate) ends the start
    // with its reason.  Servers out of reach are then tried in the
    // background, for ever.
    natsStatus s = natsConnection_Connect(&m_pConn, m_pOpts);
    if (s == NATS_SSL_ERROR) {
      *err = "TLS to NATS failed: " + StatusText(s);
      return false;
    }
    if (s != NATS_OK) {
      natsConnection_Destroy(m_pConn);
      m_pConn = nullptr;
      // With a callback the library tries once and then in the background
      // (without one it would block here, for ever).
      s = natsOptions_SetRetryOnFailedConnect(m_pOpts, true, &OnConnected, nullptr);
      if (s == NATS_OK) s = natsConnection_Connect(&m_pConn, m_pOpts);
    }
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
      *err = "cannot start the NATS connection: " + StatusText(s);
      return false;
    }
    if (s == NATS_NOT_YET_CONNECTED)
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, no NATS server reachable yet through %s: %s; retrying",
              JoinUrls().c_str(), StatusText(s).c_str());
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kRequestMs;
    s = natsConnection_JetStream(&m_pJs, m_pConn, &jo);
    if (s == NATS_OK) {
      const std::string subject = kSubjectPrefix + m_strDomain;
      s = natsConnection_Subscribe(&m_pSub, m_pConn, subject.c_str(), &NatsFederation::OnMsg, this);
    }
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(m_pSub, -1, 256 << 20);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(m_pSub, &NatsFederation::OnSubDone, this);
    if (s != NATS_OK) {
      // A connection the library gave up at once (a TLS peer it cannot
      // verify, or one that refused this domain's certificate) says why.
      const char* why = nullptr;
      *err = "cannot set up the federation on NATS: " + StatusText(s);
      if (m_pConn != nullptr && natsConnection_GetLastError(m_pConn, &why) != NATS_OK && why != nullptr &&
          *why != '\0')
        *err += std::string(": ") + why;
      return false;
    }
    ACE_Time_Value period(0, kTimerUsec);
    if (m_pReactor->schedule_timer(this, nullptr, period, period) == -1) {
      *err = "cannot set up the federation's timer";
      return false;
    }
    m_bTimer = true;
    m_Worker = std::thread([this] { WorkerLoop(); });
    m_Watcher = std::thread([this] { WatcherLoop(); });
    if (m_bDurable) m_Publisher = std::thread([this] { PublisherLoop(); });
    MdpdLog(SARN_LOG_INFO,
            "MdpdFederation, domain %s joining the federation through %s (claims refreshed every "
            "%llu ms, expiring after %llu ms), %s mode",
            m_strDomain.c_str(), JoinUrls().c_str(), static_cast<unsigned long long>(m_ulPeriodMs),
            static_cast<unsigned long long>(3 * m_ulPeriodMs), m_bDurable ? "durable" : "fast");
    return true;
  }

  // ---- MdpdFederation ---------------------------------------------------

  void SetEndpoints(const std::vector<std::string>& texts) override {
    std::lock_guard<std::mutex> lock(m_OpMutex);
    m_vecEndpoints = texts;
  }

  ClaimResult Claim(unsigned short procId, unsigned short handle, const std::string& peer,
                    unsigned int endpoint, std::uint64_t owner, bool* sole,
                    std::string* holder) override {
    if (!m_bReady) {
      *holder = "";
      ++m_ulClaimsRefused;
      return kUnavailable;
    }
    std::shared_ptr<Op> op = std::make_shared<Op>();
    op->m_eKind = Op::kClaim;
    op->m_usHandle = handle;
    op->m_ulOwner = owner;
    op->m_strValue = MdpdClaimValue(m_strDomain, procId, peer, endpoint);
    {
      std::lock_guard<std::mutex> lock(m_OpMutex);
      m_deqOps.push_back(op);
    }
    m_OpCond.notify_all();
    std::unique_lock<std::mutex> lock(m_OpMutex);
    if (!m_OpCond.wait_for(lock, std::chrono::milliseconds(kClaimWaitMs), [&] { return op->m_bDone; })) {
      // The worker releases it should the claim still be made.
      op->m_bAbandoned = true;
      ++m_ulClaimsRefused;
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, claim of handle %u (procid=%u) not made within %llu ms",
              handle, procId, static_cast<unsigned long long>(kClaimWaitMs));
      return kUnavailable;
    }
    const ClaimResult result = op->m_eResult;
    const std::uint64_t rev = op->m_ulRev;
    *holder = op->m_strHolder;
    lock.unlock();
    if (result != kClaimed) {
      ++m_ulClaimsRefused;
      return result;
    }
    ++m_ulClaimsTaken;
    // Every claim of the bucket before this one is in the table once the
    // watcher has seen this one: the bucket's order decides, as one MDP's
    // registration order does, which instance came first.
    if (!m_Claims.WaitRevision(rev, kCatchUpMs))
      MdpdLog(SARN_LOG_WARNING,
              "MdpdFederation, the claims watcher has not caught up with handle %u within %llu ms",
              handle, static_cast<unsigned long long>(kCatchUpMs));
    *sole = !m_Claims.InstanceElsewhere(procId, rev, SteadyMs());
    return kClaimed;
  }

  void Release(unsigned short handle, std::uint64_t owner) override {
    std::shared_ptr<Op> op = std::make_shared<Op>();
    op->m_eKind = Op::kRelease;
    op->m_usHandle = handle;
    op->m_ulOwner = owner;
    {
      std::lock_guard<std::mutex> lock(m_OpMutex);
      m_deqOps.push_back(op);
    }
    m_OpCond.notify_all();
  }

  bool FindRemote(unsigned short procId, unsigned short handle, std::string* domain) override {
    return m_Claims.FindElsewhere(procId, handle, SteadyMs(), domain);
  }

  bool PickRemote(unsigned short procId, std::string* domain, unsigned short* handle) override {
    auto inst = m_Claims.InstancesElsewhere(procId, SteadyMs());
    if (inst.empty()) return false;
    std::lock_guard<std::mutex> lock(m_PickMutex);
    std::size_t& next = m_mapNextRemote[procId];
    const auto& pick = inst[next % inst.size()];
    next = (next % inst.size()) + 1;
    *domain = pick.second.m_strDomain;
    *handle = pick.first;
    return true;
  }

  bool Forward(const std::string& domain, unsigned short handle, const CmdMSG& head,
               const unsigned char* body) override {
    const std::size_t bytes = CMDMSG_STREAM_HEADLEN + head.MsgLen;
    bool ok = true;
    if (m_bDurable) {
      // Counted as sent once the stream acknowledged its message (OnPubAck).
      std::lock_guard<std::mutex> lock(m_PubMutex);
      if (m_ulUnackedFrames >= kMaxUnacked || m_ulUnackedBytes + bytes > kMaxUnackedBytes) {
        ok = false;
      } else {
        Batch& b = m_mapDurableOpen[domain];
        if (!b.m_strData.empty() && b.m_strData.size() + bytes > kBatchBytes) CloseDurable(domain, &b);
        // Numbered per receiving domain, so that each receiver sees its
        // frames of this run without gaps.
        if (b.m_ulFrames == 0) b.m_ulFirstSeq = b.m_ulNextSeq;
        AppendRecord(&b.m_strData, m_strDomain, handle, head, body, true, m_ulRunId, b.m_ulNextSeq++);
        ++b.m_ulFrames;
        ++m_ulOpenFrames;
        b.m_ulFrameBytes += bytes;
        ++m_ulUnackedFrames;
        m_ulUnackedBytes += bytes;
      }
    } else {
      std::lock_guard<std::mutex> lock(m_BatchMutex);
      Batch& b = m_mapFastOpen[domain];
      if (!b.m_strData.empty() && b.m_strData.size() + bytes > kBatchBytes) PublishFast(domain, &b);
      AppendRecord(&b.m_strData, m_strDomain, handle, head, body, false, 0, 0);
      ++b.m_ulFrames;
      ++m_ulOpenFrames;
      b.m_ulFrameBytes += bytes;
      // While publications to the domain fail (the connection closed, the
      // reconnect buffer full), each frame is tried at once, so that its
      // sender learns that it did not go out.
      if (b.m_bFailing) {
        PublishFast(domain, &b);
        if (b.m_bFailing) return false;
      }
    }
    if (!ok) {
      {
        std::lock_guard<std::mutex> lock(m_CountMutex);
        ++m_ulPublishFailures;
        m_bCountsChanged = true;
      }
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, frame to domain %s not published: %s",
              domain.c_str(), "too many frames unacknowledged");
      return false;
    }
    if (m_bTrace)
      MdpdTrace("MdpdFederation, to domain %s: MsgType=%u CMD=%u SPID=%u SPH=%u -> RPID=%u RPH=%u "
                "(handle %u) MsgLen=%u",
                domain.c_str(), head.MsgType, head.CmdCode, head.SenderProcID,
                head.SenderProcHandle, head.ReceiverProcID, head.ReceiverProcHandle, handle,
                head.MsgLen);
    return true;
  }

  void Flush() override {
    // Every loop flushes after every turn: most turns have nothing to free
    // and nothing open.
    if (m_bDelivered.exchange(false)) {
      std::vector<natsMsg*> delivered;
      {
        std::lock_guard<std::mutex> lock(m_DeliveredMutex);
        delivered.swap(m_vecDelivered);
      }
      for (natsMsg* msg : delivered) natsMsg_Destroy(msg);
    }
    if (m_ulOpenFrames.load(std::memory_order_relaxed) == 0) return;
    if (m_bDurable) {
      std::lock_guard<std::mutex> lock(m_PubMutex);
      for (auto& kv : m_mapDurableOpen)
        if (kv.second.m_ulFrames > 0) CloseDurable(kv.first, &kv.second);
      return;
    }
    std::lock_guard<std::mutex> lock(m_BatchMutex);
    for (auto& kv : m_mapFastOpen)
      if (kv.second.m_ulFrames > 0) PublishFast(kv.first, &kv.second);
  }

  std::map<std::string, std::vector<unsigned short>> RemoteHandles(unsigned short procId) override {
    std::map<std::string, std::vector<unsigned short>> out;
    for (const auto& inst : m_Claims.InstancesElsewhere(procId, SteadyMs()))
      out[inst.second.m_strPeer].push_back(inst.first);
    return out;
  }

  std::vector<std::pair<unsigned int, std::string>> RemoteEndpoints() override {
    std::vector<std::pair<unsigned int, std::string>> out;
    for (const auto& d : m_Claims.DomainsElsewhere(SteadyMs()))
      for (std::size_t i = 0; i < d.second.m_vecEndpoints.size(); ++i)
        out.emplace_back(d.second.m_vecCounts[i], d.first + "/" + d.second.m_vecEndpoints[i]);
    return out;
  }

  const std::string& Domain() const override { return m_strDomain; }

  bool Holding(unsigned short procId, unsigned short handle) const override {
    return m_mapHeld.count((static_cast<std::uint32_t>(procId) << 16) | handle) != 0;
  }

  bool Hold(const std::string& from, unsigned short handle, const CmdMSG& head,
            const unsigned char* body, bool returned) override {
    if (!m_bDurable) return false;
    const std::size_t bytes = CMDMSG_STREAM_HEADLEN + head.MsgLen;
    if (m_ulHeldBytes + bytes > kMaxHeldBytes) return false;
    Held h;
    h.m_strFrom = from;
    h.m_Head = head;
    h.m_strBody.assign(reinterpret_cast<const char*>(body), head.MsgLen);
    h.m_ulMs = SteadyMs();
    HeldQueue& q = m_mapHeld[(static_cast<std::uint32_t>(head.ReceiverProcID) << 16) | handle];
    if (q.m_deq.empty()) q.m_ulSinceMs = h.m_ulMs;
    if (returned)
      q.m_deq.insert(q.m_deq.begin() + static_cast<std::ptrdiff_t>(q.m_ulReturned++), std::move(h));
    else
      q.m_deq.push_back(std::move(h));
    m_ulHeldBytes += bytes;
    return true;
  }

  void Registered(unsigned short procId, unsigned short handle) override {
    auto it = m_mapHeld.find((static_cast<std::uint32_t>(procId) << 16) | handle);
    if (it == m_mapHeld.end()) return;
    std::deque<Held> frames;
    frames.swap(it->second.m_deq);
    m_mapHeld.erase(it);
    MdpdLog(SARN_LOG_INFO, "MdpdFederation, %zu frames held for procid=%u handle=%u delivered",
            frames.size(), procId, handle);
    for (const Held& h : frames) {
      m_ulHeldBytes -= CMDMSG_STREAM_HEADLEN + h.m_Head.MsgLen;
      m_pSink->OnRemoteFrame(h.m_strFrom, handle, h.m_Head,
                             reinterpret_cast<const unsigned char*>(h.m_strBody.data()));
    }
  }

  void LogCounters() override {
    MergeInCounts();
    std::lock_guard<std::mutex> lock(m_CountMutex);
    std::string peers;
    for (const auto& kv : m_mapCounts)
      peers += " " + kv.first + ": out " + std::to_string(kv.second.m_ulOut) + " in " +
               std::to_string(kv.second.m_ulIn) + ";";
    MdpdLog(SARN_LOG_INFO,
            "MdpdFederation, counters of domain %s:%s publish failures %llu, inbound dropped %llu, "
            "durable: acknowledged %llu, ack latency %.3f ms per message, given up %llu, "
            "duplicates %llu, lost %llu, left receiver dropped %llu; "
            "claims taken %llu refused %llu lost %llu",
            m_strDomain.c_str(), peers.c_str(), static_cast<unsigned long long>(m_ulPublishFailures),
            static_cast<unsigned long long>(m_ulInboundDropped),
            static_cast<unsigned long long>(m_ulAcked),
            m_AckLatency.m_ulCount > 0 ? m_AckLatency.m_dSum * 1000.0 / static_cast<double>(m_AckLatency.m_ulCount) : 0.0,
            static_cast<unsigned long long>(m_ulGivenUp),
            static_cast<unsigned long long>(m_ulDuplicates),
            static_cast<unsigned long long>(m_ulGapLost),
            static_cast<unsigned long long>(m_ulLeftDropped),
            static_cast<unsigned long long>(m_ulClaimsTaken.load()),
            static_cast<unsigned long long>(m_ulClaimsRefused.load()),
            static_cast<unsigned long long>(m_ulClaimsLost.load()));
    m_bCountsChanged = false;
    m_ulCountLogMs = SteadyMs();
  }

  void Counters(MdpdFederationSnapshot* out) override {
    MergeInCounts();
    out->m_strDomain = m_strDomain;
    out->m_bDurable = m_bDurable;
    out->m_bReady = m_bReady;
    out->m_ulHeldFrames = 0;
    for (const auto& kv : m_mapHeld) out->m_ulHeldFrames += kv.second.m_deq.size();
    out->m_ulHeldBytes = m_ulHeldBytes;
    {
      std::lock_guard<std::mutex> lock(m_PubMutex);
      out->m_ulUnackedFrames = m_ulUnackedFrames;
    }
    {
      std::lock_guard<std::mutex> lock(m_InMutex);
      out->m_ulInboundBytes = m_ulInboundBytes;
    }
    std::lock_guard<std::mutex> lock(m_CountMutex);
    out->m_mapPeers.clear();
    for (const auto& kv : m_mapCounts) {
      MdpdFederationPeer& p = out->m_mapPeers[kv.first];
      p.m_ulFramesOut = kv.second.m_ulOut;
      p.m_ulBytesOut = kv.second.m_ulBytesOut;
      p.m_ulFramesIn = kv.second.m_ulIn;
      p.m_ulBytesIn = kv.second.m_ulBytesIn;
    }
    out->m_ulPublishFailures = m_ulPublishFailures;
    out->m_ulInboundDropped = m_ulInboundDropped;
    out->m_ulAcked = m_ulAcked;
    out->m_AckLatency = m_AckLatency;
    out->m_ulGivenUp = m_ulGivenUp;
    out->m_ulDuplicates = m_ulDuplicates;
    out->m_ulGapLost = m_ulGapLost;
    out->m_ulLeftDropped = m_ulLeftDropped;
    out->m_ulClaimsTaken = m_ulClaimsTaken.load();
    out->m_ulClaimsRefused = m_ulClaimsRefused.load();
    out->m_ulClaimsLost = m_ulClaimsLost.load();
  }

  // ---- MdpdForeignClaims --------------------------------------------------

  bool HandleHeldElsewhere(unsigned short handle) const override {
    return m_Claims.HeldElsewhere(handle, SteadyMs());
  }

  // ---- reactor side -------------------------------------------------------

  ACE_HANDLE get_handle() const override { return m_iWakeFd; }

  // Reactor timer: frames held for receivers that did not come back, and
  // gaps of durable senders that were not filled, in time.
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    const std::uint64_t now = SteadyMs();
    const std::uint64_t holdMs = 3 * m_ulPeriodMs;
    for (auto it = m_mapHeld.begin(); it != m_mapHeld.end();) {
      if (now - it->second.m_ulSinceMs < holdMs) {
        ++it;
        continue;
      }
      const std::size_t n = it->second.m_deq.size();
      for (const Held& h : it->second.m_deq) m_ulHeldBytes -= CMDMSG_STREAM_HEADLEN + h.m_Head.MsgLen;
      {
        std::lock_guard<std::mutex> lock(m_CountMutex);
        m_ulLeftDropped += n;
        m_bCountsChanged = true;
      }
      MdpdLog(SARN_LOG_WARNING,
              "MdpdFederation, %zu frames for procid=%u handle=%u dropped: the receiver did not "
              "register here within %llu ms",
              n, it->first >> 16, it->first & 0xFFFF, static_cast<unsigned long long>(holdMs));
      it = m_mapHeld.erase(it);
    }
    for (auto& kv : m_mapRuns) {
      RunState& r = kv.second;
      if (r.m_mapAhead.empty() || now - r.m_mapAhead.begin()->second.m_ulMs < kGapWaitMs) continue;
      const std::uint64_t first = r.m_mapAhead.begin()->first;
      {
        std::lock_guard<std::mutex> lock(m_CountMutex);
        m_ulGapLost += first - r.m_ulNext;
        m_bCountsChanged = true;
      }
      MdpdLog(SARN_LOG_WARNING,
              "MdpdFederation, frames %llu to %llu of run %s never arrived; counted lost",
              static_cast<unsigned long long>(r.m_ulNext), static_cast<unsigned long long>(first - 1),
              kv.first.c_str());
      r.m_ulNext = first;
      DrainAhead(&r);
    }
    MergeInCounts();
    return 0;
  }

  int handle_input(ACE_HANDLE) override {
    std::uint64_t n = 0;
    while (::read(m_iWakeFd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) {
    }
    std::deque<Inbound> frames;
    std::deque<std::pair<unsigned short, std::string>> lost;
    {
      std::lock_guard<std::mutex> lock(m_InMutex);
      frames.swap(m_deqInbound);
      lost.swap(m_deqLost);
      m_ulInboundBytes = 0;
    }
    for (Inbound& in : frames) {
      if (in.m_pMsg != nullptr) {
        DeliverFast(in.m_pMsg);
        // Freed after the hub wrote the frames out (Flush): freeing wakes
        // the client library's collector thread.
        {
          std::lock_guard<std::mutex> lock(m_DeliveredMutex);
          m_vecDelivered.push_back(in.m_pMsg);
        }
        m_bDelivered = true;
        in.m_pMsg = nullptr;
      }
      if (!in.m_strFrame.empty()) Deliver(in);
      // The stored message is delivered (or held, or known twice): the
      // consumer need not send it again.
      if (!in.m_strAck.empty()) natsConnection_PublishString(m_pConn, in.m_strAck.c_str(), "+ACK");
    }
    for (const auto& l : lost) m_pSink->OnClaimLost(l.first, l.second);
    MergeInCounts();
    bool logNow = false;
    {
      std::lock_guard<std::mutex> lock(m_CountMutex);
      logNow = m_bCountsChanged && SteadyMs() - m_ulCountLogMs >= kCounterLogMs;
    }
    if (logNow) LogCounters();
    return 0;
  }

 private:
  struct Op {
    enum Kind { kClaim, kRelease } m_eKind = kClaim;
    unsigned short m_usHandle = 0;
    std::uint64_t m_ulOwner = 0;  // the local connection claiming or releasing
    std::string m_strValue;
    bool m_bDone = false;
    bool m_bAbandoned = false;
    ClaimResult m_eResult = kUnavailable;
    std::uint64_t m_ulRev = 0;
    std::string m_strHolder;
  };
  struct OwnClaim {
    std::string m_strValue;
    std::uint64_t m_ulRev = 0;
    std::uint64_t m_ulOwner = 0;
  };
  struct Inbound {
    std::string m_strFrom;
    unsigned short m_usHandle = 0;
    std::string m_strFrame;  // wire header and body
    bool m_bDurable = false;
    std::uint64_t m_ulRun = 0;
    std::uint64_t m_ulSeq = 0;
    std::uint64_t m_ulMs = 0;
    std::string m_strAck;  // durable: the stored message's reply subject, acknowledged after delivery
    natsMsg* m_pMsg = nullptr;  // fast mode: a message of frame records, delivered as it is
  };
  // Durable frames of one sender run: the next number to deliver and those
  // that came ahead of it.
  struct RunState {
    std::uint64_t m_ulNext = 0;
    std::map<std::uint64_t, Inbound> m_mapAhead;
  };
  struct Held {
    std::string m_strFrom;
    CmdMSG m_Head;
    std::string m_strBody;
    std::uint64_t m_ulMs = 0;
  };
  struct HeldQueue {
    std::deque<Held> m_deq;
    std::uint64_t m_ulSinceMs = 0;
    std::size_t m_ulReturned = 0;  // returned frames at the front, before those held since
  };
  // Frames for one domain gathered into one message.
  struct Batch {
    std::string m_strData;
    std::size_t m_ulFrames = 0;
    std::size_t m_ulFrameBytes = 0;  // wire bytes of its frames
    std::uint64_t m_ulFirstSeq = 0;  // durable: the number of its first frame
    std::uint64_t m_ulNextSeq = 1;   // durable: the number of the domain's next frame
    bool m_bFailing = false;         // fast: the last publication failed
  };
  // A durable message, queued or in flight, until the stream acknowledged it.
  struct Outgoing {
    std::string m_strDomain;
    std::string m_strSubject;
    std::string m_strData;
    std::string m_strMsgId;
    std::uint64_t m_ulFirstSeq = 0;
    std::size_t m_ulFrames = 0;
    std::size_t m_ulFrameBytes = 0;
    std::uint64_t m_ulQueuedMs = 0;
    std::chrono::steady_clock::time_point m_SentAt;
    bool m_bAcked = false;
  };
  struct PeerCounts {
    std::uint64_t m_ulOut = 0;
    std::uint64_t m_ulIn = 0;
    std::uint64_t m_ulBytesOut = 0;
    std::uint64_t m_ulBytesIn = 0;
  };

  bool SetUpOptions(std::string* err) {
    if (natsOptions_Create(&m_pOpts) != NATS_OK) {
      *err = "cannot create the NATS options";
      return false;
    }
    std::vector<const char*> urls;
    bool tls = false;
    for (const std::string& u : m_vecUrls) {
      urls.push_back(u.c_str());
      tls = tls || u.compare(0, 6, "tls://") == 0;
    }
    const std::string name = "sarn-mdpd " + m_strDomain;
    natsStatus s = natsOptions_SetServers(m_pOpts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetNoRandomize(m_pOpts, true);
    // Frames go out at once instead of waiting for the client library's
    // batching flusher (about a millisecond per hop).
    if (s == NATS_OK) s = natsOptions_SetSendAsap(m_pOpts, true);
    if (s == NATS_OK) s = natsOptions_SetName(m_pOpts, name.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(m_pOpts, kRequestMs);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(m_pOpts, -1);
    if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(m_pOpts, &ReconnectDelay, nullptr);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(m_pOpts, &OnDisconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(m_pOpts, &OnReconnected, nullptr);
    m_bTls = tls;
    if (s == NATS_OK && tls) {
      SARN_SSL_Option ssl;
      if (ssl.initialize(m_strTlsDir, "option.xml") != 0) {
        *err = "cannot load " + m_strTlsDir + "/option.xml for TLS to NATS";
        return false;
      }
      s = natsOptions_SetSecure(m_pOpts, true);
      if (s == NATS_OK && *ssl.get_ca_file() != '\0')
        s = natsOptions_LoadCATrustedCertificates(m_pOpts, ssl.get_ca_file());
      if (s == NATS_OK && *ssl.get_cert_file() != '\0')
        s = natsOptions_LoadCertificatesChain(m_pOpts, ssl.get_cert_file(), ssl.get_key_file());
      if (s == NATS_OK && *ssl.get_peer_name() != '\0')
        s = natsOptions_SetExpectedHostname(m_pOpts, ssl.get_peer_name());
      if (s == NATS_OK && !ssl.enable_auth_peer())
        s = natsOptions_SkipServerVerification(m_pOpts, true);
    }
    if (s != NATS_OK) {
      *err = "cannot set up the NATS options: " + StatusText(s);
      return false;
    }
    return true;
  }

  std::string JoinUrls() const {
    std::string out;
    for (const std::string& u : m_vecUrls) out += (out.empty() ? "" : ",") + u;
    return out;
  }

  void Close() {
    {
      // Releases queued by the last closes go out first, bounded.
      std::unique_lock<std::mutex> lock(m_OpMutex);
      m_OpCond.wait_for(lock, std::chrono::milliseconds(kStopDrainMs),
                        [&] { return m_deqOps.empty() && !m_bOpRunning; });
      m_bStop = true;
    }
    m_OpCond.notify_all();
    Flush();
    {
      // Durable frames still unacknowledged get a bounded chance to go out.
      std::unique_lock<std::mutex> lock(m_PubMutex);
      m_PubCond.wait_for(lock, std::chrono::milliseconds(kStopDrainMs),
                         [&] { return m_deqPub.empty() || !m_Publisher.joinable(); });
      if (!m_deqPub.empty())
        MdpdLog(SARN_LOG_WARNING, "MdpdFederation, stopping with %zu durable frames unacknowledged",
                m_deqPub.size());
      m_bPubStop = true;
    }
    m_PubCond.notify_all();
    if (m_Worker.joinable()) m_Worker.join();
    if (m_Watcher.joinable()) m_Watcher.join();
    if (m_Publisher.joinable()) m_Publisher.join();
    {
      std::lock_guard<std::mutex> lock(m_PullMutex);
      m_PullCond.notify_all();
    }
    if (m_Fetcher.joinable()) m_Fetcher.join();
    if (m_bTimer) m_pReactor->cancel_timer(this);
    if (m_pPull != nullptr) {
      natsSubscription_Unsubscribe(m_pPull);
      natsSubscription_Destroy(m_pPull);
    }
    if (m_pSub != nullptr) {
      // No message callback runs once the subscription says it is done.
      natsSubscription_Unsubscribe(m_pSub);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopDrainMs);
      while (!m_bSubDone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      natsSubscription_Destroy(m_pSub);
    }
    {
      std::lock_guard<std::mutex> lock(m_InMutex);
      for (Inbound& in : m_deqInbound) {
        if (in.m_pMsg != nullptr) natsMsg_Destroy(in.m_pMsg);
      }
      m_deqInbound.clear();
    }
    if (m_pKv != nullptr) kvStore_Destroy(m_pKv);
    if (m_pJs != nullptr) jsCtx_Destroy(m_pJs);
    if (m_pConn != nullptr) {
      natsConnection_Close(m_pConn);
      natsConnection_Destroy(m_pConn);
    }
    if (m_pOpts != nullptr) natsOptions_Destroy(m_pOpts);
    if (m_iWakeFd >= 0) {
      m_pReactor->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
      ::close(m_iWakeFd);
    }
    LogCounters();
    // The library's own end also ends its OpenSSL state, which libcrypto's
    // exit handler then frees a second time: with TLS to NATS the process
    // exit is left to do it.
    if (!m_bTls) nats_CloseAndWait(1000);
  }

  // ---- NATS thread --------------------------------------------------------

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<NatsFederation*>(closure)->Receive(msg);
  }

  static void OnSubDone(void* closure) { static_cast<NatsFederation*>(closure)->m_bSubDone = true; }

  // A message of frames for this domain waits for the reactor as it is.
  void Receive(natsMsg* msg) {
    const std::size_t len = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    Inbound in;
    in.m_pMsg = msg;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_InMutex);
      if (m_ulInboundBytes + len > kMaxInboundBytes) {
        natsMsg_Destroy(msg);
        std::lock_guard<std::mutex> count(m_CountMutex);
        ++m_ulInboundDropped;
        m_bCountsChanged = true;
        return;
      }
      m_ulInboundBytes += len;
      wake = m_deqInbound.empty() && m_deqLost.empty();
      m_deqInbound.push_back(std::move(in));
    }
    if (wake) Wake();
  }

  void Wake() {
    const std::uint64_t one = 1;
    if (::write(m_iWakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN)
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, wake-up failed: %s", std::strerror(errno));
  }

  // Reactor thread: a durable frame goes out in its sender's order, once;
  // one that came ahead waits for the earlier ones.
  void Deliver(Inbound& in) {
    if (!in.m_bDurable) {
      Hand(in);
      return;
    }
    const std::string key = in.m_strFrom + "/" + std::to_string(in.m_ulRun);
    auto it = m_mapRuns.find(key);
    if (it == m_mapRuns.end()) {
      it = m_mapRuns.emplace(key, RunState()).first;
      it->second.m_ulNext = in.m_ulSeq;  // the first seen of a run (also after a restart)
    }
    RunState& r = it->second;
    if (in.m_ulSeq < r.m_ulNext || r.m_mapAhead.count(in.m_ulSeq) != 0) {
      std::lock_guard<std::mutex> lock(m_CountMutex);
      ++m_ulDuplicates;
      m_bCountsChanged = true;
      return;
    }
    if (in.m_ulSeq > r.m_ulNext) {
      Inbound copy = in;
      copy.m_strAck.clear();
      copy.m_ulMs = SteadyMs();
      r.m_mapAhead.emplace(in.m_ulSeq, std::move(copy));
      return;
    }
    Hand(in);
    ++r.m_ulNext;
    DrainAhead(&r);
  }

  void DrainAhead(RunState* r) {
    while (!r->m_mapAhead.empty() && r->m_mapAhead.begin()->first <= r->m_ulNext) {
      auto first = r->m_mapAhead.begin();
      if (first->first == r->m_ulNext) {
        Hand(first->second);
        ++r->m_ulNext;
      }
      r->m_mapAhead.erase(first);
    }
  }

  // Reactor thread: the frames of a fast-mode message, in order.
  void DeliverFast(natsMsg* msg) {
    ForEachRecord(msg, false, [this](const Record& r) {
      Hand(r.m_strFrom, r.m_usHandle, r.m_pFrame, r.m_ulFrameLen);
    });
  }

  void Hand(const Inbound& in) {
    Hand(in.m_strFrom, in.m_usHandle, reinterpret_cast<const unsigned char*>(in.m_strFrame.data()),
         in.m_strFrame.size());
  }

  // Reactor thread: one frame (wire header and body) from another domain to
  // the sink.
  void Hand(const std::string& from, unsigned short handle, const unsigned char* frame,
            std::size_t len) {
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, frame, sizeof(wire));
    CmdMSG head;
    SarnWireHeaderToMem(wire, &head);
    SarnMsgHeaderToHost(&head);
    if (head.MsgLen != len - sizeof(wire)) {
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, frame from domain %s with MsgLen %u in %zu bytes dropped",
              from.c_str(), head.MsgLen, len);
      return;
    }
    PeerCounts& c = m_mapInPending[from];
    ++c.m_ulIn;
    c.m_ulBytesIn += len;
    m_pSink->OnRemoteFrame(from, handle, head, frame + sizeof(wire));
  }

  // Reactor thread: the frames handed since the last call join the counters.
  void MergeInCounts() {
    if (m_mapInPending.empty()) return;
    std::lock_guard<std::mutex> lock(m_CountMutex);
    for (auto& kv : m_mapInPending) {
      PeerCounts& c = m_mapCounts[kv.first];
      c.m_ulIn += kv.second.m_ulIn;
      c.m_ulBytesIn += kv.second.m_ulBytesIn;
    }
    m_mapInPending.clear();
    m_bCountsChanged = true;
  }

  // ---- claim worker -------------------------------------------------------

  void WorkerLoop() {
    std::uint64_t nextRefresh = 0;
    while (!m_bStop) {
      if (m_pKv == nullptr) {
        if (!OpenBucket()) {
          {
            std::unique_lock<std::mutex> lock(m_OpMutex);
            m_OpCond.wait_for(lock, std::chrono::milliseconds(500), [&] { return m_bStop.load(); });
          }
          FailQueued();  // takes m_OpMutex itself
          continue;
        }
        nextRefresh = 0;
      }
      if (SteadyMs() >= nextRefresh) {
        // A failed refresh is tried again soon, well before the claims expire.
        nextRefresh = SteadyMs() + (Refresh() ? m_ulPeriodMs : std::min<std::uint64_t>(m_ulPeriodMs, 250));
      }
      std::shared_ptr<Op> op;
      {
        std::unique_lock<std::mutex> lock(m_OpMutex);
        const std::uint64_t now = SteadyMs();
        m_OpCond.wait_for(lock, std::chrono::milliseconds(nextRefresh > now ? nextRefresh - now : 0),
                          [&] { return m_bStop || !m_deqOps.empty(); });
        if (m_deqOps.empty()) continue;
        op = m_deqOps.front();
        m_deqOps.pop_front();
        m_bOpRunning = true;
      }
      if (op->m_eKind == Op::kClaim)
        DoClaim(op.get());
      else
        DoRelease(op->m_usHandle, op->m_ulOwner);
      bool abandoned = false;
      {
        std::lock_guard<std::mutex> lock(m_OpMutex);
        op->m_bDone = true;
        m_bOpRunning = false;
        abandoned = op->m_bAbandoned;
      }
      m_OpCond.notify_all();
      if (abandoned && op->m_eKind == Op::kClaim && op->m_eResult == kClaimed)
        DoRelease(op->m_usHandle, op->m_ulOwner);
    }
  }

  // Answers every queued claim with kUnavailable while the bucket is out of reach.
  void FailQueued() {
    std::deque<std::shared_ptr<Op>> ops;
    {
      std::lock_guard<std::mutex> lock(m_OpMutex);
      for (auto& op : m_deqOps)
        if (op->m_eKind == Op::kClaim) {
          op->m_bDone = true;
          op->m_eResult = kUnavailable;
        }
      m_deqOps.clear();
    }
    m_OpCond.notify_all();
  }

  bool OpenBucket() {
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, m_pJs, kBucket);
    if (s == NATS_NOT_FOUND) {
      kvConfig cfg;
      kvConfig_Init(&cfg);
      cfg.Bucket = kBucket;
      cfg.History = 1;
      cfg.TTL = static_cast<int64_t>(3 * m_ulPeriodMs) * 1000000;  // nanoseconds
      cfg.StorageType = js_FileStorage;
      cfg.Replicas = kReplicas;
      s = js_CreateKeyValue(&kv, m_pJs, &cfg);
    }
    if (s != NATS_OK) {
      // Once, then every 10 s while it lasts.
      if (SteadyMs() - m_ulBucketWarnMs >= 10000)
        MdpdLog(SARN_LOG_WARNING, "MdpdFederation, claims bucket %s not reachable yet: %s; retrying",
                kBucket, StatusText(s).c_str());
      if (SteadyMs() - m_ulBucketWarnMs >= 10000) m_ulBucketWarnMs = SteadyMs();
      return false;
    }
    if (m_bDurable && !OpenStream()) {
      kvStore_Destroy(kv);
      return false;
    }
    std::lock_guard<std::mutex> lock(m_OpMutex);
    m_pKv = kv;
    return true;
  }

  // Durable mode: this domain's inbound stream (3 replicas, file storage)
  // and its durable consumer, read by the fetcher thread.
  bool OpenStream() {
    const std::string name = kStreamPrefix + m_strDomain;
    const std::string subject = kDurableSubjectPrefix + m_strDomain;
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.Replicas = kReplicas;
    sc.MaxAge = kStreamMaxAgeNs;
    sc.MaxBytes = kStreamMaxBytes;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddStream(&si, m_pJs, &sc, nullptr, &jerr);
    if (si != nullptr) jsStreamInfo_Destroy(si);
    if (s != NATS_OK && jerr != JSStreamNameExistErr) {
      if (!m_bStreamWarned)
        MdpdLog(SARN_LOG_WARNING, "MdpdFederation, stream %s not ready yet: %s; retrying",
                name.c_str(), StatusText(s).c_str());
      m_bStreamWarned = true;
      return false;
    }
    // The durable consumer: frames acknowledged one by one (AckAll would
    // also acknowledge a delivery lost on the way).  One made by an earlier
    // run with other settings is used as it is.
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = kConsumer;
    cc.DeliverPolicy = js_DeliverAll;
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = kAckWaitNs;
    cc.MaxAckPending = kMaxAckPending;
    cc.FilterSubject = subject.c_str();
    jsConsumerInfo* ci = nullptr;
    s = js_AddConsumer(&ci, m_pJs, name.c_str(), &cc, nullptr, &jerr);
    if (ci != nullptr) jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK) {
      const std::string why = StatusText(s);
      ci = nullptr;
      s = js_GetConsumerInfo(&ci, m_pJs, name.c_str(), kConsumer, nullptr, &jerr);
      if (ci != nullptr) jsConsumerInfo_Destroy(ci);
      if (s == NATS_OK)
        MdpdLog(SARN_LOG_WARNING, "MdpdFederation, consumer %s of stream %s kept as it is: %s",
                kConsumer, name.c_str(), why.c_str());
    }
    natsInbox* inbox = nullptr;
    if (s == NATS_OK) s = natsInbox_Create(&inbox);
    if (s == NATS_OK) {
      m_strPullInbox = inbox;
      natsInbox_Destroy(inbox);
      m_strPullSubject = std::string("$JS.API.CONSUMER.MSG.NEXT.") + name + "." + kConsumer;
      s = natsConnection_Subscribe(&m_pPull, m_pConn, m_strPullInbox.c_str(), &NatsFederation::OnPulled, this);
    }
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(m_pPull, -1, 256 << 20);
    if (s != NATS_OK) {
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, consumer of stream %s not ready yet: %s; retrying",
              name.c_str(), StatusText(s).c_str());
      if (m_pPull != nullptr) {
        natsSubscription_Unsubscribe(m_pPull);
        natsSubscription_Destroy(m_pPull);
        m_pPull = nullptr;
      }
      return false;
    }
    m_Fetcher = std::thread([this] { PullLoop(); });
    return true;
  }

  // Durable mode: keeps one pull request for stored frames out at a time.
  // The frames come to OnPulled, in stream order; a request is over when it
  // brought its frames, when the server ends it (its expiry, a leadership
  // change) or, should that answer be lost, a little after its expiry.
  // While the reactor has a backlog no new request goes out.
  void PullLoop() {
    const std::string request = "{\"batch\":" + std::to_string(kFetchBatch) + ",\"expires\":" +
                                std::to_string(kPullExpiresMs * 1000000) + "}";
    while (!m_bStop) {
      bool backlog = false;
      {
        std::lock_guard<std::mutex> lock(m_InMutex);
        backlog = m_ulInboundBytes > kMaxInboundBytes / 2;
      }
      std::unique_lock<std::mutex> lock(m_PullMutex);
      if (backlog) {
        m_PullCond.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_bStop.load(); });
        continue;
      }
      m_iPullLeft = kFetchBatch;
      m_bPullOver = false;
      lock.unlock();
      const natsStatus s = natsConnection_PublishRequest(m_pConn, m_strPullSubject.c_str(), m_strPullInbox.c_str(),
                                                         request.data(), static_cast<int>(request.size()));
      lock.lock();
      const std::uint64_t waitMs = s == NATS_OK ? kPullExpiresMs + 250 : 100;
      m_PullCond.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [&] { return m_bStop || m_iPullLeft <= 0 || m_bPullOver; });
    }
  }

  static void OnPulled(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<NatsFederation*>(closure)->Pulled(msg);
    natsMsg_Destroy(msg);
  }

  // NATS thread: a stored frame (its acknowledgement rides on the last
  // frame taken from it), or the server's word on the pull request (a
  // status without payload: 404/408 nothing more, 409 leadership change).
  void Pulled(natsMsg* msg) {
    const char* status = nullptr;
    if (natsMsgHeader_Get(msg, "Status", &status) == NATS_OK && natsMsg_GetDataLength(msg) == 0) {
      if (status != nullptr && std::strcmp(status, "100") != 0) {
        std::lock_guard<std::mutex> lock(m_PullMutex);
        m_bPullOver = true;
        m_PullCond.notify_all();
      }
      return;
    }
    const char* reply = natsMsg_GetReply(msg);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_InMutex);
      const std::size_t before = m_deqInbound.size();
      ParseDurable(msg);
      if (reply != nullptr && *reply != '\0') {
        if (m_deqInbound.size() == before) m_deqInbound.emplace_back();  // only the acknowledgement
        m_deqInbound.back().m_strAck = reply;
      }
      wake = before == 0 && m_deqLost.empty() && !m_deqInbound.empty();
    }
    {
      std::lock_guard<std::mutex> lock(m_PullMutex);
      if (--m_iPullLeft <= 0) m_PullCond.notify_all();
    }
    if (wake) Wake();
  }

  // m_InMutex held: the frames of a stored message join the inbound queue.
  void ParseDurable(natsMsg* msg) {
    ForEachRecord(msg, true, [this](const Record& r) {
      Inbound in;
      in.m_strFrom = r.m_strFrom;
      in.m_usHandle = r.m_usHandle;
      in.m_bDurable = true;
      in.m_ulRun = r.m_ulRun;
      in.m_ulSeq = r.m_ulSeq;
      in.m_strFrame.assign(reinterpret_cast<const char*>(r.m_pFrame), r.m_ulFrameLen);
      m_ulInboundBytes += in.m_strFrame.size();
      m_deqInbound.push_back(std::move(in));
    });
  }

  // Fast mode, m_BatchMutex held: the batch goes out as one message.
  void PublishFast(const std::string& domain, Batch* b) {
    const std::string subject = kSubjectPrefix + domain;
    const natsStatus s = natsConnection_Publish(m_pConn, subject.c_str(), b->m_strData.data(),
                                                static_cast<int>(b->m_strData.size()));
    {
      std::lock_guard<std::mutex> lock(m_CountMutex);
      if (s == NATS_OK) {
        PeerCounts& c = m_mapCounts[domain];
        c.m_ulOut += b->m_ulFrames;
        c.m_ulBytesOut += b->m_ulFrameBytes;
      } else {
        m_ulPublishFailures += b->m_ulFrames;  // lost, as at-most-once allows
      }
      m_bCountsChanged = true;
    }
    if (s != NATS_OK && !b->m_bFailing)
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, %zu frames to domain %s not published: %s",
              b->m_ulFrames, domain.c_str(), natsStatus_GetText(s));
    if (s == NATS_OK && b->m_bFailing)
      MdpdLog(SARN_LOG_INFO, "MdpdFederation, frames to domain %s published again", domain.c_str());
    b->m_bFailing = s != NATS_OK;
    b->m_strData.clear();
    m_ulOpenFrames -= b->m_ulFrames;
    b->m_ulFrames = 0;
    b->m_ulFrameBytes = 0;
  }

  // Durable mode, m_PubMutex held: the batch becomes a message for the
  // publisher, with the message id that makes a retry stored once.
  void CloseDurable(const std::string& domain, Batch* b) {
    Outgoing out;
    out.m_strDomain = domain;
    out.m_strSubject = kDurableSubjectPrefix + domain;
    out.m_strData.swap(b->m_strData);
    out.m_ulFirstSeq = b->m_ulFirstSeq;
    out.m_strMsgId = m_strDomain + "-" + std::to_string(m_ulRunId) + "-" + std::to_string(b->m_ulFirstSeq);
    out.m_ulFrames = b->m_ulFrames;
    out.m_ulFrameBytes = b->m_ulFrameBytes;
    out.m_ulQueuedMs = SteadyMs();
    m_deqPub.push_back(std::move(out));
    m_ulOpenFrames -= b->m_ulFrames;
    b->m_ulFrames = 0;
    b->m_ulFrameBytes = 0;
    m_PubCond.notify_all();
  }

  // Durable mode: publishes the queued messages in order, up to
  // kMaxInFlight unacknowledged, and leaves their acknowledgements to
  // OnPubAck.  A failed publication sends every unacknowledged message from
  // it on again, in order and with the same message ids (the stream stores
  // each once; the receiving domain puts frames back in order); a message
  // still unacknowledged kPublishGiveUpMs after it was queued is dropped and
  // counted.
  void PublisherLoop() {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kRequestMs;
    // Retries may briefly double what is in flight.
    jo.PublishAsync.MaxPending = static_cast<int64_t>(2 * kMaxInFlight);
    jo.PublishAsync.StallWait = kRequestMs;
    jo.PublishAsync.AckHandler = &NatsFederation::OnPubAck;
    jo.PublishAsync.AckHandlerClosure = this;
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, m_pConn, &jo) != NATS_OK) {
      MdpdLog(SARN_LOG_ERROR, "MdpdFederation, cannot set up durable publishing");
      return;
    }
    std::unique_lock<std::mutex> lock(m_PubMutex);
    while (!m_bPubStop) {
      const std::uint64_t now = SteadyMs();
      if (m_ulRetryAtMs != 0) GiveUpOld(now);
      const bool ready = m_ulNextPub < m_deqPub.size() && m_ulInFlight < kMaxInFlight;
      if (!ready || now < m_ulRetryAtMs) {
        const std::uint64_t waitMs = now < m_ulRetryAtMs ? m_ulRetryAtMs - now : 250;
        m_PubCond.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
          return m_bPubStop || (m_ulNextPub < m_deqPub.size() && m_ulInFlight < kMaxInFlight &&
                                SteadyMs() >= m_ulRetryAtMs);
        });
        continue;
      }
      Outgoing& o = m_deqPub[m_ulNextPub++];
      if (o.m_bAcked) continue;
      natsMsg* msg = nullptr;
      natsStatus s = natsMsg_Create(&msg, o.m_strSubject.c_str(), nullptr, o.m_strData.data(),
                                    static_cast<int>(o.m_strData.size()));
      const std::string id = o.m_strMsgId;
      const std::uint64_t seq = o.m_ulFirstSeq;
      const std::string subject = o.m_strSubject;
      o.m_SentAt = std::chrono::steady_clock::now();
      ++m_ulInFlight;
      lock.unlock();
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = id.c_str();
      po.MaxWait = kRequestMs;
      if (s == NATS_OK) s = js_PublishMsgAsync(js, &msg, &po);
      natsMsg_Destroy(msg);  // nothing when the library took it
      lock.lock();
      if (s != NATS_OK) {
        --m_ulInFlight;
        Failed(subject, seq);
      }
    }
    lock.unlock();
    // Acknowledgements still on their way are waited for, bounded.
    jsPubOptions done;
    jsPubOptions_Init(&done);
    done.MaxWait = kRequestMs;
    js_PublishAsyncComplete(js, &done);
    jsCtx_Destroy(js);
  }

  // m_PubMutex held: the unacknowledged messages from the one on subject
  // that starts with frame seq on go again after a pause.
  void Failed(const std::string& subject, std::uint64_t seq) {
    for (std::size_t i = 0; i < m_deqPub.size(); ++i)
      if (m_deqPub[i].m_ulFirstSeq == seq && m_deqPub[i].m_strSubject == subject) {
        if (!m_deqPub[i].m_bAcked) m_ulNextPub = std::min(m_ulNextPub, i);
        break;
      }
    if (m_ulRetryAtMs == 0 || m_ulRetryAtMs < SteadyMs()) m_ulRetryAtMs = SteadyMs() + kRetryPauseMs;
    std::lock_guard<std::mutex> count(m_CountMutex);
    ++m_ulPublishFailures;
    m_bCountsChanged = true;
  }

  // m_PubMutex held: drops the oldest messages that went unacknowledged for
  // too long.
  void GiveUpOld(std::uint64_t now) {
    std::size_t frames = 0;
    while (!m_deqPub.empty() && !m_deqPub.front().m_bAcked &&
           now - m_deqPub.front().m_ulQueuedMs >= kPublishGiveUpMs) {
      frames += m_deqPub.front().m_ulFrames;
      PopFront();
    }
    if (m_deqPub.empty()) m_ulRetryAtMs = 0;
    if (frames == 0) return;
    {
      std::lock_guard<std::mutex> count(m_CountMutex);
      m_ulGivenUp += frames;
      m_bCountsChanged = true;
    }
    MdpdLog(SARN_LOG_WARNING, "MdpdFederation, %zu frames not acknowledged within %llu ms dropped",
            frames, static_cast<unsigned long long>(kPublishGiveUpMs));
  }

  // m_PubMutex held.
  void PopFront() {
    m_ulUnackedFrames -= m_deqPub.front().m_ulFrames;
    m_ulUnackedBytes -= m_deqPub.front().m_ulFrameBytes;
    m_deqPub.pop_front();
    if (m_ulNextPub > 0) --m_ulNextPub;
  }

  // NATS thread: the stream's answer to one durable message.
  static void OnPubAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    static_cast<NatsFederation*>(closure)->Acked(msg, pa != nullptr && pae == nullptr);
    natsMsg_Destroy(msg);
  }

  void Acked(natsMsg* msg, bool ok) {
    // The message is known by its subject and the number of its first frame.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
    const std::size_t len = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    if (len < 1u + 2 + 16 || len < 1u + p[0] + 2 + 16) return;
    const std::uint64_t seq = GetBe64(p + 1 + p[0] + 2 + 8);
    const char* subj = natsMsg_GetSubject(msg);
    const std::string subject = subj != nullptr ? subj : "";
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, PeerCounts> out;
    std::uint64_t frames = 0;
    double ackSeconds = -1;
    {
      std::lock_guard<std::mutex> lock(m_PubMutex);
      if (m_ulInFlight > 0) --m_ulInFlight;
      std::size_t i = 0;
      while (i < m_deqPub.size() && (m_deqPub[i].m_ulFirstSeq != seq || m_deqPub[i].m_strSubject != subject)) ++i;
      if (i < m_deqPub.size() && !m_deqPub[i].m_bAcked) {
        if (!ok) {
          Failed(subject, seq);
        } else {
          m_deqPub[i].m_bAcked = true;
          ackSeconds = std::chrono::duration<double>(now - m_deqPub[i].m_SentAt).count();
          while (!m_deqPub.empty() && m_deqPub.front().m_bAcked) {
            PeerCounts& c = out[m_deqPub.front().m_strDomain];
            c.m_ulOut += m_deqPub.front().m_ulFrames;
            c.m_ulBytesOut += m_deqPub.front().m_ulFrameBytes;
            frames += m_deqPub.front().m_ulFrames;
            PopFront();
          }
          if (m_deqPub.empty()) m_ulRetryAtMs = 0;
        }
      }
    }
    m_PubCond.notify_all();
    if (ackSeconds < 0 && out.empty()) return;
    std::lock_guard<std::mutex> lock(m_CountMutex);
    if (ackSeconds >= 0) m_AckLatency.Add(ackSeconds);
    for (const auto& kv : out) {
      m_mapCounts[kv.first].m_ulOut += kv.second.m_ulOut;
      m_mapCounts[kv.first].m_ulBytesOut += kv.second.m_ulBytesOut;
    }
    m_ulAcked += frames;
    m_bCountsChanged = true;
  }

  void DoClaim(Op* op) {
    const std::string key = MdpdHandleKey(op->m_usHandle);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::uint64_t rev = 0;
      natsStatus s = kvStore_CreateString(&rev, m_pKv, key.c_str(), op->m_strValue.c_str());
      if (s == NATS_OK) {
        Own(op, rev);
        return;
      }
      kvEntry* e = nullptr;
      s = kvStore_Get(&e, m_pKv, key.c_str());
      if (s == NATS_NOT_FOUND) continue;  // released or expired meanwhile
      if (s != NATS_OK) {
        MdpdLog(SARN_LOG_WARNING, "MdpdFederation, claim of handle %u failed: %s", op->m_usHandle,
                StatusText(s).c_str());
        op->m_eResult = kUnavailable;
        return;
      }
      MdpdClaim held;
      const std::string value = kvEntry_ValueString(e);
      const std::uint64_t heldRev = kvEntry_Revision(e);
      const std::uint64_t created = static_cast<std::uint64_t>(kvEntry_Created(e));
      kvEntry_Destroy(e);
      const bool parsed = MdpdParseClaimValue(value, &held);
      if (!parsed || held.m_strDomain == m_strDomain) {
        // This domain's own claim from before (a former holder here, or an
        // earlier run under the same name): the local table decided.
        s = kvStore_UpdateString(&rev, m_pKv, key.c_str(), op->m_strValue.c_str(), heldRev);
        if (s == NATS_OK) {
          Own(op, rev);
          return;
        }
        continue;
      }
      // Held by another domain; the table learns of it at once, so that the
      // next choice of a handle passes it by.
      m_Claims.Put(key, value, heldRev, SeenMs(created));
      op->m_eResult = kHeld;
      op->m_strHolder = held.m_strDomain;
      return;
    }
    op->m_eResult = kUnavailable;
  }

  void Own(Op* op, std::uint64_t rev) {
    m_mapOwn[op->m_usHandle] = OwnClaim{op->m_strValue, rev, op->m_ulOwner};
    op->m_eResult = kClaimed;
    op->m_ulRev = rev;
  }

  // Deletes the claim only while it is still this domain's revision, so that
  // a claim another domain took after an expiry stays, and only while owner
  // holds it, so that another local connection that took the handle over
  // (on another event loop, its claim queued first) keeps it.
  void DoRelease(unsigned short handle, std::uint64_t owner) {
    auto it = m_mapOwn.find(handle);
    if (it == m_mapOwn.end() || it->second.m_ulOwner != owner) return;
    const std::uint64_t rev = it->second.m_ulRev;
    m_mapOwn.erase(it);
    const std::string subject = std::string("$KV.") + kBucket + "." + MdpdHandleKey(handle);
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0);
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.ExpectLastSubjectSeq = rev;
    po.MaxWait = kRequestMs;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s == NATS_OK) s = js_PublishMsg(nullptr, m_pJs, msg, &po, &jerr);
    natsMsg_Destroy(msg);
    if (s != NATS_OK)
      MdpdLog(SARN_LOG_INFO,
              "MdpdFederation, claim of handle %u not deleted (%s); it expires on its own",
              handle, StatusText(s).c_str());
    else
      MdpdLog(SARN_LOG_INFO, "MdpdFederation, claim of handle %u released", handle);
  }

  // Refreshes the domain record and every claim this domain holds.
  bool Refresh() {
    std::string endpoints;
    {
      std::lock_guard<std::mutex> lock(m_OpMutex);
      for (const std::string& e : m_vecEndpoints) endpoints += (endpoints.empty() ? "" : ",") + e;
    }
    const std::string dkey = "d." + m_strDomain;
    natsStatus s = kvStore_PutString(nullptr, m_pKv, dkey.c_str(), endpoints.c_str());
    if (s != NATS_OK) {
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, refresh of domain %s failed: %s",
              m_strDomain.c_str(), StatusText(s).c_str());
      return false;
    }
    std::vector<unsigned short> lost;
    for (auto& kv : m_mapOwn) {
      const std::string key = MdpdHandleKey(kv.first);
      std::uint64_t rev = 0;
      s = kvStore_UpdateString(&rev, m_pKv, key.c_str(), kv.second.m_strValue.c_str(),
                               kv.second.m_ulRev);
      if (s == NATS_OK) {
        kv.second.m_ulRev = rev;
        continue;
      }
      kvEntry* e = nullptr;
      natsStatus g = kvStore_Get(&e, m_pKv, key.c_str());
      if (g == NATS_NOT_FOUND) {
        // Expired while the bucket was out of reach: claimed again when free.
        if (kvStore_CreateString(&rev, m_pKv, key.c_str(), kv.second.m_strValue.c_str()) == NATS_OK) {
          kv.second.m_ulRev = rev;
          continue;
        }
        lost.push_back(kv.first);
        continue;
      }
      if (g != NATS_OK) continue;  // out of reach: the next period tries again
      MdpdClaim held;
      const bool parsed = MdpdParseClaimValue(kvEntry_ValueString(e), &held);
      const std::uint64_t heldRev = kvEntry_Revision(e);
      kvEntry_Destroy(e);
      if (parsed && held.m_strDomain != m_strDomain) {
        lost.push_back(kv.first);
      } else if (kvStore_UpdateString(&rev, m_pKv, key.c_str(), kv.second.m_strValue.c_str(),
                                      heldRev) == NATS_OK) {
        // Still this domain's: an earlier refresh was stored but its answer
        // was lost (a cut, a node lost), so the revision moved on.
        kv.second.m_ulRev = rev;
      }
    }
    for (unsigned short h : lost) {
      kvEntry* e = nullptr;
      std::string holder = "?";
      MdpdClaim held;
      if (kvStore_Get(&e, m_pKv, MdpdHandleKey(h).c_str()) == NATS_OK) {
        if (MdpdParseClaimValue(kvEntry_ValueString(e), &held)) holder = held.m_strDomain;
        kvEntry_Destroy(e);
      }
      m_mapOwn.erase(h);
      ++m_ulClaimsLost;
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, claim of handle %u lost to domain %s", h,
              holder.c_str());
      {
        std::lock_guard<std::mutex> lock(m_InMutex);
        m_deqLost.emplace_back(h, holder);
      }
      Wake();
    }
    return true;
  }

  std::uint64_t SeenMs(std::uint64_t createdNs) const {
    const std::uint64_t now = SteadyMs();
    const std::uint64_t wall = WallNs();
    const std::uint64_t ageMs = wall > createdNs ? (wall - createdNs) / 1000000 : 0;
    return now > ageMs ? now - ageMs : 0;
  }

  // ---- watcher --------------------------------------------------------------

  void WatcherLoop() {
    while (!m_bStop) {
      kvStore* kv = nullptr;
      {
        std::lock_guard<std::mutex> lock(m_OpMutex);
        kv = m_pKv;
      }
      kvWatcher* w = nullptr;
      if (kv == nullptr || kvStore_WatchAll(&w, kv, nullptr) != NATS_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      // Every domain writes its record every period, so a watcher silent
      // for longer has lost its consumer (a NATS node gone, a cut): a new
      // one reads every key afresh.
      const std::uint64_t silentMs = 2 * m_ulPeriodMs + 1000;
      std::uint64_t lastMs = SteadyMs();
      while (!m_bStop) {
        kvEntry* e = nullptr;
        natsStatus s = kvWatcher_Next(&e, w, 500);
        if (s == NATS_TIMEOUT) {
          if (SteadyMs() - lastMs < silentMs) continue;
          MdpdLog(SARN_LOG_WARNING, "MdpdFederation, the claims watcher was silent for %llu ms; watching anew",
                  static_cast<unsigned long long>(SteadyMs() - lastMs));
          break;
        }
        if (s != NATS_OK) break;
        lastMs = SteadyMs();
        m_Claims.WatcherAlive(lastMs);
        if (e == nullptr) {
          if (!m_bReady) MdpdLog(SARN_LOG_INFO, "MdpdFederation, domain %s ready", m_strDomain.c_str());
          m_bReady = true;
          continue;
        }
        const std::string key = kvEntry_Key(e);
        const std::uint64_t rev = kvEntry_Revision(e);
        if (kvEntry_Operation(e) == kvOp_Put)
          m_Claims.Put(key, kvEntry_ValueString(e), rev,
                       SeenMs(static_cast<std::uint64_t>(kvEntry_Created(e))));
        else
          m_Claims.Remove(key, rev);
        m_Claims.SeenRevision(rev);
        kvEntry_Destroy(e);
      }
      kvWatcher_Stop(w);
      kvWatcher_Destroy(w);
    }
  }

  const std::string m_strDomain;
  const std::vector<std::string> m_vecUrls;
  const std::string m_strTlsDir;
  const std::uint64_t m_ulPeriodMs;
  ACE_Reactor* m_pReactor;
  MdpdFederationSink* m_pSink;
  MdpdClaimTable m_Claims;
  const bool m_bTrace;
  const bool m_bDurable;
  const std::uint64_t m_ulRunId;  // tells this run's durable frames from an earlier run's

  natsOptions* m_pOpts = nullptr;
  natsConnection* m_pConn = nullptr;
  jsCtx* m_pJs = nullptr;
  kvStore* m_pKv = nullptr;  // set once by the worker, under m_OpMutex for the watcher
  natsSubscription* m_pSub = nullptr;
  std::atomic<bool> m_bSubDone{false};
  int m_iWakeFd = -1;
  bool m_bTls = false;  // a tls:// URL among the servers

  std::thread m_Worker;
  std::thread m_Watcher;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bReady{false};
  std::uint64_t m_ulBucketWarnMs = 0;

  // Claim worker queue; m_OpMutex also guards m_vecEndpoints.
  std::mutex m_OpMutex;
  std::condition_variable m_OpCond;
  std::deque<std::shared_ptr<Op>> m_deqOps;
  bool m_bOpRunning = false;
  std::vector<std::string> m_vecEndpoints;
  std::map<unsigned short, OwnClaim> m_mapOwn;  // worker thread only

  // Frames and lost claims for the reactor.
  std::mutex m_InMutex;
  std::deque<Inbound> m_deqInbound;
  std::deque<std::pair<unsigned short, std::string>> m_deqLost;
  std::size_t m_ulInboundBytes = 0;

  std::mutex m_PickMutex;
  std::unordered_map<unsigned short, std::size_t> m_mapNextRemote;  // under m_PickMutex
  std::map<std::string, PeerCounts> m_mapInPending;  // the first loop's thread only
  // Messages whose frames went to the sink, freed by the next Flush.
  std::mutex m_DeliveredMutex;
  std::vector<natsMsg*> m_vecDelivered;
  std::atomic<bool> m_bDelivered{false};

  std::mutex m_CountMutex;
  std::map<std::string, PeerCounts> m_mapCounts;
  std::uint64_t m_ulPublishFailures = 0;
  std::uint64_t m_ulInboundDropped = 0;
  bool m_bCountsChanged = false;
  std::uint64_t m_ulCountLogMs = 0;
  std::atomic<std::uint64_t> m_ulClaimsTaken{0};
  std::atomic<std::uint64_t> m_ulClaimsRefused{0};
  std::atomic<std::uint64_t> m_ulClaimsLost{0};

  // Durable mode.
  natsSubscription* m_pPull = nullptr;  // the pull requests' inbox
  std::string m_strPullInbox;
  std::string m_strPullSubject;         // where pull requests go
  std::thread m_Fetcher;
  std::mutex m_PullMutex;
  std::condition_variable m_PullCond;
  int m_iPullLeft = 0;      // frames the current pull request may still bring
  bool m_bPullOver = false; // the server ended the current pull request
  std::thread m_Publisher;
  bool m_bStreamWarned = false;
  bool m_bTimer = false;
  std::mutex m_PubMutex;
  std::condition_variable m_PubCond;
  std::deque<Outgoing> m_deqPub;  // queued and in flight, oldest first
  bool m_bPubStop = false;
  std::size_t m_ulNextPub = 0;        // the first message of m_deqPub not published yet
  std::size_t m_ulInFlight = 0;       // publications waiting for their acknowledgement
  std::uint64_t m_ulRetryAtMs = 0;    // after a failure: when publishing goes on
  std::size_t m_ulUnackedFrames = 0;  // in open batches and m_deqPub
  std::size_t m_ulUnackedBytes = 0;
  std::map<std::string, Batch> m_mapDurableOpen;  // m_PubMutex
  // Fast mode: the open batch per domain.
  std::mutex m_BatchMutex;
  std::map<std::string, Batch> m_mapFastOpen;
  // Frames in open batches (either mode), changed under their lock.
  std::atomic<std::size_t> m_ulOpenFrames{0};
  std::uint64_t m_ulAcked = 0;       // m_CountMutex, like the counters below
  MdpdLatencyHistogram m_AckLatency;
  std::uint64_t m_ulGivenUp = 0;
  std::uint64_t m_ulDuplicates = 0;
  std::uint64_t m_ulGapLost = 0;
  std::uint64_t m_ulLeftDropped = 0;
  // Reactor thread only (the first event loop's).
  std::map<std::string, RunState> m_mapRuns;
  std::map<std::uint32_t, HeldQueue> m_mapHeld;
  std::size_t m_ulHeldBytes = 0;
};

}  // namespace

std::unique_ptr<MdpdFederation> MdpdFederation::Create(const MdpdOptions& opts,
                                                       ACE_Reactor* reactor,
                                                       MdpdFederationSink* sink, std::string* err) {
  std::unique_ptr<NatsFederation> fed(new NatsFederation(opts, reactor, sink));
  if (!fed->Open(err)) return nullptr;
  return std::unique_ptr<MdpdFederation>(fed.release());
}
