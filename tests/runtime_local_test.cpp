// A process without MDP: the application manager started with a process
// handle, two task managers, frames between them through local delivery, the
// local failure answers, the registry, and shutdown.

#include <ace/Date_Time.h>
#include <ace/Message_Block.h>
#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/msg_access_internal.h"
#include "link/sys_task.h"
#include "runtime/app_mgr_internal.h"
#include "runtime/registry.h"
#include "sarn/sarn.h"
#include "support/link_peer.h"
#include "support/testutil.h"
#include "support/threads.h"
#include "frame/frame_block.h"

using sarn_test::AllLogs;
using sarn_test::ClosedLoopbackPort;
using sarn_test::ReadFile;
using sarn_test::TempSarnRoot;
using sarn_test::WaitUntil;

// Reaches the private parts the tests look at.
class SarnAppMgrTestPeer {
 public:
  static int RegEventMsgHandler(SarnAppMgr* app, int type, SarnEventMsgFunc func) {
    return app->RegEventMsgHandler(type, func);
  }
  static int RegTaskFactory(SarnAppMgr* app, int type, SarnGnlTaskFactory func) {
    return app->RegTaskFactory(type, func);
  }
  static int GetElapseTime(const SarnAppMgr& app, const ACE_Date_Time& t) {
    return app.GetElapseTime(t);
  }
  static ACE_Message_Queue<ACE_MT_SYNCH>* SenderQueue(SarnAppMgr* app) {
    return app->m_pSysTask->msg_queue();
  }
  static SarnEventMsgFunc ProcInFunc(SarnAppMgr* app) { return app->m_pProcInFunc; }
  static SarnGnlTaskFactory ProcBtwFactory(SarnAppMgr* app) { return app->m_pProcBtwFactoryFunc; }
};

namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const unsigned short kProcId = 120;
const unsigned short kProcHandle = 7;
const unsigned char kClientMgr = 1;
const unsigned char kServerMgr = 2;
const unsigned short kClientTask = 5;
// CmdCode of the frame that tells the client task what to send.
const unsigned int kKickCmd = 0xBEEF;

// What a task saw of one frame.
struct Seen {
  unsigned char type;
  unsigned int cmd;
  unsigned short err;
  unsigned short sn;
  unsigned int len;
  unsigned short receiverTask;
};

class Recorder {
 public:
  void Add(CmdMSG* msg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back({msg->MsgType, msg->CmdCode, msg->ErrCode, SarnMsgGetSn(msg), msg->MsgLen,
                      msg->ReceiverCmdHandle});
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

// What the client task is told to send (carried in a kick frame's payload).
struct SendOrder {
  unsigned char msgType;
  unsigned char receiverModule;
  unsigned short receiverProcId;
  unsigned short receiverProcHandle;
  unsigned short sn;
  unsigned int cmd;
};

// Static task 5 of task manager 1: sends what a kick frame orders, records
// every other frame it receives.
class ClientTask : public SarnTask {
 public:
  ClientTask(SarnTaskMgr* mgr, Recorder* rec) : SarnTask(mgr, "client"), m_pRec(rec) {}
  void SarnTaskCmdRecv(CmdMSG* msg) override { Handle(msg); }
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override { Handle(msg); }

 private:
  void Handle(CmdMSG* msg) {
    if (msg->CmdCode != kKickCmd) {
      m_pRec->Add(msg);
      return;
    }
    SendOrder order;
    std::memcpy(&order, static_cast<SarnCmdMSG*>(msg)->Payload(), sizeof(order));
    SarnCmdMSG* out = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    out->MsgLen = 2;
    FillCmdMsgHead(out);
    out->MsgLen = 2;
    out->MsgType = order.msgType;
    out->CmdCode = order.cmd;
    out->ReceiverProcID = order.receiverProcId;
    out->ReceiverProcHandle = order.receiverProcHandle;
    out->SenderModule = kClientMgr;
    out->ReceiverModule = order.receiverModule;
    SarnMsgSetSn(out, order.sn);
    SarnCmdSendAnsFrameCB(out);
  }
  Recorder* m_pRec;
};

// A task task manager 2 creates for each request: records it, then answers
// the sender with the same CmdCode and SN, and ends.
class EchoTask : public sarn_test::EchoTask {
 public:
  EchoTask(SarnTaskMgr* mgr, Recorder* rec) : sarn_test::EchoTask(mgr, kServerMgr), m_pRec(rec) {}
  void SarnTaskCmdRecv(CmdMSG* msg) override {
    m_pRec->Add(msg);
    sarn_test::EchoTask::SarnTaskCmdRecv(msg);
  }

 private:
  Recorder* m_pRec;
};

class ServerTaskMgr : public SarnTaskMgr {
 public:
  ServerTaskMgr(SarnAppMgr* app, unsigned char id, Recorder* rec)
      : SarnTaskMgr(app, app->getThrdMgr(), id, 2, 2, false), m_pRec(rec) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new EchoTask(this, m_pRec); }
  int Tasks() const { return TaskNum.load(); }

 private:
  Recorder* m_pRec;
};

// Registers client task manager 1 with static task 5 recording into rec;
// the task, or null when the task manager refused it.
ClientTask* AddClient(SarnAppMgr* app, Recorder* rec) {
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientMgr, 1, 1, false);
  app->TMInsertTaskMgr(mgr, true);
  ClientTask* task = new ClientTask(mgr, rec);
  if (mgr->TMInsertStaticTask(task, kClientTask) != 1) return nullptr;
  return task;
}

// A frame as the client task would send it, from and to processes with
// handle procHandle.
SarnCmdMSG* FromClient(unsigned char type, unsigned short rcvProcId, unsigned char rcvModule,
                       unsigned int cmd, unsigned short sn,
                       unsigned short procHandle = kProcHandle) {
  SarnCmdMSG* msg = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  msg->Version = SARN_MSG_VERSION;
  msg->MsgType = type;
  msg->CmdCode = cmd;
  msg->SenderProcID = kProcId;
  msg->SenderProcHandle = procHandle;
  msg->SenderCmdHandle = kClientTask;
  msg->SenderModule = kClientMgr;
  msg->ReceiverProcID = rcvProcId;
  msg->ReceiverProcHandle = procHandle;
  msg->ReceiverModule = rcvModule;
  msg->MsgLen = 2;
  SarnMsgSetSn(msg, sn);
  return msg;
}

std::string CfgWithClosedMdp() {
  return "MDPAddress = 127.0.0.1\nMDPTrustPort = " + std::to_string(ClosedLoopbackPort()) + "\n";
}

// One started process: $SARN, the application manager initialised with a
// process handle and no reachable MDP, client task manager 1 with static
// task 5 and server task manager 2.  Destroyed the way a process ends; no
// frame may be left.
class LocalProcess : public testing::Test {
 protected:
  void SetUp() override {
    m_lFramesBefore = SarnGetLiveFrameCount();
    m_pRoot.reset(new TempSarnRoot(CfgWithClosedMdp()));
    m_pApp = SarnAppMgr::Instance();
    ASSERT_EQ(1, m_pApp->InitProcessEnv(kProcId, "rtlocal", false, kProcHandle));
    m_pClient = AddClient(m_pApp, &m_client);
    ASSERT_NE(nullptr, m_pClient);
    m_pServerMgr = new ServerTaskMgr(m_pApp, kServerMgr, &m_server);
    m_pApp->TMInsertTaskMgr(m_pServerMgr, true);
  }

  void TearDown() override {
    SarnAppMgr::Destroy();
    EXPECT_EQ(nullptr, SarnGetAppMgr());
    EXPECT_EQ(m_lFramesBefore, SarnGetLiveFrameCount()) << "frames leaked";
    m_pRoot.reset();
  }

  // A frame to the client task that makes it send one frame.
  SarnCmdMSG* Kick(const SendOrder& order) {
    SarnCmdMSG* kick = new (SARN_CMDMSG_HEADLEN + sizeof(SendOrder)) SarnCmdMSG;
    kick->Version = SARN_MSG_VERSION;
    kick->MsgType = MSG_RSP;
    kick->CmdCode = kKickCmd;
    kick->ReceiverCmdHandle = kClientTask;
    kick->MsgLen = 2 + sizeof(SendOrder);
    std::memcpy(kick->Payload(), &order, sizeof(order));
    return kick;
  }

  void Order(const SendOrder& order) {
    ASSERT_EQ(1, m_pApp->SarnOutSendMsg(Kick(order), kClientMgr));
  }

  bool ClientGot(size_t n) {
    return WaitUntil([&] { return m_client.Count() >= n; });
  }

  std::unique_ptr<TempSarnRoot> m_pRoot;
  long m_lFramesBefore = 0;
  SarnAppMgr* m_pApp = nullptr;
  ClientTask* m_pClient = nullptr;
  ServerTaskMgr* m_pServerMgr = nullptr;
  Recorder m_client;
  Recorder m_server;
};

TEST_F(LocalProcess, StartsWithoutMdpAndAnswersItsIdentity) {
  EXPECT_TRUE(m_pApp->IsInit());
  EXPECT_EQ(0, m_pApp->IsConnectedMdp());
  EXPECT_EQ(kProcId, SarnGetProcId());
  EXPECT_EQ(kProcHandle, SarnGetProcHandle());
  EXPECT_EQ(m_pApp, SarnGetAppMgr());
  EXPECT_EQ(m_pRoot->cfgFile(), SarnGetCfgFileName());
  EXPECT_EQ(m_pApp->getThrdMgr(), SarnGetThrMgr());
  EXPECT_EQ(255, SarnGetLangType());
  EXPECT_FALSE(m_pApp->GetCfgSslMode());
  EXPECT_FALSE(m_pApp->GetRunSslMode());
  ACE_Message_Queue<ACE_MT_SYNCH>* sender = SarnAppMgrTestPeer::SenderQueue(m_pApp);
  EXPECT_EQ(SARN_TASK_QUEUE_WATERMARK, sender->high_water_mark());
  EXPECT_EQ(SARN_TASK_QUEUE_WATERMARK, sender->low_water_mark());
  EXPECT_EQ(SARN_TASK_QUEUE_WATERMARK, g_TaskmgrMsgQueue[kServerMgr]->high_water_mark());
  EXPECT_TRUE(Contains(AllLogs(m_pRoot->path()), "Application start successful!"));
}

TEST_F(LocalProcess, ARequestReachesANewTaskOfTheOtherTaskManagerAndTheResponseComesBack) {
  Order({MSG_REQ, kServerMgr, kProcId, kProcHandle, 77, 1000});
  ASSERT_TRUE(ClientGot(1));
  std::vector<Seen> server = m_server.Snapshot();
  ASSERT_EQ(1u, server.size());
  EXPECT_EQ(MSG_REQ, server[0].type);
  EXPECT_EQ(1000u, server[0].cmd);
  EXPECT_EQ(77, server[0].sn);
  std::vector<Seen> client = m_client.Snapshot();
  EXPECT_EQ(MSG_RSP, client[0].type);
  EXPECT_EQ(1000u, client[0].cmd);
  EXPECT_EQ(77, client[0].sn);
  EXPECT_EQ(0, client[0].err);
  EXPECT_EQ(kClientTask, client[0].receiverTask);
  EXPECT_TRUE(WaitUntil([&] { return m_pServerMgr->Tasks() == 0; }));
}

TEST_F(LocalProcess, AnInternalRequestIsAnsweredAndLeavesNoTask) {
  Order({MSG_INTERNAL_REQ, kServerMgr, kProcId, kProcHandle, 3, 2024});
  ASSERT_TRUE(ClientGot(1));
  Seen got = m_client.Snapshot()[0];
  EXPECT_EQ(MSG_RSP, got.type);
  EXPECT_EQ(2u, got.len);
  EXPECT_EQ(2024u, got.cmd);
  EXPECT_EQ(0u, m_server.Count());
  EXPECT_TRUE(WaitUntil([&] { return m_pServerMgr->Tasks() == 0; }));
}

// Frames the process cannot deliver, and the answer each brings the sender.
TEST_F(LocalProcess, UndeliverableFramesAreAnsweredToTheSender) {
  struct Case {
    const char* what;
    SendOrder order;
    unsigned char wantType;  // 0: no answer
    unsigned short wantErr;
  };
  const Case cases[] = {
      {"no such task manager", {MSG_REQ, 9, kProcId, kProcHandle, 11, 501}, MSG_DISPFAIL_RSP, 4},
      {"no such task manager, response",
       {MSG_RSP, 9, kProcId, kProcHandle, 12, 502},
       MSG_DISPFAIL_RSP,
       4},
      {"no such task manager, timer type", {MSG_TIMER, 9, kProcId, kProcHandle, 13, 503}, 0, 0},
      {"other process, not connected",
       {MSG_REQ, kServerMgr, 555, kProcHandle, 14, 504},
       MSG_RSP,
       5},
      {"own process by id only",
       {MSG_BC_REQ, kServerMgr, kProcId, kProcHandle, 15, 505},
       MSG_RSP,
       5},
      {"dispatch failure answer, not connected",
       {MSG_DISPFAIL_RSP, kServerMgr, 555, kProcHandle, 16, 506},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = m_client.Count();
    Order(c.order);
    // A request the server answers, sent after the case, marks the end of
    // what the case brought back.
    Order({MSG_REQ, kServerMgr, kProcId, kProcHandle, 999, 4000});
    ASSERT_TRUE(ClientGot(before + (c.wantType != 0 ? 2 : 1)));
    std::vector<Seen> seen = m_client.Snapshot();
    if (c.wantType != 0) {
      const Seen& got = seen[before];
      EXPECT_EQ(c.wantType, got.type);
      EXPECT_EQ(c.wantErr, got.err);
      EXPECT_EQ(c.order.cmd, got.cmd);
      EXPECT_EQ(c.order.sn, got.sn);
      EXPECT_EQ(2u, got.len);
      EXPECT_EQ(kClientTask, got.receiverTask);
    }
    EXPECT_EQ(4000u, seen.back().cmd);
    EXPECT_EQ(seen.size(), before + (c.wantType != 0 ? 2 : 1));
  }
}

TEST_F(LocalProcess, SendMsgToAnotherProcessWhileNotConnectedReturnsZero) {
  EXPECT_EQ(0, m_pApp->SendMSG(FromClient(MSG_REQ, 555, 3, 601, 21)));
  ASSERT_TRUE(ClientGot(1));
  Seen got = m_client.Snapshot()[0];
  EXPECT_EQ(MSG_RSP, got.type);
  EXPECT_EQ(5, got.err);
  EXPECT_EQ(21, got.sn);
  EXPECT_EQ(0, m_pApp->SendMSG(nullptr));
  // The exit notice goes to MDP, which is not there.
  EXPECT_EQ(0, m_pApp->SendExitMsgToMDP());
}

TEST_F(LocalProcess, HaltHidesATaskManagerFromLocalDeliveryAndRerunBringsItBack) {
  m_pApp->TMHaltTaskMgr(m_pServerMgr);
  EXPECT_EQ(nullptr, m_pApp->FindTaskMgrByID(kServerMgr));
  EXPECT_EQ(m_pServerMgr, m_pApp->FindHaltTaskMgrByID(kServerMgr));
  Order({MSG_REQ, kServerMgr, kProcId, kProcHandle, 31, 700});
  ASSERT_TRUE(ClientGot(1));
  EXPECT_EQ(MSG_DISPFAIL_RSP, m_client.Snapshot()[0].type);

  // Halting what is not registered changes nothing.
  m_pApp->TMHaltTaskMgr(nullptr);
  m_pApp->TMRerunTaskMgr(m_pServerMgr);
  EXPECT_EQ(m_pServerMgr, m_pApp->FindTaskMgrByID(kServerMgr));
  EXPECT_EQ(nullptr, m_pApp->FindHaltTaskMgrByID(kServerMgr));
  Order({MSG_REQ, kServerMgr, kProcId, kProcHandle, 32, 701});
  ASSERT_TRUE(ClientGot(2));
  EXPECT_EQ(MSG_RSP, m_client.Snapshot()[1].type);
  EXPECT_EQ(701u, m_client.Snapshot()[1].cmd);
}

int g_iHookCalls = 0;
int DropEverything(SarnCmdMSG*) {
  ++g_iHookCalls;
  return 0;
}
int RedirectToServer(SarnCmdMSG* msg) {
  if (msg->MsgLen >= 2 && msg->ReceiverModule == 8) msg->ReceiverModule = kServerMgr;
  return 1;
}

TEST_F(LocalProcess, ThePreDispatchHookMayDropOrRedirectLocalFrames) {
  // The task creator's forwarding hook is not in this process.
  EXPECT_EQ(0, m_pApp->SetPreHandleMsgFunc(&RedirectToServer));
  EXPECT_EQ(&RedirectToServer, m_pApp->GetPreHandleMsgFunc());
  Order({MSG_REQ, 8, kProcId, kProcHandle, 41, 800});
  ASSERT_TRUE(ClientGot(1));
  EXPECT_EQ(MSG_RSP, m_client.Snapshot()[0].type);
  EXPECT_EQ(800u, m_client.Snapshot()[0].cmd);

  g_iHookCalls = 0;
  EXPECT_EQ(0, m_pApp->SetPreHandleMsgFunc(&DropEverything));
  EXPECT_EQ(0,
            m_pApp->SarnOutSendMsg(FromClient(MSG_REQ, kProcId, kServerMgr, 801, 42), kServerMgr));
  EXPECT_EQ(1, g_iHookCalls);
  EXPECT_EQ(0, m_pApp->SetPreHandleMsgFunc(nullptr));
  EXPECT_EQ(nullptr, m_pApp->GetPreHandleMsgFunc());
  // Delivery is asynchronous: a follow-up request, dispatched after the
  // dropped one would have been, must arrive and every server task end
  // before the count says anything.
  EXPECT_EQ(1,
            m_pApp->SarnOutSendMsg(FromClient(MSG_REQ, kProcId, kServerMgr, 802, 43), kServerMgr));
  ASSERT_TRUE(WaitUntil([&] { return m_server.Count() >= 2 && m_pServerMgr->Tasks() == 0; }))
      << "the follow-up request was not served";
  std::vector<Seen> seen = m_server.Snapshot();
  ASSERT_EQ(2u, seen.size()) << "the dropped request reached the server";
  EXPECT_EQ(800u, seen[0].cmd);
  EXPECT_EQ(802u, seen[1].cmd);
}

// Inbound frames (as the receive path and the task manager timers put them
// on the inbound queue) go through the id's dispatch thread.
TEST_F(LocalProcess, TheDispatchThreadDeliversQueuedFramesAndAnswersRefusedOnes) {
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = g_TaskmgrMsgQueue[kServerMgr];
  ASSERT_NE(nullptr, queue);
  // A wake-up block while the exit flag is clear is consumed; the thread
  // goes on serving.
  ASSERT_EQ(0, SarnPostDispWakeUp(kServerMgr));
  ASSERT_TRUE(WaitUntil([&] { return queue->is_empty(); }));
  ASSERT_NE(-1, queue->enqueue_tail(
                    SarnNewFrameBlock(FromClient(MSG_REQ, kProcId, kServerMgr, 900, 51))));
  ASSERT_TRUE(ClientGot(1));
  EXPECT_EQ(900u, m_client.Snapshot()[0].cmd);
  EXPECT_EQ(MSG_RSP, m_client.Snapshot()[0].type);

  // A response for a task that does not exist is refused by Dispatch and
  // answered as a dispatch failure.
  SarnCmdMSG* stray = FromClient(MSG_RSP, kProcId, kServerMgr, 901, 52);
  stray->ReceiverCmdHandle = 4321;
  ASSERT_NE(-1, queue->enqueue_tail(SarnNewFrameBlock(stray)));
  ASSERT_TRUE(ClientGot(2));
  EXPECT_EQ(MSG_DISPFAIL_RSP, m_client.Snapshot()[1].type);
  EXPECT_EQ(901u, m_client.Snapshot()[1].cmd);
}

TEST_F(LocalProcess, OneQueueAndDispatchThreadPerTaskManagerId) {
  // Workers of both task managers and one dispatch thread for each id.
  size_t threads = m_pApp->getThrdMgr()->count_threads();
  ASSERT_NE(nullptr, g_TaskmgrMsgQueue[kClientMgr]);
  ASSERT_NE(nullptr, g_TaskmgrMsgQueue[kServerMgr]);
  ACE_Message_Queue<ACE_MT_SYNCH>* serverQueue = g_TaskmgrMsgQueue[kServerMgr];
  // A second object with id 2 (unusable, see SarnTaskMgr) adds no queue and
  // no thread.
  m_pApp->TMInsertTaskMgr(new ServerTaskMgr(m_pApp, kServerMgr, &m_server), false);
  EXPECT_EQ(serverQueue, g_TaskmgrMsgQueue[kServerMgr]);
  EXPECT_EQ(threads, m_pApp->getThrdMgr()->count_threads());
  EXPECT_EQ(m_pServerMgr, m_pApp->FindTaskMgrByID(kServerMgr));
  // A new id adds both.
  m_pApp->TMInsertTaskMgr(new ServerTaskMgr(m_pApp, 3, &m_server), false);
  EXPECT_NE(nullptr, g_TaskmgrMsgQueue[3]);
  EXPECT_EQ(threads + 1, m_pApp->getThrdMgr()->count_threads());
  EXPECT_EQ(nullptr, g_TaskmgrMsgQueue[4]);
}

int HandleEvent(CmdMSG*) { return 0; }
SarnGnlTask* MakeNothing(SarnTaskMgr*) { return nullptr; }

TEST_F(LocalProcess, EventHandlersAndFactoriesOnlyForTypesZeroAndOne) {
  EXPECT_EQ(1, SarnAppMgrTestPeer::RegEventMsgHandler(m_pApp, 2, &HandleEvent));
  EXPECT_EQ(1, SarnAppMgrTestPeer::RegEventMsgHandler(m_pApp, 0, nullptr));
  EXPECT_EQ(nullptr, SarnAppMgrTestPeer::ProcInFunc(m_pApp));
  EXPECT_EQ(0, SarnAppMgrTestPeer::RegEventMsgHandler(m_pApp, 0, &HandleEvent));
  EXPECT_EQ(&HandleEvent, SarnAppMgrTestPeer::ProcInFunc(m_pApp));
  EXPECT_EQ(1, SarnAppMgrTestPeer::RegTaskFactory(m_pApp, -1, &MakeNothing));
  EXPECT_EQ(0, SarnAppMgrTestPeer::RegTaskFactory(m_pApp, 1, &MakeNothing));
  EXPECT_EQ(&MakeNothing, SarnAppMgrTestPeer::ProcBtwFactory(m_pApp));
  std::string logs = AllLogs(m_pRoot->path());
  EXPECT_TRUE(Contains(logs, "SarnAppMgr::RegEventMsgHandler iType is error."));
  EXPECT_TRUE(Contains(logs, "SarnAppMgr::RegEventMsgHandler pFunc is null."));
  EXPECT_TRUE(Contains(logs, "SarnAppMgr::RegTaskFactory iType is error."));
}

// Runs SarnRunEventLoop on its own thread; Done once it returned.  A loop
// that does not end fails the test instead of hanging it: the destructor
// sets the exit flag and leaves the thread behind if even that does not end
// it.
class LoopThread {
 public:
  LoopThread() : m_thread([] { SarnRunEventLoop(); }) {}
  ~LoopThread() {
    if (m_thread.ended()) return;
    SarnSetExitFlag();
    EXPECT_TRUE(m_thread.JoinWithin(std::chrono::seconds(10))) << "the event loop did not end";
  }
  bool Done() const { return m_thread.ended(); }

 private:
  sarn_test::BoundedThread m_thread;
};

// The three ways a running event loop ends.
struct LoopEnd {
  const char* name;
  void (*end)(SarnAppMgr*);
  bool bySigint;
};

class EventLoopEnd : public LocalProcess, public testing::WithParamInterface<LoopEnd> {};

TEST_P(EventLoopEnd, EndsTheLoopAndEveryThread) {
  {
    LoopThread loop;
    ASSERT_TRUE(WaitUntil([] { return g_bEventLoopRunning.load(); }));
    GetParam().end(m_pApp);
    ASSERT_TRUE(WaitUntil([&] { return loop.Done(); })) << "event loop did not end";
  }
  EXPECT_TRUE(SarnIsExit());
  EXPECT_EQ(0u, m_pApp->getThrdMgr()->count_threads());
  EXPECT_FALSE(g_bEventLoopRunning.load());
  EXPECT_EQ(GetParam().bySigint, GetReceiveSIGINTFlag());
  // With the flag set Run handles nothing and returns.
  m_pApp->Run();
}

INSTANTIATE_TEST_SUITE_P(
    LocalProcess, EventLoopEnd,
    testing::Values(LoopEnd{"ExitFlag", [](SarnAppMgr*) { SarnSetExitFlag(); }, false},
                    // Delivered to the loop's thread through the reactor's
                    // signal handling.
                    LoopEnd{"Sigint", [](SarnAppMgr*) { ASSERT_EQ(0, kill(getpid(), SIGINT)); }, true},
                    // SIGTERM takes the same way out.
                    LoopEnd{"Sigterm", [](SarnAppMgr*) { ASSERT_EQ(0, kill(getpid(), SIGTERM)); }, true},
                    LoopEnd{"Shutdown", [](SarnAppMgr* app) { app->Shutdown(); }, false}),
    [](const testing::TestParamInfo<LoopEnd>& info) { return std::string(info.param.name); });

TEST_F(LocalProcess, ShutdownLogsThatItSetTheExitFlag) {
  m_pApp->Shutdown();
  EXPECT_TRUE(SarnIsExit());
  EXPECT_TRUE(Contains(AllLogs(m_pRoot->path()), "SarnAppMgr::Shutdown,Set Exit Flag!"));
}

// ---- Initialisation outside the fixture ----

class ProcessStart : public testing::Test {
 protected:
  void TearDown() override {
    SarnAppMgr::Destroy();
    EXPECT_EQ(m_lFramesBefore, SarnGetLiveFrameCount());
  }
  long m_lFramesBefore = SarnGetLiveFrameCount();
};

TEST_F(ProcessStart, ProcHandleBoundsAndAMissingRoot) {
  TempSarnRoot root(CfgWithClosedMdp());
  g_AppInstProcHandle = 33;
  SarnAppMgr* app = SarnAppMgr::Instance();
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, app->InitProcessEnv(1, "rtstart", false, 10001));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Input ProcHandle is invalid;")) << out;
  EXPECT_EQ(33, SarnGetProcHandle());
  EXPECT_FALSE(app->IsInit());

  unsetenv("SARN");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, app->InitProcessEnv(1, "rtstart", false, 10000));
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(out, "Getting the envionment variable SARN failed.")) << out;
  EXPECT_EQ(10000, SarnGetProcHandle());
  setenv("SARN", root.path().c_str(), 1);

  // Handle 0 keeps the handle already set.
  EXPECT_EQ(1, app->InitProcessEnv(1, "rtstart", false, 0));
  EXPECT_EQ(10000, SarnGetProcHandle());
}

TEST_F(ProcessStart, MissingOrUnresolvableMdpAddressesFail) {
  TempSarnRoot root("MDPTrustPort = 1\n");
  SarnAppMgr* app = SarnAppMgr::Instance();
  EXPECT_EQ(0, app->InitProcessEnv(2, "rtstart", false, 9));
  tagMdpAddrInfo bad;
  bad.strMdpAddrList = " no.such.host.invalid , ";
  EXPECT_EQ(0, app->InitProcessEnv(2, "rtstart", false, 9, &bad));
  std::string logs = AllLogs(root.path());
  EXPECT_TRUE(Contains(logs, "Read MDPIP and Port fail.")) << logs;
  EXPECT_TRUE(Contains(logs, "InitProcessEnv, Read pMdpAddrInfo fail.")) << logs;

  tagMdpAddrInfo good;
  good.strMdpAddrList = "127.0.0.1";
  EXPECT_EQ(1, app->InitProcessEnv(2, "rtstart", false, 9, &good));
}

// Before the process has a handle nothing counts as addressed to it.
TEST_F(ProcessStart, WithoutAProcessHandleFramesToTheOwnIdGoToMdp) {
  TempSarnRoot root(CfgWithClosedMdp());
  g_AppInstProcHandle = 0;
  SarnAppMgr* app = SarnAppMgr::Instance();
  ASSERT_EQ(1, app->InitProcessEnv(kProcId, "rtnohandle", false, 0));
  Recorder client;
  ASSERT_NE(nullptr, AddClient(app, &client));
  EXPECT_EQ(0, app->SendMSG(FromClient(MSG_REQ, kProcId, kClientMgr, 77, 0, 0)));
  ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
  EXPECT_EQ(MSG_RSP, client.Snapshot()[0].type);
  EXPECT_EQ(SARN_ERR_NOT_CONNECTED, client.Snapshot()[0].err);
}

// Frames wait in the sender queue while MDP is away; a full queue must not
// keep shutdown from ending.
TEST_F(ProcessStart, DestroyEndsWithAFullSenderQueue) {
  TempSarnRoot root(CfgWithClosedMdp());
  SarnAppMgr* app = SarnAppMgr::Instance();
  ASSERT_EQ(1, app->InitProcessEnv(kProcId, "rtfull", false, kProcHandle));
  ACE_Message_Queue<ACE_MT_SYNCH>* queue = SarnAppMgrTestPeer::SenderQueue(app);
  queue->high_water_mark(2 * SARN_CMDMSG_HEADLEN);
  while (!queue->is_full()) {
    SarnCmdMSG* msg = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
    msg->MsgLen = 2;
    ASSERT_NE(-1, queue->enqueue_tail(SarnNewFrameBlock(msg)));
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    SarnAppMgr::Destroy();
    destroyed = true;
  });
  bool ended = WaitUntil([&] { return destroyed.load(); });
  if (!ended) {
    // Make room so that the test ends.
    queue->high_water_mark(SARN_TASK_QUEUE_WATERMARK);
    ACE_Message_Block* block = nullptr;
    if (queue->dequeue_head(block) != -1) {
      delete SarnBlockFrame(block);
      block->release();
    }
  }
  destroyer.join();
  EXPECT_TRUE(ended) << "Destroy waited for room in the sender queue";
}

// Seconds from a time of day to now; dates are not compared, and a time of
// day later than now counts from the day before.
TEST_F(ProcessStart, ElapsedTimeFromATimeOfDay) {
  SarnAppMgr app;
  for (long ago : {0L, 20L, 59L, 3000L, 7261L}) {
    ACE_Date_Time then(ACE_Time_Value(time(nullptr) - ago));
    int got = SarnAppMgrTestPeer::GetElapseTime(app, then);
    // The clock may pass a second boundary between the two readings.
    EXPECT_TRUE(got == ago || got == ago + 1) << ago << " gave " << got;
  }
}

// Twenty process lives in one test process: each starts, exchanges a frame
// between its task managers through the inbound queue of a fresh id
// registration and ends without hanging or leaving frames.
TEST_F(ProcessStart, RepeatedStartAndDestroyCycles) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    TempSarnRoot root(CfgWithClosedMdp());
    Recorder client;
    Recorder server;
    SarnAppMgr* app = SarnAppMgr::Instance();
    ASSERT_EQ(1, app->InitProcessEnv(kProcId, "rtcycle", false, kProcHandle));
    ASSERT_NE(nullptr, AddClient(app, &client));
    app->TMInsertTaskMgr(new ServerTaskMgr(app, kServerMgr, &server), true);

    ASSERT_NE(-1, g_TaskmgrMsgQueue[kServerMgr]->enqueue_tail(
                      SarnNewFrameBlock(FromClient(MSG_REQ, kProcId, kServerMgr, 1234, 0))));
    ASSERT_TRUE(WaitUntil([&] { return client.Count() == 1; }));
    if (cycle % 2 == 1) {
      LoopThread loop;
      ASSERT_TRUE(WaitUntil([] { return g_bEventLoopRunning.load(); }));
      SarnSetExitFlag();
      ASSERT_TRUE(WaitUntil([&] { return loop.Done(); }));
    }
    SarnAppMgr::Destroy();
    ASSERT_EQ(nullptr, g_TaskmgrMsgQueue[kServerMgr]);
    ASSERT_EQ(m_lFramesBefore, SarnGetLiveFrameCount());
  }
}

}  // namespace
