#include "mdpd/mdpd_server.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>

#include "frame/codec.h"
#include "frame/frame_trace.h"
#include "mdpd/mdpd_conn.h"
#include "mdpd/mdpd_http.h"
#include "mdpd/mdpd_log.h"
#include "mdpd/mdpd_transport.h"
#include "sarn/msg_access.h"
#include "sock/sock.h"
#include "baseutil/baseutil.h"

namespace {

// Reactor timer period: idle checks and the clock.
const long kTickUsec = 250 * 1000;
// Connections accepted per readiness event of one endpoint.
const int kAcceptsPerEvent = 64;
// Connections whose deadlines one tick looks at.
const std::size_t kExpireSlice = 1024;
// How long the exit notices may take to reach slow processes.
const std::uint64_t kExitDrainMs = 2000;
// An endpoint paused by a failed accept (out of descriptors or memory) tries
// again when a connection closes, and at the latest after this long.
const std::uint64_t kAcceptRetryMs = 1000;
// A failing accept is logged once per interval, with the count of failures.
const std::uint64_t kAcceptLogIntervalMs = 10000;
// The endpoint index that stands for the admin socket.
const std::size_t kAdminSocketIndex = static_cast<std::size_t>(-1);
// The largest reactor, in descriptors.
const std::size_t kMaxReactorSize = 1u << 20;
// Descriptors sarn-mdpd needs besides its connections: standard streams,
// the reactor's poll set and wake-up pair, the signal descriptor, the
// listening sockets; with room for a few connections.
const std::size_t kMinDescriptors = 16;
// Each loop past the first takes a few descriptors (its poll set, wake-up
// pair and hand-over descriptor): one more loop per this many descriptors of
// the limit above kMinDescriptors, so that a low limit leaves room for
// connections.
const std::size_t kDescriptorsPerLoop = 64;

// The descriptor limit of the process: the reactor's size.
std::size_t DescriptorLimit() {
  rlimit lim;
  // Uses the soft limit, the one the kernel enforces. An unlimited or unreadable limit becomes
  // 1048576, because the reactor needs a finite size.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxReactorSize;
  return std::min<std::size_t>(lim.rlim_cur, kMaxReactorSize);
}

// The system's largest listen backlog (a larger one is cut to it).
int SystemMaxBacklog() {
  int v = 0;
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r");
  if (f != nullptr) {
    // An unreadable or non-positive value falls back to the compile-time SOMAXCONN.
    if (std::fscanf(f, "%d", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v > 0 ? v : SOMAXCONN;
}

// The steady clock does not jump when the system time is set, so timeouts stay correct. Its values
// are useful only as differences.
std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// SenderModule of a frame, for addressing an answer back: the first body
// byte of a Version 10 or 11 frame.
unsigned char SenderModuleOf(const CmdMSG& head, const unsigned char* body) {
  return head.Version != SARN_MSG_VERSION_RAW && head.MsgLen >= 1 ? body[0] : 0;
}

unsigned short SnOf(const CmdMSG& head) {
  CmdMSG copy = head;
  return SarnMsgGetSn(&copy);
}

// Header of a frame from the MDP addressed back to the sender of req: the
// receiver is req's sender down to its task, CmdCode and SN are copied.
CmdMSG ReplyHead(const CmdMSG& req, unsigned char version, unsigned char msgType,
                 unsigned short errCode, unsigned int msgLen) {
  CmdMSG head;
  // Zeroes the fields not set below, so that the reply carries no leftover stack bytes.
  std::memset(&head, 0, sizeof(head));
  head.Version = version;
  head.SenderProcID = SARN_MDP_PROC_ID;
  head.ReceiverDeskID = req.SenderDeskID;
  head.ReceiverProcHandle = req.SenderProcHandle;
  head.ReceiverProcID = req.SenderProcID;
  head.CmdCode = req.CmdCode;
  head.MsgType = msgType;
  head.ErrCode = errCode;
  SarnMsgSetSn(&head, SnOf(req));
  head.ReceiverCmdHandle = req.SenderCmdHandle;
  head.MsgLen = msgLen;
  return head;
}

// The frames a sender is told about with MSG_DISPFAIL_RSP when they cannot
// be delivered.
bool AnsweredWhenUndeliverable(const CmdMSG& head) {
  return head.MsgType == MSG_BC_REQ || head.MsgType == MSG_BC_RSP || head.MsgType == MSG_REQ ||
         head.MsgType == MSG_RSP;
}

void PutBe32(std::string* out, unsigned int v) {
  unsigned int n = htonl(v);
  out->append(reinterpret_cast<const char*>(&n), 4);
}

// The refusal reason (a /metrics label) of a close or undeliverable reason
// text; null for those that are no refusal.
const char* RefusalReason(const char* why) {
  static const struct {
    const char* m_pPrefix;
    const char* m_pReason;
  } kReasons[] = {
      {"no such receiver", "no_receiver"},
      {"no registered instance", "no_receiver"},
      {"every instance's backlog is full", "backlog_full"},
      {"receiver backlog full", "backlog_full"},
      {"out of memory", "out_of_memory"},
      {"not served by the MDP", "not_served"},
      {"process handle query", "bad_query"},
      {"answer exceeds", "bad_query"},
      {"refused: first frame is not a registration", "not_registration"},
      {"refused: no free process handle", "no_handle"},
      {"refused: TLS handshake failed", "tls_handshake"},
      {"no registration within", "register_timeout"},
  };
  for (const auto& r : kReasons)
    if (std::strncmp(why, r.m_pPrefix, std::strlen(r.m_pPrefix)) == 0) return r.m_pReason;
  return nullptr;
}

// CPU time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// One listening socket with its reactor handler and the state of its accept failures.
// m_vecEndpoints owns it by pointer, so the handler address known to the reactor stays the same
// when the vector grows.
struct MdpdServer::Endpoint {
  MdpdEndpointOption m_Opt;
  ACE_SOCK_Acceptor m_Acceptor;
  std::string m_strText;  // "ip:port" actually bound
  std::unique_ptr<AcceptHandler> m_pHandler;
  // Set while the reactor does not watch the listening socket; m_ulSuspendedMs holds the time at
  // which that pause began.
  bool m_bSuspended = false;
  std::uint64_t m_ulSuspendedMs = 0;
  // Failed accepts not yet logged, and when the last line was written.
  std::uint64_t m_ulFailsUnlogged = 0;
  // Counts over the endpoint's whole life, while m_ulFailsUnlogged starts again at 0 with each
  // line written.
  std::uint64_t m_ulFailsTotal = 0;
  std::uint64_t m_ulFailLogMs = 0;
  // Set by a logged failure and cleared when OnTick reports the end of the spell. While it is set,
  // m_ulFailLogMs holds back further lines.
  bool m_bFailLogged = false;
};

class MdpdServer::AcceptHandler : public ACE_Event_Handler {
 public:
  AcceptHandler(MdpdServer* server, std::size_t index, ACE_HANDLE handle)
      : m_pServer(server), m_ulIndex(index), m_hListen(handle) {}
  ACE_HANDLE get_handle() const override { return m_hListen; }
  int handle_input(ACE_HANDLE) override {
    m_pServer->OnAcceptReady(m_ulIndex);
    return 0;
  }
  // The reactor holds a handler suspended while it runs and resumes it
  // afterwards, which would undo a pause made from inside handle_input: a
  // paused handler is resumed by the server (Pause, then Resume).
  int resume_handler() override {
    return m_bPaused ? ACE_Event_Handler::ACE_APPLICATION_RESUMES_HANDLER
                     : ACE_Event_Handler::ACE_REACTOR_RESUMES_HANDLER;
  }
  void Pause(ACE_Reactor* reactor) {
    m_bPaused = true;
    reactor->suspend_handler(this);
  }
  void Resume(ACE_Reactor* reactor) {
    m_bPaused = false;
    reactor->resume_handler(this);
  }
  bool Paused() const { return m_bPaused; }

 private:
  MdpdServer* m_pServer;
  std::size_t m_ulIndex;
  ACE_HANDLE m_hListen;
  bool m_bPaused = false;
};

// SIGINT and SIGTERM arrive through a signalfd, as ordinary reactor input
// of the first loop.
class MdpdServer::SignalHandler : public ACE_Event_Handler {
 public:
  explicit SignalHandler(MdpdServer* server) : m_pServer(server) {}
  ~SignalHandler() override {
    if (m_hFd >= 0) ::close(m_hFd);
  }
  int Open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the other loops' threads start, so they inherit it.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    // Non-blocking, so the read loop in handle_input ends when no signal is left instead of
    // stalling the reactor.
    m_hFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return m_hFd >= 0 ? 0 : -1;
  }
  ACE_HANDLE get_handle() const override { return m_hFd; }
  int handle_input(ACE_HANDLE) override {
    signalfd_siginfo info;
    // Reads until empty, since SIGINT and SIGTERM can both be pending and each gives its own
    // record.
    while (::read(m_hFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      MdpdLog(SARN_LOG_INFO, "MdpdServer::SignalHandler, signal %u received, stopping",
              info.ssi_signo);
      m_pServer->Stop();
    }
    return 0;
  }

 private:
  MdpdServer* m_pServer;
  int m_hFd = -1;
};

// What one loop hands another: a header, then m_ulLen bytes.
struct MdpdHandOver {
  enum Kind : std::uint32_t {
    // Whole wire frames for connection m_ulConn, from connection m_ulFrom of
    // loop m_uFromLoop, counted into the receiver's backlog by the sender.
    FRAMES,
    // A wire frame for connection m_ulConn that its loop counts in (an
    // answer from the MDP; nothing is answered when it does not fit).
    ANSWER,
    // An accepted socket (m_ulFrom) of endpoint m_uFromLoop for the new
    // connection m_ulConn; the bytes are its peer's sockaddr_in.
    ACCEPTED,
    // Connection m_ulConn lost its handle; closed when its peer has gone.
    TAKEN_OVER,
    // A descriptor was freed: paused endpoints may accept again.
    DESCRIPTOR_FREED,
    // A receiver drained: senders held for it may go on.
    DRAINED,
    // Connection m_ulConn, paused for --max-queued-total, may go on (sent
    // to every loop: the one that has it resumes it).
    RESUME,
    // A frame from another domain for connection m_ulConn (process handle
    // m_ulFrom), counted into its backlog by the first loop; the bytes are
    // the sending domain's name (RemoteBytes) and the wire frame.
    REMOTE_FRAME,
    // Such a frame back on the first loop, its receiver having closed on
    // the way.
    REMOTE_RETURNED,
    // To the first loop: process id and handle (m_ulFrom: id << 16 | handle)
    // registered, frames the federation held for it may go.
    REGISTERED,
    // Another domain took over the claim of connection m_ulConn's handle
    // m_ulFrom; the bytes are that domain's name.
    CLAIM_LOST,
  };
  std::uint32_t m_uKind;
  std::uint32_t m_uFromLoop;
  std::uint64_t m_ulConn;
  std::uint64_t m_ulFrom;
  std::uint64_t m_ulFrames;
  std::uint64_t m_ulLen;
};

// One event loop: a reactor on its own thread, the connections it owns, and
// the hand-over queue other loops fill.
class MdpdServer::Loop final : public MdpdConnOwner {
 public:
  Loop(MdpdServer* server, unsigned int index, std::size_t loops)
      : m_pServer(server), m_uIndex(index), m_vecOutbox(loops), m_ulNowMs(SteadyMs()) {}
  ~Loop();

  // Opens the reactor (size descriptors), the hand-over descriptor and the
  // tick timer.  0, or -1 after logging why.
  int Open(std::size_t size);

  unsigned int Index() const { return m_uIndex; }
  void UpdateClock() { m_ulNowMs = SteadyMs(); }

  // MdpdConnOwner.
  ACE_Reactor* Reactor() const override { return m_pReactor.get(); }
  std::uint64_t NowMs() const override { return m_ulNowMs; }
  unsigned int MaxFrame() const override { return m_pServer->m_Opts.m_ulMaxFrame; }
  std::size_t MaxBacklog() const override { return m_pServer->m_Opts.m_ulMaxBacklog; }
  void OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override {
    m_pServer->OnRegistration(conn, head, body);
  }
  void OnFrame(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override {
    m_pServer->OnFrame(conn, head, body);
  }
  unsigned int MaxQueriesPerSec() const override { return m_pServer->m_Opts.m_ulMaxQueriesPerSec; }
  void BacklogChanged(MdpdConn* conn, std::size_t before, std::size_t after) override {
    m_pServer->BacklogChanged(conn, before, after);
  }
  void CloseConn(MdpdConn* conn, const char* why) override { m_pServer->CloseConn(conn, why); }
  void MarkDirty(MdpdConn* conn) override { m_vecDirty.push_back(conn); }
  void OnDrained(MdpdConn* conn, std::uint64_t waiters) override;

  // Lets the held senders whose receiver has drained (or gone) read again.
  void ResumeHeld();
  // Resumes the senders MdpdFlow let go (m_vecToResume).
  void ResumeSenders();

  // Appends a hand-over for loop to; it goes with the others of this
  // dispatch.  Returns where its m_ulLen bytes go.
  unsigned char* Post(unsigned int to, const MdpdHandOver& head);
  // Appends a frame to connection conn of loop to from connection from of
  // this loop (FRAMES), into the previous hand-over when that one goes to
  // the same connection from the same sender.
  void PostFrame(unsigned int to, std::uint64_t conn, std::uint64_t from, const CmdMSG& hostHead,
                 const unsigned char* body);
  // Appends a frame from domain from for process handle handle to loop to
  // (REMOTE_FRAME or REMOTE_RETURNED).
  void PostRemote(unsigned int to, MdpdHandOver::Kind kind, std::uint64_t conn,
                  const std::string& from, unsigned short handle, const CmdMSG& hostHead,
                  const unsigned char* body);
  // Sends every loop its hand-overs of this dispatch, one wake-up per
  // batch.
  void HandOver();
  // Takes the hand-overs other loops delivered and carries them out.
  void OnInbox();
  // Wakes the loop (any thread).
  void Wake();

  // Flushes the connections with output, resumes the senders let go,
  // hands over, and frees connections closed long enough ago.
  void Reap(bool all = false);
  void FlushDirty();

  MdpdServer* m_pServer;
  const unsigned int m_uIndex;
  std::unique_ptr<ACE_Reactor> m_pReactor;
  std::unique_ptr<TickHandler> m_pTick;
  std::unique_ptr<InboxHandler> m_pInbox;
  int m_iEventFd = -1;
  std::thread m_Thread;

  std::unordered_map<std::uint64_t, std::unique_ptr<MdpdConn>> m_mapConns;
  std::vector<MdpdConn*> m_vecAll;  // the connections of m_mapConns, by Slot()
  std::size_t m_ulExpireNext = 0;   // where ExpireConns' next slice begins
  // Paused senders of this loop that may go on.
  std::vector<std::uint64_t> m_vecToResume;
  // Closed connections with the grace ticket after which they are freed
  // (other loops may still look at them until then).
  std::vector<std::pair<std::uint64_t, std::unique_ptr<MdpdConn>>> m_vecClosed;
  std::vector<MdpdConn*> m_vecDirty;
  // Connections whose input is held for a receiver on another loop.
  std::vector<std::uint64_t> m_vecHeld;
  std::vector<std::vector<unsigned char>> m_vecOutbox;  // per loop
  // Where the last FRAMES hand-over to each loop starts in its outbox.
  std::vector<std::size_t> m_vecLastFrames;
  std::uint64_t m_ulNowMs;

  // Filled by other loops.
  std::mutex m_InboxMutex;
  std::vector<unsigned char> m_vecInbox;
  bool m_bWakePending = false;
  std::vector<unsigned char> m_vecInboxWork;

  // What the snapshots show; only this loop touches them.
  std::uint64_t m_ulIterations = 0;
  std::uint64_t m_ulFramesCrossed = 0;
  std::map<unsigned short, MdpdTraffic> m_mapClosedTraffic;
  std::map<std::string, std::uint64_t> m_mapRefusals;
};

class MdpdServer::TickHandler : public ACE_Event_Handler {
 public:
  explicit TickHandler(Loop* loop) : m_pLoop(loop) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    m_pLoop->m_pServer->OnTick(*m_pLoop);
    return 0;
  }

 private:
  Loop* m_pLoop;
};

class MdpdServer::InboxHandler : public ACE_Event_Handler {
 public:
  explicit InboxHandler(Loop* loop) : m_pLoop(loop) {}
  ACE_HANDLE get_handle() const override { return m_pLoop->m_iEventFd; }
  int handle_input(ACE_HANDLE) override {
    m_pLoop->OnInbox();
    return 0;
  }

 private:
  Loop* m_pLoop;
};

MdpdServer::Loop::~Loop() {
  if (m_pReactor) {
    if (m_pTick) m_pReactor->cancel_timer(m_pTick.get());
    if (m_pInbox)
      m_pReactor->remove_handler(m_pInbox.get(),
                                 ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  }
  // Sockets handed over but never adopted.
  m_vecInboxWork.clear();
  {
    std::lock_guard<std::mutex> lock(m_InboxMutex);
    m_vecInboxWork.swap(m_vecInbox);
  }
  std::size_t at = 0;
  while (at + sizeof(MdpdHandOver) <= m_vecInboxWork.size()) {
    MdpdHandOver h;
    std::memcpy(&h, m_vecInboxWork.data() + at, sizeof(h));
    if (h.m_uKind == MdpdHandOver::ACCEPTED) ::close(static_cast<int>(h.m_ulFrom));
    at += sizeof(h) + h.m_ulLen;
  }
  if (m_iEventFd >= 0) ::close(m_iEventFd);
}

int MdpdServer::Loop::Open(std::size_t size) {
  std::unique_ptr<ACE_Dev_Poll_Reactor> impl(new ACE_Dev_Poll_Reactor(size));
  if (!impl->initialized()) {
    MdpdLog(SARN_LOG_ERROR,
            "MdpdServer::Open, cannot open the reactor for %zu descriptors (the descriptor limit)",
            size);
    return -1;
  }
  m_pReactor.reset(new ACE_Reactor(impl.release(), true));
  m_vecLastFrames.assign(m_vecOutbox.size(), std::string::npos);
  m_iEventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_pInbox.reset(new InboxHandler(this));
  if (m_iEventFd < 0 ||
      m_pReactor->register_handler(m_pInbox.get(), ACE_Event_Handler::READ_MASK) != 0) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, event loop %u set-up failed: %s", m_uIndex,
            std::strerror(errno));
    return -1;
  }
  m_pTick.reset(new TickHandler(this));
  ACE_Time_Value period(0, kTickUsec);
  if (m_pReactor->schedule_timer(m_pTick.get(), nullptr, period, period) == -1) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, timer set-up failed: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

unsigned char* MdpdServer::Loop::Post(unsigned int to, const MdpdHandOver& head) {
  std::vector<unsigned char>& box = m_vecOutbox[to];
  const std::size_t at = box.size();
  box.resize(at + sizeof(head) + head.m_ulLen);
  std::memcpy(box.data() + at, &head, sizeof(head));
  m_vecLastFrames[to] = std::string::npos;
  return box.data() + at + sizeof(head);
}

void MdpdServer::Loop::PostFrame(unsigned int to, std::uint64_t conn, std::uint64_t from,
                                 const CmdMSG& hostHead, const unsigned char* body) {
  const std::size_t len = CMDMSG_STREAM_HEADLEN + hostHead.MsgLen;
  std::vector<unsigned char>& box = m_vecOutbox[to];
  const std::size_t last = m_vecLastFrames[to];
  ++m_ulFramesCrossed;
  if (last != std::string::npos) {
    MdpdHandOver h;
    std::memcpy(&h, box.data() + last, sizeof(h));
    if (h.m_ulConn == conn && h.m_ulFrom == from) {
      const std::size_t at = box.size();
      box.resize(at + len);
      MdpdConn::EncodeFrame(hostHead, body, box.data() + at);
      h.m_ulLen += len;
      ++h.m_ulFrames;
      std::memcpy(box.data() + last, &h, sizeof(h));
      return;
    }
  }
  MdpdHandOver h{MdpdHandOver::FRAMES, m_uIndex, conn, from, 1, len};
  const std::size_t start = box.size();
  unsigned char* dst = Post(to, h);
  MdpdConn::EncodeFrame(hostHead, body, dst);
  m_vecLastFrames[to] = start;
}

void MdpdServer::Loop::PostRemote(unsigned int to, MdpdHandOver::Kind kind, std::uint64_t conn,
                                  const std::string& from, unsigned short handle,
                                  const CmdMSG& hostHead, const unsigned char* body) {
  const std::size_t len = CMDMSG_STREAM_HEADLEN + hostHead.MsgLen;
  MdpdHandOver h{kind, m_uIndex, conn, handle, 1, 4 + from.size() + len};
  unsigned char* dst = Post(to, h);
  const std::uint32_t n = static_cast<std::uint32_t>(from.size());
  std::memcpy(dst, &n, 4);
  std::memcpy(dst + 4, from.data(), from.size());
  MdpdConn::EncodeFrame(hostHead, body, dst + 4 + from.size());
  ++m_ulFramesCrossed;
}

void MdpdServer::Loop::HandOver() {
  for (std::size_t i = 0; i < m_vecOutbox.size(); ++i) {
    std::vector<unsigned char>& box = m_vecOutbox[i];
    if (box.empty()) continue;
    m_vecLastFrames[i] = std::string::npos;
    Loop& to = *m_pServer->m_vecLoops[i];
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(to.m_InboxMutex);
      if (to.m_vecInbox.empty())
        to.m_vecInbox.swap(box);
      else
        to.m_vecInbox.insert(to.m_vecInbox.end(), box.begin(), box.end());
      wake = !to.m_bWakePending;
      to.m_bWakePending = true;
    }
    box.clear();
    if (wake) to.Wake();
  }
}

void MdpdServer::Loop::Wake() {
  const std::uint64_t one = 1;
  // A full counter still leaves the descriptor readable: nothing is lost.
  ssize_t n = ::write(m_iEventFd, &one, sizeof(one));
  (void)n;
}

void MdpdServer::Loop::OnInbox() {
  std::uint64_t count;
  while (::read(m_iEventFd, &count, sizeof(count)) > 0) {
  }
  m_vecInboxWork.clear();
  {
    std::lock_guard<std::mutex> lock(m_InboxMutex);
    m_vecInboxWork.swap(m_vecInbox);
    m_bWakePending = false;
  }
  std::size_t at = 0;
  const std::vector<unsigned char>& work = m_vecInboxWork;
  while (at + sizeof(MdpdHandOver) <= work.size()) {
    MdpdHandOver h;
    std::memcpy(&h, work.data() + at, sizeof(h));
    const unsigned char* bytes = work.data() + at + sizeof(h);
    at += sizeof(h) + h.m_ulLen;
    auto it = m_mapConns.find(h.m_ulConn);
    MdpdConn* conn = it != m_mapConns.end() && !it->second->IsClosed() ? it->second.get() : nullptr;
    switch (h.m_uKind) {
      case MdpdHandOver::FRAMES: {
        if (conn != nullptr && conn->AppendReserved(bytes, h.m_ulLen, h.m_ulFrames)) break;
        // The receiver closed on the way (or memory ran out): each frame is
        // undeliverable, as if it had found nobody.
        std::size_t off = 0;
        while (off + CMDMSG_STREAM_HEADLEN <= h.m_ulLen) {
          CmdMSGStreamHeader wire;
          std::memcpy(&wire, bytes + off, sizeof(wire));
          CmdMSG head;
          SarnWireHeaderToMem(wire, &head);
          SarnMsgHeaderToHost(&head);
          m_pServer->UndeliverableFrom(*this, h.m_ulFrom, h.m_uFromLoop, head,
                                       bytes + off + CMDMSG_STREAM_HEADLEN,
                                       conn != nullptr ? "out of memory for the receiver's backlog"
                                                       : "no such receiver");
          off += CMDMSG_STREAM_HEADLEN + head.MsgLen;
        }
        break;
      }
      case MdpdHandOver::ANSWER:
        if (conn != nullptr && conn->TryReserve(h.m_ulLen) &&
            !conn->AppendReserved(bytes, h.m_ulLen, h.m_ulFrames))
          MdpdLog(SARN_LOG_WARNING, "MdpdServer::OnInbox, an answer to connection %llu dropped",
                  static_cast<unsigned long long>(h.m_ulConn));
        break;
      case MdpdHandOver::ACCEPTED: {
        sockaddr_in peer;
        std::memcpy(&peer, bytes, sizeof(peer));
        UpdateClock();
        m_pServer->Adopt(*this, static_cast<int>(h.m_ulFrom), peer, h.m_uFromLoop, h.m_ulConn);
        break;
      }
      case MdpdHandOver::TAKEN_OVER:
        if (conn != nullptr && conn->PeerGone()) CloseConn(conn, "peer gone, handle taken over");
        break;
      case MdpdHandOver::DESCRIPTOR_FREED:
        m_pServer->ResumeAccepting(false);
        break;
      case MdpdHandOver::DRAINED:
        ResumeHeld();
        break;
      case MdpdHandOver::RESUME:
        m_vecToResume.push_back(h.m_ulConn);
        break;
      case MdpdHandOver::REMOTE_FRAME:
      case MdpdHandOver::REMOTE_RETURNED: {
        std::uint32_t n = 0;
        std::memcpy(&n, bytes, 4);
        const std::string from(reinterpret_cast<const char*>(bytes) + 4, n);
        const unsigned char* wireFrame = bytes + 4 + n;
        const std::size_t len = h.m_ulLen - 4 - n;
        if (h.m_uKind == MdpdHandOver::REMOTE_FRAME && conn != nullptr &&
            conn->AppendReserved(wireFrame, len, 1))
          break;
        CmdMSGStreamHeader wire;
        std::memcpy(&wire, wireFrame, sizeof(wire));
        CmdMSG head;
        SarnWireHeaderToMem(wire, &head);
        SarnMsgHeaderToHost(&head);
        const unsigned short handle = static_cast<unsigned short>(h.m_ulFrom);
        const unsigned char* body = wireFrame + CMDMSG_STREAM_HEADLEN;
        if (h.m_uKind == MdpdHandOver::REMOTE_RETURNED)
          m_pServer->DeliverRemote(from, handle, head, body, true);
        else if (conn != nullptr)
          m_pServer->RemoteUndeliverable(*this, from, handle, head, body,
                                         "out of memory for the receiver's backlog");
        else
          PostRemote(0, MdpdHandOver::REMOTE_RETURNED, 0, from, handle, head, body);
        break;
      }
      case MdpdHandOver::REGISTERED:
        if (m_pServer->m_pFed)
          m_pServer->m_pFed->Registered(static_cast<unsigned short>(h.m_ulFrom >> 16),
                                        static_cast<unsigned short>(h.m_ulFrom & 0xFFFF));
        break;
      case MdpdHandOver::CLAIM_LOST:
        if (conn != nullptr)
          m_pServer->CloseForLostClaim(
              conn, static_cast<unsigned short>(h.m_ulFrom),
              std::string(reinterpret_cast<const char*>(bytes), h.m_ulLen));
        break;
      default:
        break;
    }
  }
}

void MdpdServer::Loop::OnDrained(MdpdConn*, std::uint64_t waiters) {
  for (unsigned int i = 0; i < m_vecOutbox.size(); ++i)
    if (waiters & (std::uint64_t(1) << i)) {
      MdpdHandOver h{MdpdHandOver::DRAINED, m_uIndex, 0, 0, 0, 0};
      Post(i, h);
    }
}

void MdpdServer::Loop::ResumeHeld() {
  std::vector<std::uint64_t> held;
  held.swap(m_vecHeld);
  for (std::uint64_t id : held) {
    auto it = m_mapConns.find(id);
    if (it == m_mapConns.end()) continue;
    MdpdConn* c = it->second.get();
    if (c->IsClosed() || !c->InputHeld()) continue;
    MdpdConn* to = m_pServer->m_Router.FindByHandle(c->HeldForProc(), c->HeldForHandle());
    if (to != nullptr && to->Backlog() > to->LowWater() && to->Draining(m_ulNowMs)) {
      to->AddWaiter(m_uIndex);
      // Drained while the bit was not yet there: no one would say so.
      if (to->Backlog() > to->LowWater()) {
        m_vecHeld.push_back(id);
        continue;
      }
    }
    // Reading again may hold it again (it is then back in m_vecHeld).
    c->ResumeInput();
  }
}

void MdpdServer::Loop::FlushDirty() {
  // Flushing never adds to the list, but a flush may close a connection.
  std::vector<MdpdConn*> dirty;
  dirty.swap(m_vecDirty);
  for (MdpdConn* c : dirty) c->FlushQueued();
  dirty.clear();
  if (m_vecDirty.empty()) m_vecDirty.swap(dirty);  // keeps the storage for the next round
}

void MdpdServer::Loop::Reap(bool all) {
  // Resumed senders may queue output, and flushing may let more senders go
  // on; what is left after a few rounds waits for the next turn.
  FlushDirty();
  for (int round = 0; round < 8 && !m_vecToResume.empty(); ++round) {
    ResumeSenders();
    FlushDirty();
  }
  HandOver();
  auto passed = [&](const std::pair<std::uint64_t, std::unique_ptr<MdpdConn>>& c) {
    return all || m_pServer->m_Grace.Passed(c.first);
  };
  m_vecClosed.erase(std::remove_if(m_vecClosed.begin(), m_vecClosed.end(), passed),
                    m_vecClosed.end());
}

MdpdServer::MdpdServer(const MdpdOptions& opts)
    : m_Opts(opts),
      m_Grace(opts.m_uThreads == 0 ? 1 : opts.m_uThreads),
      m_Router(&m_Grace),
      m_Flow(opts.m_ulMaxQueuedTotal),
      m_ulStartMs(SteadyMs()) {
  MdpdSetLogLevel(opts.m_iLogLevel);
  if (m_Opts.m_uThreads == 0) m_Opts.m_uThreads = 1;
}

MdpdServer::~MdpdServer() {
  m_pHttp.reset();
  for (auto& loop : m_vecLoops) {
    if (loop->m_Thread.joinable()) loop->m_Thread.join();
    CloseAll(*loop);
    loop->Reap(true);
  }
  // Its handlers are on the first loop's reactor, gone below.
  m_pFed.reset();
  if (!m_vecLoops.empty() && m_vecLoops[0]->m_pReactor) {
    ACE_Reactor* r = m_vecLoops[0]->m_pReactor.get();
    for (auto& ep : m_vecEndpoints)
      if (ep->m_pHandler)
        r->remove_handler(ep->m_pHandler.get(),
                          ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    if (m_pAdminAccept)
      r->remove_handler(m_pAdminAccept.get(),
                        ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    if (m_pSignals)
      r->remove_handler(m_pSignals.get(),
                        ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  }
  for (auto& ep : m_vecEndpoints) ep->m_Acceptor.close();
  m_vecLoops.clear();
}

MdpdServer::Loop& MdpdServer::LoopOf(const MdpdConn* conn) {
  return *static_cast<Loop*>(conn->Owner());
}

void MdpdServer::Stop() {
  m_bStop = true;
  for (auto& loop : m_vecLoops) loop->Wake();
}

int MdpdServer::Open() {
  signal(SIGPIPE, SIG_IGN);
  // Each reactor holds one slot per descriptor the process may open.
  const std::size_t size = DescriptorLimit();
  m_ulDescriptors = size;
  if (size < kMinDescriptors) {
    MdpdLog(SARN_LOG_ERROR,
            "MdpdServer::Open, the descriptor limit %zu is below the %zu sarn-mdpd needs; raise "
            "it (ulimit -n)",
            size, kMinDescriptors);
    return -1;
  }
  const std::size_t loops =
      std::min<std::size_t>(m_Opts.m_uThreads, 1 + (size - kMinDescriptors) / kDescriptorsPerLoop);
  if (loops < m_Opts.m_uThreads)
    MdpdLog(SARN_LOG_WARNING,
            "MdpdServer::Open, %zu event loops instead of %u: the descriptor limit %zu leaves room "
            "for no more",
            loops, m_Opts.m_uThreads, size);
  m_Board.Resize(static_cast<unsigned int>(loops));
  for (std::size_t i = 0; i < loops; ++i) {
    m_vecLoops.emplace_back(new Loop(this, static_cast<unsigned int>(i), loops));
    if (m_vecLoops.back()->Open(size) != 0) return -1;
  }
  ACE_Reactor* reactor = m_vecLoops[0]->m_pReactor.get();
  m_pSignals.reset(new SignalHandler(this));
  if (m_pSignals->Open() != 0) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, signal set-up failed: %s", std::strerror(errno));
    return -1;
  }
  if (reactor->register_handler(m_pSignals.get(), ACE_Event_Handler::READ_MASK) != 0) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, reactor set-up failed: %s", std::strerror(errno));
    return -1;
  }

  std::string adminErr;
  if (!m_Admin.Open(m_Opts.m_vecAdminNets, m_Opts.m_vecAdminCerts, !m_Opts.m_strAdminSocket.empty(),
                    m_Opts.m_vecAdminUids, &adminErr) ||
      !m_Identity.Open(m_Opts.m_strIdentities, m_Opts.m_vecAllowNets, &adminErr)) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, %s", adminErr.c_str());
    return -1;
  }
  MdpdLog(SARN_LOG_INFO, "MdpdServer::Open, %s", m_Admin.Describe().c_str());
  MdpdLog(SARN_LOG_INFO, "MdpdServer::Open, %s", m_Identity.Describe().c_str());
  if (!m_Opts.m_strAdminSocket.empty()) {
    m_pAdminSocket.reset(new MdpdAdminSocket());
    if (!m_pAdminSocket->Open(m_Opts.m_strAdminSocket, ListenBacklog(), &adminErr)) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, %s", adminErr.c_str());
      return -1;
    }
    m_pAdminAccept.reset(new AcceptHandler(this, kAdminSocketIndex, m_pAdminSocket->Handle()));
    if (reactor->register_handler(m_pAdminAccept.get(), ACE_Event_Handler::ACCEPT_MASK) != 0) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, reactor refused the admin socket: %s",
              std::strerror(errno));
      return -1;
    }
    MdpdLog(SARN_LOG_INFO, "MdpdServer::Open, admin socket %s", m_Opts.m_strAdminSocket.c_str());
  }

  bool anyTls = false;
  for (const auto& ep : m_Opts.m_vecEndpoints) anyTls = anyTls || ep.m_bTls;
  if (anyTls) {
    SARN_SSL_Option opt;
    if (opt.initialize(m_Opts.m_strTlsDir, "option.xml") != 0) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, cannot load %s/option.xml",
              m_Opts.m_strTlsDir.c_str());
      return -1;
    }
    opt.enable_ssl(true);
    m_pTlsAcceptor.reset(new SARN_SSL_Acceptor());
    if (m_pTlsAcceptor->open(opt) != 0) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, TLS set-up from %s/option.xml failed",
              m_Opts.m_strTlsDir.c_str());
      return -1;
    }
  }

  for (std::size_t i = 0; i < m_Opts.m_vecEndpoints.size(); ++i)
    if (OpenEndpoint(i) != 0) return -1;

  if (!m_Opts.m_vecFederation.empty()) {
    std::string fedErr;
    m_pFed = MdpdFederation::Create(m_Opts, reactor, this, &fedErr);
    if (!m_pFed) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, %s", fedErr.c_str());
      return -1;
    }
    std::vector<std::string> texts;
    for (const auto& ep : m_vecEndpoints) texts.push_back(ep->m_strText);
    m_pFed->SetEndpoints(texts);
    m_Router.SetForeignClaims(m_pFed.get());
  }

  MdpdLog(SARN_LOG_INFO, "MdpdServer::Open, %zu event loops", loops);
  MdpdLog(SARN_LOG_INFO,
          "MdpdServer::Open, bounds: max queued total %zu, max connections per ip %u, frame "
          "timeout %u s, idle timeout %u s, register timeout %u s, max queries per second %u",
          m_Opts.m_ulMaxQueuedTotal, MaxConnsPerIp(), m_Opts.m_ulFrameTimeout,
          m_Opts.m_ulIdleTimeout, m_Opts.m_ulRegisterTimeout, m_Opts.m_ulMaxQueriesPerSec);
  for (const auto& ep : m_vecEndpoints) {
    MdpdLog(SARN_LOG_INFO,
            "MdpdServer::Open, %s endpoint %s, listen backlog %d, max frame %u, max backlog %zu, "
            "%zu descriptors",
            ep->m_Opt.m_bTls ? "TLS" : "plain", ep->m_strText.c_str(), ListenBacklog(),
            m_Opts.m_ulMaxFrame, m_Opts.m_ulMaxBacklog, size);
    MdpdAnnounce("listening on %s", ep->m_strText.c_str());
  }
  if (m_Opts.m_bHttp) {
    for (auto& loop : m_vecLoops) PublishSnapshot(*loop);
    m_pHttp.reset(new MdpdHttp(&m_Board));
    std::string httpErr;
    if (!m_pHttp->Open(m_Opts.m_Http.m_strHost, m_Opts.m_Http.m_usPort, &httpErr)) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Open, %s: %s", httpErr.c_str(), std::strerror(errno));
      return -1;
    }
    MdpdAnnounce("serving HTTP on %s", m_pHttp->Address().c_str());
  }
  return 0;
}

int MdpdServer::OpenEndpoint(std::size_t index) {
  std::unique_ptr<Endpoint> ep(new Endpoint());
  ep->m_Opt = m_Opts.m_vecEndpoints[index];
  ACE_INET_Addr addr;
  if (addr.set(ep->m_Opt.m_usPort, ep->m_Opt.m_strHost.c_str(), 1, AF_INET) != 0) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::OpenEndpoint, cannot resolve %s",
            ep->m_Opt.m_strHost.c_str());
    return -1;
  }
  if (ep->m_Acceptor.open(addr, 1, AF_INET, ListenBacklog()) != 0 ||
      ep->m_Acceptor.enable(ACE_NONBLOCK) != 0) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::OpenEndpoint, cannot listen on %s:%u: %s",
            ep->m_Opt.m_strHost.c_str(), ep->m_Opt.m_usPort, std::strerror(errno));
    return -1;
  }
  ACE_INET_Addr bound;
  ep->m_Acceptor.get_local_addr(bound);
  char ip[INET_ADDRSTRLEN] = "";
  bound.get_host_addr(ip, sizeof(ip));
  ep->m_strText = std::string(ip) + ":" + std::to_string(bound.get_port_number());
  ep->m_pHandler.reset(new AcceptHandler(this, index, ep->m_Acceptor.get_handle()));
  if (m_vecLoops[0]->m_pReactor->register_handler(ep->m_pHandler.get(),
                                                  ACE_Event_Handler::ACCEPT_MASK) != 0) {
    MdpdLog(SARN_LOG_ERROR, "MdpdServer::OpenEndpoint, reactor refused %s: %s",
            ep->m_strText.c_str(), std::strerror(errno));
    return -1;
  }
  m_vecEndpoints.push_back(std::move(ep));
  return 0;
}

void MdpdServer::OnAcceptReady(std::size_t index) {
  Loop& first = *m_vecLoops[0];
  first.UpdateClock();
  if (index == kAdminSocketIndex) {
    OnAdminAccept();
    return;
  }
  Endpoint& ep = *m_vecEndpoints[index];
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    int fd = ::accept4(ep.m_Acceptor.get_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      // Out of descriptors or memory: the listening socket stays readable, so
      // pause this endpoint until a descriptor frees instead of spinning.
      AcceptFailed(&ep, errno);
      return;
    }
    ACE_INET_Addr peer(&sa, static_cast<int>(len));
    const unsigned int ip = ntohl(sa.sin_addr.s_addr);
    unsigned int fromIp = 0;
    if (!CountConnFromIp(ip, &fromIp)) {
      ::close(fd);
      m_Stats.Add(MDPD_STAT_CONNS_PER_IP_REFUSED);
      char text[INET_ADDRSTRLEN] = "";
      peer.get_host_addr(text, sizeof(text));
      m_LogPerIp.Log(first.m_ulNowMs, SARN_LOG_WARNING,
                     "MdpdServer::OnAcceptReady, connection from %s:%u on %s refused: %u "
                     "connections from that address already (--max-conns-per-ip)",
                     text, peer.get_port_number(), ep.m_strText.c_str(), fromIp);
      continue;
    }
    const std::uint64_t id = m_ulNextConnId++;
    // Connections go to the loops in turn and stay there.
    const unsigned int to = static_cast<unsigned int>(m_ulNextLoop++ % m_vecLoops.size());
    if (to == 0) {
      Adopt(first, fd, sa, index, id);
      continue;
    }
    MdpdHandOver h{MdpdHandOver::ACCEPTED, static_cast<std::uint32_t>(index), id,
                   static_cast<std::uint64_t>(fd), 0, sizeof(sa)};
    std::memcpy(first.Post(to, h), &sa, sizeof(sa));
  }
}

bool MdpdServer::CountConnFromIp(unsigned int ip, unsigned int* fromIp) {
  std::lock_guard<std::mutex> lock(m_PerIpMutex);
  unsigned int& n = m_mapConnsPerIp[ip];
  *fromIp = n;
  if (n >= MaxConnsPerIp()) {
    if (n == 0) m_mapConnsPerIp.erase(ip);
    return false;
  }
  ++n;
  return true;
}

void MdpdServer::UncountConnFromIp(unsigned int ip) {
  std::lock_guard<std::mutex> lock(m_PerIpMutex);
  auto it = m_mapConnsPerIp.find(ip);
  if (it != m_mapConnsPerIp.end() && --it->second == 0) m_mapConnsPerIp.erase(it);
}

void MdpdServer::Adopt(Loop& loop, int fd, const sockaddr_in& sa, std::size_t index,
                       std::uint64_t id) {
  Endpoint& ep = *m_vecEndpoints[index];
  ACE_INET_Addr peer(&sa, static_cast<int>(sizeof(sa)));
  const unsigned int ip = ntohl(sa.sin_addr.s_addr);
  std::unique_ptr<MdpdTransport> transport =
      ep.m_Opt.m_bTls ? MdpdMakeTlsTransport(fd, m_pTlsAcceptor.get()) : MdpdMakePlainTransport(fd);
  if (!transport) {
    UncountConnFromIp(ip);
    m_LogAccept.Log(loop.m_ulNowMs, SARN_LOG_WARNING,
                    "MdpdServer::OnAcceptReady, set-up of a connection on %s failed",
                    ep.m_strText.c_str());
    return;
  }
  std::unique_ptr<MdpdConn> conn(new MdpdConn(&loop, std::move(transport), peer, index, id));
  if (loop.m_pReactor->register_handler(conn.get(), ACE_Event_Handler::READ_MASK) != 0) {
    UncountConnFromIp(ip);
    m_LogAccept.Log(loop.m_ulNowMs, SARN_LOG_WARNING,
                    "MdpdServer::OnAcceptReady, reactor refused connection from %s",
                    conn->PeerAddrText().c_str());
    return;
  }
  m_LogAccept.Log(loop.m_ulNowMs, SARN_LOG_INFO,
                  "MdpdServer::OnAcceptReady, connection %llu from %s on %s%s",
                  static_cast<unsigned long long>(id), conn->PeerAddrText().c_str(),
                  ep.m_strText.c_str(), ep.m_Opt.m_bTls ? " (TLS)" : "");
  m_Stats.Add(MDPD_STAT_CONNS_ACCEPTED);
  AddConn(loop, std::move(conn));
}

void MdpdServer::AddConn(Loop& loop, std::unique_ptr<MdpdConn> conn) {
  conn->SetSlot(loop.m_vecAll.size());
  loop.m_vecAll.push_back(conn.get());
  const std::uint64_t id = conn->Id();
  loop.m_mapConns.emplace(id, std::move(conn));
}

unsigned int MdpdServer::MaxConnsPerIp() const {
  if (m_Opts.m_lMaxConnsPerIp == 0) return UINT_MAX;
  if (m_Opts.m_lMaxConnsPerIp > 0) return static_cast<unsigned int>(m_Opts.m_lMaxConnsPerIp);
  return static_cast<unsigned int>(std::max<std::size_t>(1, m_ulDescriptors / 2));
}

void MdpdServer::OnAdminAccept() {
  Loop& first = *m_vecLoops[0];
  const std::uint64_t now = first.m_ulNowMs;
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    uid_t uid = 0;
    pid_t pid = 0;
    const int fd = m_pAdminSocket->Accept(&uid, &pid);
    if (fd < 0) {
      if (errno == EAGAIN || errno == ECONNABORTED) return;
      // Out of descriptors or memory: paused like an endpoint, so that the
      // readable socket does not spin the reactor.
      const int err = errno;
      m_pAdminAccept->Pause(first.m_pReactor.get());
      m_bAcceptPaused = true;
      m_ulAdminPausedMs = now;
      m_AdminAcceptFailLog.Log(now, SARN_LOG_WARNING,
                               "MdpdServer::OnAdminAccept, accept on %s failed: %s; paused "
                               "until a descriptor frees",
                               m_pAdminSocket->Path().c_str(), std::strerror(err));
      return;
    }
    if (!m_Admin.TrustsUid(uid)) {
      ::close(fd);
      m_Stats.Add(MDPD_STAT_ADMIN_PEERS_REFUSED);
      m_RefusedUidLog.Log(now, SARN_LOG_WARNING,
                          "MdpdServer::OnAdminAccept, connection on admin socket %s from uid=%u "
                          "pid=%d refused: the user is not an admin user (--admin-uid); %llu "
                          "such refusals in all",
                          m_pAdminSocket->Path().c_str(), static_cast<unsigned>(uid),
                          static_cast<int>(pid),
                          static_cast<unsigned long long>(
                              m_Stats.Get(MDPD_STAT_ADMIN_PEERS_REFUSED)));
      continue;
    }
    std::unique_ptr<MdpdTransport> transport = MdpdMakePlainTransport(fd);
    if (!transport) continue;
    const std::uint64_t id = m_ulNextConnId++;
    std::unique_ptr<MdpdConn> conn(
        new MdpdConn(&first, std::move(transport),
                     ACE_INET_Addr(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK)),
                     kAdminSocketIndex, id));
    conn->SetAdminSocketPeer(static_cast<unsigned>(uid), static_cast<int>(pid));
    if (first.m_pReactor->register_handler(conn.get(), ACE_Event_Handler::READ_MASK) != 0) {
      MdpdLog(SARN_LOG_WARNING, "MdpdServer::OnAdminAccept, reactor refused connection from %s",
              conn->PeerAddrText().c_str());
      continue;
    }
    MdpdLog(SARN_LOG_INFO, "MdpdServer::OnAdminAccept, connection %llu from %s on admin socket %s",
            static_cast<unsigned long long>(id), conn->PeerAddrText().c_str(),
            m_pAdminSocket->Path().c_str());
    m_Stats.Add(MDPD_STAT_CONNS_ACCEPTED);
    AddConn(first, std::move(conn));
  }
}

int MdpdServer::ListenBacklog() const {
  return m_Opts.m_iListenBacklog > 0 ? m_Opts.m_iListenBacklog : SystemMaxBacklog();
}

void MdpdServer::AcceptFailed(Endpoint* ep, int err) {
  const std::uint64_t now = m_vecLoops[0]->m_ulNowMs;
  if (!ep->m_bSuspended) {
    ep->m_pHandler->Pause(m_vecLoops[0]->m_pReactor.get());
    ep->m_bSuspended = true;
    ep->m_ulSuspendedMs = now;
    m_bAcceptPaused = true;
  }
  ++ep->m_ulFailsUnlogged;
  ++ep->m_ulFailsTotal;
  m_Stats.Add(MDPD_STAT_ACCEPT_FAILURES);
  if (ep->m_bFailLogged && now - ep->m_ulFailLogMs < kAcceptLogIntervalMs) return;
  MdpdLog(SARN_LOG_WARNING,
          "MdpdServer::OnAcceptReady, accept on %s failed: %s (%llu times since the last such "
          "line); accepting paused until a descriptor frees",
          ep->m_strText.c_str(), std::strerror(err),
          static_cast<unsigned long long>(ep->m_ulFailsUnlogged));
  ep->m_ulFailsUnlogged = 0;
  ep->m_ulFailLogMs = now;
  ep->m_bFailLogged = true;
}

void MdpdServer::ResumeAccepting(bool onlyDue) {
  const std::uint64_t now = m_vecLoops[0]->m_ulNowMs;
  bool anyPaused = false;
  if (m_pAdminAccept && m_pAdminAccept->Paused()) {
    if (!onlyDue || now - m_ulAdminPausedMs >= kAcceptRetryMs)
      m_pAdminAccept->Resume(m_vecLoops[0]->m_pReactor.get());
    else
      anyPaused = true;
  }
  for (auto& ep : m_vecEndpoints) {
    if (!ep->m_bSuspended) continue;
    if (onlyDue && now - ep->m_ulSuspendedMs < kAcceptRetryMs) {
      anyPaused = true;
      continue;
    }
    ep->m_bSuspended = false;
    ep->m_pHandler->Resume(m_vecLoops[0]->m_pReactor.get());
  }
  m_bAcceptPaused = anyPaused;
}

void MdpdServer::DescriptorFreed(Loop& loop) {
  if (loop.Index() == 0) {
    ResumeAccepting(false);
  } else if (m_bAcceptPaused.load()) {
    MdpdHandOver h{MdpdHandOver::DESCRIPTOR_FREED, loop.Index(), 0, 0, 0, 0};
    loop.Post(0, h);
  }
}

void MdpdServer::OnTick(Loop& loop) {
  loop.UpdateClock();
  const std::uint64_t now = loop.m_ulNowMs;
  if (loop.Index() == 0) {
    ResumeAccepting(true);
    for (auto& ep : m_vecEndpoints) {
      // A failing spell that ended: say so once, with what the last line left out.
      if (!ep->m_bFailLogged || ep->m_bSuspended || now - ep->m_ulFailLogMs < kAcceptLogIntervalMs)
        continue;
      MdpdLog(SARN_LOG_WARNING,
              "MdpdServer::OnTick, accepting on %s again; %llu failed accepts since the last "
              "such line, %llu in all",
              ep->m_strText.c_str(), static_cast<unsigned long long>(ep->m_ulFailsUnlogged),
              static_cast<unsigned long long>(ep->m_ulFailsTotal));
      ep->m_ulFailsUnlogged = 0;
      ep->m_bFailLogged = false;
    }
    FlushLogLimits(now);
  }
  ExpireConns(loop);
  // A missed drain notice costs at most a tick.
  loop.ResumeHeld();
  m_Router.Collect();
  if (m_pHttp) PublishSnapshot(loop);
}

void MdpdServer::FlushLogLimits(std::uint64_t nowMs) {
  for (MdpdLogLimiter* lim :
       {&m_LogAccept, &m_LogPerIp, &m_LogClose, &m_LogRegister, &m_LogReregister,
        &m_LogUndeliverable, &m_LogAdmin, &m_LogRate, &m_LogPause, &m_LogAnswer, &m_ForgedLog,
        &m_RefusedUidLog, &m_AdminAcceptFailLog})
    lim->Flush(nowMs);
}

void MdpdServer::ExpireConns(Loop& loop) {
  const std::uint64_t now = loop.m_ulNowMs;
  struct Expired {
    MdpdConn* m_pConn;
    const char* m_pWhy;
    MdpdStat m_iStat;
  };
  std::vector<Expired> expired;
  char idleWhy[64];
  snprintf(idleWhy, sizeof(idleWhy), "idle for %u s", m_Opts.m_ulIdleTimeout);
  char regWhy[64];
  snprintf(regWhy, sizeof(regWhy), "no registration within %u s", m_Opts.m_ulRegisterTimeout);
  char frameWhy[64];
  snprintf(frameWhy, sizeof(frameWhy), "frame not complete within %u s", m_Opts.m_ulFrameTimeout);
  const std::uint64_t idleMs = static_cast<std::uint64_t>(m_Opts.m_ulIdleTimeout) * 1000;
  const std::uint64_t regMs = static_cast<std::uint64_t>(m_Opts.m_ulRegisterTimeout) * 1000;
  const std::uint64_t frameMs = static_cast<std::uint64_t>(m_Opts.m_ulFrameTimeout) * 1000;
  const std::size_t n = loop.m_vecAll.size();
  const std::size_t slice = std::min(n, kExpireSlice);
  for (std::size_t i = 0; i < slice; ++i) {
    MdpdConn* c = loop.m_vecAll[(loop.m_ulExpireNext + i) % n];
    // A paused or held connection is not read, so it cannot finish a frame
    // or send one: none of its deadlines runs.
    if (c->Stopped()) continue;
    if (regMs != 0 && !c->IsRegistered() && now - c->AcceptedMs() >= regMs)
      expired.push_back({c, regWhy, MDPD_STAT_REGISTER_TIMEOUTS});
    else if (frameMs != 0 && c->InFrame() && now - c->FrameStartMs() >= frameMs)
      expired.push_back({c, frameWhy, MDPD_STAT_FRAME_TIMEOUTS});
    // Only complete frames count as input (a connection that has not
    // registered is idle since it was accepted); while a frame arrives the
    // frame deadline applies instead, when there is one.
    else if (idleMs != 0 && !(frameMs != 0 && c->InFrame()) &&
             now - c->LastInputMs() >= idleMs)
      expired.push_back({c, idleWhy, MDPD_STAT_IDLE_TIMEOUTS});
  }
  loop.m_ulExpireNext = n == 0 ? 0 : (loop.m_ulExpireNext + slice) % n;
  for (const Expired& e : expired) {
    m_Stats.Add(e.m_iStat);
    CloseConn(e.m_pConn, e.m_pWhy);
  }
}

MdpdStatsSnapshot MdpdServer::StatsNow() const {
  MdpdStatsSnapshot snap = m_Stats.Snapshot();
  snap.m_aulValue[MDPD_STAT_QUEUED_BYTES] = m_Flow.Total();
  snap.m_aulValue[MDPD_STAT_QUEUED_BYTES_PEAK] = m_Flow.Peak();
  return snap;
}

void MdpdServer::PublishSnapshot(Loop& loop) {
  std::shared_ptr<MdpdSnapshot> snap = std::make_shared<MdpdSnapshot>();
  snap->m_dUptimeSeconds = static_cast<double>(loop.m_ulNowMs - m_ulStartMs) / 1000.0;
  for (const auto& ep : m_vecEndpoints) {
    MdpdEndpointSnapshot e;
    e.m_strAddress = ep->m_strText;
    e.m_bTls = ep->m_Opt.m_bTls;
    snap->m_vecEndpoints.push_back(e);
  }
  snap->m_mapTraffic = loop.m_mapClosedTraffic;
  for (const auto& kv : loop.m_mapConns) {
    const MdpdConn* c = kv.second.get();
    if (c->EndpointIndex() < snap->m_vecEndpoints.size())
      ++snap->m_vecEndpoints[c->EndpointIndex()].m_uConnections;
    snap->m_ulQueuedBytes += c->Backlog();
    if (c->ProcId() != 0 || c->Handle() != 0) snap->m_mapTraffic[c->ProcId()].Add(c->Traffic());
    if (!c->IsRegistered()) continue;
    MdpdProcSnapshot p;
    p.m_usProcId = c->ProcId();
    p.m_usHandle = c->Handle();
    p.m_ulConnId = c->Id();
    p.m_strPeer = c->PeerAddrText();
    if (c->EndpointIndex() < m_vecEndpoints.size())
      p.m_strEndpoint = m_vecEndpoints[c->EndpointIndex()]->m_strText;
    p.m_bTls = c->IsTls();
    p.m_strTlsIdentity = c->PeerCertSha256();
    p.m_bLeaving = c->IsLeaving();
    p.m_uLoop = loop.Index();
    p.m_ulQueuedBytes = c->Backlog();
    p.m_Traffic = c->Traffic();
    snap->m_vecProcesses.push_back(p);
  }
  std::sort(snap->m_vecProcesses.begin(), snap->m_vecProcesses.end(),
            [](const MdpdProcSnapshot& a, const MdpdProcSnapshot& b) { return a.m_usHandle < b.m_usHandle; });
  snap->m_mapRefusals = loop.m_mapRefusals;
  MdpdLoopSnapshot l;
  l.m_uIndex = loop.Index();
  l.m_ulIterations = loop.m_ulIterations;
  l.m_dBusySeconds = ThreadCpuSeconds();
  l.m_ulFramesCrossed = loop.m_ulFramesCrossed;
  snap->m_vecLoops.push_back(l);
  // The counters are the hub's, not one loop's: the first loop shows them,
  // and the federation's (whose inbound side is the first loop's).
  if (loop.Index() == 0) {
    snap->m_Stats = StatsNow();
    if (m_pFed) {
      snap->m_bFederated = true;
      m_pFed->Counters(&snap->m_Federation);
    }
  }
  m_Board.Publish(loop.Index(), std::move(snap));
}
void MdpdServer::OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) {
  const unsigned short procId = head.SenderProcID;
  const unsigned short requested = head.SenderProcHandle;
  MdpdRegistrant who;
  who.m_usProcID = procId;
  who.m_bTls = conn->IsTls();
  who.m_bAdminSocket = conn->IsAdminSocket();
  who.m_ulPeerIP = conn->PeerIp();
  if (who.m_bTls) who.m_vecCertNames = conn->PeerCertNames();
  std::string refusal;
  if (!m_Identity.MayRegister(who, &refusal)) {
    // One line per refused connection, as for every close.
    m_Stats.Add(MDPD_STAT_REGISTRATIONS_REFUSED);
    CloseConn(conn, ("refused: " + refusal).c_str());
    return;
  }
  MdpdGrant grant = m_Router.Register(conn, procId, requested);
  if (grant.m_pDisplaced != nullptr) {
    MdpdConn* old = grant.m_pDisplaced;
    MdpdLog(SARN_LOG_INFO,
            "MdpdServer::OnRegistration, handle %u of procid=%u taken over from connection %llu "
            "by connection %llu",
            requested, old->ProcId(), static_cast<unsigned long long>(old->Id()),
            static_cast<unsigned long long>(conn->Id()));
    // The former holder is closed by its own loop, which alone may look at
    // its socket now.
    if (old->Owner() != conn->Owner()) {
      MdpdHandOver h{MdpdHandOver::TAKEN_OVER, LoopOf(conn).Index(), old->Id(), 0, 0, 0};
      LoopOf(conn).Post(LoopOf(old).Index(), h);
    } else if (old->PeerGone()) {
      CloseConn(old, "peer gone, handle taken over");
    }
  }
  if (grant.m_usHandle == 0) {
    CloseConn(conn, "refused: no free process handle");
    return;
  }
  if (m_pFed && !FederateRegistration(conn, head, &grant)) return;
  CmdMSG answer = head;
  answer.ReceiverProcHandle = grant.m_usHandle;
  unsigned char out[MDPD_REG_BODY_LEN];
  std::memcpy(out, body, sizeof(out));
  out[MDPD_REG_FLAGS_OFFSET] = grant.m_ucFlags;
  unsigned int maxLen = htonl(m_Opts.m_ulMaxFrame);
  std::memcpy(out + MDPD_REG_MAXLEN_OFFSET, &maxLen, sizeof(maxLen));
  conn->SetDeskId(head.SenderDeskID);
  if (!conn->QueueFrame(answer, out)) {
    CloseConn(conn, "registration answer could not be queued");
    return;
  }
  m_LogRegister.Log(
      LoopOf(conn).NowMs(), SARN_LOG_INFO,
      "MdpdServer::OnRegistration, connection %llu from %s registered procid=%u handle=%u "
      "(MsgType %u, requested %u) flags=0x%02x%s%s",
      static_cast<unsigned long long>(conn->Id()), conn->PeerAddrText().c_str(), procId,
      grant.m_usHandle, head.MsgType, requested, grant.m_ucFlags,
      (grant.m_ucFlags & MDPD_REG_FLAG_SOLE_INSTANCE) ? "" : ", another instance is live",
      (grant.m_ucFlags & MDPD_REG_FLAG_HANDLE_FREE) ? "" : ", requested handle is held");
  if (m_pFed) {
    // The held frames go out on the first loop, in order with the frames
    // from other domains that arrive there.
    Loop& loop = LoopOf(conn);
    if (loop.Index() == 0) {
      m_pFed->Registered(procId, grant.m_usHandle);
    } else {
      MdpdHandOver h{MdpdHandOver::REGISTERED, loop.Index(), 0,
                     (static_cast<std::uint64_t>(procId) << 16) | grant.m_usHandle, 0, 0};
      loop.Post(0, h);
    }
  }
}

void MdpdServer::OnFrame(MdpdConn* conn, const CmdMSG& sent, const unsigned char* body) {
  if (sent.MsgType == MSG_HEARTBEAT) {
    // Absorbed (its header is all zero but the type).  The notice back
    // keeps the process's receive watchdog fed on an otherwise quiet link.
    CmdMSG notice;
    std::memset(&notice, 0, sizeof(notice));
    notice.MsgType = MSG_MDP_NOTICE;
    conn->QueueFrame(notice, nullptr);
    return;
  }
  CmdMSG head = sent;
  if (!MdpdBindSender(&head, conn->ProcId(), conn->Handle(), conn->DeskId())) {
    RefuseForged(conn, sent, body);
    return;
  }
  switch (head.MsgType) {
    case MSG_EXIT:
      if (!conn->IsLeaving())
        m_LogClose.Log(
            LoopOf(conn).NowMs(), SARN_LOG_INFO,
            "MdpdServer::OnFrame, connection %llu procid=%u handle=%u leaving (exit notice)",
            static_cast<unsigned long long>(conn->Id()), conn->ProcId(), conn->Handle());
      m_Router.MarkLeaving(conn);
      return;
    default:
      break;
  }
  if (!WithinQueryRate(conn, head, body)) return;
  if (head.ReceiverProcID == SARN_MDP_PROC_ID || head.MsgType == MSG_MDP_QUERY)
    OnOwnFrame(conn, head, body);
  else
    Route(conn, head, body);
  // The MDP's own answers count against the total too.
  PauseIfOverShare(conn, conn);
}

bool MdpdServer::WithinQueryRate(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  if (head.MsgType != MSG_MDP_QUERY && head.MsgType != MSG_REG_REQ && head.MsgType != MSG_REREG_REQ)
    return true;
  if (from->TakeQueryToken(LoopOf(from).NowMs())) return true;
  m_Stats.Add(MDPD_STAT_RATE_LIMITED);
  // A query is answered at once, so that the asker does not wait for its
  // time-out; a registration was never answered here.
  const char* outcome = FailAnswerOrDrop(from, head, body, head.MsgType == MSG_MDP_QUERY);
  m_LogRate.Log(LoopOf(from).NowMs(), SARN_LOG_WARNING,
                "MdpdServer::OnFrame, MsgType=%u CMD=%u from connection %llu (%s, procid=%u "
                "handle=%u) over the rate: more than %u queries and registrations in a second "
                "(--max-queries-per-sec); %s",
                head.MsgType, head.CmdCode, static_cast<unsigned long long>(from->Id()),
                from->PeerAddrText().c_str(), from->ProcId(), from->Handle(),
                m_Opts.m_ulMaxQueriesPerSec, outcome);
  return false;
}

void MdpdServer::PauseIfOverShare(MdpdConn* from, MdpdConn* to) {
  if (from->IsPaused() || from->IsClosed() || !m_Flow.OverShare(to->Backlog())) return;
  from->Pause();
  m_Flow.Paused(from->Id(), to->Id(), to->Backlog());
  m_Stats.Add(MDPD_STAT_SENDER_PAUSES);
  // A receiver on another loop may have drained or closed before the pause
  // was recorded, and said so to nobody: look again now that it is.
  std::vector<std::uint64_t> released;
  m_Flow.Drained(to->Id(), to->Backlog(), to->IsClosed(), &released);
  m_Stats.Set(MDPD_STAT_PAUSED_SENDERS, m_Flow.PausedCount());
  if (!released.empty()) ReleaseSenders(LoopOf(from), released);
  m_LogPause.Log(LoopOf(from).NowMs(), SARN_LOG_WARNING,
                 "MdpdServer::PauseIfOverShare, %zu bytes queued for all receivers, above "
                 "--max-queued-total %zu: connection %llu (procid=%u handle=%u) paused until "
                 "connection %llu (procid=%u handle=%u, %zu bytes queued) drains",
                 m_Flow.Total(), m_Flow.Cap(), static_cast<unsigned long long>(from->Id()),
                 from->ProcId(), from->Handle(), static_cast<unsigned long long>(to->Id()),
                 to->ProcId(), to->Handle(), to->Backlog());
}

void MdpdServer::BacklogChanged(MdpdConn* conn, std::size_t before, std::size_t after) {
  // The gauges of the total are taken from m_Flow when the counters are
  // read (StatsNow), not on every change: loops on every core would share
  // their cache line for every frame.
  m_Flow.Changed(before, after);
  // A backlog falls only on its own loop (written out, or closed).
  if (after >= before || m_Flow.PausedCount() == 0) return;
  std::vector<std::uint64_t> released;
  m_Flow.Drained(conn->Id(), after, conn->IsClosed(), &released);
  if (released.empty()) return;
  m_Stats.Set(MDPD_STAT_PAUSED_SENDERS, m_Flow.PausedCount());
  ReleaseSenders(LoopOf(conn), released);
}

void MdpdServer::ReleaseSenders(Loop& here, const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    if (here.m_mapConns.count(id) != 0) {
      here.m_vecToResume.push_back(id);
      continue;
    }
    // Resumed by whichever loop has it; the others find nothing.
    for (unsigned int i = 0; i < m_vecLoops.size(); ++i)
      if (i != here.Index()) {
        MdpdHandOver h{MdpdHandOver::RESUME, here.Index(), id, 0, 0, 0};
        here.Post(i, h);
      }
  }
}

void MdpdServer::Loop::ResumeSenders() {
  std::vector<std::uint64_t> ids;
  ids.swap(m_vecToResume);
  for (std::uint64_t id : ids) {
    auto it = m_mapConns.find(id);
    if (it != m_mapConns.end()) it->second->Resume();
  }
}

void MdpdServer::Route(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  if (!AdminAllowed(from, head, body)) return;
  const std::size_t need = CMDMSG_STREAM_HEADLEN + head.MsgLen;
  MdpdConn* to = nullptr;
  if (head.ReceiverProcHandle == 0 || head.MsgType == MSG_BC_REQ) {
    to = m_Router.PickInstance(head.ReceiverProcID, need);
    if (to == nullptr) {
      if (m_pFed && !m_Router.HasLiveInstance(head.ReceiverProcID) &&
          RouteRemote(from, head, body))
        return;
      Undeliverable(from, head, body,
                    !m_Router.HasLiveInstance(head.ReceiverProcID)
                        ? "no registered instance of the process"
                        : "every instance's backlog is full");
      return;
    }
  } else {
    to = m_Router.FindByHandle(head.ReceiverProcID, head.ReceiverProcHandle);
    if (to == nullptr) {
      if (m_pFed && RouteRemote(from, head, body)) return;
      Undeliverable(from, head, body, "no such receiver");
      return;
    }
    if (!to->HasRoomFor(need)) {
      Undeliverable(from, head, body, "receiver backlog full");
      return;
    }
  }
  CmdMSG fwd = head;
  fwd.SenderProcIP = from->PeerIp();
  if (to->Owner() == from->Owner()) {
    if (!to->QueueFrame(fwd, body)) {
      Undeliverable(from, head, body, "out of memory for the receiver's backlog");
      return;
    }
  } else {
    // Counted into the receiver's backlog here, appended by its own loop.
    if (!to->TryReserve(need)) {
      Undeliverable(from, head, body, "receiver backlog full");
      return;
    }
    LoopOf(from).PostFrame(LoopOf(to).Index(), to->Id(), from->Id(), fwd, body);
    // Backpressure across loops: a sender that fills a receiver on another
    // loop faster than that loop writes it out is read no further until the
    // receiver has drained (one loop gets that by taking turns).  Not for a
    // receiver that has stopped reading: that one's backlog fills, as on
    // one loop.
    const std::uint64_t now = LoopOf(from).NowMs();
    if (to->Backlog() > to->HighWater() && to->Draining(now)) {
      to->AddWaiter(LoopOf(from).Index());
      if (to->Backlog() > to->HighWater()) {
        from->HoldInput(to->ProcId(), to->Handle());
        LoopOf(from).m_vecHeld.push_back(from->Id());
      }
    }
  }
  if (m_Opts.m_bTrace) Trace(to, fwd, body);
  if (to != from) PauseIfOverShare(from, to);
}

void MdpdServer::OnOwnFrame(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  if (head.MsgType == MSG_MDP_QUERY && head.CmdCode == MDPD_CMD_PROC_HANDLES) {
    AnswerProcHandles(from, head, body);
  } else if (head.MsgType == MSG_MDP_QUERY && head.CmdCode == MDPD_CMD_CONN_INFO) {
    AnswerConnInfo(from, head, body);
  } else if (head.MsgType == MSG_REG_REQ || head.MsgType == MSG_REREG_REQ) {
    m_LogReregister.Log(
        LoopOf(from).NowMs(), SARN_LOG_WARNING,
        "MdpdServer::OnOwnFrame, connection %llu is registered already; registration "
        "(MsgType %u) ignored",
        static_cast<unsigned long long>(from->Id()), head.MsgType);
  } else {
    Undeliverable(from, head, body, "not served by the MDP");
  }
}

void MdpdServer::AnswerProcHandles(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  // Payload of the query: the process id, after SenderModule and
  // ReceiverModule.
  if (head.MsgLen < 4) {
    Undeliverable(from, head, body, "process handle query without a process id");
    return;
  }
  unsigned short procId = static_cast<unsigned short>((body[2] << 8) | body[3]);
  if (!m_pFed) {
    AnswerQuery(from, head, body, m_Router.ProcHandlesPayload(procId));
    return;
  }
  // Federated: this domain's instances and the other domains', grouped by
  // address as one MDP groups them.
  std::map<std::string, std::vector<unsigned short>> groups = m_Router.HandleGroups(procId);
  for (const auto& remote : m_pFed->RemoteHandles(procId)) {
    std::vector<unsigned short>& v = groups[remote.first];
    v.insert(v.end(), remote.second.begin(), remote.second.end());
    std::sort(v.begin(), v.end());
  }
  AnswerQuery(from, head, body, MdpdRouter::EncodeHandleGroups(groups));
}

void MdpdServer::AnswerConnInfo(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  std::vector<unsigned int> counts = m_Router.LiveCountPerEndpoint(m_vecEndpoints.size());
  // Federated: every domain's endpoints, each as "domain/endpoint".
  std::vector<std::pair<unsigned int, std::string>> records;
  for (std::size_t i = 0; i < m_vecEndpoints.size(); ++i)
    records.emplace_back(counts[i], m_pFed ? m_pFed->Domain() + "/" + m_vecEndpoints[i]->m_strText
                                           : m_vecEndpoints[i]->m_strText);
  if (m_pFed)
    for (const auto& remote : m_pFed->RemoteEndpoints()) records.push_back(remote);
  std::string payload;
  for (const auto& rec : records) {
    PutBe32(&payload, rec.first);
    PutBe32(&payload, static_cast<unsigned int>(rec.second.size()));
    payload += rec.second;
  }
  AnswerQuery(from, head, body, payload);
}

void MdpdServer::AnswerQuery(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                             const std::string& payload) {
  const std::size_t msgLen = 2 + payload.size();
  if (CMDMSG_HEADLEN + msgLen > m_Opts.m_ulMaxFrame) {
    Undeliverable(from, head, body, "answer exceeds the maximum frame");
    return;
  }
  CmdMSG answer = ReplyHead(head, SARN_MSG_VERSION_QUERY, MSG_RSP, 0,
                            static_cast<unsigned int>(msgLen));
  std::string out(2, '\0');
  out[1] = static_cast<char>(SenderModuleOf(head, body));
  out += payload;
  if (!from->QueueFrame(answer, reinterpret_cast<const unsigned char*>(out.data()))) {
    m_LogAnswer.Log(
        LoopOf(from).NowMs(), SARN_LOG_WARNING,
        "MdpdServer::AnswerQuery, CMD=%u answer to connection %llu dropped, its backlog is "
        "full",
        head.CmdCode, static_cast<unsigned long long>(from->Id()));
    return;
  }
  if (m_Opts.m_bTrace) Trace(from, answer, reinterpret_cast<const unsigned char*>(out.data()));
}

const char* MdpdServer::FailAnswerOrDrop(MdpdConn* from, const CmdMSG& head,
                                         const unsigned char* body, bool answer) {
  if (!answer) return "dropped";
  return QueueFailAnswer(from, head, body, SARN_ERR_MDP_DISPFAIL)
             ? "answered with MSG_DISPFAIL_RSP"
             : "dropped, the sender's backlog is full";
}

void MdpdServer::Undeliverable(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                               const char* why) {
  const bool answered = AnsweredWhenUndeliverable(head);
  const char* reason = RefusalReason(why);
  ++LoopOf(from).m_mapRefusals[reason != nullptr ? reason : "undeliverable"];
  const char* outcome = FailAnswerOrDrop(from, head, body, answered);
  m_Stats.Add(MDPD_STAT_UNDELIVERABLE);
  m_LogUndeliverable.Log(
      LoopOf(from).NowMs(), SARN_LOG_INFO,
      "MdpdServer::Undeliverable, %s: MsgType=%u CMD=%u SN=%u SPID=%u SPH=%u SCH=%u -> "
      "RPID=%u RPH=%u RCH=%u (connection %llu), %s",
      why, head.MsgType, head.CmdCode, SnOf(head), head.SenderProcID, head.SenderProcHandle,
      head.SenderCmdHandle, head.ReceiverProcID, head.ReceiverProcHandle, head.ReceiverCmdHandle,
      static_cast<unsigned long long>(from->Id()), outcome);
}

void MdpdServer::RefuseForged(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  // Answered to the connection's own identity, never to the one it claimed.
  const bool request = head.MsgType == MSG_REQ || head.MsgType == MSG_BC_REQ;
  CmdMSG own = head;
  own.SenderProcID = from->ProcId();
  own.SenderProcHandle = from->Handle();
  own.SenderDeskID = from->DeskId();
  const char* outcome = FailAnswerOrDrop(from, own, body, request);
  m_Stats.Add(MDPD_STAT_FORGED_FRAMES);
  m_ForgedLog.Log(LoopOf(from).NowMs(), SARN_LOG_WARNING,
                  "MdpdServer::RefuseForged, connection %llu from %s registered as procid=%u "
                  "handle=%u desk=%u sent MsgType=%u CMD=%u claiming procid=%u handle=%u desk=%u "
                  "-> RPID=%u RPH=%u: not routed, %s; %llu such frames in all",
                  static_cast<unsigned long long>(from->Id()), from->PeerAddrText().c_str(),
                  from->ProcId(), from->Handle(), from->DeskId(), head.MsgType, head.CmdCode,
                  head.SenderProcID, head.SenderProcHandle, head.SenderDeskID,
                  head.ReceiverProcID, head.ReceiverProcHandle, outcome,
                  static_cast<unsigned long long>(m_Stats.Get(MDPD_STAT_FORGED_FRAMES)));
}

bool MdpdServer::QueueFailAnswer(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                                 unsigned short errCode) {
  // Keeps the Version of the failed frame, and the 2 in MsgLen is the pair of module bytes below.
  // The SN and command handle copied by ReplyHead let the sender match the failure to its request.
  CmdMSG fail = ReplyHead(head, head.Version, MSG_DISPFAIL_RSP, errCode, 2);
  unsigned char modules[2] = {0, SenderModuleOf(head, body)};
  return from->QueueFrame(fail, modules);
}

bool MdpdServer::AdminAllowed(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  if (!MdpdIsAdminFrame(head.MsgType)) return true;
  if (from->IsAdminSocket() || m_Admin.Trusts(from->PeerIp(), from->PeerCertSha256()))
    return true;
  const bool answered = QueueFailAnswer(from, head, body, SARN_ERR_NOT_ADMIN);
  m_Stats.Add(MDPD_STAT_ADMIN_REFUSED);
  ++LoopOf(from).m_mapRefusals["not_admin"];
  m_LogAdmin.Log(
      LoopOf(from).NowMs(), SARN_LOG_WARNING,
      "MdpdServer::AdminAllowed, MsgType=%u CMD=%u from connection %llu (%s%s, procid=%u "
      "handle=%u) to RPID=%u RPH=%u refused: the connection is not trusted for "
      "administration; %s",
      head.MsgType, head.CmdCode, static_cast<unsigned long long>(from->Id()),
      from->PeerAddrText().c_str(), from->IsTls() ? ", TLS" : "", from->ProcId(), from->Handle(),
      head.ReceiverProcID, head.ReceiverProcHandle,
      answered ? "answered with MSG_DISPFAIL_RSP ErrCode 6"
               : "answer dropped, the sender's backlog is full");
  return false;
}

void MdpdServer::Trace(const MdpdConn* to, const CmdMSG& head, const unsigned char* body) const {
  // The trace line shows SenderModule and ReceiverModule, the first two body
  // bytes; the rest of the body is not needed.
  union {
    // The header and the byte array share storage, so the module bytes can be placed right behind
    // the header.
    CmdMSG m_Head;
    unsigned char m_aucBytes[SARN_CMDMSG_HEADLEN];
  } shown;
  std::memset(&shown, 0, sizeof(shown));
  shown.m_Head = head;
  // A body shorter than 2 bytes is not read; the modules then show as the zeros from memset.
  if (head.MsgLen >= 2) std::memcpy(shown.m_aucBytes + CMDMSG_HEADLEN, body, 2);
  std::string line = SarnFrameTraceText(&shown.m_Head, 0, to->PeerIp(), false, false);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The text is passed as an argument, so a percent sign in it is not taken for a conversion.
  if (!line.empty()) MdpdTrace("%s", line.c_str());
}

void MdpdServer::CloseConn(MdpdConn* conn, const char* why) {
  if (conn->IsClosed()) return;
  Loop& loop = LoopOf(conn);
  if (conn->IsRegistered())
    m_LogClose.Log(LoopOf(conn).NowMs(), SARN_LOG_INFO,
                   "MdpdServer::CloseConn, connection %llu from %s procid=%u handle=%u closed: %s",
                   static_cast<unsigned long long>(conn->Id()), conn->PeerAddrText().c_str(),
                   conn->ProcId(), conn->Handle(), why);
  else
    m_LogClose.Log(LoopOf(conn).NowMs(), SARN_LOG_INFO,
                   "MdpdServer::CloseConn, connection %llu from %s closed: %s",
                   static_cast<unsigned long long>(conn->Id()), conn->PeerAddrText().c_str(), why);
  if (const char* reason = RefusalReason(why)) ++loop.m_mapRefusals[reason];
  if (conn->ProcId() != 0 || conn->Handle() != 0)
    loop.m_mapClosedTraffic[conn->ProcId()].Add(conn->Traffic());
  if (m_pFed && conn->IsRegistered()) m_pFed->Release(conn->Handle(), conn->Id());
  m_Router.Unregister(conn);
  if (conn->IsPaused()) {
    m_Flow.Forget(conn->Id());
    m_Stats.Set(MDPD_STAT_PAUSED_SENDERS, m_Flow.PausedCount());
  }
  conn->Shutdown();
  // Connections of the admin socket are not counted per address.
  if (!conn->IsAdminSocket()) UncountConnFromIp(conn->PeerIp());
  // Its descriptor is free: a paused endpoint may accept again.
  DescriptorFreed(loop);
  auto it = loop.m_mapConns.find(conn->Id());
  if (it != loop.m_mapConns.end()) {
    MdpdConn* last = loop.m_vecAll.back();
    loop.m_vecAll[conn->Slot()] = last;
    last->SetSlot(conn->Slot());
    loop.m_vecAll.pop_back();
    // Other loops may have found it in the table during their current
    // dispatch: it is freed after the grace period.
    loop.m_vecClosed.emplace_back(m_Grace.Retire(), std::move(it->second));
    loop.m_mapConns.erase(it);
  }
}

void MdpdServer::UndeliverableFrom(Loop& here, std::uint64_t fromId, unsigned int fromLoop,
                                   const CmdMSG& head, const unsigned char* body, const char* why) {
  const bool answered = AnsweredWhenUndeliverable(head);
  const char* reason = RefusalReason(why);
  ++here.m_mapRefusals[reason != nullptr ? reason : "undeliverable"];
  const char* outcome = "dropped";
  if (answered) {
    CmdMSG fail = ReplyHead(head, head.Version, MSG_DISPFAIL_RSP, SARN_ERR_MDP_DISPFAIL, 2);
    const unsigned char modules[2] = {0, SenderModuleOf(head, body)};
    MdpdHandOver h{MdpdHandOver::ANSWER, here.Index(), fromId, 0, 1, CMDMSG_STREAM_HEADLEN + 2};
    MdpdConn::EncodeFrame(fail, modules, here.Post(fromLoop, h));
    outcome = "answered with MSG_DISPFAIL_RSP";
  }
  m_Stats.Add(MDPD_STAT_UNDELIVERABLE);
  m_LogUndeliverable.Log(
      here.NowMs(), SARN_LOG_INFO,
      "MdpdServer::Undeliverable, %s: MsgType=%u CMD=%u SN=%u SPID=%u SPH=%u SCH=%u -> "
      "RPID=%u RPH=%u RCH=%u (connection %llu), %s",
      why, head.MsgType, head.CmdCode, SnOf(head), head.SenderProcID, head.SenderProcHandle,
      head.SenderCmdHandle, head.ReceiverProcID, head.ReceiverProcHandle, head.ReceiverCmdHandle,
      static_cast<unsigned long long>(fromId), outcome);
}

void MdpdServer::SendExitNotices(Loop& loop) {
  for (MdpdConn* c : m_Router.Registered()) {
    if (c->Owner() != &loop) continue;
    CmdMSG notice;
    std::memset(&notice, 0, sizeof(notice));
    notice.Version = SARN_MSG_VERSION;
    notice.SenderProcID = SARN_MDP_PROC_ID;
    notice.ReceiverProcID = c->ProcId();
    notice.ReceiverProcHandle = c->Handle();
    notice.MsgType = MSG_EXIT;
    notice.MsgLen = 2;
    const unsigned char modules[2] = {0, 0};
    bool queued = c->QueueFrame(notice, modules);
    MdpdLog(SARN_LOG_INFO, "MdpdServer::SendExitNotices, exit notice to procid=%u handle=%u %s",
            c->ProcId(), c->Handle(), queued ? "queued" : "dropped, backlog full");
  }
}

void MdpdServer::CloseAll(Loop& loop) {
  std::vector<MdpdConn*> all;
  for (auto& kv : loop.m_mapConns) all.push_back(kv.second.get());
  for (MdpdConn* c : all) CloseConn(c, "sarn-mdpd stopping");
  loop.Reap();
}

void MdpdServer::RunLoop(Loop& loop) {
  ACE_Reactor* reactor = loop.m_pReactor.get();
  while (!m_bStop.load(std::memory_order_relaxed)) {
    m_Grace.Quiescent(loop.Index());
    ++loop.m_ulIterations;
    // A wait interrupted by a signal (SIGSTOP and SIGCONT reach every
    // loop's thread) fails with EINTR, or EAGAIN once the reactor's own
    // report of it has set errno again: neither ends the loop.
    if (reactor->handle_events() < 0 && errno != EINTR && errno != EAGAIN) {
      MdpdLog(SARN_LOG_ERROR, "MdpdServer::Run, reactor failed: %s", std::strerror(errno));
      Stop();
      break;
    }
    loop.UpdateClock();
    loop.Reap();
    // The frames for other domains this loop forwarded in this turn go out
    // together.
    if (m_pFed) m_pFed->Flush();
  }
  if (loop.Index() == 0) {
    if (m_pHttp) m_pHttp->Close();
    for (auto& ep : m_vecEndpoints) {
      reactor->remove_handler(ep->m_pHandler.get(),
                              ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
      ep->m_Acceptor.close();
    }
    if (m_pAdminAccept) {
      reactor->remove_handler(m_pAdminAccept.get(),
                              ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
      m_pAdminAccept.reset();
    }
    m_pAdminSocket.reset();  // removes the socket file
  }
  if (m_Opts.m_bStopProcessesOnExit) {
    SendExitNotices(loop);
    loop.Reap();
    const std::uint64_t deadline = SteadyMs() + kExitDrainMs;
    auto pending = [&loop]() {
      for (auto& kv : loop.m_mapConns)
        if (kv.second->Backlog() > 0) return true;
      return false;
    };
    while (pending() && SteadyMs() < deadline) {
      m_Grace.Quiescent(loop.Index());
      ACE_Time_Value wait(0, 50 * 1000);
      reactor->handle_events(wait);
      loop.UpdateClock();
      loop.Reap();
      if (m_pFed) m_pFed->Flush();
    }
  }
  CloseAll(loop);
  // Holds nothing shared any more: what others retire need not wait for it.
  m_Grace.Offline(loop.Index());
}

int MdpdServer::Run() {
  for (std::size_t i = 1; i < m_vecLoops.size(); ++i) {
    Loop* loop = m_vecLoops[i].get();
    loop->m_Thread = std::thread([this, loop] { RunLoop(*loop); });
  }
  RunLoop(*m_vecLoops[0]);
  for (std::size_t i = 1; i < m_vecLoops.size(); ++i) m_vecLoops[i]->m_Thread.join();
  // Every loop has released its claims.
  m_pFed.reset();
  FlushLogLimits(~0ull);
  const MdpdStatsSnapshot stats = StatsNow();
  const std::uint64_t forged = stats.Get(MDPD_STAT_FORGED_FRAMES);
  const std::uint64_t refusedRegs = stats.Get(MDPD_STAT_REGISTRATIONS_REFUSED);
  const std::uint64_t refusedPeers = stats.Get(MDPD_STAT_ADMIN_PEERS_REFUSED);
  if (forged + refusedRegs + refusedPeers > 0)
    MdpdLog(SARN_LOG_WARNING,
            "MdpdServer::Run, refused while running: %llu frames with another sender, %llu "
            "registrations, %llu admin socket connections",
            static_cast<unsigned long long>(forged), static_cast<unsigned long long>(refusedRegs),
            static_cast<unsigned long long>(refusedPeers));
  MdpdLog(SARN_LOG_INFO, "MdpdServer::Run, stopped; counters: %s",
          MdpdStats::Describe(stats).c_str());
  return 0;
}

bool MdpdServer::FederateRegistration(MdpdConn* conn, const CmdMSG& head, MdpdGrant* grant) {
  // A handle another domain claimed in the meantime is passed by; the claims
  // table then knows it, so a few rounds suffice.
  const int kAttempts = 8;
  const unsigned short procId = head.SenderProcID;
  const unsigned short requested = head.SenderProcHandle;
  bool handleFree = (grant->m_ucFlags & MDPD_REG_FLAG_HANDLE_FREE) != 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool sole = true;
    std::string holder;
    const MdpdFederation::ClaimResult r = m_pFed->Claim(
        procId, grant->m_usHandle, conn->PeerText(), static_cast<unsigned int>(conn->EndpointIndex()),
        conn->Id(), &sole, &holder);
    if (r == MdpdFederation::kClaimed) {
      // Flag 0x01: no live instance here, nor a claim of the process id in
      // another domain made before this one.
      grant->m_ucFlags = static_cast<unsigned char>(
          (handleFree ? MDPD_REG_FLAG_HANDLE_FREE : 0) |
          (sole && (grant->m_ucFlags & MDPD_REG_FLAG_SOLE_INSTANCE) ? MDPD_REG_FLAG_SOLE_INSTANCE : 0));
      return true;
    }
    const bool ownHandle = requested != 0 && grant->m_usHandle == requested;
    m_Router.Unregister(conn);
    if (r == MdpdFederation::kUnavailable) {
      CloseConn(conn, "refused: the federation's claims cannot be reached");
      return false;
    }
    if (ownHandle && head.MsgType == MSG_REREG_REQ) {
      // A process back after a failover keeps its handle: it registers again
      // (its reconnect timer) once the old domain released or lost it.
      std::string why = "refused for now: handle held by domain " + holder;
      CloseConn(conn, why.c_str());
      return false;
    }
    if (ownHandle) handleFree = false;
    *grant = m_Router.Register(conn, procId, 0);
    if (grant->m_usHandle == 0) {
      CloseConn(conn, "refused: no free process handle");
      return false;
    }
  }
  m_Router.Unregister(conn);
  CloseConn(conn, "refused: no process handle could be claimed");
  return false;
}

bool MdpdServer::RouteRemote(MdpdConn* from, const CmdMSG& head, const unsigned char* body) {
  std::string domain;
  unsigned short handle = head.ReceiverProcHandle;
  const bool found = handle == 0 || head.MsgType == MSG_BC_REQ
                         ? m_pFed->PickRemote(head.ReceiverProcID, &domain, &handle)
                         : m_pFed->FindRemote(head.ReceiverProcID, handle, &domain);
  if (!found) return false;
  CmdMSG fwd = head;
  fwd.SenderProcIP = from->PeerIp();
  if (!m_pFed->Forward(domain, handle, fwd, body))
    Undeliverable(from, head, body, "the receiver's domain cannot be reached");
  return true;
}

void MdpdServer::OnRemoteFrame(const std::string& from, unsigned short handle, const CmdMSG& head,
                               const unsigned char* body) {
  DeliverRemote(from, handle, head, body, false);
}

void MdpdServer::DeliverRemote(const std::string& from, unsigned short handle, const CmdMSG& head,
                               const unsigned char* body, bool returned) {
  Loop& here = *m_vecLoops[0];
  // Frames held for a receiver that is registering again go first.
  if (!returned && m_pFed->Holding(head.ReceiverProcID, handle)) {
    if (!m_pFed->Hold(from, handle, head, body, false))
      RemoteUndeliverable(here, from, handle, head, body, "too many frames held for the receiver");
    return;
  }
  MdpdConn* to = m_Router.FindByHandle(head.ReceiverProcID, handle);
  if (to == nullptr) {
    // Durable mode: the receiver may be coming back (a restart, a failover).
    if (!m_pFed->Hold(from, handle, head, body, returned))
      RemoteUndeliverable(here, from, handle, head, body, "no such receiver");
    return;
  }
  const std::size_t need = CMDMSG_STREAM_HEADLEN + head.MsgLen;
  if (&LoopOf(to) == &here) {
    if (!to->HasRoomFor(need) || !to->QueueFrame(head, body)) {
      RemoteUndeliverable(here, from, handle, head, body, "receiver backlog full");
      return;
    }
  } else {
    // Counted into the receiver's backlog here, appended by its own loop.
    if (!to->TryReserve(need)) {
      RemoteUndeliverable(here, from, handle, head, body, "receiver backlog full");
      return;
    }
    here.PostRemote(LoopOf(to).Index(), MdpdHandOver::REMOTE_FRAME, to->Id(), from, handle, head,
                    body);
  }
  if (m_Opts.m_bTrace) Trace(to, head, body);
}

void MdpdServer::RemoteUndeliverable(Loop& here, const std::string& from, unsigned short handle,
                                     const CmdMSG& head, const unsigned char* body,
                                     const char* why) {
  const char* reason = RefusalReason(why);
  ++here.m_mapRefusals[reason != nullptr ? reason : "undeliverable"];
  // The sender is in the domain the frame came from.
  const bool answered = AnsweredWhenUndeliverable(head);
  bool failSent = false;
  if (answered) {
    CmdMSG fail = ReplyHead(head, head.Version, MSG_DISPFAIL_RSP, SARN_ERR_MDP_DISPFAIL, 2);
    const unsigned char modules[2] = {0, SenderModuleOf(head, body)};
    failSent = m_pFed->Forward(from, head.SenderProcHandle, fail, modules);
  }
  MdpdLog(SARN_LOG_INFO,
          "MdpdServer::OnRemoteFrame, %s: MsgType=%u CMD=%u SN=%u SPID=%u SPH=%u -> RPID=%u "
          "RPH=%u (handle %u) from domain %s, %s",
          why, head.MsgType, head.CmdCode, SnOf(head), head.SenderProcID, head.SenderProcHandle,
          head.ReceiverProcID, head.ReceiverProcHandle, handle, from.c_str(),
          failSent ? "answered with MSG_DISPFAIL_RSP" : "dropped");
}

void MdpdServer::OnClaimLost(unsigned short handle, const std::string& holder) {
  MdpdConn* c = m_Router.FindHolder(handle);
  if (c == nullptr) return;
  Loop& here = *m_vecLoops[0];
  if (&LoopOf(c) == &here) {
    CloseForLostClaim(c, handle, holder);
    return;
  }
  // Closed by its own loop, which alone may touch its socket.
  MdpdHandOver h{MdpdHandOver::CLAIM_LOST, 0, c->Id(), handle, 0, holder.size()};
  std::memcpy(here.Post(LoopOf(c).Index(), h), holder.data(), holder.size());
}

void MdpdServer::CloseForLostClaim(MdpdConn* conn, unsigned short handle,
                                   const std::string& holder) {
  if (!conn->IsRegistered() || conn->Handle() != handle) return;
  std::string why = "its claim was taken over by domain " + holder;
  CloseConn(conn, why.c_str());
}
