// The connection handler against a test host, without the runtime: what an
// inbound frame asks of the host (pre-dispatch hook, inbound queue, the
// dispatch failure answer), the exit notice, counter queries and the loss of
// the connection.  The peer is a scripted MDP on 127.0.0.1.

#include "link/app_handler.h"

#include <ace/Reactor.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baseutil/baseutil.h"
#include "frame/codec.h"
#include "frame/identity.h"
#include "link/mdp_addr.h"
#include "support/link_test_host.h"
#include "support/scripted_mdp.h"
#include "support/testutil.h"

namespace {

using sarn_test::Be16;
using sarn_test::Be32;
using sarn_test::LinkTestHost;
using sarn_test::RegAnswer;
using sarn_test::ScriptedMdp;
using sarn_test::WireHeader;

// A frame as the peer writes it: header fields in host order, then the body
// (SenderModule, ReceiverModule, payload).
std::string PeerFrame(unsigned char type, unsigned int cmd, unsigned char senderModule,
                      unsigned char receiverModule, const std::string& payload = std::string(),
                      unsigned char commuFlag = 0) {
  CmdMSG head;
  std::memset(static_cast<void*>(&head), 0, sizeof(head));
  head.Version = SARN_MSG_VERSION;
  head.CommuFlag = commuFlag;
  head.SenderProcID = 4321;
  head.SenderProcHandle = 12;
  head.SenderCmdHandle = 33;
  head.ReceiverProcID = 1234;
  head.ReceiverProcHandle = 500;
  head.CmdCode = cmd;
  head.MsgType = type;
  head.MsgLen = static_cast<unsigned int>(2 + payload.size());
  std::string body;
  body.push_back(static_cast<char>(senderModule));
  body.push_back(static_cast<char>(receiverModule));
  return WireHeader(head) + body + payload;
}

class AppHandlerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSarnAppExit(false);
    g_ulMaxSARNMsgLen = 65535;
    g_AppInstProcID = 1234;
    g_AppInstProcHandle = 77;
    g_AppInstDeskID = 0;
    g_bReceiveSIGINT = false;
    g_lstMdpAddr.clear();
    MdpAddr_SSL entry;
    entry.MdpAddr.set(static_cast<unsigned short>(m_Peer.Port()), "127.0.0.1");
    g_lstMdpAddr.push_back(entry);
    m_pHandler = new SarnAppHandler(&m_Host, ACE_INET_Addr("127.0.0.1:9800"), false);
    m_Host.handler = m_pHandler;
    m_Peer.SetAnswer(RegAnswer(500, 0x03, 65535));
    ASSERT_EQ(1, m_pHandler->ConnectMdpList());
    ASSERT_EQ(0, m_Host.Reactor()->register_handler(m_pHandler, ACE_Event_Handler::READ_MASK));
  }
  void TearDown() override {
    m_Host.Reactor()->remove_handler(
        m_pHandler, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    delete m_pHandler;
    for (CmdMSG* frame : m_Host.TakeSent()) delete frame;
    g_lstMdpAddr.clear();
    g_bReceiveSIGINT = false;
    SetSarnAppExit(false);
  }

  // Writes bytes as the peer and lets the handler read them (bounded wait
  // for the input).
  void Deliver(const std::string& bytes) {
    m_Peer.SendLatest(bytes);
    const int fd = m_pHandler->get_handle();
    pollfd ready{fd, POLLIN, 0};
    ASSERT_GT(poll(&ready, 1, 10000), 0) << "no input for the handler";
    m_pHandler->handle_input(fd);
  }

  ScriptedMdp m_Peer;
  LinkTestHost m_Host;
  SarnAppHandler* m_pHandler = nullptr;
};

TEST_F(AppHandlerHostTest, InboundFramesPassTheHookIntoTheHostsQueue) {
  m_Host.OpenQueue(5);
  Deliver(PeerFrame(MSG_REQ, 700, 3, 5, "ab"));
  EXPECT_EQ(1, m_Host.hookCalls);
  CmdMSG* frame = m_Host.TakeInbound(5);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(700u, frame->CmdCode);
  EXPECT_EQ(4321, frame->SenderProcID);
  EXPECT_EQ(4u, frame->MsgLen);
  EXPECT_EQ(0, std::memcmp(frame->Body() + 2, "ab", 2));
  delete frame;

  // A frame the hook drops reaches no queue and is not answered.
  m_Host.passHook = false;
  Deliver(PeerFrame(MSG_REQ, 701, 3, 5));
  EXPECT_EQ(2, m_Host.hookCalls);
  EXPECT_EQ(nullptr, m_Host.TakeInbound(5));
  EXPECT_TRUE(m_Host.TakeSent().empty());
  EXPECT_EQ(0, SarnGetLiveFrameCount());
}

TEST_F(AppHandlerHostTest, AFrameForAnIdWithoutAQueueIsAnsweredThroughTheHost) {
  Deliver(PeerFrame(MSG_REQ, 702, 3, 9));
  std::vector<CmdMSG*> sent = m_Host.TakeSent();
  ASSERT_EQ(1u, sent.size());
  const SarnCmdMSG* rsp = static_cast<const SarnCmdMSG*>(sent[0]);
  EXPECT_EQ(MSG_DISPFAIL_RSP, rsp->MsgType);
  EXPECT_EQ(SARN_ERR_DISPFAIL, rsp->ErrCode);
  EXPECT_EQ(702u, rsp->CmdCode);
  // The handle MDP gave at registration (RegAnswer above).
  EXPECT_EQ(1234, rsp->SenderProcID);
  EXPECT_EQ(500, rsp->SenderProcHandle);
  EXPECT_EQ(4321, rsp->ReceiverProcID);
  EXPECT_EQ(12, rsp->ReceiverProcHandle);
  EXPECT_EQ(33, rsp->ReceiverCmdHandle);
  EXPECT_EQ(3, rsp->ReceiverModule);
  delete sent[0];
  EXPECT_EQ(0, SarnGetLiveFrameCount());
}

TEST_F(AppHandlerHostTest, ExitNoticeAndCounterQueryGoToTheHost) {
  Deliver(PeerFrame(MSG_EXIT, 0, 0, 0));
  EXPECT_EQ(1, m_Host.exitNotices);
  EXPECT_TRUE(SarnAppIsExit());
  EXPECT_TRUE(g_bReceiveSIGINT);
  SetSarnAppExit(false);

  // Counters off: the query is not answered.
  const std::string query = Be32(0) + std::string(1, '\x02') + std::string(1, '\x01');
  Deliver(PeerFrame(MSG_COUNTER_REQ, 800, 3, 0, query));
  EXPECT_TRUE(m_Host.TakeSent().empty());

  m_Host.countersEnabled = true;
  m_Host.UpdateCounter(2, 0x01020304);
  Deliver(PeerFrame(MSG_COUNTER_REQ, 800, 3, 0, query));
  std::vector<CmdMSG*> sent = m_Host.TakeSent();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(1u, m_Host.counterQueries.size());
  EXPECT_EQ(std::make_pair(2, 1), m_Host.counterQueries[0]);
  const SarnCmdMSG* rsp = static_cast<const SarnCmdMSG*>(sent[0]);
  EXPECT_EQ(MSG_COUNTER_RSP, rsp->MsgType);
  EXPECT_EQ(8u, rsp->MsgLen);
  EXPECT_EQ(Be32(0x01020304) + "\x02\x01",
            std::string(reinterpret_cast<const char*>(rsp->Payload()), 6));
  delete sent[0];
  EXPECT_EQ(0, SarnGetLiveFrameCount());
}

class CountingTimer : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    ++fired;
    return 0;
  }
  std::atomic<int> fired{0};
};

// Runs the host's reactor on this thread until done() holds, for at most 5 s.
template <typename Done>
bool RunReactorUntil(ACE_Reactor* reactor, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ACE_Time_Value slice(0, 20 * 1000);
    reactor->handle_events(&slice);
  }
  return true;
}

// A peer that stops in the middle of a frame (in the header, at its end, in
// the body) holds neither the reactor thread nor its timers; the frame is
// routed whole once the rest arrives.  A read that waited for the rest
// would be freed by the exit flag after 10 s and fail the test.
TEST_F(AppHandlerHostTest, AStalledPeerMidFrameHoldsNeitherTheReactorNorItsTimers) {
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = m_Host.OpenQueue(5);
  const std::string payload(1000, 'p');
  const std::string frame = PeerFrame(MSG_REQ, 703, 3, 5, payload);
  ACE_Reactor* reactor = m_Host.Reactor();
  CountingTimer timer;
  const long timerId = reactor->schedule_timer(&timer, nullptr, ACE_Time_Value(0, 10 * 1000),
                                               ACE_Time_Value(0, 10 * 1000));
  ASSERT_NE(-1, timerId);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::atomic<bool> stuck{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      stuck = true;
      SetSarnAppExit(true);
    }
  });

  for (size_t cut : {size_t{1}, size_t{40}, size_t{41}, size_t{43}, frame.size() - 1}) {
    m_Peer.SendLatest(frame.substr(0, cut));
    const int before = timer.fired;
    EXPECT_TRUE(RunReactorUntil(reactor, [&] { return timer.fired >= before + 3; }))
        << "timers stopped while the peer stalled at byte " << cut;
    EXPECT_EQ(0u, queue->message_count()) << "a frame routed before its last byte, cut " << cut;
    m_Peer.SendLatest(frame.substr(cut));
    EXPECT_TRUE(RunReactorUntil(reactor, [&] { return queue->message_count() > 0; }))
        << "the frame never completed, cut " << cut;
    CmdMSG* routed = m_Host.TakeInbound(5);
    ASSERT_NE(nullptr, routed) << "cut " << cut;
    EXPECT_EQ(703u, routed->CmdCode);
    ASSERT_EQ(2u + payload.size(), routed->MsgLen);
    EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(routed->Body()) + 2, payload.size()));
    delete routed;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  reactor->cancel_timer(timerId);
  EXPECT_FALSE(stuck) << "the reactor thread waited for the rest of a frame";
  EXPECT_EQ(0, m_pHandler->GetConnCloseFlag());
  EXPECT_EQ(0, SarnGetLiveFrameCount());
}

// zlib's compress() of data.
std::string Deflate(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &len, reinterpret_cast<const Bytef*>(data.data()),
           data.size());
  out.resize(len);
  return out;
}

TEST_F(AppHandlerHostTest, ACompressedFrameIsInflatedOrGoesOnFlaggedAndLogged) {
  m_Host.OpenQueue(5);
  const std::string plain(3000, 'a');
  // Payloads at most the largest frame less its 50 header bytes inflate.
  const std::string largest(65535 - 50, 'b');
  struct Case {
    const char* what;
    std::string payload;
    int ret;  // zlib's result when the frame cannot be inflated, else Z_OK
    std::string inflated;
  } cases[] = {
      {"a compressed payload", Deflate(plain), Z_OK, plain},
      {"the largest payload", Deflate(largest), Z_OK, largest},
      {"one byte more than a frame holds", Deflate(largest + "b"), Z_BUF_ERROR, ""},
      {"a bomb of 16 MiB", Deflate(std::string(16 << 20, '\0')), Z_BUF_ERROR, ""},
      {"not zlib", "plain text, not a zlib stream", Z_DATA_ERROR, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Deliver(PeerFrame(MSG_REQ, 700, 3, 5, c.payload, SARN_FLAG_COMPRESSED));
    const std::string out = testing::internal::GetCapturedStdout();
    CmdMSG* frame = m_Host.TakeInbound(5);
    ASSERT_NE(nullptr, frame) << c.what;
    const std::string payload(reinterpret_cast<const char*>(frame->Body()) + 2, frame->MsgLen - 2);
    if (c.ret == Z_OK) {
      EXPECT_EQ(0, frame->CommuFlag & SARN_FLAG_COMPRESSED) << c.what;
      EXPECT_TRUE(payload == c.inflated) << c.what;
    } else {
      // Routed as it came, for the task to see the flag and the payload.
      EXPECT_NE(0, frame->CommuFlag & SARN_FLAG_COMPRESSED) << c.what;
      EXPECT_TRUE(payload == c.payload) << c.what;
      EXPECT_NE(std::string::npos,
                out.find("SarnAppHandler::UncompressMSG error, ret=" + std::to_string(c.ret) +
                         ", srcLen=" + std::to_string(c.payload.size())))
          << c.what << ": " << out;
    }
    delete frame;
  }
  EXPECT_EQ(0, SarnGetLiveFrameCount());
}

TEST_F(AppHandlerHostTest, LossOfTheConnectionIsToldToTheHost) {
  EXPECT_EQ(0, m_Host.losses);
  m_Peer.CloseLatest();
  const int fd = m_pHandler->get_handle();
  pollfd ready{fd, POLLIN, 0};
  ASSERT_GT(poll(&ready, 1, 10000), 0);
  m_pHandler->handle_input(fd);
  EXPECT_EQ(1, m_Host.losses);
  EXPECT_EQ(1, m_pHandler->GetConnCloseFlag());
}

}  // namespace
