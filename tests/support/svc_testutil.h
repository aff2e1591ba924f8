#ifndef SARN_TESTS_SUPPORT_SVC_TESTUTIL_H_
#define SARN_TESTS_SUPPORT_SVC_TESTUTIL_H_

// Helpers of the message communication service tests: CDR request payloads
// and expected response payloads written byte by byte (independently of the
// CDR streams under test), a service that echoes what it is given, and a
// process-like bench with a client task that collects every answer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Guard_T.h>

#include "frame/identity.h"
#include "sarn/msg_access.h"
#include "sarn/msg_com_svc.h"
#include "sarn/universal_task.h"
#include "support/taskmgr_testutil.h"

namespace sarn_test {

inline void PutU32(std::string* out, unsigned int v, bool littleEndian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    out->push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// A CDR request payload: the byte-order word (1 little-endian, 0
// big-endian, always written little-endian), then the items as a sequence
// of octet sequences in that order, each length on a 4-byte boundary of the
// payload with zero padding.
inline std::string CdrRequest(bool littleEndian, const std::vector<std::string>& items) {
  std::string out;
  PutU32(&out, littleEndian ? 1 : 0, true);
  PutU32(&out, static_cast<unsigned int>(items.size()), littleEndian);
  for (const std::string& item : items) {
    while (out.size() % 4 != 0) out.push_back('\0');
    PutU32(&out, static_cast<unsigned int>(item.size()), littleEndian);
    out += item;
  }
  return out;
}

// The response payload to a CDR request: word 1, L, outBuf, N, then each
// item as its length and octets; all little-endian, no padding.
inline std::string ResponsePayload(const std::string& outBuf,
                                   const std::vector<std::string>& items) {
  std::string out;
  PutU32(&out, 1, true);
  PutU32(&out, static_cast<unsigned int>(outBuf.size()), true);
  out += outBuf;
  PutU32(&out, static_cast<unsigned int>(items.size()), true);
  for (const std::string& item : items) {
    PutU32(&out, static_cast<unsigned int>(item.size()), true);
    out += item;
  }
  return out;
}

inline std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A service that answers a CDR request with outBuf and the request's items
// reversed, and an ASN request with asnReply.  Settings are made before
// the service is started.
class EchoService : public SARNMsgComSvc {
 public:
  struct IdlCall {
    int cmd;
    std::vector<std::string> items;
    int byteOrder;
  };

  explicit EchoService(int svcId, int threads = 1, bool autoCtrl = false, bool minThrd = true)
      : SARNMsgComSvc(svcId, "echo", threads, autoCtrl, minThrd) {}

  std::string outBuf = "OUT";
  bool echoItems = true;
  int idlResult = 0;
  unsigned int rejectCmd = 0;  // 0: every command served
  std::string asnReply;        // empty: no buffer
  int asnLenOnly = 0;          // not 0: that length without a buffer
  std::function<void()> onIdl;  // run inside processIdlMsg

  // Whether svc marked the service running; read under the lock svc writes
  // it under, so what svc set up before is visible afterwards.
  bool Running() {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    return m_bRunning;
  }

  bool isCommandValid(int CmdCode) override {
    return rejectCmd == 0 || static_cast<unsigned int>(CmdCode) != rejectCmd;
  }

  int processIdlMsg(int CmdCode, SARNcommon::MsgContentSeq& inSeq,
                    SARNcommon::OutParamSeq& outParam, int& byteOrder) override {
    ++m_iInIdl;
    IdlCall call{CmdCode, {}, byteOrder};
    for (unsigned int i = 0; i < inSeq.length(); ++i)
      call.items.emplace_back(reinterpret_cast<const char*>(inSeq[i].get_buffer()),
                              inSeq[i].length());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(call);
    }
    if (onIdl) onIdl();
    Fill(outParam.outBuf, outBuf);
    if (echoItems) {
      outParam.outSeq.length(static_cast<unsigned int>(call.items.size()));
      for (size_t i = 0; i < call.items.size(); ++i)
        Fill(outParam.outSeq[static_cast<unsigned int>(i)], call.items[call.items.size() - 1 - i]);
    }
    --m_iInIdl;
    return idlResult;
  }

  int processAsnMsg(int, char*, int, char*& pOutBuf, int& outLen) override {
    if (asnLenOnly != 0) {
      outLen = asnLenOnly;
    } else if (!asnReply.empty()) {
      pOutBuf = new char[asnReply.size()];
      std::memcpy(pOutBuf, asnReply.data(), asnReply.size());
      outLen = static_cast<int>(asnReply.size());
    }
    return 0;
  }

  std::vector<IdlCall> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Requests holding a reference; calls inside processIdlMsg.
  int Refs() {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    return m_iRefCount;
  }
  int InIdl() const { return m_iInIdl.load(); }
  // Running without a task manager, for calls of processWyrMsg by hand.
  void MarkRunning(bool running) {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_RefLock);
    m_bRunning = running;
  }
  int MinThrdArg() const { return m_iMinThrdNum; }
  bool AutoCtrlArg() const { return m_bAutoCtrlThread; }

 private:
  static void Fill(SARNcommon::MsgContent& content, const std::string& text) {
    content.length(static_cast<unsigned int>(text.size()));
    if (!text.empty()) std::memcpy(content.get_buffer(), text.data(), text.size());
  }

  std::mutex m_mutex;
  std::vector<IdlCall> m_calls;
  std::atomic<int> m_iInIdl{0};
};

// One answer the client task received.
struct Answer {
  CmdMSG head;
  unsigned char senderModule;
  unsigned char receiverModule;
  std::string payload;
};

// A process without MDP: the process's own application manager with an
// identity, and client task kClientTask of task manager kClientMgr that
// requests come from and answers go to (local delivery both ways).
class SvcBench {
 public:
  static constexpr unsigned short kProcId = 310;
  static constexpr unsigned short kProcHandle = 3;
  static constexpr unsigned char kClientMgr = 5;
  static constexpr unsigned short kClientTask = 7;

  SvcBench() : rt(true) {
    g_AppInstProcID = kProcId;
    g_AppInstProcHandle = kProcHandle;
    g_AppInstDeskID = 0;
    m_pClientMgr = rt.Add(
        new ProbeTaskMgr(rt.app(), rt.app()->getThrdMgr(), kClientMgr, 1, 1, false), true);
    m_pClient = new RecordingTask(m_pClientMgr, "client");
    m_pClient->onFrame = [this](RecordingTask*, CmdMSG* frame) { Record(frame); };
    EXPECT_EQ(1, m_pClientMgr->TMInsertStaticTask(m_pClient, kClientTask));
  }
  ~SvcBench() { Shutdown(); }

  void Shutdown() {
    rt.Shutdown();
    g_AppInstProcID = g_AppInstProcHandle = g_AppInstDeskID = 0;
  }

  // A request (MsgType 6, Version 10) from the client task to task manager
  // svcId of this process; cdr sets the operation bit.
  SarnCmdMSG* Request(unsigned char svcId, unsigned int cmd, const std::string& payload, bool cdr) {
    const unsigned int len = static_cast<unsigned int>(payload.size());
    SarnCmdMSG* frame = new (SARN_CMDMSG_HEADLEN + len) SarnCmdMSG;
    if (frame == nullptr) return nullptr;
    frame->Version = SARN_MSG_VERSION;
    frame->MsgType = MSG_REQ;
    frame->SenderProcID = frame->ReceiverProcID = kProcId;
    frame->SenderProcHandle = frame->ReceiverProcHandle = kProcHandle;
    frame->SenderCmdHandle = kClientTask;
    frame->CmdCode = cmd;
    frame->MsgLen = len + 2;
    frame->SenderModule = kClientMgr;
    frame->ReceiverModule = svcId;
    if (len > 0) std::memcpy(frame->Payload(), payload.data(), len);
    SarnMsgSetOperation(frame, cdr ? SARN_OPERATION_SET : SARN_OPERATION_CLEAR);
    return frame;
  }

  // Local delivery to the frame's ReceiverModule; the frame is taken.  True
  // when a task of that task manager took it.
  bool Send(SarnCmdMSG* frame) {
    return frame != nullptr && rt.app()->SarnOutSendMsg(frame, frame->ReceiverModule) == 1;
  }

  // The task manager of id, running or halted.
  SarnTaskMgr* TaskMgr(unsigned char id) {
    SarnTaskMgr* mgr = rt.app()->FindTaskMgrByID(id);
    return mgr != nullptr ? mgr : rt.app()->FindHaltTaskMgrByID(id);
  }

  // Waits until task manager id's workers have started and sit idle.
  void WaitWorkers(unsigned char id) {
    SarnTaskMgr* mgr = TaskMgr(id);
    ASSERT_NE(nullptr, mgr);
    EXPECT_TRUE(WaitUntil([mgr] {
      return mgr->GetThreadNum() > 0 && mgr->GetIdleThreadNum() == mgr->GetThreadNum();
    })) << "workers of task manager " << int(id) << " did not start";
  }

  // Waits until task manager id holds no task and the client has handled
  // every frame sent to it: an answer not received by then was never sent.
  bool WaitQuiet(unsigned char id) {
    SarnTaskMgr* mgr = TaskMgr(id);
    if (mgr == nullptr) return false;
    return WaitUntil([this, mgr] {
      return mgr->GetFreeTaskIDNum() == kDynamicIds && m_pClient->QueuedFrames() == 0 &&
             m_pClient->GetTaskState() == TASK_STATE_IDLE;
    });
  }

  std::vector<Answer> Answers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers;
  }
  // Waits (bounded) for n answers and returns what arrived.
  std::vector<Answer> WaitAnswers(size_t n) {
    WaitUntil([this, n] {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_answers.size() >= n;
    });
    return Answers();
  }

  Runtime rt;

 private:
  // Dynamic task ids of a task manager (31..65535).
  static constexpr unsigned short kDynamicIds = 65535 - SARN_MAX_STATIC_TASK_ID;

  void Record(CmdMSG* frame) {
    Answer a{};
    std::memcpy(static_cast<void*>(&a.head), frame, CMDMSG_HEADLEN);
    if (frame->MsgLen >= 2) {
      const SarnCmdMSG* f = static_cast<const SarnCmdMSG*>(frame);
      a.senderModule = f->SenderModule;
      a.receiverModule = f->ReceiverModule;
      a.payload.assign(reinterpret_cast<const char*>(f->Payload()), frame->MsgLen - 2);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(a);
  }

  ProbeTaskMgr* m_pClientMgr = nullptr;
  RecordingTask* m_pClient = nullptr;
  std::mutex m_mutex;
  std::vector<Answer> m_answers;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_SVC_TESTUTIL_H_
