#ifndef SARN_TASK_H_
#define SARN_TASK_H_

// SarnTask, the base class of every task: a small state machine that lives in
// exactly one task manager and owns a queue of frames.  The task manager puts
// frames addressed to the task at the tail of the queue; one worker thread at
// a time takes the task and hands its frames, one by one, to RecvMsg, which
// calls the request, response or timer operation that the application
// overrides.  A task is never run by two threads at once.

#include <atomic>
#include <list>
#include <memory>
#include <set>

#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

#include "sarn/export.h"
#include "sarn/frame.h"
#include "sarn/types.h"

class ACE_Reactor;
class SarnTask;
class SarnTaskMgr;

// Task states.  BUSY and IDLE are stored in the state byte; FINISH and
// TIMEOUT are requests that only raise the finish flag.
const int TASK_STATE_BUSY = 1;     // a worker holds the task, or it waits synchronously
const int TASK_STATE_IDLE = 2;     // waits for frames; a worker may take it
const int TASK_STATE_FINISH = 3;   // finished, to be removed
const int TASK_STATE_TIMEOUT = 4;  // timed out, to be removed

// A task's queue is full when the blocks it holds reach this many bytes (a
// frame counts CMDMSG_HEADLEN + MsgLen).
const size_t SARN_TASK_QUEUE_WATERMARK = 102400000;

// The queue type of tasks and of the task managers' inbound queues.
typedef ACE_Message_Queue<ACE_MT_SYNCH> SarnMsgQueue;

// A member operation of a task run when a time-out timer expires.
typedef void (SarnTask::*SarnTaskCallBack)();

enum TimerType { TIMER_TYPE_TIMEOUT = 0, TIMER_TYPE_INTERVAL = 1 };

// One armed timer, created and owned by its task and listed in its timer
// list.  The reactor gets the record's address as the timer argument; the
// task manager routes the expiry to the task by m_usTaskID, which it reads
// on the reactor thread while the task may refresh it.
//
// A timer frame carries only the record's address.  So that a frame still
// on its way after its timer was cancelled can never be taken for a newer
// record at the same address, a record is not freed while frames made from
// it are unhandled (m_iFramesOut); it waits in the task's retired list.
struct SarnTimer {
  SarnTaskCallBack m_pCallBack;  // time-out timers; null for interval timers
  TimerType m_eTimerType;
  long m_lTimerID;                         // id returned by the reactor's schedule_timer
  std::atomic<unsigned short> m_usTaskID;  // task id when armed or last refreshed
  // Timer frames made from the record and not yet handled by the task.
  std::atomic<int> m_iFramesOut{0};

  SarnTimer& operator=(const SarnTimer& other) {
    m_pCallBack = other.m_pCallBack;
    m_eTimerType = other.m_eTimerType;
    m_lTimerID = other.m_lTimerID;
    m_usTaskID = other.m_usTaskID.load();
    m_iFramesOut = other.m_iFramesOut.load();
    return *this;
  }
};

/// The base class of every task.
///
/// A task cannot take the process down: an exception that escapes
/// SarnTaskCmdRecv, SarnTaskCmdResp, SarnTaskTimeInterval, a time-out
/// callback or the task manager's SarnTaskMgr::SarnCreateTask is caught where
/// the runtime called it, and then
///  - one line is logged at error level: "Task failed: taskmgr=<id>,
///    task=<id>, CMD=<CmdCode>, SN=<SN>, MsgType=<type>, handler threw:
///    <what()>" ("factory threw" for SarnCreateTask);
///  - the task ends as if it had called SarnSetTaskState(TASK_STATE_FINISH),
///    a static task too (later requests to its id fail to dispatch);
///  - the frame is freed once, as after any handler;
///  - a request (MsgType 1, 6 or 22) is answered at once with
///    MSG_DISPFAIL_RSP (ErrCode SARN_ERR_DISPFAIL, the request's SN), so the
///    caller does not wait for its time-out;
///  - counter SARN_COUNTER_TASK_FAILURES grows by 1 (sarnctl counters:
///    sarn_task_failures_total);
/// and the worker goes on serving.  A request the runtime refuses before its
/// handler runs (an appendix that does not fit the frame) is answered with
/// MSG_DISPFAIL_RSP the same way.
class SARN_API SarnTask {
 public:
  // Starts in TASK_STATE_IDLE with finish flag 0 and id 0, a copy of taskName
  // (null stays null) and an empty queue whose water marks are
  // SARN_TASK_QUEUE_WATERMARK.  The task is not inserted into taskMgr; that is
  // done by the task manager's insert operations or by a factory.
  SarnTask(SarnTaskMgr* taskMgr, const char* taskName);
  // Frees every frame still queued, cancels and frees all timers.
  virtual ~SarnTask();

  SarnTask(const SarnTask&) = delete;
  SarnTask& operator=(const SarnTask&) = delete;

  // Application operations; all empty here.  InitTaskCmdReqProcess is never
  // called by the runtime.  SarnTaskCmdRecv receives requests,
  // SarnTaskCmdResp responses with the frame's ErrCode, SarnTaskTimeInterval
  // the expiry of an interval timer.  None of them may delete the frame.
  virtual void InitTaskCmdReqProcess(CmdMSG* pCmdMsg);
  virtual void SarnTaskCmdRecv(CmdMSG* pCmdMsg);
  virtual void SarnTaskCmdResp(SarnErrorCode errCode, CmdMSG* pCmdMsg);
  virtual void SarnTaskTimeInterval(long timerId);

  unsigned short GetTaskID() const;
  // Replaces the task's name (despite its name, not the id).
  void SetTaskID(const char* taskName);

  // No lock.  3 or 4 raises the finish flag, 1 or 2 is stored, anything else
  // changes nothing.  Returns 1.
  int SetTaskState_i(int state);
  // The public setter: TASK_STATE_IDLE is refused (logged, 0).  FINISH or
  // TIMEOUT on an initiative task removes it from its task manager at once,
  // or after the current frame when a worker is running it.
  int SarnSetTaskState(int state);
  // SarnSetTaskState(TASK_STATE_TIMEOUT) without the IDLE check.
  int SarnTaskTimeOut();
  // The state byte, under the state lock / without it.
  unsigned char GetTaskState();
  unsigned char GetTaskState_i() const;

  // Entry for every frame a worker takes from the queue: strips the frame's
  // appendix, records it as the thread's current frame, runs the pre-work
  // hook, then calls the request, response or timer operation.  Neither keeps
  // nor deletes the frame.
  void RecvMsg(CmdMSG* pCmdMsg);
  // Puts a frame (as RecvMsg left it) back at the head of the queue, so it is
  // the next one delivered; the queue then owns it.  false when refused (the
  // caller keeps the frame).
  bool EnqueueHead(CmdMSG* pCmdMsg);

  // Seconds since the epoch at which handling of the current frame began; 0
  // while the task handles nothing.
  long long GetMsgTimeFlag();

  // One dump line; no lock.  DumpInfo adds the timers.
  void DumpInfo_i();
  void DumpInfo();

  // Timers.  Each expiry reaches the task as a timer frame on its own
  // worker thread, never on the reactor thread.  The _i forms are for
  // callers holding m_TimerMutex.
  //
  // Arms a one-shot timer that calls callBack on this task after seconds.
  // The timer id, or -1 (nothing armed) for 0 seconds, a null callback or a
  // task without a task manager.  The record stays listed until the timer
  // has fired, is cancelled, or any response reaches the task.
  long SetTaskTimeOut(unsigned short seconds, SarnTaskCallBack callBack);
  // Arms a repeating timer that calls SarnTaskTimeInterval with its id every
  // seconds.  0xFFFFFFFF fires once, at once; counts above 0x7FFFFFFF are
  // taken as 0x7FFFFFFF.  The timer id, or -1 for 0 seconds or a task
  // without a task manager.
  long SetTaskTimeInterval(unsigned int seconds);
  // Cancel one timer and free its record; an id that is not listed only
  // writes the task's dump line.
  void CancelTaskTimeOut(long timerId);
  void DelTaskTimeInterval(long timerId);
  SarnTimer* FindTimerByID(long timerId);
  SarnTimer* FindTimerByID_i(long timerId);
  SarnTimer* FindTimerByType(TimerType type);
  SarnTimer* FindTimerByType_i(TimerType type);
  // Cancels every listed timer of that type at the reactor and frees it.
  void CancelAllTimerByType(TimerType type);
  // Writes the task's current id into every listed timer record.
  void FreshTaskIDForTimer();

  // Zeroes the header and the MsgLen body bytes, then fills the sender half
  // with the process's and this task's identity (Version 10); MsgLen is 0
  // afterwards.
  void FillCmdMsgHead(CmdMSG* pMsg) const;

  // Request and response senders.  Each builds one frame from this task's
  // identity, the receiver fields given, the CmdCode, the version and a copy
  // of bodyLen bytes of body (zero bytes for a null body), and hands it to
  // the send path.  body must come from ACE_OS::malloc (or be null): it is
  // released with ACE_OS::free on every path, sent or not.  Request forms
  // arm a time-out timer of (timeOut & 0xFFFF) seconds calling callBack once
  // the frame was accepted (none for 0 seconds or a null callback).
  // Failures are logged only.  The ...BC forms leave ReceiverDeskID and
  // ReceiverProcHandle 0.
  void SarnCmdSendNBC(unsigned short rcvProcID, unsigned short rcvDeskID,
                      unsigned short rcvProcHandle, unsigned int cmdCode, void* body, int bodyLen,
                      int timeOut, SarnTaskCallBack callBack,
                      unsigned char version = SARN_MSG_VERSION);
  void SarnCmdSendBC(unsigned short rcvProcID, unsigned int cmdCode, void* body, int bodyLen,
                     int timeOut, SarnTaskCallBack callBack,
                     unsigned char version = SARN_MSG_VERSION);
  void SarnCmdSendFPToDP(unsigned short rcvProcID, unsigned int cmdCode, void* body, int bodyLen,
                         int timeOut, SarnTaskCallBack callBack,
                         unsigned char version = SARN_MSG_VERSION);
  // Responses (MsgType 7) to task rcvCmdHandle; no timer.
  void SarnCmdSendRespNBC(unsigned short rcvProcID, unsigned short rcvDeskID,
                          unsigned short rcvProcHandle, unsigned int cmdCode,
                          unsigned short rcvCmdHandle, void* body, int bodyLen,
                          unsigned char version = SARN_MSG_VERSION) const;
  void SarnCmdSendRespBC(unsigned short rcvProcID, unsigned int cmdCode,
                         unsigned short rcvCmdHandle, void* body, int bodyLen,
                         unsigned char version = SARN_MSG_VERSION) const;
  // A response (MsgType 7) that expects an answer: arms a time-out timer
  // like SarnCmdSendNBC.
  void SarnCmdRespNBCAndWaitResp(unsigned short rcvProcID, unsigned short rcvDeskID,
                                 unsigned short rcvProcHandle, unsigned short rcvCmdHandle,
                                 unsigned int cmdCode, void* body, int bodyLen, int timeOut,
                                 SarnTaskCallBack callBack,
                                 unsigned char version = SARN_MSG_VERSION);

  /**
   * @brief Answers the request the calling handler is handling.
   *
   * The request is the frame the runtime handed to SarnTaskCmdRecv on this
   * thread; the call fails outside a request handler (in a timer or
   * response handler, or on another thread).  Otherwise as
   * SarnCmdReply(const CmdMSG*, const void*, unsigned int) with that frame.
   *
   * @param payload payloadLen bytes copied after the two module bytes; the
   *        caller keeps the buffer.  Null sends payloadLen zero bytes.
   * @param payloadLen bytes of payload.
   * @return 1 when the send path took the answer, 0 otherwise (logged).
   */
  int SarnCmdReply(const void* payload, unsigned int payloadLen) const;
  /**
   * @brief Answers a given request with a payload.
   *
   * Builds one frame and hands it to the send path (local delivery or MDP):
   * the sender half from this process and task (FillCmdMsgHead, Version
   * 10); MsgType 7 (MSG_RSP, whatever the request's type); the request's
   * CmdCode and SN; the request's sender process id, desk id, process
   * handle and task id (SenderCmdHandle) as receiver; ErrCode 0.  The body
   * is SenderModule (this task's task manager id), ReceiverModule (the
   * request's SenderModule) and then the payload, so MsgLen is
   * 2 + payloadLen.  Asynchronous callers get the answer in
   * SarnTaskCmdResp; synchronous ones (SarnCmdSynSendCB, the serial-number
   * forms, and code outside tasks waiting through the sender thread) find
   * it by CmdCode, SN and their task id and module.
   *
   * A failed request is answered like any other, with a status of the
   * service in the payload (see SarnErrorCode for why not in ErrCode).
   *
   * @param req the request as received (MsgType 1, 6 or 22), or a copy of
   *        it with its body kept for an answer given later; not changed,
   *        the caller keeps it.
   * @param payload payloadLen bytes copied after the two module bytes; the
   *        caller keeps the buffer.  Null sends payloadLen zero bytes.
   * @param payloadLen bytes of payload; the answer is refused when
   *        48 + 2 + payloadLen exceeds SarnGetMsgMaxLen().
   * @return 1 when the send path took the answer, 0 otherwise (logged).
   */
  int SarnCmdReply(const CmdMSG* req, const void* payload, unsigned int payloadLen) const;

  // Senders of a frame the caller built.  The frame belongs to the send path
  // from the call on, whatever happens.  SarnCmdSendAnsFrameCB sends without
  // any check; SarnCmdSendFrameCB arms a time-out timer like SarnCmdSendNBC
  // once the frame was accepted (a negative timeOut deletes the frame).
  void SarnCmdSendAnsFrameCB(CmdMSG* pCmdMsg) const;
  void SarnCmdSendFrameCB(CmdMSG* pCmdMsg, int timeOut, SarnTaskCallBack callBack);

  // Serial numbers of outstanding synchronous requests, 1..65535 (0 is never
  // handed out).  AllocMsgSn: the next free number after the last one handed
  // out, or 0 when all are in use.
  unsigned short AllocMsgSn();
  void RevokeMsgSn(unsigned short sn);

  // Synchronous waits, for a handler running on the task's worker thread.
  // The wait takes frames out of the task's own queue until a response
  // (MsgType 2, 7 or 27) with the CmdCode (0: any) and serial number (0:
  // any) arrives or timeOut seconds pass; every other frame is put back
  // afterwards, in arrival order, ahead of frames that arrived later.  1
  // when *ppOutMsg got the response (stripped of its appendix; the caller
  // deletes it), else 0.  errCode: 0 success, 1 no wait took place, 2 time
  // out, otherwise the response's ErrCode.  A response with ErrCode 1 or 5,
  // or of MsgType 27 with ErrCode 3 or 4, is deleted and counts as failure.
  // The task is left TASK_STATE_BUSY.
  int SarnSynRecv(CmdMSG** ppOutMsg, int timeOut, SarnErrorCode& errCode, unsigned int cmdCode,
                  unsigned short sn = 0);
  int SarnSynRecv(CmdMSG** ppOutMsg, int timeOut, unsigned int cmdCode, unsigned short sn = 0);
  // Waits for the first response of any CmdCode, serial number and ErrCode.
  // A negative timeOut returns 0 at once; 0 looks only at what is queued.
  int SarnSynRecvEx(CmdMSG** ppOutMsg, int timeOut);

  // Send a request the caller built and wait for its response as
  // SarnSynRecv does; the request belongs to the operation whatever
  // happens.  SarnCmdSynSendCB matches by the request's CmdCode.  The Ex
  // forms also stamp the request with a fresh serial number, match on it
  // and give the number back afterwards.  SarnOutSynSendMsg delivers the
  // request inside the process to the task manager named by its
  // ReceiverModule.  errCode is 1 whenever the request could not be sent.
  int SarnCmdSynSendCB(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut, SarnErrorCode& errCode);
  int SarnCmdSynSendCB(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut);
  int SarnCmdSynSendCBEx(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut);
  int SarnCmdSynSendCBExRet(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut, SarnErrorCode& errCode);
  int SarnOutSynSendMsg(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut, SarnErrorCode& errCode);
  int SarnOutSynSendMsg(CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut);

 protected:
  // The branches of RecvMsg.
  void RecvRequMsg(CmdMSG* pCmdMsg);
  void RecvRespMsg(CmdMSG* pCmdMsg);
  void RecvTimerMsg(CmdMSG* pCmdMsg);

  // Hands a complete frame of totalLen bytes to the send path; the frame
  // belongs to the send path (or is deleted here) whatever the result.
  // 0 sent, -1 refused.
  int SarnSendCmdMsg(CmdMSG* pCmdMsg, int totalLen) const;

  // The reactor this task's timers run on (the application manager's), or
  // null without a task manager.
  ACE_Reactor* TimerReactor() const;

  // Answers pReq, a request this task will not answer (refused before its
  // handler ran, or its handler failed), with MSG_DISPFAIL_RSP at once;
  // other frame types get no answer.  pReq stays the caller's.
  void AnswerDispatchFail(const CmdMSG* pReq) const;

  ACE_Thread_Mutex m_StateMutex;  // guards m_ucTaskState and m_usFinish
  SarnMsgQueue* m_pMsgQueue;      // owned
  char* m_pTaskName;              // owned, may be null
  unsigned short m_usFinish;      // 1: to be removed
  unsigned short m_usTaskID;      // 0 until assigned
  SarnTaskMgr* m_pTaskMgrInst;    // not owned
  // 0 ordinary, 1 initiative not running, 2 initiative running; changed by
  // the task manager under its main lock, read elsewhere without it.
  std::atomic<int> m_iInitiative;
  std::list<SarnTimer*> m_TimerList;  // records owned
  ACE_Thread_Mutex m_TimerMutex;      // guards m_TimerList and m_RetiredTimers
  // Cancelled or spent records whose timer frames are still on their way.
  std::list<std::unique_ptr<SarnTimer> > m_RetiredTimers;
  unsigned char m_ucTaskState;
  long long m_llMsgTimeFlag;
  ACE_Thread_Mutex m_MsgTimeFlagMutex;
  std::set<unsigned short> m_SyncMsgSnSet;  // serials of outstanding synchronous requests
  unsigned short m_usLastMsgSn;
  ACE_Thread_Mutex m_MsgSnMutex;  // guards m_SyncMsgSnSet and m_usLastMsgSn

 private:
  friend class SarnTaskMgr;

  int SarnSetTaskStateInterior(int state);
  void SetMsgTimeFlag(long long flag);

  // Frees a record taken off m_TimerList (its timer no longer scheduled),
  // or retires it while frames made from it are unhandled; m_TimerMutex
  // held.
  void ReleaseTimer_i(SarnTimer* record);
  // Takes a record off m_TimerList at it (its timer no longer scheduled):
  // kept with its list element for the next time-out timer while no frame
  // made from it is unhandled and fewer than a few are kept, else as
  // ReleaseTimer_i; m_TimerMutex held.
  void EndTimer_i(std::list<SarnTimer*>::iterator it);
  // A record for a new time-out timer at the end of m_TimerList, a kept one
  // when there is one; null without memory; m_TimerMutex held.
  SarnTimer* NewTimeOutRecord_i(SarnTaskCallBack callBack);

  // Records and list elements of ended time-out timers kept for reuse, so
  // that arming a time-out allocates nothing; guarded by m_TimerMutex.
  std::list<SarnTimer*> m_SpareTimers;

  // The wait behind SarnSynRecv and the Ex send forms; timeOut >= 1.
  int SarnSynRecvBySn(unsigned int cmdCode, CmdMSG** ppOutMsg, unsigned short sn, int timeOut,
                      SarnErrorCode& errCode);
  // Hands a frame to the application manager's send path; false when it
  // was refused (the frame is gone either way).
  bool SendFrame(CmdMSG* pCmdMsg) const;
  // The common steps of the request and response senders, bodyLen >= 0:
  // builds the frame, releases body, sends; failures are logged under name.
  // true when the frame was accepted.
  bool SendBody(const char* name, unsigned char msgType, unsigned short rcvProcID,
                unsigned short rcvDeskID, unsigned short rcvProcHandle, unsigned int cmdCode,
                unsigned short rcvCmdHandle, void* body, int bodyLen, unsigned char version) const;
  // The steps of SarnCmdSynSendCBEx and SarnCmdSynSendCBExRet, logged
  // under name.
  int SynSendWithSn(const char* name, CmdMSG* pInMsg, CmdMSG** ppOutMsg, int timeOut,
                    SarnErrorCode& errCode);
  // The wait of SarnSynRecvBySn (errCode set) and SarnSynRecvEx (errCode
  // null: any response matches); logs under name.
  int WaitForResponse(const char* name, unsigned int cmdCode, unsigned short sn, int timeOut,
                      CmdMSG** ppOutMsg, SarnErrorCode* errCode);
};

// Holder of the process-wide task-exit callback, called by RecvMsg with the
// CmdCode of every frame a task handled.
class SARN_API TEMITProxy {
 public:
  typedef void (*OnTaskExitFunc)(int cmdCode);

  // The singleton, made on first use; null only when ACE's static object
  // lock cannot be taken.
  static TEMITProxy* Instance();
  static void Destroy();

  // A null function is ignored and keeps the stored one.
  void SetOnTaskExitProxy(OnTaskExitFunc func);
  // Calls the stored function, if any, with cmdCode.
  void OnTaskExitProxy(int cmdCode) const;

 private:
  TEMITProxy();
  ~TEMITProxy() = default;

  std::atomic<OnTaskExitFunc> m_pfnOnTaskExit;
  static std::atomic<TEMITProxy*> m_pInstance;
};

#endif  // SARN_TASK_H_
