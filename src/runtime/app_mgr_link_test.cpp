// The connection handler against a scripted MDP on 127.0.0.1: the
// registration frame and its results, the receive watchdog, heartbeats,
// reconnection with the re-registration form, and a peer announcing an
// oversize frame.  Faults sarn-mdpd does not make; the traffic between real
// processes is covered by the integration tests.

#include "link/app_handler.h"

#include <ace/Reactor.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/codec.h"
#include "link/sys_task.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/app_mgr_link_host.h"
#include "runtime/config_internal.h"
#include "runtime/registry.h"
#include "sarn/link.h"
#include "baseutil/baseutil.h"
#include "support/scripted_mdp.h"
#include "support/testutil.h"

// Reaches the application manager's private parts for the tests.
class SarnAppMgrTestPeer {
 public:
  static void SetMultiProcess(SarnAppMgr& mgr, bool multi) { mgr.m_bMultiProcess = multi; }
  static ACE_Reactor* Reactor(SarnAppMgr& mgr) { return mgr.m_pReactor; }
  static SarnLinkHost* Host(SarnAppMgr& mgr) { return mgr.m_pLinkHost; }
  static void SetHandler(SarnAppMgr& mgr, SarnAppHandler* handler) { mgr.m_pHandler = handler; }
  static SarnSysTask* SysTask(SarnAppMgr& mgr) { return mgr.m_pSysTask; }
  static size_t SenderQueued(SarnAppMgr& mgr) {
    return mgr.m_pSysTask->msg_queue()->message_count();
  }
  static CmdMSG* SenderHead(SarnAppMgr& mgr) {
    ACE_Message_Block* mb = nullptr;
    ACE_Time_Value now(ACE_Time_Value::zero);
    if (mgr.m_pSysTask->getq(mb, &now) < 0) return nullptr;
    CmdMSG* frame = reinterpret_cast<CmdMSG*>(mb->base());
    mb->release();
    return frame;
  }
};

namespace {

using sarn_test::Be16;
using sarn_test::Be32;
using sarn_test::ReadFrame;
using sarn_test::RegAnswer;
using sarn_test::ScriptedMdp;
using sarn_test::WireHeader;

class CountingMonitor : public SarnMdpConnMon {
 public:
  void OnMdpConnBroken() override { ++broken; }
  void OnMdpConnResume() override { ++resumed; }
  std::atomic<int> broken{0};
  std::atomic<int> resumed{0};
};

class AppHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSarnAppExit(false);
    g_ulMaxSARNMsgLen = 65535;
    g_AppInstProcID = 1234;
    g_AppInstProcHandle = 77;
    g_AppInstDeskID = 0;
    g_bMdpRegisteredOnce = false;
    unsetenv("SET_CONNECTION_WITHFIXIP_FLAG");
    unsetenv("LOCALHOST_FIXSERVERNAME");
    m_pMgr = new SarnAppMgr;
    g_AppInstProcID = 1234;
    UsePeer(m_Peer.Port());
  }
  void TearDown() override {
    if (m_pHandler != nullptr) {
      SarnAppMgrTestPeer::Reactor(*m_pMgr)->remove_handler(
          m_pHandler, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
      // A reconnection registers the handler for SIGINT and SIGTERM too.
      SarnAppMgrTestPeer::Reactor(*m_pMgr)->remove_handler(SIGINT, nullptr, nullptr, -1);
      SarnAppMgrTestPeer::Reactor(*m_pMgr)->remove_handler(SIGTERM, nullptr, nullptr, -1);
    }
    delete m_pHandler;
    delete m_pMgr;
    g_lstMdpAddr.clear();
    g_ulMaxSARNMsgLen = 65535;
    SetSarnAppExit(false);
    EXPECT_EQ(0, SarnGetLiveFrameCount());
  }

  void UsePeer(int port) {
    g_lstMdpAddr.clear();
    MdpAddr_SSL entry;
    entry.MdpAddr.set(static_cast<unsigned short>(port), "127.0.0.1");
    g_lstMdpAddr.push_back(entry);
  }

  SarnAppHandler& Handler() {
    if (m_pHandler == nullptr) {
      m_pHandler = new SarnAppHandler(SarnAppMgrTestPeer::Host(*m_pMgr), ACE_INET_Addr("127.0.0.1:9800"), false);
    }
    return *m_pHandler;
  }

  // Connects and registers the handler with the reactor, as start-up does.
  void ConnectAndRegister() {
    m_Peer.SetAnswer(RegAnswer(500, 0x03, 65535, 0x5A));
    ASSERT_EQ(1, Handler().ConnectMdpList());
    ASSERT_EQ(0, SarnAppMgrTestPeer::Reactor(*m_pMgr)->register_handler(
                     m_pHandler, ACE_Event_Handler::READ_MASK));
  }

  // Runs handle_input once input waits on the handler's socket (bounded).  A
  // handle_input still blocked after 10 s has its socket shut down, so that
  // the test fails instead of hanging.
  void InputBounded() {
    const int fd = Handler().get_handle();
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) {
      ADD_FAILURE() << "no input for the handler";
      return;
    }
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool stuck = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!returned.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
        stuck = true;
        shutdown(fd, SHUT_RDWR);
      }
    });
    Handler().handle_input(fd);
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    returned.notify_one();
    watchdog.join();
    EXPECT_FALSE(stuck) << "handle_input blocked";
  }

  ScriptedMdp m_Peer;
  SarnAppMgr* m_pMgr = nullptr;
  SarnAppHandler* m_pHandler = nullptr;
};

TEST_F(AppHandlerTest, RegistrationFrameByteForByte) {
  m_Peer.SetAnswer(RegAnswer(500, 0x03, 70000));
  ASSERT_EQ(1, Handler().ConnectMdpList());
  ASSERT_TRUE(m_Peer.WaitRequests(1));
  const std::string expected = std::string("\x0a", 1) + Be32(0) + Be16(0) + Be16(0) + Be16(77) +
                               Be16(0) + Be16(1234) + Be16(2) + Be32(0) + "\x03" + Be16(0) +
                               std::string(1, '\0') + std::string(8, '\0') + Be16(1) + Be16(1) +
                               Be32(17) + std::string(17, '\0');
  ASSERT_EQ(58u, expected.size());
  EXPECT_EQ(expected, m_Peer.Requests()[0]);
  EXPECT_EQ(0, Handler().GetConnCloseFlag());
  EXPECT_EQ(500, g_AppInstProcHandle);
  EXPECT_EQ(70000u, g_ulMaxSARNMsgLen);
  EXPECT_TRUE(g_bMdpRegisteredOnce);
  EXPECT_FALSE(SarnAppIsExit());
}

TEST_F(AppHandlerTest, FixedSenderAddressFromEnvironment) {
  struct Case {
    const char* flag;
    const char* name;
    std::string sip;  // the four SenderProcIP bytes on the wire
  } cases[] = {
      {"1", "127.0.0.1", std::string("\x01\x00\x00\x7f", 4)},
      {"1", "", std::string(4, '\0')},
      {"", "127.0.0.1", std::string(4, '\0')},
  };
  m_Peer.SetAnswer(RegAnswer(500, 0x03, 65535));
  size_t n = 0;
  for (const Case& c : cases) {
    setenv("SET_CONNECTION_WITHFIXIP_FLAG", c.flag, 1);
    setenv("LOCALHOST_FIXSERVERNAME", c.name, 1);
    ASSERT_EQ(1, Handler().ConnectMdpList());
    ASSERT_TRUE(m_Peer.WaitRequests(++n));
    EXPECT_EQ(c.sip, m_Peer.Requests()[n - 1].substr(1, 4)) << c.flag << "/" << c.name;
  }
}

TEST_F(AppHandlerTest, RegistrationResults) {
  struct Case {
    const char* what;
    std::string answer;
    bool multiProcess;
    int connected;
    bool exit;
    unsigned int maxLen;
    const char* log;
  } cases[] = {
      {"accepted", RegAnswer(9, 0x03, 65535), false, 1, false, 65535, "Current process procid="},
      {"max below 64k", RegAnswer(9, 0x03, 65534), false, 0, true, 65535,
       "MaxSARNMsgLen less than 64k!"},
      {"other instance", RegAnswer(9, 0x02, 65535), false, 0, true, 65535,
       "Another instance is running!"},
      {"other instance allowed", RegAnswer(9, 0x02, 65535), true, 1, false, 65535,
       "Connect to MDP 127.0.0.1"},
      {"handle taken", RegAnswer(9, 0x01, 65535), true, 0, true, 65535,
       "Static ProcHandle is repeat!"},
      {"peer closes", "", false, 0, true, 65535, "Receiver Register to MDP Failure!"},
  };
  for (const Case& c : cases) {
    SetSarnAppExit(false);
    SarnAppMgrTestPeer::SetMultiProcess(*m_pMgr, c.multiProcess);
    m_Peer.SetAnswer(c.answer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.connected, Handler().ConnectMdpList()) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.connected == 1 ? 0 : 1, Handler().GetConnCloseFlag()) << c.what;
    EXPECT_EQ(c.exit, SarnAppIsExit()) << c.what;
    EXPECT_EQ(c.maxLen, g_ulMaxSARNMsgLen) << c.what;
    EXPECT_NE(std::string::npos, out.find(c.log)) << c.what << "\n" << out;
  }
}

TEST_F(AppHandlerTest, SecondAddressUsedWhenFirstRefuses) {
  const int closedPort = sarn_test::ClosedLoopbackPort();
  g_lstMdpAddr.clear();
  MdpAddr_SSL refused;
  refused.MdpAddr.set(static_cast<unsigned short>(closedPort), "127.0.0.1");
  MdpAddr_SSL good;
  good.MdpAddr.set(static_cast<unsigned short>(m_Peer.Port()), "127.0.0.1");
  g_lstMdpAddr.push_back(refused);
  g_lstMdpAddr.push_back(good);
  m_Peer.SetAnswer(RegAnswer(9, 0x03, 65535));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, Handler().ConnectMdpList());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Connect To MDP 127.0.0.1:" + std::to_string(closedPort) +
                                        " Failure, ReloadFlag=0!"));
  EXPECT_EQ(0, Handler().GetConnCloseFlag());
}

// The watchdog, heartbeats and reconnection, one tick at a time.
TEST_F(AppHandlerTest, WatchdogHeartbeatAndReconnection) {
  CountingMonitor mon;
  ASSERT_TRUE(m_pMgr->StartMdpConnMonitor(&mon));
  CountingMonitor second;
  EXPECT_FALSE(m_pMgr->StartMdpConnMonitor(&second));
  ConnectAndRegister();
  ASSERT_TRUE(m_Peer.WaitRequests(1));
  const std::string firstBody = RegAnswer(500, 0x03, 65535, 0x5A).substr(CMDMSG_STREAM_HEADLEN);
  const ACE_Time_Value now;

  // Tick 1 consumes the received flag; heartbeats go out every 18 ticks at
  // the head of the sender queue.
  for (int tick = 1; tick <= 18; ++tick) Handler().handle_timeout(now, nullptr);
  EXPECT_EQ(0u, SarnAppMgrTestPeer::SenderQueued(*m_pMgr));
  Handler().handle_timeout(now, nullptr);  // tick 19
  ASSERT_EQ(1u, SarnAppMgrTestPeer::SenderQueued(*m_pMgr));
  CmdMSG* beat = SarnAppMgrTestPeer::SenderHead(*m_pMgr);
  ASSERT_NE(nullptr, beat);
  EXPECT_EQ(MSG_HEARTBEAT, beat->MsgType);
  EXPECT_EQ(0u, beat->MsgLen);
  delete beat;

  // 360 ticks without a frame keep the link; the 361st declares it closed
  // and the tick reconnects with the re-registration form and the body the
  // first answer carried.
  for (int tick = 20; tick <= 361; ++tick) Handler().handle_timeout(now, nullptr);
  EXPECT_EQ(0, Handler().GetConnCloseFlag());
  EXPECT_EQ(1u, m_Peer.Requests().size());
  while (SarnAppMgrTestPeer::SenderQueued(*m_pMgr) > 0)
    delete SarnAppMgrTestPeer::SenderHead(*m_pMgr);
  Handler().handle_timeout(now, nullptr);  // tick 362: 361 ticks of silence
  ASSERT_TRUE(m_Peer.WaitRequests(2));
  const std::string rereg = m_Peer.Requests()[1];
  EXPECT_EQ(MSG_REREG_REQ, static_cast<unsigned char>(rereg[21]));  // wire offset of MsgType
  EXPECT_EQ(Be16(500), rereg.substr(9, 2));  // SenderProcHandle: the assigned handle
  EXPECT_EQ(firstBody, rereg.substr(CMDMSG_STREAM_HEADLEN));
  EXPECT_EQ(0, Handler().GetConnCloseFlag());
  EXPECT_EQ(1, mon.broken.load());
  EXPECT_EQ(1, mon.resumed.load());
  EXPECT_EQ(0, second.broken.load());

  // After StopMdpConnMonitor a loss calls nobody: a peer that closes in the
  // middle of a header breaks the link.
  m_pMgr->StopMdpConnMonitor();
  m_Peer.SendLatest(std::string(20, '\x01'));
  m_Peer.CloseLatest();
  // The partial header, then the end of the stream, each at its own report.
  for (int i = 0; i < 2 && Handler().GetConnCloseFlag() == 0; ++i) InputBounded();
  EXPECT_EQ(1, Handler().GetConnCloseFlag());
  EXPECT_EQ(1, mon.broken.load());
}

// A process that never registered registers at a tick with MsgType 3; with
// the reload switch on, the tick takes the addresses from sarn.cfg first.
TEST_F(AppHandlerTest, TickReloadsAddressesAndRegistersFirstTime) {
  sarn_test::TempSarnRoot root(
      "MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(m_Peer.Port()) + "\n");
  UsePeer(sarn_test::ClosedLoopbackPort());  // nobody listens there
  m_Peer.SetAnswer(RegAnswer(600, 0x03, 65535));
  EXPECT_EQ(0, Handler().ConnectMdpList());
  EXPECT_FALSE(g_bMdpRegisteredOnce);
  SarnSetReloadIPFlag(true);
  testing::internal::CaptureStdout();
  Handler().handle_timeout(ACE_Time_Value(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  SarnSetReloadIPFlag(false);
  ASSERT_TRUE(m_Peer.WaitRequests(1)) << out;
  EXPECT_EQ(MSG_REG_REQ, static_cast<unsigned char>(m_Peer.Requests()[0][21]));
  EXPECT_EQ(0, Handler().GetConnCloseFlag());
  EXPECT_TRUE(g_bMdpRegisteredOnce);
  EXPECT_NE(std::string::npos, out.find("ReConnect 127.0.0.1:" + std::to_string(m_Peer.Port()) +
                                        " to MDP Success, ReloadFlag=1!"))
      << out;
}

// A reload that fails keeps the addresses the process had, also when the
// configuration went bad after the list was emptied.
TEST_F(AppHandlerTest, FailedReloadKeepsTheAddressList) {
  sarn_test::TempSarnRoot root("MDPAddress = 127.0.0.1\nMDPTrustPort = nosuchservice\n");
  m_Peer.SetAnswer(RegAnswer(600, 0x03, 65535));
  SarnSetReloadIPFlag(true);
  testing::internal::CaptureStdout();
  Handler().handle_timeout(ACE_Time_Value(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  SarnSetReloadIPFlag(false);
  EXPECT_NE(std::string::npos, out.find("Reconnect: Read MDPIP and Port fail.")) << out;
  ASSERT_EQ(1u, g_lstMdpAddr.size());
  EXPECT_EQ(m_Peer.Port(), g_lstMdpAddr.front().MdpAddr.get_port_number());
  EXPECT_EQ(0, Handler().GetConnCloseFlag()) << out;
}

TEST_F(AppHandlerTest, OversizeFrameDropsTheConnection) {
  CountingMonitor mon;
  ASSERT_TRUE(m_pMgr->StartMdpConnMonitor(&mon));
  ConnectAndRegister();
  const unsigned int limit = g_ulMaxSARNMsgLen - CMDMSG_HEADLEN;

  // The largest body accepted: a type 5 frame, read whole and freed.
  CmdMSG head;
  std::memset(static_cast<void*>(&head), 0, sizeof(head));
  head.Version = SARN_MSG_VERSION;
  head.MsgType = MSG_MDP_NOTICE;
  head.MsgLen = limit;
  m_Peer.SendLatest(WireHeader(head) + std::string(limit, 'x'));
  InputBounded();
  EXPECT_EQ(0, Handler().GetConnCloseFlag());
  EXPECT_EQ(0, mon.broken.load());

  // One byte more: the connection goes, the peer sees it closed.  A request
  // has module bytes the trace of the refused header would show.
  head.MsgType = MSG_REQ;
  head.MsgLen = limit + 1;
  m_Peer.SendLatest(WireHeader(head));
  testing::internal::CaptureStdout();
  InputBounded();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            out.find("SarnAppHandler::RevCmdMsg iMsgLen > " + std::to_string(limit) +
                     ", iMsgLen = " + std::to_string(limit + 1)));
  EXPECT_EQ(1, Handler().GetConnCloseFlag());
  EXPECT_EQ(1, mon.broken.load());
  EXPECT_TRUE(m_Peer.LatestClosed());
  m_pMgr->StopMdpConnMonitor();
}

// Puts a frame of type and body length on the sender queue, in network
// order as the send path leaves it.
void QueueForSender(SarnAppMgr& mgr, unsigned char type, unsigned int cmd, unsigned int len) {
  CmdMSG* f = new (CMDMSG_HEADLEN + len) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = type;
  f->CmdCode = cmd;
  f->ReceiverProcID = SARN_MDP_PROC_ID;
  f->MsgLen = len;
  SarnMsgHeaderToNetwork(f);
  ACE_Message_Block* mb = new ACE_Message_Block(reinterpret_cast<char*>(f), CMDMSG_HEADLEN + len, 0);
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = SarnAppMgrTestPeer::SysTask(mgr)->msg_queue();
  queue->high_water_mark(102400000);  // as start-up sets it
  queue->low_water_mark(102400000);
  ACE_Time_Value now(ACE_Time_Value::zero);
  if (queue->enqueue_tail(mb, &now) < 0) {
    ADD_FAILURE() << "sender queue full";
    delete f;
    mb->release();
  }
}

// Ends a running sender thread: the exit flag, then a wake-up frame at the
// head of its queue, as the shutdown does.  The wake-up frame is a counter
// query, which the sender never counts whether or not it writes it.  False
// when the thread did not end.
bool StopSender(SarnAppMgr& mgr) {
  SetSarnAppExit(true);
  CmdMSG* wake = new (CMDMSG_HEADLEN) CmdMSG;
  wake->MsgType = MSG_COUNTER_REQ;
  ACE_Message_Block* mb = new ACE_Message_Block(reinterpret_cast<char*>(wake), CMDMSG_HEADLEN, 0);
  SarnAppMgrTestPeer::SysTask(mgr)->ungetq(mb);
  return sarn_test::WaitUntil([&] { return SarnAppMgrTestPeer::SysTask(mgr)->thr_count() == 0; });
}

// A frame whose write failed goes back to the head of the queue and out
// first on the next connection; a counter answer leaves as MsgType 7 and is
// never counted, also when its first write failed.
TEST_F(AppHandlerTest, FailedWriteIsRetriedOnTheNextConnection) {
  g_bSarnCounterEnable = true;
  ConnectAndRegister();
  SarnAppMgrTestPeer::SetHandler(*m_pMgr, m_pHandler);
  m_pMgr->GetCounterValue(2, 1);
  // The peer resets the connection; the socket shows it before anything is
  // written.
  const int fd = Handler().get_handle();
  m_Peer.ResetLatest();
  pollfd reset{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&reset, 1, 10000));
  QueueForSender(*m_pMgr, MSG_COUNTER_RSP, 0x77, 8);
  QueueForSender(*m_pMgr, MSG_REQ, 0x66, 2);
  ASSERT_EQ(0, SarnAppMgrTestPeer::SysTask(*m_pMgr)->open());
  EXPECT_TRUE(sarn_test::WaitUntil([&] { return Handler().GetConnCloseFlag() == 1; }));
  EXPECT_EQ(2u, SarnAppMgrTestPeer::SenderQueued(*m_pMgr));

  Handler().handle_timeout(ACE_Time_Value(), nullptr);  // reconnects
  ASSERT_TRUE(m_Peer.WaitRequests(2));
  const int peer = m_Peer.LatestFd();
  const std::string first = ReadFrame(peer);
  const std::string second = ReadFrame(peer);
  ASSERT_EQ(CMDMSG_STREAM_HEADLEN + 8, first.size());
  EXPECT_EQ(MSG_RSP, static_cast<unsigned char>(first[21]));  // wire offset of MsgType
  EXPECT_EQ(Be32(0x77), first.substr(17, 4));                 // CmdCode
  ASSERT_EQ(CMDMSG_STREAM_HEADLEN + 2, second.size());
  EXPECT_EQ(Be32(0x66), second.substr(17, 4));
  EXPECT_TRUE(StopSender(*m_pMgr));
  SarnAppMgrTestPeer::SysTask(*m_pMgr)->wait();
  // The request alone: not the counter answer.
  EXPECT_EQ(1u, m_pMgr->GetCounterValue(2, 0));
  SarnAppMgrTestPeer::SetHandler(*m_pMgr, nullptr);
  g_bSarnCounterEnable = false;
}

// A peer that stops reading holds the sender thread in a write; the exit
// flag still ends it.
TEST_F(AppHandlerTest, ExitEndsASenderStuckInAWrite) {
  ConnectAndRegister();
  SarnAppMgrTestPeer::SetHandler(*m_pMgr, m_pHandler);
  // Frames far larger than what the two socket buffers hold.
  int small = 16384;
  setsockopt(Handler().get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(m_Peer.LatestFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  const unsigned int kLen = 2 * 1024 * 1024;
  g_ulMaxSARNMsgLen = 2 * kLen;
  QueueForSender(*m_pMgr, MSG_HEARTBEAT, 0, kLen);
  QueueForSender(*m_pMgr, MSG_HEARTBEAT, 0, kLen);
  ASSERT_EQ(0, SarnAppMgrTestPeer::SysTask(*m_pMgr)->open());
  // The first frame taken can never be written whole.
  ASSERT_TRUE(
      sarn_test::WaitUntil([&] { return SarnAppMgrTestPeer::SenderQueued(*m_pMgr) == 1; }));
  const bool ended = StopSender(*m_pMgr);
  EXPECT_TRUE(ended);
  if (!ended) m_Peer.CloseLatest();  // frees the thread, so the test ends
  SarnAppMgrTestPeer::SysTask(*m_pMgr)->wait();
  EXPECT_EQ(0, Handler().GetConnCloseFlag());  // given up at exit, not torn down
  SarnAppMgrTestPeer::SetHandler(*m_pMgr, nullptr);
}

// A peer that stops in the middle of a frame holds the reactor thread in the
// read; the exit flag still ends it.
TEST_F(AppHandlerTest, ExitEndsAReadOfAnUnfinishedFrame) {
  ConnectAndRegister();
  m_Peer.SendLatest(std::string(20, '\x01'));
  std::atomic<bool> returned{false};
  std::thread reactor([&] {
    Handler().handle_input(Handler().get_handle());
    returned = true;
  });
  SetSarnAppExit(true);
  const bool ended = sarn_test::WaitUntil([&] { return returned.load(); });
  EXPECT_TRUE(ended);
  if (!ended) m_Peer.CloseLatest();  // frees the thread, so the test ends
  reactor.join();
}

// Where inbound frames go: the version check, task manager 0 for Version 0,
// the reply queues of task id 22.
TEST_F(AppHandlerTest, RoutingOfInboundFrames) {
  ConnectAndRegister();
  ACE_Message_Queue<ACE_MT_SYNCH>* queue0 = new ACE_Message_Queue<ACE_MT_SYNCH>;
  ASSERT_EQ(nullptr, g_TaskmgrMsgQueue[0]);
  g_TaskmgrMsgQueue[0] = queue0;
  struct Case {
    const char* what;
    unsigned char version;
    unsigned char type;
    unsigned short rch;
    std::string body;
    size_t queued;    // frames in task manager 0's queue afterwards
    const char* log;  // a line the frame causes
  } cases[] = {
      {"notice", SARN_MSG_VERSION, MSG_MDP_NOTICE, 0, "", 0, "ProcessFrame,SPID=7,SCH=3,CMD=99"},
      {"version 12", 12, MSG_REQ, 0, std::string("\x01\x00", 2), 0,
       "SarnAppHandler::HandleDispatch Protocol version error!"},
      {"version 0 ignores the body", SARN_MSG_VERSION_RAW, MSG_REQ, 0, std::string("\x09\x09", 2),
       1, "ProcessFrame,SPID=7"},
      {"module 0", SARN_MSG_VERSION, MSG_REQ, 0, std::string("\x09\x00", 2), 2,
       "ProcessFrame,SPID=7"},
      {"reply without a waiting caller", SARN_MSG_VERSION, MSG_RSP, 22, std::string("\x00\x03", 2),
       2, "ProcessFrame, CMD=99, task queue ID=3, task ID=22, not found msg queue!"},
  };
  // "ProcessFrame,..." is a debug line.
  sarn_test::ScopedLogLevel debug(SARN_LOG_DEBUG);
  for (const Case& c : cases) {
    CmdMSG head;
    std::memset(static_cast<void*>(&head), 0, sizeof(head));
    head.Version = c.version;
    head.MsgType = c.type;
    head.SenderProcID = 7;
    head.SenderCmdHandle = 3;
    head.ReceiverCmdHandle = c.rch;
    head.CmdCode = 99;
    head.MsgLen = static_cast<unsigned int>(c.body.size());
    m_Peer.SendLatest(WireHeader(head) + c.body);
    testing::internal::CaptureStdout();
    InputBounded();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(c.log)) << c.what << "\n" << out;
    EXPECT_EQ(c.queued, queue0->message_count()) << c.what;
    EXPECT_EQ(0, Handler().GetConnCloseFlag()) << c.what;
  }
  g_TaskmgrMsgQueue[0] = nullptr;
  for (ACE_Message_Block* mb = nullptr; queue0->message_count() > 0;) {
    ACE_Time_Value now(ACE_Time_Value::zero);
    if (queue0->dequeue_head(mb, &now) < 0) break;
    delete reinterpret_cast<CmdMSG*>(mb->base());
    mb->release();
  }
  delete queue0;
}

// An answer from MDP in wire form.
std::string MdpAnswer(unsigned char type, unsigned int cmd, unsigned short err,
                      const std::string& payload) {
  CmdMSG head;
  std::memset(static_cast<void*>(&head), 0, sizeof(head));
  head.Version = SARN_MSG_VERSION_QUERY;
  head.MsgType = type;
  head.CmdCode = cmd;
  head.ErrCode = err;
  head.SenderProcID = SARN_MDP_PROC_ID;
  head.MsgLen = static_cast<unsigned int>(2 + payload.size());
  return WireHeader(head) + std::string(2, '\0') + payload;
}

// Exchanges before the event loop: the request goes out on the socket and
// the answer is read there, frames of other commands skipped.
class DirectExchangeTest : public AppHandlerTest {
 protected:
  void SetUp() override {
    AppHandlerTest::SetUp();
    ConnectAndRegister();
    SarnAppMgrTestPeer::SetHandler(*m_pMgr, m_pHandler);
  }
  void TearDown() override {
    SarnAppMgrTestPeer::SetHandler(*m_pMgr, nullptr);
    AppHandlerTest::TearDown();
  }
  // Runs call while the peer reads one request and writes the replies; the
  // request as the peer read it.
  std::string Exchange(const std::vector<std::string>& replies, const std::function<void()>& call) {
    const int fd = m_Peer.LatestFd();
    std::string request;
    std::thread peer([&] {
      request = ReadFrame(fd);
      for (const std::string& r : replies) {
        if (write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) return;
      }
    });
    call();
    peer.join();
    return request;
  }
};

TEST_F(DirectExchangeTest, RegistrationRequestRecord) {
  RegReqFrame req = {0x11,   0x2233, 0x4455, 0x6677, 0x8899,
                     0xAABB, 0xCCDD, 0xEE,   0x0102, 0x03040506};
  RespToRegFrame* resp = nullptr;
  int result = 0;
  const std::string sent = Exchange(
      {MdpAnswer(MSG_RSP, 999, 0, "xx"), MdpAnswer(MSG_RSP, 0, 0, std::string("\xab\xcd", 2))},
      [&] { result = m_pMgr->SarnSendRegReqMsgToMDP(40, &req, resp, 10); });
  ASSERT_EQ(1, result);
  ASSERT_NE(nullptr, resp);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&resp->usResult);
  EXPECT_EQ(0xAB, raw[0]);
  EXPECT_EQ(0xCD, raw[1]);
  delete resp;
  ASSERT_EQ(CMDMSG_STREAM_HEADLEN + 22, sent.size());
  EXPECT_EQ(SARN_MSG_VERSION, static_cast<unsigned char>(sent[0]));
  EXPECT_EQ(40, static_cast<unsigned char>(sent[21]));
  EXPECT_EQ(Be16(500), sent.substr(9, 2));    // SenderProcHandle
  EXPECT_EQ(Be16(1234), sent.substr(13, 2));  // SenderProcID
  EXPECT_EQ(std::string(2, '\0'), sent.substr(CMDMSG_STREAM_HEADLEN, 2));
  EXPECT_EQ(std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\x01\x02"
                        "\x03\x04\x05\x06",
                        20),
            sent.substr(CMDMSG_STREAM_HEADLEN + 2));
  EXPECT_EQ(htons(0x2233), req.usField2);  // the record is left in network order
  EXPECT_EQ(htonl(0x03040506), req.ulField10);
}

TEST_F(DirectExchangeTest, ProcessHandleAnswers) {
  struct Case {
    const char* what;
    std::string payload;
    int result;
    std::map<std::string, std::list<unsigned short>> handles;
  } cases[] = {
      {"one address, two handles",
       Be32(3) + "1.2" + Be16(2) + Be16(10) + Be16(11),
       13,
       {{"1.2", {10, 11}}}},
      {"address longer than the payload", Be32(100) + "1.2" + Be16(1) + Be16(10), -1, {}},
      {"more handles than bytes", Be32(3) + "1.2" + Be16(3) + Be16(10), -1, {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::list<unsigned short>> handles = {{"stale", {1}}};
    int result = 0;
    const std::string sent = Exchange({MdpAnswer(MSG_RSP, SARN_MDP_CMD_PROC_HANDLES, 0, c.payload)},
                                      [&] { result = m_pMgr->GetProcHandleByProcId(77, handles); });
    EXPECT_EQ(c.result, result) << c.what;
    if (c.result > 0) handles.erase("stale");
    EXPECT_EQ(c.handles, handles) << c.what;
    EXPECT_EQ(MSG_MDP_QUERY, static_cast<unsigned char>(sent[21])) << c.what;
    EXPECT_EQ(Be16(77), sent.substr(CMDMSG_STREAM_HEADLEN + 2)) << c.what;
  }
}

TEST_F(DirectExchangeTest, DispatchFailureEndsTheWait) {
  std::list<_MDPCONINFO> conns;
  int result = 0;
  testing::internal::CaptureStdout();
  Exchange({MdpAnswer(MSG_DISPFAIL_RSP, SARN_MDP_CMD_CONN_INFO, SARN_ERR_DISPFAIL, "")},
           [&] { result = m_pMgr->GetMdpConInfo(77, conns); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(conns.empty());
  EXPECT_NE(std::string::npos, out.find("get dispatch failure message , SARN message ErrCode = 4"));
  // The connection stays: a query answered afterwards succeeds.
  Exchange({MdpAnswer(MSG_RSP, SARN_MDP_CMD_CONN_INFO, 0, Be32(2) + Be32(5) + "a:1/2")},
           [&] { result = m_pMgr->GetMdpConInfo(77, conns); });
  EXPECT_EQ(2, result);
  ASSERT_EQ(1u, conns.size());
  EXPECT_EQ("a:1/2", conns.front().strInfo);
}

// A request the peer takes only in part before the time-out leaves half a
// frame on the wire: the connection goes.
TEST_F(DirectExchangeTest, PartlyWrittenRequestDropsTheConnection) {
  int small = 16384;
  setsockopt(Handler().get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(m_Peer.LatestFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  const unsigned int kLen = 2 * 1024 * 1024;  // far more than the buffers hold
  g_ulMaxSARNMsgLen = 2 * kLen;
  CmdMSG* req = new (CMDMSG_HEADLEN + kLen) CmdMSG;
  req->Version = SARN_MSG_VERSION_QUERY;
  req->MsgType = MSG_MDP_QUERY;
  req->CmdCode = 4242;
  req->MsgLen = kLen;
  CmdMSG* resp = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, m_pMgr->SarnSendSynMsgToMDP(req, resp, 1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nullptr, resp);
  EXPECT_NE(std::string::npos, out.find("Send Sync Msg CMD=4242 to MDP Fail")) << out;
  EXPECT_EQ(1, Handler().GetConnCloseFlag());
  EXPECT_EQ(ACE_INVALID_HANDLE, Handler().get_handle());
}

// The queued exchange on its own: the request taken from the sender queue,
// answers put into its reply queue as the receive path does.
class QueuedExchangeTest : public AppHandlerTest {
 protected:
  // A host-order answer to the queue id, as the receive path leaves it.
  static CmdMSG* Answer(unsigned int cmd, unsigned char type, unsigned short err,
                        unsigned char queueId) {
    CmdMSG* f = new (CMDMSG_HEADLEN + 2) CmdMSG;
    f->Version = SARN_MSG_VERSION_QUERY;
    f->MsgType = type;
    f->CmdCode = cmd;
    f->ErrCode = err;
    f->ReceiverCmdHandle = 22;
    f->MsgLen = 2;
    f->Body()[1] = queueId;
    return f;
  }
  // Runs one exchange of a CmdCode 777 request from module 9, task 4; the
  // answers are put into the reply queue once the request is queued.
  int Run(const std::vector<std::pair<unsigned char, unsigned short>>& answers, CmdMSG** out) {
    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    req->MsgType = MSG_MDP_QUERY;
    req->CmdCode = 777;
    req->SenderCmdHandle = 4;
    req->SenderModule = 9;
    req->MsgLen = 2;
    CmdMSG* resp = nullptr;
    int result = -1;
    std::thread caller([&] {
      result = SarnAppMgrTestPeer::SysTask(*m_pMgr)->SendNotBaseTaskSyncMsg(req, resp, 1, 5);
    });
    EXPECT_TRUE(
        sarn_test::WaitUntil([&] { return SarnAppMgrTestPeer::SenderQueued(*m_pMgr) > 0; }));
    CmdMSG* sent = SarnAppMgrTestPeer::SenderHead(*m_pMgr);
    const unsigned char queueId = sent->Body()[0];
    EXPECT_EQ(22, ntohs(sent->SenderCmdHandle));
    EXPECT_EQ(777u, ntohl(sent->CmdCode));
    delete sent;
    ACE_Message_Queue<ACE_MT_SYNCH>* queue = SarnFindNotBaseTaskQueue(queueId);
    EXPECT_NE(nullptr, queue);
    for (const auto& a : answers) {
      CmdMSG* f = Answer(a.first == MSG_RSP ? 777 : 778, MSG_RSP, a.second, queueId);
      ACE_Message_Block* mb =
          new ACE_Message_Block(reinterpret_cast<char*>(f), CMDMSG_HEADLEN + 2, 0);
      if (queue == nullptr || queue->enqueue_tail(mb) < 0) {
        delete f;
        mb->release();
      }
    }
    caller.join();
    *out = resp;
    return result;
  }
};

TEST_F(QueuedExchangeTest, AnswersAndRefusals) {
  struct Case {
    const char* what;
    // MSG_RSP: an answer with the request's CmdCode; anything else: another
    // command, set aside.  Second: its ErrCode.
    std::vector<std::pair<unsigned char, unsigned short>> answers;
    int result;
  } cases[] = {
      {"answer after another command's frame", {{0, 0}, {MSG_RSP, 0}}, 1},
      {"answer with ErrCode 5", {{MSG_RSP, 5}}, 0},
  };
  for (const Case& c : cases) {
    CmdMSG* resp = nullptr;
    EXPECT_EQ(c.result, Run(c.answers, &resp)) << c.what;
    if (c.result == 1) {
      ASSERT_NE(nullptr, resp) << c.what;
      EXPECT_EQ(4, resp->ReceiverCmdHandle) << c.what;  // the caller's own again
      EXPECT_EQ(9, resp->Body()[1]) << c.what;
    } else {
      EXPECT_EQ(nullptr, resp) << c.what;
    }
    delete resp;
  }
}

}  // namespace
