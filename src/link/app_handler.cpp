// SarnAppHandler: construction, transport set-up, the connect procedure and
// the registration with MDP.  The receive path is in
// app_handler_recv.cpp, loss and reconnection in
// app_handler_timer.cpp.

#include "link/app_handler.h"

#include <ace/Flag_Manip.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "baseutil/baseutil.h"
#include "frame/codec.h"
#include "frame/identity.h"
#include "link/link_host.h"
#include "link/mdp_addr.h"

// Opens the link to MDP and registers the process on it. ConnectMdpList walks g_lstMdpAddr; for
// each entry it tries, SslSetup sets the connector, then ConnectAndRegister connects, prepares the
// socket and runs RegToMDP under the write mutex. A failed connect only moves on to the next
// address, while a failed registration also goes through StopForRegistration, which sets the exit
// flag. Success stores the process identity and message limit in globals and then clears the
// connection-closed flag, which handle_input checks before it reads.
std::atomic<bool> g_bSarnTmgrReloadIPFlag{false};
bool g_bReceiveSIGINT = false;
bool g_bMdpRegisteredOnce = false;
std::atomic<int> g_iRegStopResult{0};
bool g_bSSLMode = false;

void SarnSetReloadIPFlag(bool flag) { g_bSarnTmgrReloadIPFlag = flag; }

namespace {

const int kRegFrameLen = CMDMSG_STREAM_HEADLEN + SARN_REG_BODY_LEN;  // 58
const int kRegTimeoutSec = 30;

// Offsets inside the registration body.
const int kRegFlagsOffset = 6;
// Four bytes, 7 to 10, directly after the flags byte at 6.
const int kRegMaxLenOffset = 7;
// Both flags report a good state when set: 0x03 passes, and a clear bit is the reason to refuse.
const unsigned char kRegFlagSingleInstance = 0x01;
const unsigned char kRegFlagHandleFree = 0x02;

const unsigned int kMinMaxMsgLen = 65535;

}  // namespace

// The registration body starts as 17 zero bytes. The host pointer may be null and is not freed
// here. ConnectMdpList takes its addresses from g_lstMdpAddr, not from mdpAddr.
SarnAppHandler::SarnAppHandler(SarnLinkHost* pHost, const ACE_INET_Addr& mdpAddr, bool secure)
    : m_Stream(nullptr),
      m_ucRegBody(),
      m_pHost(pHost),
      m_iRecvFrameFlag(1),
      m_pRead(nullptr),
      m_iConnCloseFlag(1),
      m_uConnections(0),
      m_MdpAddr(mdpAddr) {
  if (m_pHost != nullptr) m_pHost->LoadTraceLevel(SarnGetDefaultCfgFile().c_str());
  SslSetup(secure);
}

SarnAppHandler::~SarnAppHandler() {
  m_Stream.close();
  delete m_pRead;
  m_pRead = nullptr;
}

ACE_HANDLE SarnAppHandler::get_handle() const { return m_Stream.get_handle(); }

// Also called by ProcessFrame with SIGINT for an exit notice from MDP, so both ways of stopping
// set the same two flags. Returning 0 keeps the handler registered with the reactor.
int SarnAppHandler::handle_signal(int signum, siginfo_t*, ucontext_t*) {
  if (signum == SIGINT || signum == SIGTERM) {
    SetSarnAppExit(true);
    g_bReceiveSIGINT = true;
  }
  return 0;
}

void SarnAppHandler::SetConnCloseFlag(int flag) {
  {
    // The inner scope releases the mutex before the log line is written.
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    m_iConnCloseFlag = flag;
  }
  if (flag == 1) SarnOutputString_i("SarnAppHandler::SetConnCloseFlag() set Connecttion close !");
}

int SarnAppHandler::GetConnCloseFlag() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
  return m_iConnCloseFlag;
}

// Runs again before each connect in ConnectMdpList, because the one connector serves plain and TLS
// entries alike.
void SarnAppHandler::SslSetup(bool secure) {
  if (!secure) {
    SARN_SSL_Option option;
    option.enable_ssl(false);
    // Set even for plain TCP: after a TLS entry the connector would otherwise carry that option
    // over to this one.
    m_Connector.set_ssl_option(option);
    return;
  }
  const std::string cfgFile = SarnGetDefaultCfgFile();
  if (ACE_OS::access(cfgFile.c_str(), F_OK) != 0) {
    SarnOutputLevelString(SARN_LOG_WARNING, "sarn.cfg not exist, not set ssl option.");
    // A secure entry never goes out in the clear: a connector still set
    // for plain TCP gets TLS with the default options (peer verified).
    if (!m_Connector.get_ssl_option().enable_ssl()) {
      SARN_SSL_Option option;
      option.enable_ssl(true);
      m_Connector.set_ssl_option(option);
    }
    return;
  }
  const std::string dir = m_pHost != nullptr ? m_pHost->SslCfgDir(cfgFile.c_str()) : std::string();
  SarnOutputFrmtString("SarnAppHandler::SarnAppHandler ssl config path is %s.", dir.c_str());
  SARN_SSL_Option option;
  option.initialize(dir, "option.xml");
  // Comes after initialize, so that nothing read from option.xml can leave TLS off.
  option.enable_ssl(true);
  if (!option.enable_auth_peer()) {
    // A process that asks for TLS refuses an MDP it cannot verify.
    SarnOutputLevelString(SARN_LOG_WARNING,
                          "SarnAppHandler::SslSetup, auth_peer=false in option.xml is not "
                          "followed: the MDP certificate is always verified.");
    option.enable_auth_peer(true);
  }
  // Logged after the overrides, so the text shows the values in effect, not those of the file.
  SarnOutputFrmtString(
      "option info: \n\tenable_auth_peer=%s\n\tenable_port_adapt=%s\n\tenable_ssl=%s\n"
      "\tenable_session_reuse=%s\n\tsession_timeout=%d\n\tversion=%s\n\tcipherlist=%s\n\n",
      option.enable_auth_peer() ? "true" : "false", option.enable_port_adapt() ? "true" : "false",
      option.enable_ssl() ? "true" : "false", option.enable_session_reuse() ? "true" : "false",
      option.get_session_timeout(), option.get_version(), option.get_cipherlist());
  m_Connector.set_ssl_option(option);
}

void SarnAppHandler::PrepareSocket() {
  const ACE_HANDLE handle = m_Stream.get_handle();
  // ReadInput relies on this: a read with nothing to fetch must fail with EWOULDBLOCK instead of
  // holding the reactor thread.
  ACE::set_flags(handle, ACE_NONBLOCK);
  // A frame goes out as two writes (header, body): without this the second
  // waits for the peer's delayed acknowledgement.
  int one = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Holds the write mutex from before the connect until the registration is answered, so other
// writers wait that long. The positive SARN_CONNECT_FAILED cannot be confused with RegToMDP's
// results, which are 0 or negative.
int SarnAppHandler::ConnectAndRegister(const MdpAddr_SSL& entry, unsigned char msgType,
                                       int* connectError) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_WriteMutex);
  // Drops what is left of a partial frame from the previous connection; it would otherwise be
  // joined to the first bytes of the new stream.
  m_Reader.Reset();
  // Raised before the attempt, so a failed connect changes the number too.
  ++m_uConnections;
  if (m_Connector.connect(m_Stream, entry.MdpAddr, nullptr) < 0) {
    *connectError = errno;
    return SARN_CONNECT_FAILED;
  }
  PrepareSocket();
  return RegToMDP(g_AppInstProcID, m_ucRegBody, msgType);
}

int SarnAppHandler::ConnectMdpList() {
  for (const MdpAddr_SSL& entry : g_lstMdpAddr) {
    char host[64] = {0};
    entry.MdpAddr.get_host_addr(host, sizeof(host));
    const int port = entry.MdpAddr.get_port_number();
    SarnOutputString_i(entry.bSSL != 0 ? "current process is security mode."
                                       : "current process is normal mode.");
    SslSetup(entry.bSSL != 0);
    SarnOutputString_i("InitProcessEnv,normal mode!\n");
    int connectError = 0;
    const int ret = ConnectAndRegister(entry, MSG_REG_REQ, &connectError);
    if (ret == SARN_CONNECT_FAILED) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Connect To MDP %s:%d Failure, ReloadFlag=%d!", host, port,
                           g_bSarnTmgrReloadIPFlag ? 1 : 0);
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Connect To MDP %s:%d: %s", host, port,
                          std::strerror(connectError));
      m_Stream.close();
      SetConnCloseFlag(1);
      continue;
    }
    if (ret != 0) {
      m_Stream.close();
      SetConnCloseFlag(1);
      // Matters for SARN_FAIL, which RegToMDP returns without recording; its other two failures
      // are already stored and are not replaced.
      StopForRegistration(ret);
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "Register To MDP %s:%d Failure, ReloadFlag=%d!", host, port,
                           g_bSarnTmgrReloadIPFlag ? 1 : 0);
      continue;
    }
    g_bMdpRegisteredOnce = true;
    SarnOutputFrmtString("Connect to MDP %s:%d Successful, ReloadFlag=%d!", host, port,
                         g_bSarnTmgrReloadIPFlag ? 1 : 0);
    SetConnCloseFlag(0);
    g_bSSLMode = entry.bSSL != 0;
    return 1;
  }
  return 0;
}

// The sender address of the registration: the IPv4 address of the host named
// by LOCALHOST_FIXSERVERNAME when SET_CONNECTION_WITHFIXIP_FLAG is set, as a
// host-order integer; 0 otherwise.
static unsigned int RegSenderFixIP() {
  const std::string flag = SARNCommonUtils::SARNgetenv("SET_CONNECTION_WITHFIXIP_FLAG");
  const std::string name = SARNCommonUtils::SARNgetenv("LOCALHOST_FIXSERVERNAME");
  // The flag counts as set with any non-empty text, even "0".
  if (flag.empty() || name.empty()) return 0;
  ACE_INET_Addr addr;
  if (addr.set(static_cast<unsigned short>(0), name.c_str(), 1, AF_INET) != 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "Register to MDP resolve sender fixIP %s fail.", name.c_str());
    return 0;
  }
  const unsigned int ip = addr.get_ip_address();
  SarnOutputFrmtString("Register to MDP set sender fixIP=%s:0x%x.", name.c_str(), ip);
  return ip;
}

void SarnAppHandler::StopForRegistration(int result) {
  int none = 0;
  // Stores only over 0: if -2 is already there, a later -1 leaves it alone.
  g_iRegStopResult.compare_exchange_strong(none, result);
  SetSarnAppExit(true);
}

// Sends one 58-byte frame, a 41-byte wire header and the 17-byte body, and reads an answer of the
// same size. The body is both input and output: on an answer it is overwritten.
int SarnAppHandler::RegToMDP(unsigned short procId, unsigned char* body, unsigned char msgType) {
  // Room for the header alone; the body is copied straight into the send buffer below.
  std::unique_ptr<CmdMSG> frame(new (CMDMSG_HEADLEN) CmdMSG);
  if (frame == nullptr) return SARN_FAIL;
  frame->Version = SARN_MSG_VERSION;
  // Only a re-registration presents the desk ID the process holds; a first one sends 0.
  frame->SenderDeskID = msgType == MSG_REREG_REQ ? g_AppInstDeskID : 0;
  frame->SenderProcHandle = g_AppInstProcHandle;
  frame->SenderProcID = procId;
  frame->ReceiverProcID = SARN_MDP_PROC_ID;
  frame->MsgType = msgType;
  frame->SenderCmdHandle = 1;
  frame->ReceiverCmdHandle = 1;
  frame->MsgLen = SARN_REG_BODY_LEN;
  SarnMsgHeaderToNetwork(frame.get());
  // The sender address goes out as the host-order integer, unconverted.
  frame->SenderProcIP = RegSenderFixIP();

  unsigned char buf[kRegFrameLen];
  CmdMSGStreamHeader wire;
  SarnMemHeaderToWire(*frame, &wire);
  std::memcpy(buf, &wire, CMDMSG_STREAM_HEADLEN);
  std::memcpy(buf + CMDMSG_STREAM_HEADLEN, body, SARN_REG_BODY_LEN);

  const ACE_Time_Value timeout(kRegTimeoutSec);
  int ret = m_Stream.send_n(buf, kRegFrameLen, 0, &timeout, nullptr);
  SarnOutputFrmtString("SarnAppHandler::RegToMDP send_n iMsgLen(%d) iRet(%d) errno(%d).",
                       kRegFrameLen, ret, errno);
  if (ret < 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "Send Register to MDP failure! errno is %d.", errno);
    return SARN_FAIL;
  }
  // Asks for exactly one answer, so frames that follow it stay in the stream for ReadInput.
  ret = m_Stream.recv_n(buf, kRegFrameLen, 0, &timeout, nullptr);
  if (ret <= 0) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "Receiver Register to MDP Failure! errno is %d.", errno);
    return SARN_FAIL;
  }
  // ReceiverProcHandle, big-endian at offset 11 of the wire header.
  const unsigned short handle = SarnGetBe16(buf + 11);
  std::memcpy(body, buf + CMDMSG_STREAM_HEADLEN, SARN_REG_BODY_LEN);

  // Big-endian: 00 01 00 00 is 65536 and passes, 00 00 80 00 is 32768 and fails. The global is
  // raised to 65535 even on failure, since RevCmdMsg subtracts the header length from it without a
  // check.
  g_ulMaxSARNMsgLen = SarnGetBe32(body + kRegMaxLenOffset);
  if (g_ulMaxSARNMsgLen < kMinMaxMsgLen) {
    g_ulMaxSARNMsgLen = kMinMaxMsgLen;
    SarnOutputString_i("MaxSARNMsgLen less than 64k!");
    return SARN_FAIL;
  }
  SarnOutputFrmtString("SARN message package max size is %u BYTES", g_ulMaxSARNMsgLen);

  // Stored before the flags are examined, so a refusal below leaves the new handle in place.
  g_AppInstProcHandle = handle;
  g_AppInstDeskID = 0;
  g_AppInstProcID = procId;
  SarnOutputFrmtString("Current process procid=%u, prochandle=%u.", procId, handle);

  const unsigned char flags = body[kRegFlagsOffset];
  // With flags 0x02 this refuses the process unless the host reports multiprocess mode; a null
  // host counts as single-process.
  if ((flags & kRegFlagSingleInstance) == 0 &&
      (m_pHost == nullptr || !m_pHost->IsMultiprocess())) {
    SarnOutputLevelString(SARN_LOG_ERROR, "Another instance is running!");
    SarnOutputLevelString(SARN_LOG_ERROR, "Force the whole application to exit!");
    StopForRegistration(SARN_ANOTHER_INSTANCE_IS_RUNNING);
    return SARN_ANOTHER_INSTANCE_IS_RUNNING;
  }
  // Multiprocess mode gives no exemption here: flags 0x01 pass the check above and are refused at
  // this one.
  if ((flags & kRegFlagHandleFree) == 0) {
    SarnOutputLevelString(SARN_LOG_ERROR, "Static ProcHandle is repeat!");
    SarnOutputLevelString(SARN_LOG_ERROR, "Force the whole application to exit!");
    StopForRegistration(SARN_STATIC_RROCHANDLE_IS_REPEAT);
    return SARN_STATIC_RROCHANDLE_IS_REPEAT;
  }
  return 0;
}
