#ifndef SARN_TOOLS_MDPD_MDPD_SERVER_H_
#define SARN_TOOLS_MDPD_MDPD_SERVER_H_

// sarn-mdpd's server: listening endpoints, connections, registration and
// routing of frames, the MDP's own queries, idle time-outs and shutdown.
//
// It runs --threads event loops, each an epoll reactor on its own thread
// (the first on the thread that calls Run).  The first loop accepts every
// connection and hands it to a loop in turn, where it stays for its whole
// life, so that its frames keep their order.  Accepting on one loop (rather
// than a listening socket per loop with SO_REUSEPORT) spreads connections
// evenly however few there are, and keeps the endpoints' descriptor-limit
// handling and "listening on" lines in one place.  A frame for a receiver on
// another loop is encoded by the sender's loop, counted into the receiver's
// backlog, and handed over with the others of the same dispatch in one
// batch, with one wake-up of the receiving loop per batch.  Every loop
// routes through one registration table (mdpd_router.h) that takes no lock
// on the routing path.

#include <ace/Event_Handler.h>
#include <ace/SOCK_Acceptor.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mdpd/mdpd_admin.h"
#include "mdpd/mdpd_conn.h"
#include "mdpd/mdpd_grace.h"
#include "mdpd/mdpd_federation.h"
#include "mdpd/mdpd_flow.h"
#include "mdpd/mdpd_identity.h"
#include "mdpd/mdpd_log.h"
#include "mdpd/mdpd_options.h"
#include "mdpd/mdpd_router.h"
#include "mdpd/mdpd_snapshot.h"
#include "mdpd/mdpd_stats.h"
#include "sarn/frame.h"

struct sockaddr_in;
class ACE_Reactor;
class MdpdHttp;
class SARN_SSL_Acceptor;

// Offsets in the registration body.
const unsigned int MDPD_REG_FLAGS_OFFSET = 6;
const unsigned int MDPD_REG_MAXLEN_OFFSET = 7;

// The MDP's own queries (MsgType 29).
const unsigned int MDPD_CMD_PROC_HANDLES = 3317;  // handles of a process id
const unsigned int MDPD_CMD_CONN_INFO = 3327;     // connections per endpoint

class MdpdServer : public MdpdFederationSink {
 public:
  explicit MdpdServer(const MdpdOptions& opts);
  ~MdpdServer();
  MdpdServer(const MdpdServer&) = delete;
  MdpdServer& operator=(const MdpdServer&) = delete;

  // Opens the loops and every endpoint and prints "listening on HOST:PORT"
  // for each.  0, or -1 after logging why.
  int Open();
  // Serves until SIGINT or SIGTERM (or Stop), then sends the exit notices
  // when asked to and closes every connection.  Returns 0.
  int Run();
  // Any thread.
  void Stop();

  const MdpdOptions& Options() const { return m_Opts; }
  // The counters now; any thread.
  MdpdStatsSnapshot Stats() const { return StatsNow(); }

  // MdpdFederationSink (with --federation), on the first loop's thread.
  void OnRemoteFrame(const std::string& from, unsigned short handle, const CmdMSG& head,
                     const unsigned char* body) override;
  void OnClaimLost(unsigned short handle, const std::string& holder) override;

 private:
  struct Endpoint;
  class Loop;
  class AcceptHandler;
  class SignalHandler;
  class TickHandler;
  class InboxHandler;

  // The loop that owns conn.
  static Loop& LoopOf(const MdpdConn* conn);

  // Callbacks of the connections, on their loop's thread.
  void OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body);
  void OnFrame(MdpdConn* conn, const CmdMSG& head, const unsigned char* body);
  void CloseConn(MdpdConn* conn, const char* why);

  // Accepting, on the first loop.
  void OnAcceptReady(std::size_t endpoint);
  // Makes the connection of an accepted socket on loop (its thread).
  void Adopt(Loop& loop, int fd, const sockaddr_in& peer, std::size_t endpoint, std::uint64_t id);
  int OpenEndpoint(std::size_t index);
  // The backlog each endpoint listens with: --listen-backlog or the
  // system's maximum.
  int ListenBacklog() const;
  // Pauses ep after a failed accept and logs it, once per interval.
  void AcceptFailed(Endpoint* ep, int err);
  // Lets paused endpoints accept again: all of them, or with onlyDue those
  // paused for the retry interval.  On the first loop.
  void ResumeAccepting(bool onlyDue);
  // A descriptor was freed on loop: paused endpoints may accept again.
  void DescriptorFreed(Loop& loop);
  // Takes the connections waiting on the admin socket (they stay on the
  // first loop); those of a user id not trusted are closed at once.
  void OnAdminAccept();
  // A frame whose sender is not the connection's registered identity: not
  // routed, counted, logged; a request is answered with MSG_DISPFAIL_RSP.
  void RefuseForged(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void OnTick(Loop& loop);

  void Route(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // With --federation: claims the granted handle across the domains and
  // adjusts grant; false when the registration was refused and conn closed.
  bool FederateRegistration(MdpdConn* conn, const CmdMSG& head, MdpdGrant* grant);
  // With --federation: hands a frame for a receiver of another domain to
  // it; false when no other domain holds the receiver.
  bool RouteRemote(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // A frame from domain from for the local process handle handle, on the
  // first loop: to its receiver, through the receiver's loop, or held while
  // the federation holds frames for it (returned: it came back from a
  // receiver's loop, see MdpdFederation::Hold); otherwise refused.
  void DeliverRemote(const std::string& from, unsigned short handle, const CmdMSG& head,
                     const unsigned char* body, bool returned);
  // A frame from domain from that cannot be delivered: counted on loop
  // here, logged, and a request answered with MSG_DISPFAIL_RSP to its domain.
  void RemoteUndeliverable(Loop& here, const std::string& from, unsigned short handle,
                           const CmdMSG& head, const unsigned char* body, const char* why);
  // Closes conn, on its loop, when it still holds handle, whose claim domain
  // holder took over.
  void CloseForLostClaim(MdpdConn* conn, unsigned short handle, const std::string& holder);
  void OnOwnFrame(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void AnswerProcHandles(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void AnswerConnInfo(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // Queues the MsgType 7 answer with payload to the asker.
  void AnswerQuery(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                   const std::string& payload);
  void Undeliverable(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                     const char* why);
  // Undeliverable for a frame handed over from connection fromId of loop
  // fromLoop, found undeliverable on loop here.
  void UndeliverableFrom(Loop& here, std::uint64_t fromId, unsigned int fromLoop,
                         const CmdMSG& head, const unsigned char* body, const char* why);
  // Queues the MSG_DISPFAIL_RSP with errCode back to the sender of head;
  // false when its backlog is full.
  bool QueueFailAnswer(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                       unsigned short errCode);
  // With answer, queues the MSG_DISPFAIL_RSP (ErrCode 3) back to the sender
  // of head.  The outcome for the log line: "answered with MSG_DISPFAIL_RSP",
  // "dropped, the sender's backlog is full", or "dropped" without answer.
  const char* FailAnswerOrDrop(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                               bool answer);
  // True when from may send head (an admin frame only from a trusted
  // connection); otherwise logs the refusal and answers it.
  bool AdminAllowed(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // The frame trace line of a frame queued to to (head in host order).
  void Trace(const MdpdConn* to, const CmdMSG& head, const unsigned char* body) const;
  // Runs loop until the stop, then its share of the shutdown.
  void RunLoop(Loop& loop);
  void SendExitNotices(Loop& loop);
  void CloseAll(Loop& loop);
  // The counters now, the gauges of the queued total among them.
  MdpdStatsSnapshot StatsNow() const;
  // Takes a snapshot of loop's counters and publishes it on m_Board.
  void PublishSnapshot(Loop& loop);
  // The connection limit of one source address: --max-conns-per-ip (0: no
  // limit), or half the descriptors.
  unsigned int MaxConnsPerIp() const;
  // True unless head is an MDP query or a registration over from's query
  // rate; such a frame is counted and logged, and a query is answered with
  // the dispatch failure.
  bool WithinQueryRate(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // Pauses from, whose frame went to to (--max-queued-total), when to holds
  // more than its share.  On from's loop; to on any loop.
  void PauseIfOverShare(MdpdConn* from, MdpdConn* to);
  // conn's backlog changed (MdpdConnOwner::BacklogChanged); any loop.
  void BacklogChanged(MdpdConn* conn, std::size_t before, std::size_t after);
  // Hands the senders MdpdFlow let go to the loops they are on; here is the
  // calling loop.
  void ReleaseSenders(Loop& here, const std::vector<std::uint64_t>& ids);
  // Takes a new connection into loop's m_mapConns and m_vecAll.
  void AddConn(Loop& loop, std::unique_ptr<MdpdConn> conn);
  // Writes the counts every log limiter still holds back, once they have
  // been quiet for their interval at nowMs.
  void FlushLogLimits(std::uint64_t nowMs);
  // Closes loop's connections past their registration, frame or idle
  // deadline: the next slice of them each tick, so that a tick stays short
  // with many connections (each is looked at once per ceil(n / slice)
  // ticks).
  void ExpireConns(Loop& loop);
  // Counts a connection from ip in; false when --max-conns-per-ip refuses
  // it (fromIp: how many it has).  Uncount on its close.
  bool CountConnFromIp(unsigned int ip, unsigned int* fromIp);
  void UncountConnFromIp(unsigned int ip);

  MdpdOptions m_Opts;
  std::vector<std::unique_ptr<Loop>> m_vecLoops;  // [0] accepts and takes the signals
  std::vector<std::unique_ptr<Endpoint>> m_vecEndpoints;
  std::unique_ptr<SARN_SSL_Acceptor> m_pTlsAcceptor;
  std::unique_ptr<SignalHandler> m_pSignals;
  MdpdGrace m_Grace;
  MdpdRouter m_Router;
  MdpdAdminPolicy m_Admin;
  std::unique_ptr<MdpdFederation> m_pFed;  // null without --federation
  MdpdStats m_Stats;
  MdpdFlow m_Flow;
  std::mutex m_PerIpMutex;
  std::unordered_map<unsigned int, unsigned int> m_mapConnsPerIp;  // host-order IPv4
  std::size_t m_ulDescriptors = 0;
  // One limiter per kind of repeated line.
  MdpdLogLimiter m_LogAccept{"MdpdServer::OnAcceptReady", 200, 50};
  MdpdLogLimiter m_LogPerIp{"MdpdServer::OnAcceptReady"};
  MdpdLogLimiter m_LogClose{"MdpdServer::CloseConn", 200, 50};
  MdpdLogLimiter m_LogRegister{"MdpdServer::OnRegistration", 200, 50};
  MdpdLogLimiter m_LogReregister{"MdpdServer::OnOwnFrame"};
  MdpdLogLimiter m_LogUndeliverable{"MdpdServer::Undeliverable"};
  MdpdLogLimiter m_LogAdmin{"MdpdServer::AdminAllowed"};
  MdpdLogLimiter m_LogRate{"MdpdServer::OnFrame"};
  MdpdLogLimiter m_LogPause{"MdpdServer::PauseIfOverShare"};
  MdpdLogLimiter m_LogAnswer{"MdpdServer::AnswerQuery"};
  MdpdIdentityPolicy m_Identity;
  std::unique_ptr<MdpdAdminSocket> m_pAdminSocket;
  std::unique_ptr<AcceptHandler> m_pAdminAccept;
  // The log limits of the identity and admin socket rules.
  MdpdLogLimiter m_ForgedLog{"MdpdServer::RefuseForged"};
  MdpdLogLimiter m_RefusedUidLog{"MdpdServer::OnAdminAccept"};
  MdpdLogLimiter m_AdminAcceptFailLog{"MdpdServer::OnAdminAccept"};
  std::uint64_t m_ulAdminPausedMs = 0;
  std::uint64_t m_ulNextConnId = 1;  // first loop
  std::size_t m_ulNextLoop = 0;      // first loop: where the next connection goes
  std::uint64_t m_ulStartMs = 0;
  std::atomic<bool> m_bStop{false};
  // Set by loops that freed a descriptor while an endpoint is paused.
  std::atomic<bool> m_bAcceptPaused{false};
  std::atomic<bool> m_bDescriptorFreed{false};
  MdpdSnapshotBoard m_Board;
  std::unique_ptr<MdpdHttp> m_pHttp;
};

#endif  // SARN_TOOLS_MDPD_MDPD_SERVER_H_
