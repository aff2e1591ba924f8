#ifndef SARN_TESTS_SUPPORT_GNL_TESTUTIL_H_
#define SARN_TESTS_SUPPORT_GNL_TESTUTIL_H_

// Helpers of the general task tests, benchmark and fuzz target: values of
// the test module (gnl_test.asn1, compiled by snacc), their BER through the
// runtime's codec, a recorder of whole frames and a task that records what
// it receives.

#include <asn-incl.h>
#include "gnl_test.h"

#include <dirent.h>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sarn/sarn.h"
#include "services/asn_codec.h"
#include "support/taskmgr_testutil.h"
#include "support/testutil.h"

// Reaches the application manager's private registrations and its list of
// task managers.
class SarnAppMgrTestPeer {
 public:
  static int RegEventMsgHandler(SarnAppMgr* app, int type, SarnEventMsgFunc func) {
    return app->RegEventMsgHandler(type, func);
  }
  static int RegTaskFactory(SarnAppMgr* app, int type, SarnGnlTaskFactory func) {
    return app->RegTaskFactory(type, func);
  }
  // The ids of the running task managers in registration order.
  static std::vector<int> TaskMgrIds(SarnAppMgr* app) {
    std::vector<int> ids;
    ACE_Guard<ACE_Thread_Mutex> guard(app->m_TaskMgrListMutex);
    for (SarnTaskMgr* mgr : app->m_lstTaskMgr) ids.push_back(mgr->GetTaskMgrID());
    return ids;
  }
};

namespace sarn_test {

inline TestRequest* NewTestRequest(int id, const std::string& data, const std::vector<int>& items) {
  TestRequest* req = new TestRequest;
  req->id.Set(id);
  req->data.Set(data.data(), data.size());
  for (int item : items) req->items.Append()->Set(item);
  return req;
}

inline TestResponse* NewTestResponse(int result, int id, int sum, const std::string& data) {
  TestResponse* rsp = new TestResponse;
  rsp->result.Set(result);
  rsp->id.Set(id);
  rsp->sum.Set(sum);
  rsp->data.Set(data.data(), data.size());
  return rsp;
}

// The BER of a value as the runtime encodes it ("" when it cannot).
inline std::string Ber(AsnType& value) {
  char* buf = nullptr;
  int len = 0;
  if (!SarnAsnEncode(value, buf, len)) return std::string();
  std::string out(buf, static_cast<size_t>(len));
  delete[] buf;
  return out;
}

inline std::string OctsText(const AsnOcts& octs) {
  return std::string(static_cast<const char*>(octs), octs.Len());
}

// A request frame of Version 10 to task manager rcvModule of the own
// process from task sndTask of task manager sndModule, carrying payload.
inline SarnCmdMSG* NewAsnRequest(unsigned int cmd, unsigned char sndModule,
                                 unsigned short sndTask, unsigned char rcvModule,
                                 unsigned short sn, const std::string& payload,
                                 unsigned char version = SARN_MSG_VERSION) {
  SarnCmdMSG* frame = NewFrame(MSG_REQ, 0, cmd, static_cast<unsigned int>(payload.size()));
  if (frame == nullptr) return nullptr;
  frame->Version = version;
  frame->SenderProcID = frame->ReceiverProcID = SarnGetProcId();
  frame->SenderProcHandle = frame->ReceiverProcHandle = SarnGetProcHandle();
  frame->SenderDeskID = frame->ReceiverDeskID = SarnGetDeskId();
  frame->SenderCmdHandle = sndTask;
  frame->SenderModule = sndModule;
  frame->ReceiverModule = rcvModule;
  if (!payload.empty()) std::memcpy(frame->Payload(), payload.data(), payload.size());
  SarnMsgSetSn(frame, sn);
  return frame;
}

// Copies of frames, header and body, in arrival order.  Thread-safe.
class FrameRecorder {
 public:
  struct Frame {
    CmdMSG head;
    std::string body;  // MsgLen bytes
    unsigned char SenderModule() const { return body.size() > 0 ? body[0] : 0; }
    unsigned char ReceiverModule() const { return body.size() > 1 ? body[1] : 0; }
    std::string Payload() const { return body.size() > 2 ? body.substr(2) : std::string(); }
    unsigned short Sn() const {
      CmdMSG copy = head;
      return SarnMsgGetSn(&copy);
    }
  };

  void Add(const CmdMSG* msg) {
    Frame f;
    std::memcpy(&f.head, msg, CMDMSG_HEADLEN);
    f.body.assign(reinterpret_cast<const char*>(msg->Body()), msg->MsgLen);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.push_back(f);
  }
  std::vector<Frame> Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<Frame> m_frames;
};

// Text of every log file under root/log.
inline std::string AllLogs(const std::string& root) {
  std::string text;
  std::string dir = root + "/log";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return text;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
      text += ReadFile(dir + "/" + name);
  }
  closedir(d);
  return text;
}

// What the client task is told to do by a kick frame.
enum GnlClientOp : int { GNL_OP_SYNSEND = 1, GNL_OP_SENDNBC = 2, GNL_OP_SYNRECV = 3 };
struct GnlOrder {
  int op;
  unsigned int cmd;
  int id;                   // request id
  unsigned short cmdHandle; // SenderCmdHandle of the synchronous request's view
};
const unsigned int kGnlKickCmd = 0xBEEF;

// The outcome of one synchronous operation of the client task.
struct GnlOpResult {
  bool ok;
  int result, id, sum;
  std::string data;
};

// Static task of the client task manager: kick frames (CmdCode
// kGnlKickCmd, arriving as responses since the id is static) make it run
// an ASN.1 operation towards task manager server; every other frame is
// recorded.
class GnlClientTask : public SarnGnlTask {
 public:
  GnlClientTask(SarnTaskMgr* mgr, unsigned char server) : SarnGnlTask(mgr, "GnlClient"), m_ucServer(server) {}
  using SarnGnlTask::DecodeAsn;

  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override {
    if (msg->CmdCode != kGnlKickCmd || msg->MsgLen < 2 + sizeof(GnlOrder)) {
      frames.Add(msg);
      return;
    }
    GnlOrder order;
    std::memcpy(&order, static_cast<SarnCmdMSG*>(msg)->Payload(), sizeof(order));
    std::unique_ptr<TestRequest> req(NewTestRequest(order.id, "client", {1, 2, 3}));
    std::unique_ptr<TestResponse> rsp(new TestResponse);
    bool ok = false;
    if (order.op == GNL_OP_SYNSEND) {
      TECmdMsg head;
      head.ReceiverProcID = SarnGetProcId();
      head.ReceiverProcHandle = SarnGetProcHandle();
      head.ReceiverDeskID = SarnGetDeskId();
      head.CmdCode = order.cmd;
      head.ReceiverModule = m_ucServer;
      head.SenderCmdHandle = order.cmdHandle;
      ok = AsnSynSendCB(&head, req.get(), rsp.get(), 10);
      sentModule = head.SenderModule;
    } else if (order.op == GNL_OP_SENDNBC) {
      AsnSendNBC(SarnGetProcId(), SarnGetDeskId(), SarnGetProcHandle(), m_ucServer, order.cmd,
                 req.get(), 10, static_cast<SarnTaskCallBack>(&GnlClientTask::OnTimeout));
      return;
    } else if (order.op == GNL_OP_SYNRECV) {
      ok = AsnSynRecv(rsp.get(), 10);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.push_back({ok, static_cast<int>(rsp->result), static_cast<int>(rsp->id),
                         static_cast<int>(rsp->sum), ok ? OctsText(rsp->data) : std::string()});
  }
  void OnTimeout() { ++timeouts; }

  std::vector<GnlOpResult> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }

  FrameRecorder frames;
  std::atomic<int> timeouts{0};
  std::atomic<unsigned char> sentModule{0};

 private:
  unsigned char m_ucServer;
  std::mutex m_mutex;
  std::vector<GnlOpResult> m_results;
};

// One started process without MDP: $SARN, the application manager with a
// process handle, a plain client task manager with static task
// kClientTask, and what the test adds.  Stop ends it the way a process ends;
// the live-frame count must then be back where it was.
class GnlProcess {
 public:
  static constexpr unsigned short kProcId = 130;
  static constexpr unsigned short kProcHandle = 9;
  static constexpr unsigned char kClientMgr = 1;
  static constexpr unsigned short kClientTask = 5;

  // cfgExtra: more sarn.cfg lines.  server: the task manager the client
  // task talks to.
  bool Start(const std::string& name, unsigned char server, const std::string& cfgExtra = "") {
    m_lFramesBefore = SarnGetLiveFrameCount();
    root.reset(new TempSarnRoot("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                                std::to_string(ClosedLoopbackPort()) + "\n" + cfgExtra));
    app = SarnAppMgr::Instance();
    if (app->InitProcessEnv(kProcId, name.c_str(), false, kProcHandle) != 1) return false;
    SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientMgr, 2, 2, false);
    app->TMInsertTaskMgr(mgr, true);
    client = new GnlClientTask(mgr, server);
    if (mgr->TMInsertStaticTask(client, kClientTask) != 1) {
      delete client;
      client = nullptr;
      return false;
    }
    return true;
  }
  // Destroys the runtime; true when no frame was left behind.
  bool Stop() {
    SarnAppMgr::Destroy();
    client = nullptr;
    const bool clean = SarnGetLiveFrameCount() == m_lFramesBefore;
    root.reset();
    return clean;
  }

  // Makes the client task run one operation.
  bool Kick(const GnlOrder& order) {
    SarnCmdMSG* kick = NewFrame(MSG_RSP, kClientTask, kGnlKickCmd, sizeof(GnlOrder));
    std::memcpy(kick->Payload(), &order, sizeof(order));
    return app->SarnOutSendMsg(kick, kClientMgr) == 1;
  }
  // Delivers a request from the client task to task manager server.
  bool Request(unsigned char server, unsigned int cmd, unsigned short sn, const std::string& payload,
               unsigned char version = SARN_MSG_VERSION) {
    return app->SarnOutSendMsg(
               NewAsnRequest(cmd, kClientMgr, kClientTask, server, sn, payload, version), server) == 1;
  }
  bool ClientGot(size_t n) {
    return WaitUntil([&] { return client->frames.Count() >= n; });
  }
  std::string Logs() { return AllLogs(root->path()); }

  std::unique_ptr<TempSarnRoot> root;
  SarnAppMgr* app = nullptr;
  GnlClientTask* client = nullptr;

 private:
  long m_lFramesBefore = 0;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_GNL_TESTUTIL_H_
