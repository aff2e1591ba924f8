#ifndef SARN_LINK_APP_HANDLER_H_
#define SARN_LINK_APP_HANDLER_H_

// SarnAppHandler, the reactor event handler that owns the process's
// connection to MDP: connecting and registering, reading and routing inbound
// frames, heartbeats, the receive watchdog and reconnection.  It lives from
// InitProcessEnv until the application manager is destroyed; every callback
// runs on the reactor thread.

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/Thread_Mutex.h>

#include <atomic>

#include "link/frame_reader.h"
#include "sarn/frame.h"
#include "sarn/link.h"
#include "sock/sock.h"

class SarnLinkHost;
struct MdpAddr_SSL;

// Results of RegToMDP.
const int SARN_FAIL = -1;
const int SARN_ANOTHER_INSTANCE_IS_RUNNING = -2;
const int SARN_STATIC_RROCHANDLE_IS_REPEAT = -3;

// Result of a connection attempt that did not get as far as registering.
const int SARN_CONNECT_FAILED = 1;

// Length of the registration body.
const int SARN_REG_BODY_LEN = 17;

class SarnAppHandler : public ACE_Event_Handler {
 public:
  // Reads SarnRunTimePrintFlag and applies the SSL setup for secure.  The
  // connection starts closed (GetConnCloseFlag() == 1).
  SarnAppHandler(SarnLinkHost* pHost, const ACE_INET_Addr& mdpAddr, bool secure);
  // Closes the stream and frees a frame still being read.
  ~SarnAppHandler() override;

  SarnAppHandler(const SarnAppHandler&) = delete;
  SarnAppHandler& operator=(const SarnAppHandler&) = delete;

  ACE_HANDLE get_handle() const override;
  // Reads what the connection has and routes every complete frame; a
  // partial frame is kept for the next call.  Never waits for the peer.
  // Always 0.
  int handle_input(ACE_HANDLE handle) override;
  // The 5-second tick: watchdog, heartbeat, reconnection.  Always 0.
  int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
  // Closes the stream, marks the connection closed, tells the monitor.  0.
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  // SIGINT and SIGTERM set the exit flag and g_bReceiveSIGINT; others are
  // ignored.  0.
  int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* ctx = nullptr) override;

  // The connect procedure: one pass over g_lstMdpAddr in list order, stopping
  // at the first address that connects and registers.  1 when connected and
  // registered, 0 otherwise (the timer keeps trying; a refused registration
  // has set the exit flag).
  int ConnectMdpList();

  // The connection-closed flag, under the handler mutex.  1 = not connected.
  void SetConnCloseFlag(int flag);
  int GetConnCloseFlag();

  // The stream to MDP; the sender thread writes to it, the synchronous
  // exchange reads and writes it before the event loop runs.
  SARN_SOCK_Stream& GetStream() { return m_Stream; }
  // Held by whoever writes frames to the stream (the sender thread, the
  // synchronous exchange) and by the connect-and-register step, so that no
  // frame goes out on a new connection before its registration, and no two
  // writers interleave.  Never held while removing the handler.
  ACE_Thread_Mutex& GetWriteMutex() { return m_WriteMutex; }
  // Connections made so far; changes only under the write mutex, when a new
  // connection is opened.
  unsigned int ConnectionCount() const { return m_uConnections; }

  // Answers the sender of a frame no task manager accepted with
  // MSG_DISPFAIL_RSP (ErrCode 4), for MsgType 1, 2, 6 and 7 only.  0 when
  // answered or nothing to answer, -1 on failure.  The frame stays the
  // caller's.  The answer goes out through host (none: not answered).
  static int SendDispatchFailMsg(SarnLinkHost* host, const SarnCmdMSG* pMsg);

  // Tears the connection down: removes the handler from the reactor with
  // every mask, which closes the stream through handle_close.  Any thread.
  void RemoveFromReactor();

 private:
  // Sets the connector for one entry: plain, or TLS from option.xml with the
  // peer always verified (auth_peer=false is logged and overridden).  With
  // sarn.cfg missing the connector keeps its option, or gets TLS with the
  // default options if it was plain: a secure entry never connects in the
  // clear.
  void SslSetup(bool secure);
  // A fresh connection: non-blocking, no write coalescing.
  void PrepareSocket();
  // Connects to entry and registers, under the write mutex.
  // SARN_CONNECT_FAILED (*connectError the errno of the failed connect), or
  // the result of RegToMDP.
  int ConnectAndRegister(const MdpAddr_SSL& entry, unsigned char msgType, int* connectError);
  int RegToMDP(unsigned short procId, unsigned char* body, unsigned char msgType);
  // One read of what the connection has into the receive buffer, never
  // waiting.  Bytes read (0: none there), -1 when the peer closed or the
  // read failed.
  int ReadInput();
  // The next complete frame of the receive buffer into m_pRead: 3; 0 when
  // the buffer holds no complete frame; -1 when the stream cannot be read on
  // (a frame longer than the largest accepted, or no memory for it).
  int RevCmdMsg();
  int ProcessFrame();
  bool HandleDispatch(CmdMSG* pMsg);
  void HandleGetSvrState(const CmdMSG* pMsg);
  void HandleGetCounter(const CmdMSG* pMsg);
  // Registers the handler for input, SIGINT and SIGTERM after a reconnection.
  void RegisterWithReactor();
  // One reconnection attempt over the address list; true once connected.
  bool Reconnect();
  // Tells the host that the connection was lost or came back.
  void NotifyMonitor(bool broken);
  // Stops the process for a registration that failed with result: the exit
  // flag, and g_iRegStopResult unless an earlier failure set it.
  static void StopForRegistration(int result);

  SARN_SOCK_Stream m_Stream;
  SARN_SOCK_Connector m_Connector;
  unsigned char m_ucRegBody[SARN_REG_BODY_LEN];
  SarnLinkHost* m_pHost;
  ACE_Thread_Mutex m_Mutex;       // guards m_iConnCloseFlag
  ACE_Thread_Mutex m_WriteMutex;  // see GetWriteMutex
  int m_iRecvFrameFlag;           // 1 once a frame arrived; reset by the watchdog
  SarnFrameReader m_Reader;       // the receive buffer (reactor thread)
  CmdMSG* m_pRead;                // frame being routed, null between frames
  int m_iConnCloseFlag;           // 1 = not connected
  unsigned int m_uConnections;    // see ConnectionCount
  ACE_INET_Addr m_MdpAddr;
};

// Set by SarnSetReloadIPFlag: reconnection reloads the MDP address list from
// sarn.cfg first.
extern std::atomic<bool> g_bSarnTmgrReloadIPFlag;

// True once SIGINT, SIGTERM or an exit notice from MDP arrived.
extern bool g_bReceiveSIGINT;
// Set by the first successful registration with MDP.
extern bool g_bMdpRegisteredOnce;
// The registration result that made the process stop (SARN_FAIL,
// SARN_ANOTHER_INSTANCE_IS_RUNNING or SARN_STATIC_RROCHANDLE_IS_REPEAT), the
// first one kept; 0 while none did.  Cleared with the exit flag when an
// application manager is made.
extern std::atomic<int> g_iRegStopResult;
// The connected MDP address runs SSL.
extern bool g_bSSLMode;

#endif  // SARN_LINK_APP_HANDLER_H_
