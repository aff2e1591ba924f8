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
#include "mdpd/mdpd_options.h"
#include "mdpd/mdpd_router.h"
#include "mdpd/mdpd_snapshot.h"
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

class MdpdServer : public MdpdConnOwner {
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

  // MdpdConnOwner.  The clock is advanced by the reactor timer and at each
  // accept; a closed connection is deleted once the current reactor
  // dispatch is over.
  ACE_Reactor* Reactor() const override { return m_pReactor.get(); }
  std::uint64_t NowMs() const override { return m_ulNowMs; }
  unsigned int MaxFrame() const override { return m_Opts.m_ulMaxFrame; }
  std::size_t MaxBacklog() const override { return m_Opts.m_ulMaxBacklog; }
  void OnRegistration(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override;
  void OnFrame(MdpdConn* conn, const CmdMSG& head, const unsigned char* body) override;
  void CloseConn(MdpdConn* conn, const char* why) override;
  void MarkDirty(MdpdConn* conn) override;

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
  void Route(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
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
  // True when from may send head (an admin frame only from a trusted
  // connection); otherwise logs the refusal and answers it.
  bool AdminAllowed(MdpdConn* from, const CmdMSG& head, const unsigned char* body);
  // The frame trace line of a frame queued to to (head in host order).
  void Trace(const MdpdConn* to, const CmdMSG& head, const unsigned char* body) const;
  // Counts a refused connection or frame under reason (see mdpd_http.h).
  void CountRefusal(const char* reason);
  // Takes a snapshot of the counters and publishes it on m_Board.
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
  std::unordered_map<std::uint64_t, std::unique_ptr<MdpdConn>> m_mapConns;
  std::vector<std::unique_ptr<MdpdConn>> m_vecClosed;
  std::vector<MdpdConn*> m_vecDirty;
  std::uint64_t m_ulNextConnId = 1;
  std::uint64_t m_ulNowMs = 0;
  std::uint64_t m_ulStartMs = 0;
  bool m_bStop = false;
  // What the snapshots show: reactor dispatches, the traffic of closed
  // connections by process id, refusals by reason.  Only the loop touches
  // them; readers see them through m_Board.
  std::uint64_t m_ulIterations = 0;
  std::map<unsigned short, MdpdTraffic> m_mapClosedTraffic;
  std::map<std::string, std::uint64_t> m_mapRefusals;
  MdpdSnapshotBoard m_Board;
  std::unique_ptr<MdpdHttp> m_pHttp;
};

#endif  // SARN_TOOLS_MDPD_MDPD_SERVER_H_
