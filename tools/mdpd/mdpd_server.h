#ifndef SARN_TOOLS_MDPD_MDPD_SERVER_H_
#define SARN_TOOLS_MDPD_MDPD_SERVER_H_

// sarn-mdpd's server: listening endpoints, connections, registration and
// routing of frames, the MDP's own queries, idle time-outs and shutdown.
// Everything runs on one thread, in an epoll reactor.

#include <ace/Event_Handler.h>
#include <ace/SOCK_Acceptor.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mdpd/mdpd_admin.h"
#include "mdpd/mdpd_conn.h"
#include "mdpd/mdpd_federation.h"
#include "mdpd/mdpd_flow.h"
#include "mdpd/mdpd_identity.h"
#include "mdpd/mdpd_log.h"
#include "mdpd/mdpd_options.h"
#include "mdpd/mdpd_router.h"
#include "mdpd/mdpd_snapshot.h"
#include "mdpd/mdpd_stats.h"
#include "sarn/frame.h"

class ACE_Reactor;
class MdpdHttp;
class SARN_SSL_Acceptor;

// Offsets in the registration body.
const unsigned int MDPD_REG_FLAGS_OFFSET = 6;
const unsigned int MDPD_REG_MAXLEN_OFFSET = 7;

// The MDP's own queries (MsgType 29).
const unsigned int MDPD_CMD_PROC_HANDLES = 3317;  // handles of a process id
const unsigned int MDPD_CMD_CONN_INFO = 3327;     // connections per endpoint

class MdpdServer : public MdpdConnOwner, public MdpdFederationSink {
 public:
  explicit MdpdServer(const MdpdOptions& opts);
  ~MdpdServer();
  MdpdServer(const MdpdServer&) = delete;
  MdpdServer& operator=(const MdpdServer&) = delete;

  // Opens the reactor and every endpoint and prints "listening on HOST:PORT"
  // for each.  0, or -1 after logging why.
  int Open();
  // Serves until SIGINT or SIGTERM (or Stop), then sends the exit notices
  // when asked to and closes every connection.  Returns 0.
  int Run();
  void Stop() { m_bStop = true; }

  const MdpdOptions& Options() const { return m_Opts; }
  // The counters now; any thread.
  MdpdStatsSnapshot Stats() const { return m_Stats.Snapshot(); }

  // MdpdConnOwner.  The clock is advanced by the reactor timer and at each
  // accept; a closed connection is deleted once the current reactor
  // dispatch is over.
  ACE_Reactor* Reactor() const override { return m_pReactor.get(); }
  std::uint64_t NowMs() const override { return m_ulNowMs; }
  unsigned int MaxFrame() const override { return m_Opts.m_ulMaxFrame; }
  std::size_t MaxBacklog() const override { return m_Opts.m_ulMaxBacklog; }
  unsigned int MaxQueriesPerSec() const override { return m_Opts.m_ulMaxQueriesPerSec; }
  void BacklogChanged(MdpdConn* conn, std::size_t before, std::size_t after) override;
  void OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override;
  void OnFrame(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override;
  void CloseConn(MdpdConn* conn, const char* why) override;
  void MarkDirty(MdpdConn* conn) override;

  // MdpdFederationSink (with --federation).
  void OnRemoteFrame(const std::string& from, unsigned short handle, const CmdMSG& head,
                     const unsigned char* body) override;
  void OnClaimLost(unsigned short handle, const std::string& holder) override;

  // Reactor callbacks of the helper handlers.
  void OnAcceptReady(std::size_t endpoint);
  void OnTick();

 private:
  struct Endpoint;
  class AcceptHandler;
  class SignalHandler;
  class TickHandler;

  int OpenEndpoint(std::size_t index);
  // The backlog each endpoint listens with: --listen-backlog or the
  // system's maximum.
  int ListenBacklog() const;
  // Pauses ep after a failed accept and logs it, once per interval.
  void AcceptFailed(Endpoint* ep, int err);
  // Lets paused endpoints accept again: all of them, or with onlyDue those
  // paused for the retry interval.
  void ResumeAccepting(bool onlyDue);
  // Takes the connections waiting on the admin socket; those of a user id
  // not trusted are closed at once.
  void OnAdminAccept();
  // A frame whose sender is not the connection's registered identity: not
  // routed, counted, logged; a request is answered with MSG_DISPFAIL_RSP.
  void RefuseForged(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void Route(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // With --federation: claims the granted handle across the domains and
  // adjusts grant; false when the registration was refused and conn closed.
  bool FederateRegistration(MdpdConn* conn, const CmdMSG& head, MdpdGrant* grant);
  // With --federation: hands a frame for a receiver of another domain to
  // it; false when no other domain holds the receiver.
  bool RouteRemote(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void OnOwnFrame(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void AnswerProcHandles(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  void AnswerConnInfo(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // Queues the MsgType 7 answer with payload to the asker.
  void AnswerQuery(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                   const std::string& payload);
  void Undeliverable(MdpdConn* from, const CmdMSG& head, const unsigned char* body,
                     const char* why);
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
  // The connection limit of one source address: --max-conns-per-ip (0: no
  // limit), or half the descriptors.
  unsigned int MaxConnsPerIp() const;
  // True unless head is an MDP query or a registration over from's query
  // rate; such a frame is counted and logged, and a query is answered with
  // the dispatch failure.
  bool WithinQueryRate(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // Pauses from, whose frame went to to (--max-queued-total), when to holds
  // more than its share.
  void PauseIfOverShare(MdpdConn* from, MdpdConn* to);
  // Takes a new connection into m_mapConns and m_vecAll.
  void AddConn(std::unique_ptr<MdpdConn> conn);
  // Writes the counts every log limiter still holds back, once they have
  // been quiet for their interval at nowMs.
  void FlushLogLimits(std::uint64_t nowMs);
  // Resumes the senders that MdpdFlow let go.
  void ResumeSenders();
  // Closes connections past their registration, frame or idle deadline:
  // the next slice of them each tick, so that a tick stays short with many
  // connections (each is looked at once per ceil(n / slice) ticks).
  void ExpireConns();
  // Takes a snapshot of the counters and publishes it on m_Board (for
  // --http).
  void PublishSnapshot();
  void FlushDirty();
  void Reap();
  void SendExitNotices();
  void CloseAll();
  void UpdateClock();

  MdpdOptions m_Opts;
  std::unique_ptr<ACE_Reactor> m_pReactor;
  std::vector<std::unique_ptr<Endpoint>> m_vecEndpoints;
  std::unique_ptr<SARN_SSL_Acceptor> m_pTlsAcceptor;
  std::unique_ptr<SignalHandler> m_pSignals;
  std::unique_ptr<TickHandler> m_pTick;
  MdpdRouter m_Router;
  MdpdAdminPolicy m_Admin;
  std::unique_ptr<MdpdFederation> m_pFed;  // null without --federation
  MdpdStats m_Stats;
  MdpdFlow m_Flow;
  std::vector<std::uint64_t> m_vecToResume;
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
  std::unordered_map<std::uint64_t, std::unique_ptr<MdpdConn>> m_mapConns;
  std::vector<MdpdConn*> m_vecAll;  // the connections of m_mapConns, by Slot()
  std::size_t m_ulExpireNext = 0;   // where the next slice begins
  std::vector<std::unique_ptr<MdpdConn>> m_vecClosed;
  std::vector<MdpdConn*> m_vecDirty;
  std::uint64_t m_ulNextConnId = 1;
  std::uint64_t m_ulNowMs = 0;
  bool m_bStop = false;
  // What the snapshots show besides m_Stats: reactor dispatches, the
  // traffic of closed connections by process id, refusals by reason.
  std::uint64_t m_ulStartMs = 0;
  std::uint64_t m_ulIterations = 0;
  std::map<unsigned short, MdpdTraffic> m_mapClosedTraffic;
  std::map<std::string, std::uint64_t> m_mapRefusals;
  MdpdSnapshotBoard m_Board;
  std::unique_ptr<MdpdHttp> m_pHttp;
};

#endif  // SARN_TOOLS_MDPD_MDPD_SERVER_H_
