// The sender against a scripted MDP on 127.0.0.1, run by a test host: many
// threads send at once, so that some frames are written by the sending
// thread itself, some queued for the sender thread and some begun by one and
// finished by the other; every frame must reach the peer whole, once, and
// in its thread's order.

#include "link/sys_task.h"

#include <ace/OS_NS_sys_time.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "baseutil/baseutil.h"
#include "frame/codec.h"
#include "frame/frame_block.h"
#include "link/app_handler.h"
#include "link/mdp_addr.h"
#include "support/link_test_host.h"
#include "support/scripted_mdp.h"
#include "support/testutil.h"

namespace {

using sarn_test::LinkTestHost;
using sarn_test::ReadFrame;
using sarn_test::RegAnswer;
using sarn_test::ScriptedMdp;

// A frame of sender thread t, number n: CmdCode t << 24 | n, a body whose
// bytes follow from both, in network order as the send path hands it on.
ACE_Message_Block* NumberedFrame(unsigned int t, unsigned int n, unsigned int bodyLen) {
  CmdMSG* f = new (CMDMSG_HEADLEN + bodyLen) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = MSG_REQ;
  f->ReceiverProcID = SARN_MDP_PROC_ID;
  f->CmdCode = t << 24 | n;
  f->MsgLen = bodyLen;
  for (unsigned int i = 0; i < bodyLen; ++i) f->Body()[i] = static_cast<unsigned char>(t + n + i);
  ACE_Message_Block* mb = SarnNewFrameBlock(f);  // sized from the host-order MsgLen
  SarnMsgHeaderToNetwork(f);
  return mb;
}

// Sizes that make the socket full now and then: most small, some near the
// largest written directly, one far beyond it.
unsigned int BodyLen(unsigned int n) {
  if (n % 97 == 0) return 200000;
  if (n % 13 == 0) return 60000;
  return 10 + n % 300;
}

class SysTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSarnAppExit(false);
    m_ulSavedMax = g_ulMaxSARNMsgLen;
    m_lLiveAtStart = SarnGetLiveFrameCount();
    g_ulMaxSARNMsgLen = 65535;
    g_lstMdpAddr.clear();
    MdpAddr_SSL entry;
    entry.MdpAddr.set(static_cast<unsigned short>(m_Peer.Port()), "127.0.0.1");
    g_lstMdpAddr.push_back(entry);
    m_pHandler = new SarnAppHandler(&m_Host, ACE_INET_Addr("127.0.0.1:9800"), false);
    m_Host.handler = m_pHandler;
    m_Peer.SetAnswer(RegAnswer(500, 0x03, 1024 * 1024));
    ASSERT_EQ(1, m_pHandler->ConnectMdpList());
    m_pSender = new SarnSysTask(&m_Host, m_Host.ThreadManager());
    m_Host.sender = m_pSender;
    // As start-up sets them.
    m_pSender->msg_queue()->high_water_mark(102400000);
    m_pSender->msg_queue()->low_water_mark(102400000);
  }
  void TearDown() override {
    if (m_pSender != nullptr && m_pSender->thr_count() > 0) StopSender();
    delete m_pSender;
    delete m_pHandler;
    g_lstMdpAddr.clear();
    g_ulMaxSARNMsgLen = m_ulSavedMax;
    SetSarnAppExit(false);
    EXPECT_EQ(m_lLiveAtStart, SarnGetLiveFrameCount()) << "frames leaked or freed twice";
  }

  // The exit flag and a wake-up frame at the head of the queue, as the
  // shutdown does; false when the thread did not end.
  bool StopSender() {
    SetSarnAppExit(true);
    CmdMSG* wake = new (CMDMSG_HEADLEN) CmdMSG;
    wake->MsgType = MSG_COUNTER_REQ;
    m_pSender->ungetq(SarnNewFrameBlock(wake));
    const bool ended = sarn_test::WaitUntil([&] { return m_pSender->thr_count() == 0; });
    m_pSender->wait();
    return ended;
  }

  unsigned int m_ulSavedMax = 0;
  long m_lLiveAtStart = 0;
  ScriptedMdp m_Peer;
  LinkTestHost m_Host;
  SarnAppHandler* m_pHandler = nullptr;
  SarnSysTask* m_pSender = nullptr;
};

TEST_F(SysTaskTest, FramesOfEachThreadKeepTheirOrderUnderDirectAndQueuedSends) {
  // Small socket buffers on both sides fill up often.
  int small = 32 * 1024;
  setsockopt(m_pHandler->get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const int peer = m_Peer.LatestFd();
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_EQ(0, m_pSender->open());

  const unsigned int kThreads = 4, kFrames = 400;
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (unsigned int t = 1; t <= kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (unsigned int n = 0; n < kFrames && !SarnAppIsExit(); ++n) {
        ACE_Message_Block* mb = NumberedFrame(t, n, BodyLen(n));
        // Now and then the queue runs empty, and the next frame may go out
        // on this thread.
        if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(5);
        if (m_pSender->Send(mb, &deadline) != 0) {
          ++refused;
          delete SarnBlockFrame(mb);
          mb->release();
        }
      }
    });
  }
  // The peer reads every frame, now and then pausing so that writers find
  // the connection full.
  std::map<unsigned int, unsigned int> next;
  size_t frames = 0;
  std::string failure;
  while (frames < kThreads * kFrames && failure.empty()) {
    if (frames % 500 == 250) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string bytes = ReadFrame(peer);
    if (bytes.empty()) {
      failure = "the peer read no frame after " + std::to_string(frames);
      break;
    }
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, bytes.data(), sizeof(wire));
    const unsigned int cmd = ntohl(wire.CmdCode);
    const unsigned int t = cmd >> 24, n = cmd & 0xFFFFFF;
    if (t < 1 || t > kThreads || n != next[t]) {
      failure = "thread " + std::to_string(t) + " frame " + std::to_string(n) + " where " +
                std::to_string(next[t]) + " was due";
      break;
    }
    ++next[t];
    const unsigned int len = BodyLen(n);
    if (bytes.size() != CMDMSG_STREAM_HEADLEN + len) {
      failure = "frame " + std::to_string(cmd) + " has " + std::to_string(bytes.size()) + " bytes";
      break;
    }
    for (unsigned int i = 0; i < len; ++i) {
      if (static_cast<unsigned char>(bytes[CMDMSG_STREAM_HEADLEN + i]) !=
          static_cast<unsigned char>(t + n + i)) {
        failure = "frame " + std::to_string(cmd) + " body byte " + std::to_string(i);
        break;
      }
    }
    ++frames;
  }
  if (!failure.empty()) SetSarnAppExit(true);  // frees writers waiting for the peer
  for (std::thread& s : senders) s.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(0, refused.load());
  EXPECT_TRUE(StopSender());
  // Every frame written once, none counted twice.
  EXPECT_EQ(static_cast<long>(kThreads * kFrames), m_Host.Counter(2));
  EXPECT_EQ(0, m_pHandler->GetConnCloseFlag());
}

// With nothing queued and an idle connection a frame leaves on the sending
// thread: no sender thread runs here, and the peer still gets it.
TEST_F(SysTaskTest, AnIdleConnectionTakesAFrameFromTheSendingThread) {
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(5);
  ASSERT_EQ(0, m_pSender->Send(NumberedFrame(1, 7, 100), &deadline));
  EXPECT_EQ(0u, m_pSender->msg_queue()->message_count());
  const std::string bytes = ReadFrame(m_Peer.LatestFd());
  ASSERT_EQ(CMDMSG_STREAM_HEADLEN + 100, bytes.size());
  CmdMSGStreamHeader wire;
  std::memcpy(&wire, bytes.data(), sizeof(wire));
  EXPECT_EQ(1u << 24 | 7u, ntohl(wire.CmdCode));
  EXPECT_EQ(1, m_Host.Counter(2));

  // A frame behind a queued one waits its turn in the queue.
  ASSERT_NE(-1, m_pSender->putq(NumberedFrame(1, 8, 10)));
  ASSERT_EQ(0, m_pSender->Send(NumberedFrame(1, 9, 10), &deadline));
  EXPECT_EQ(2u, m_pSender->msg_queue()->message_count());
  ASSERT_EQ(0, m_pSender->open());
  for (unsigned int n : {8u, 9u}) {
    const std::string next = ReadFrame(m_Peer.LatestFd());
    ASSERT_EQ(CMDMSG_STREAM_HEADLEN + 10, next.size());
    std::memcpy(&wire, next.data(), sizeof(wire));
    EXPECT_EQ(1u << 24 | n, ntohl(wire.CmdCode));
  }
}

// A frame the connection took only part of on the sending thread goes back
// to the head of the queue as begun: the sender thread writes its rest
// before anything else, also before a frame put at the head later (a
// heartbeat), and the frames queued behind it follow in order.
TEST_F(SysTaskTest, AFrameBegunByTheSendingThreadIsFinishedFirst) {
  int small = 4096;
  setsockopt(m_pHandler->get_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const int peer = m_Peer.LatestFd();
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(5);
  // Far more than both socket buffers hold: begun, not finished.
  ASSERT_EQ(0, m_pSender->Send(NumberedFrame(1, 1, 60000), &deadline));
  ASSERT_EQ(1u, m_pSender->msg_queue()->message_count()) << "the frame was not begun";
  EXPECT_EQ(0, m_Host.Counter(2));
  ASSERT_EQ(0, m_pSender->Send(NumberedFrame(1, 2, 50), &deadline));
  EXPECT_EQ(2u, m_pSender->msg_queue()->message_count());
  ACE_Time_Value now(ACE_Time_Value::zero);
  ASSERT_NE(-1, m_pSender->ungetq(NumberedFrame(2, 3, 0), &now));
  ASSERT_EQ(0, m_pSender->open());
  const struct {
    unsigned int t, n, len;
  } expected[] = {{1, 1, 60000}, {2, 3, 0}, {1, 2, 50}};
  for (const auto& e : expected) {
    const std::string bytes = ReadFrame(peer);
    ASSERT_EQ(CMDMSG_STREAM_HEADLEN + e.len, bytes.size()) << "frame " << e.n;
    CmdMSGStreamHeader wire;
    std::memcpy(&wire, bytes.data(), sizeof(wire));
    EXPECT_EQ(e.t << 24 | e.n, ntohl(wire.CmdCode));
    for (unsigned int i = 0; i < e.len; ++i) {
      if (static_cast<unsigned char>(bytes[CMDMSG_STREAM_HEADLEN + i]) !=
          static_cast<unsigned char>(e.t + e.n + i)) {
        ADD_FAILURE() << "frame " << e.n << " body byte " << i;
        break;
      }
    }
  }
  EXPECT_TRUE(sarn_test::WaitUntil([&] { return m_Host.Counter(2) == 3; }));
  EXPECT_EQ(0, m_pHandler->GetConnCloseFlag());
}

}  // namespace
