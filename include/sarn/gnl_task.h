#ifndef SARN_GNL_TASK_H_
#define SARN_GNL_TASK_H_

// SarnGnlTask, the ready-made task of request/response services whose frame
// payloads are ASN.1 values in BER (snacc value classes, AsnType).
//
// The application derives no task class.  It registers, per task manager id
// and CmdCode, a SarnTaskHandlerStru (sarn/task_creator.h) whose
// CreateTaskFunc is CreateSarnGnlTask (sarn/gnl_task_mgr.h) and whose other
// fields create the empty request and response values and handle the
// request.  For each request a new general task looks the record up,
// decodes the payload into a fresh request value, calls the handler,
// encodes the response value, answers the sender and finishes.
//
// CmdCode 0xC001 and 0xC002 are event messages: they go to the application
// manager's event handlers instead, called under the read side of their
// locks so that they are never replaced while running.
//
// A value's BER text is outside input: a payload that is cut off, carries a
// wrong tag, lengths past its end or too deep a nesting is a decoding
// failure, answered like any other failure, never a crash.

#include <atomic>

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/task.h"
#include "sarn/task_creator.h"
#include "sarn/types.h"

class AsnType;

// A copy of a frame's header with the location of its payload.  For Version
// 10 and 11 the body starts with SenderModule and ReceiverModule and the
// payload follows them; for other versions the payload is the whole body
// and the module fields are 0.
struct SARN_API TECmdMsg {
  unsigned char Version;
  unsigned int SenderProcIP;
  unsigned short SenderDeskID;
  unsigned short ReceiverDeskID;
  unsigned short SenderProcHandle;
  unsigned short ReceiverProcHandle;
  unsigned short SenderProcID;
  unsigned short ReceiverProcID;
  unsigned int CmdCode;
  unsigned char MsgType;
  unsigned short ErrCode;
  unsigned char CommuFlag;
  unsigned char Extension[8];  // copied unchanged: SN and AppendixLen in network order
  unsigned short SenderCmdHandle;
  unsigned short ReceiverCmdHandle;
  unsigned char SenderModule;
  unsigned char ReceiverModule;
  unsigned int PayloadLen;        // MsgLen - 2 for Version 10 and 11 (0 when MsgLen < 2), else MsgLen
  const unsigned char* Payload;   // into the frame's body, not owned; null when PayloadLen is 0

  // Reset.
  TECmdMsg();
  // Version 10, MsgType 6, every other field 0 and a null payload.
  void Reset();
  // Copies the header of pMsg and locates its payload; a null frame is
  // logged and changes nothing.  The view points into the frame, which must
  // outlive its use of Payload.
  void FromCmdMsg(const CmdMSG* pMsg);
  void FromCmdMsg(const SarnCmdMSG* pMsg);
  // The serial number in host order; SetMsgSn stores it in network order.
  unsigned short GetMsgSn() const;
  void SetMsgSn(unsigned short sn);
  SarnErrorCode GetMsgErrCode() const;
};

// Takes over the tracing of the ASN.1 values the general tasks decode and
// send.  Constructing a proxy registers it; destroying the registered proxy
// withdraws it, and SarnASNTrace (sarn/trace.h) is used again.  One proxy
// at a time: a newer one replaces an older.
class SARN_API SarnGnlTaskProxy {
 public:
  virtual ~SarnGnlTaskProxy();
  // Called for every traced value, on the task's worker thread.
  virtual void TraceAsnValue(AsnType* pAsn) = 0;
  // The registered proxy; null, with a notice on standard output, when none
  // is registered.
  static SarnGnlTaskProxy* Instance();

 protected:
  SarnGnlTaskProxy();

 private:
  friend class SarnGnlTask;
  SarnGnlTaskProxy(const SarnGnlTaskProxy&) = delete;
  SarnGnlTaskProxy& operator=(const SarnGnlTaskProxy&) = delete;

  static std::atomic<SarnGnlTaskProxy*> _instance;
};

class SARN_API SarnGnlTask : public SarnTask {
 public:
  SarnGnlTask(SarnTaskMgr* pTaskMgr, const char* taskName);
  ~SarnGnlTask() override;

  // A request.  0xC001 and 0xC002 are passed to the application manager's
  // event handler of that code (when set); any other CmdCode is handled
  // with the handler record of (this task manager's id, CmdCode) and
  // answered (see HandleReqMsgContent in the source).  Either way the task
  // finishes: a general task handles exactly one request.
  void SarnTaskCmdRecv(CmdMSG* pCmdMsg) override;
  // Only static task 30 reacts: a frame with error code 0 and CmdCode
  // 0xC001 or 0xC002 is passed to that code's event handler.  The task
  // stays alive.
  void SarnTaskCmdResp(SarnErrorCode errCode, CmdMSG* pCmdMsg) override;

  // The header view of the request being handled, valid inside the
  // handler functions.
  const TECmdMsg* GetCurReqMsg() const;

  // Answers the request pReqMsg describes with the encoded pRspAsn (an
  // empty payload for null): MsgType 7, Version 10, the request's SN, the
  // addresses swapped.  0 sent; -1 when pReqMsg is null, the value cannot
  // be encoded (nothing is sent) or its encoding is longer than a frame
  // holds (an empty response is sent instead).  The third argument has no
  // effect.
  int AsnSendAnsFrameCB(AsnType* pRspAsn, const TECmdMsg* pReqMsg, unsigned char unused) const;
  int AsnSendAnsFrameCB(AsnType* pRspAsn, const TECmdMsg* pReqMsg) const;

  // Send pAsn (an empty payload for null) as a request (MsgType 6) to task
  // manager rcvModule of the process and arm the time-out callback as
  // SarnCmdSendFrameCB does.  The sender task id is this task's (allocated
  // when it has none), so the response reaches SarnTaskCmdResp.  A value
  // that cannot be encoded or is too long for a frame is logged and nothing
  // is sent.
  void AsnSendNBC(unsigned short rcvProcID, unsigned short rcvDeskID,
                  unsigned short rcvProcHandle, unsigned char rcvModule, unsigned int cmdCode,
                  AsnType* pAsn, int timeOut, SarnTaskCallBack callBack,
                  unsigned char version = SARN_MSG_VERSION);
  // The same by process id only (MsgType 1, desk id and handle 0): always
  // sent through MDP.
  void AsnSendBC(unsigned short rcvProcID, unsigned char rcvModule, unsigned int cmdCode,
                 AsnType* pAsn, int timeOut, SarnTaskCallBack callBack,
                 unsigned char version = SARN_MSG_VERSION);

  // Waits up to timeOut seconds (SarnSynRecv) for any response and decodes
  // its payload into pAsn.  true when a Version 10 or 11 response arrived
  // and decoded; the response frame is deleted in every case.
  bool AsnSynRecv(AsnType* pAsn, int timeOut);
  // A synchronous request: encodes pInAsn, sends it with the addresses,
  // CmdCode and MsgType of *pMsgHead (Version 10 or 11 only; its
  // SenderModule is set to this task manager's id; a SenderCmdHandle of 0
  // becomes this task's id) and waits up to timeOut seconds for a response
  // with the same CmdCode, decoded into pOutAsn.  true when it decoded.
  bool AsnSynSendCB(TECmdMsg* pMsgHead, AsnType* pInAsn, AsnType* pOutAsn, int timeOut);

 protected:
  // Called for a request whose record has no handler function; empty here.
  // An empty response is sent afterwards.
  virtual void HandleNoAsn1Msg(TECmdMsg* pMsg);
  // Decodes the payload of pMsg (behind the module bytes) into pAsn; true
  // when it decoded.
  static bool DecodeAsn(SarnCmdMSG* pMsg, AsnType* pAsn);

 private:
  void HandleReqMsgContent(unsigned int payloadLen, const unsigned char* payload);
  void DoCleanWork(const SarnTaskHandlerStru& handler, AsnType*& pReqAsn, AsnType*& pRspAsn);
  // Calls the event handler of the application manager for CmdCode 0xC001
  // or 0xC002 under its read lock; false for any other CmdCode.
  static bool CallEventMsgHandler(CmdMSG* pCmdMsg);
  static void TraceAsn(AsnType* pAsn);
  // Sends len bytes of buf (released here with delete[]) as a request of
  // msgType from this task and arms the time-out callback.
  void SendAsnRequest(unsigned char msgType, unsigned short rcvProcID, unsigned short rcvDeskID,
                      unsigned short rcvProcHandle, unsigned char rcvModule, unsigned int cmdCode,
                      char* buf, int len, int timeOut, SarnTaskCallBack callBack,
                      unsigned char version);
  // The id of this task's task manager, 0 without one.
  unsigned char OwnTaskMgrID() const;

  TECmdMsg m_CurReqMsg;
};

#endif  // SARN_GNL_TASK_H_
