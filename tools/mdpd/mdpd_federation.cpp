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

void OnReconnected(natsConnection* nc, void*) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof(url));
  MdpdLog(SARN_LOG_INFO, "MdpdFederation, NATS connection back through %s", url);
}

// Frame envelope on a domain subject: sender domain length (1 byte), sender
// domain, receiver handle (2 bytes, big-endian), the frame's 41-byte wire
// header and body.
std::string Envelope(const std::string& from, unsigned short handle, const CmdMSG& head,
                     const unsigned char* body) {
  std::string out;
  out.reserve(1 + from.size() + 2 + CMDMSG_STREAM_HEADLEN + head.MsgLen);
  out.push_back(static_cast<char>(from.size()));
  out += from;
  out.push_back(static_cast<char>(handle >> 8));
  out.push_back(static_cast<char>(handle & 0xFF));
  CmdMSG net = head;
  SarnMsgHeaderToNetwork(&net);
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(net, &wire);
  out.append(reinterpret_cast<const char*>(&wire), sizeof(wire));
  if (head.MsgLen > 0) out.append(reinterpret_cast<const char*>(body), head.MsgLen);
  return out;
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
        m_bTrace(opts.m_bTrace) {}

  ~NatsFederation() override { Close(); }

  bool Open(std::string* err) {
    m_iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_iWakeFd < 0 || m_pReactor->register_handler(this, ACE_Event_Handler::READ_MASK) != 0) {
      *err = "cannot set up the federation's wake-up descriptor";
      return false;
    }
    if (!SetUpOptions(err)) return false;
    natsStatus s = natsConnection_Connect(&m_pConn, m_pOpts);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
      *err = "cannot start the NATS connection: " + StatusText(s);
      return false;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kRequestMs;
    s = natsConnection_JetStream(&m_pJs, m_pConn, &jo);
    if (s == NATS_OK) {
      const std::string subject = kSubjectPrefix + m_strDomain;
      s = natsConnection_Subscribe(&m_pSub, m_pConn, subject.c_str(), &NatsFederation::OnMsg, this);
    }
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(m_pSub, -1, 256 << 20);
    if (s != NATS_OK) {
      *err = "cannot set up the federation on NATS: " + StatusText(s);
      return false;
    }
    m_Worker = std::thread([this] { WorkerLoop(); });
    m_Watcher = std::thread([this] { WatcherLoop(); });
    MdpdLog(SARN_LOG_INFO,
            "MdpdFederation, domain %s joining the federation through %s (claims refreshed every "
            "%llu ms, expiring after %llu ms)",
            m_strDomain.c_str(), JoinUrls().c_str(), static_cast<unsigned long long>(m_ulPeriodMs),
            static_cast<unsigned long long>(3 * m_ulPeriodMs));
    return true;
  }

  // ---- MdpdFederation ---------------------------------------------------

  void SetEndpoints(const std::vector<std::string>& texts) override {
    std::lock_guard<std::mutex> lock(m_OpMutex);
    m_vecEndpoints = texts;
  }

  ClaimResult Claim(unsigned short procId, unsigned short handle, const std::string& peer,
                    unsigned int endpoint, bool* sole, std::string* holder) override {
    if (!m_bReady) {
      *holder = "";
      ++m_ulClaimsRefused;
      return kUnavailable;
    }
    std::shared_ptr<Op> op = std::make_shared<Op>();
    op->m_eKind = Op::kClaim;
    op->m_usHandle = handle;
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

  void Release(unsigned short handle) override {
    std::shared_ptr<Op> op = std::make_shared<Op>();
    op->m_eKind = Op::kRelease;
    op->m_usHandle = handle;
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
    std::size_t& next = m_mapNextRemote[procId];
    const auto& pick = inst[next % inst.size()];
    next = (next % inst.size()) + 1;
    *domain = pick.second.m_strDomain;
    *handle = pick.first;
    return true;
  }

  bool Forward(const std::string& domain, unsigned short handle, const CmdMSG& head,
               const unsigned char* body) override {
    const std::string data = Envelope(m_strDomain, handle, head, body);
    const std::string subject = kSubjectPrefix + domain;
    natsStatus s = natsConnection_Publish(m_pConn, subject.c_str(), data.data(),
                                          static_cast<int>(data.size()));
    std::lock_guard<std::mutex> lock(m_CountMutex);
    if (s != NATS_OK) {
      ++m_ulPublishFailures;
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, frame to domain %s not published: %s",
              domain.c_str(), natsStatus_GetText(s));
      return false;
    }
    ++m_mapCounts[domain].m_ulOut;
    m_bCountsChanged = true;
    if (m_bTrace)
      MdpdTrace("MdpdFederation, to domain %s: MsgType=%u CMD=%u SPID=%u SPH=%u -> RPID=%u RPH=%u "
                "(handle %u) MsgLen=%u",
                domain.c_str(), head.MsgType, head.CmdCode, head.SenderProcID,
                head.SenderProcHandle, head.ReceiverProcID, head.ReceiverProcHandle, handle,
                head.MsgLen);
    return true;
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

  void LogCounters() override {
    std::lock_guard<std::mutex> lock(m_CountMutex);
    std::string peers;
    for (const auto& kv : m_mapCounts)
      peers += " " + kv.first + ": out " + std::to_string(kv.second.m_ulOut) + " in " +
               std::to_string(kv.second.m_ulIn) + ";";
    MdpdLog(SARN_LOG_INFO,
            "MdpdFederation, counters of domain %s:%s publish failures %llu, inbound dropped %llu, "
            "claims taken %llu refused %llu lost %llu",
            m_strDomain.c_str(), peers.c_str(), static_cast<unsigned long long>(m_ulPublishFailures),
            static_cast<unsigned long long>(m_ulInboundDropped),
            static_cast<unsigned long long>(m_ulClaimsTaken.load()),
            static_cast<unsigned long long>(m_ulClaimsRefused.load()),
            static_cast<unsigned long long>(m_ulClaimsLost.load()));
    m_bCountsChanged = false;
    m_ulCountLogMs = SteadyMs();
  }

  // ---- MdpdForeignClaims --------------------------------------------------

  bool HandleHeldElsewhere(unsigned short handle) const override {
    return m_Claims.HeldElsewhere(handle, SteadyMs());
  }

  // ---- reactor side -------------------------------------------------------

  ACE_HANDLE get_handle() const override { return m_iWakeFd; }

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
    for (const Inbound& in : frames) Deliver(in);
    for (const auto& l : lost) m_pSink->OnClaimLost(l.first, l.second);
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
  };
  struct Inbound {
    std::string m_strFrom;
    unsigned short m_usHandle = 0;
    std::string m_strFrame;  // wire header and body
  };
  struct PeerCounts {
    std::uint64_t m_ulOut = 0;
    std::uint64_t m_ulIn = 0;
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
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(m_pOpts, true, nullptr, nullptr);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(m_pOpts, &OnDisconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(m_pOpts, &OnReconnected, nullptr);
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
    if (m_Worker.joinable()) m_Worker.join();
    if (m_Watcher.joinable()) m_Watcher.join();
    if (m_pSub != nullptr) {
      natsSubscription_Unsubscribe(m_pSub);
      natsSubscription_Destroy(m_pSub);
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
    nats_CloseAndWait(1000);
  }

  // ---- NATS thread --------------------------------------------------------

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<NatsFederation*>(closure)->Receive(msg);
    natsMsg_Destroy(msg);
  }

  void Receive(natsMsg* msg) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(natsMsg_GetData(msg));
    const std::size_t len = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    if (len < 1 || len < 1u + p[0] + 2 + CMDMSG_STREAM_HEADLEN) {
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, malformed frame of %zu bytes on the domain subject dropped", len);
      return;
    }
    Inbound in;
    in.m_strFrom.assign(reinterpret_cast<const char*>(p + 1), p[0]);
    in.m_usHandle = static_cast<unsigned short>((p[1 + p[0]] << 8) | p[2 + p[0]]);
    in.m_strFrame.assign(reinterpret_cast<const char*>(p + 3 + p[0]), len - 3 - p[0]);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_InMutex);
      if (m_ulInboundBytes + in.m_strFrame.size() > kMaxInboundBytes) {
        std::lock_guard<std::mutex> count(m_CountMutex);
        ++m_ulInboundDropped;
        m_bCountsChanged = true;
        return;
      }
      m_ulInboundBytes += in.m_strFrame.size();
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

  // Reactor thread: one frame from another domain to the sink.
  void Deliver(const Inbound& in) {
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, in.m_strFrame.data(), sizeof(wire));
    CmdMSG head;
    SarnWireHeaderToMem(wire, &head);
    SarnMsgHeaderToHost(&head);
    if (head.MsgLen != in.m_strFrame.size() - sizeof(wire)) {
      MdpdLog(SARN_LOG_WARNING, "MdpdFederation, frame from domain %s with MsgLen %u in %zu bytes dropped",
              in.m_strFrom.c_str(), head.MsgLen, in.m_strFrame.size());
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m_CountMutex);
      ++m_mapCounts[in.m_strFrom].m_ulIn;
      m_bCountsChanged = true;
    }
    m_pSink->OnRemoteFrame(in.m_strFrom, in.m_usHandle, head,
                           reinterpret_cast<const unsigned char*>(in.m_strFrame.data()) + sizeof(wire));
  }

  // ---- claim worker -------------------------------------------------------

  void WorkerLoop() {
    std::uint64_t nextRefresh = 0;
    while (!m_bStop) {
      if (m_pKv == nullptr) {
        if (!OpenBucket()) {
          std::unique_lock<std::mutex> lock(m_OpMutex);
          m_OpCond.wait_for(lock, std::chrono::milliseconds(500), [&] { return m_bStop.load(); });
          FailQueued();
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
        DoRelease(op->m_usHandle);
      bool abandoned = false;
      {
        std::lock_guard<std::mutex> lock(m_OpMutex);
        op->m_bDone = true;
        m_bOpRunning = false;
        abandoned = op->m_bAbandoned;
      }
      m_OpCond.notify_all();
      if (abandoned && op->m_eKind == Op::kClaim && op->m_eResult == kClaimed) DoRelease(op->m_usHandle);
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
      if (!m_bBucketWarned)
        MdpdLog(SARN_LOG_WARNING, "MdpdFederation, claims bucket %s not reachable yet: %s; retrying",
                kBucket, StatusText(s).c_str());
      m_bBucketWarned = true;
      return false;
    }
    std::lock_guard<std::mutex> lock(m_OpMutex);
    m_pKv = kv;
    return true;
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
    m_mapOwn[op->m_usHandle] = OwnClaim{op->m_strValue, rev};
    op->m_eResult = kClaimed;
    op->m_ulRev = rev;
  }

  // Deletes the claim only while it is still this domain's revision, so that
  // a claim another domain took after an expiry stays.
  void DoRelease(unsigned short handle) {
    auto it = m_mapOwn.find(handle);
    if (it == m_mapOwn.end()) return;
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
      kvEntry_Destroy(e);
      if (parsed && held.m_strDomain != m_strDomain) lost.push_back(kv.first);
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
      while (!m_bStop) {
        kvEntry* e = nullptr;
        natsStatus s = kvWatcher_Next(&e, w, 500);
        if (s == NATS_TIMEOUT) continue;
        if (s != NATS_OK) break;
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

  natsOptions* m_pOpts = nullptr;
  natsConnection* m_pConn = nullptr;
  jsCtx* m_pJs = nullptr;
  kvStore* m_pKv = nullptr;  // set once by the worker, under m_OpMutex for the watcher
  natsSubscription* m_pSub = nullptr;
  int m_iWakeFd = -1;

  std::thread m_Worker;
  std::thread m_Watcher;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bReady{false};
  bool m_bBucketWarned = false;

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

  std::unordered_map<unsigned short, std::size_t> m_mapNextRemote;  // reactor thread only

  std::mutex m_CountMutex;
  std::map<std::string, PeerCounts> m_mapCounts;
  std::uint64_t m_ulPublishFailures = 0;
  std::uint64_t m_ulInboundDropped = 0;
  bool m_bCountsChanged = false;
  std::uint64_t m_ulCountLogMs = 0;
  std::atomic<std::uint64_t> m_ulClaimsTaken{0};
  std::atomic<std::uint64_t> m_ulClaimsRefused{0};
  std::atomic<std::uint64_t> m_ulClaimsLost{0};
};

}  // namespace

std::unique_ptr<MdpdFederation> MdpdFederation::Create(const MdpdOptions& opts,
                                                       ACE_Reactor* reactor,
                                                       MdpdFederationSink* sink, std::string* err) {
  std::unique_ptr<NatsFederation> fed(new NatsFederation(opts, reactor, sink));
  if (!fed->Open(err)) return nullptr;
  return std::unique_ptr<MdpdFederation>(fed.release());
}
