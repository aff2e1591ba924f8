/*
 * Maps a module id and command code to a handler record, and uses that map to create tasks, hand
 * out handlers and route frames. Registration, lookup and routing share one map behind a
 * reader-writer lock; it lives outside the creator object, so records outlast Destroy and a later
 * Instance finds them again. The first Instance call reads the ignore setting and hooks
 * ForwardCommand into the application manager, which has to exist by then for the hook to be
 * accepted. ForwardCommand may then rewrite a frame's receiver module from the map.
 */
#include "taskmgr/task_creator_internal.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Static_Object_Lock.h>

#include <atomic>
#include <map>
#include <utility>

#include "runtime/config_internal.h"
#include "support/rw_mutex.h"
#include "sarn/app_mgr.h"
#include "baseutil/baseutil.h"

namespace {

typedef std::pair<unsigned char, unsigned int> HandlerKey;  // (ModuleID, CmdCode)
// Sorted by module first and command second, so GetAllRegisteredHandler and Dump list records in
// that order, and finding a command whose module is unknown takes one lookup per module.
typedef std::map<HandlerKey, SarnTaskHandlerStru> HandlerMap;

// The registry and its lock, made on first use and kept for the life of the
// process.
HandlerMap& Handlers() {
  // Local to the function so that a registration made from another file's static initializer still
  // finds a constructed map.
  static HandlerMap handlers;
  return handlers;
}

// Lookups run on every dispatched frame (forwarding is the pre-dispatch
// hook), so the lock must let a waiting registration in ahead of them.
SarnRWMutex& HandlersLock() {
  static SarnRWMutex lock;
  return lock;
}

// Set by Instance before the hook is installed and left as it is by Destroy; the next creation
// reads the setting again.
std::atomic<bool> g_bIgnoreModule{false};
// Null while no creator exists. It changes only under the ACE static lock; the unlocked first
// checks in Instance and Destroy rely on its acquire and release order.
std::atomic<SarnTaskCreator*> g_pTaskCreatorInstance{nullptr};

HandlerKey KeyOf(const SarnTaskHandlerStru& handler) {
  return HandlerKey(handler.ModuleID, handler.CmdCode);
}

// Stores handler unless its key is taken; false when it was.  Write lock held.
bool Insert_i(const SarnTaskHandlerStru& handler) {
  // emplace leaves an existing entry alone, so the first registration of a key wins. The record is
  // copied, and the caller's structure need not outlive the call.
  return Handlers().emplace(KeyOf(handler), handler).second;
}

// The result points into the map: hold the lock for as long as it is used, and copy out what is
// needed later.
const SarnTaskHandlerStru* Find_i(unsigned char moduleId, unsigned int cmdCode) {
  HandlerMap::const_iterator it = Handlers().find(HandlerKey(moduleId, cmdCode));
  return it == Handlers().end() ? nullptr : &it->second;
}

// The application manager's pre-dispatch hook setter: 0 when the hook was
// accepted, -1 when there is no application manager.
int SetPreDispatchHook(int (*hook)(SarnCmdMSG*)) {
  SarnAppMgr* appMgr = SarnGetAppMgr();
  if (appMgr == nullptr) return -1;
  return appMgr->SetPreHandleMsgFunc(hook);
}

// Writes the checks of one record against the general task's creator.
void DumpChecks(FILE* fp, const SarnTaskHandlerStru& h, SarnCreateTaskFunc gnlCreator) {
  bool anyAsnFunc = h.CreateReqFunc != nullptr || h.CreateRspFunc != nullptr ||
                    h.MsgHandler != nullptr || h.ExtMsgHandler != nullptr;
  // Can be true for records from RegisterTask2, which stores list entries without looking at
  // CreateTaskFunc as RegisterTask1 does.
  if (h.CreateTaskFunc == nullptr) std::fprintf(fp, "**** Error! The function for create task is NULL!\n");
  if (h.CreateTaskFunc != gnlCreator && anyAsnFunc)
    std::fprintf(fp, "* Warning! Either your specified task or these handler functions maybe useless.\n");
  if (h.CreateTaskFunc == gnlCreator && h.MsgHandler == nullptr && h.ExtMsgHandler == nullptr)
    std::fprintf(fp,
                 "* Error! Without any handler function, SarnGnlTask will do nothing for this command!\n");
  if (h.MsgHandler != nullptr && h.ExtMsgHandler != nullptr)
    std::fprintf(fp, "* Warning! The m_pExtMsgHandler will be ignored.\n");
  if (h.CreateRspFunc == nullptr && h.ExtMsgHandler != nullptr)
    std::fprintf(fp,
                 "* Warning! Register as this, SarnGnlTask will not send any response for you, are you "
                 "sure?\n");
  if (h.CreateReqFunc != nullptr && h.CreateReqFunc == h.CreateRspFunc)
    std::fprintf(fp, "*** Warning! Use the same function to create request and response.\n");
}

// A function address as Dump writes it (at least 8 hex digits, all of them).
template <typename F>
unsigned long AddrOf(F fn) {
  return reinterpret_cast<unsigned long>(fn);
}

// True when the frame carries SenderModule and ReceiverModule: Version 10 or
// 11 and at least the two module bytes in its body.
bool HasModuleBytes(const SarnCmdMSG* pMsg) {
  return (pMsg->Version == SARN_MSG_VERSION || pMsg->Version == SARN_MSG_VERSION_QUERY) &&
         pMsg->MsgLen >= SARN_CMDMSG_HEADLEN - CMDMSG_HEADLEN;
}

}  // namespace

SarnTaskCreator::SarnTaskCreator() {}
SarnTaskCreator::~SarnTaskCreator() {}

SarnTaskCreator* SarnTaskCreator::Instance() {
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // object and the ignore flag.
  SarnTaskCreator* instance = g_pTaskCreatorInstance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, *ACE_Static_Object_Lock::instance(), nullptr);
  // Another thread may have created the instance while this one waited for the lock. Relaxed order
  // is enough here because the mutex already orders the two.
  instance = g_pTaskCreatorInstance.load(std::memory_order_relaxed);
  if (instance != nullptr) return instance;

  bool ignore = SarnReadIgnoreMid(SarnGetDefaultCfgFile().c_str());
  if (ignore) SarnOutputString_i("SarnTaskCreatorImpl::ForwardCommand will ignore ReceiverModule");
  g_bIgnoreModule = ignore;

  instance = new SarnTaskCreatorImpl();
  int (*hook)(SarnCmdMSG*) = &SarnTaskCreatorImpl::ForwardCommand;
  // A refused hook does not stop the creation. The instance is still published, and later calls
  // return at the first check, so the hook is not tried again until Destroy has run.
  if (SetPreDispatchHook(hook) == 0)
    SarnOutputFrmtString("SarnTaskCreator::Instance set ForwardCommand[0x%p] success.",
                         reinterpret_cast<void*>(hook));
  else
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskCreator::Instance set ForwardCommand[0x%p] failure.",
                         reinterpret_cast<void*>(hook));
  g_pTaskCreatorInstance.store(instance, std::memory_order_release);
  return instance;
}

void SarnTaskCreator::Destroy() {
  if (g_pTaskCreatorInstance.load(std::memory_order_acquire) == nullptr) return;
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, *ACE_Static_Object_Lock::instance());
  SarnTaskCreator* instance = g_pTaskCreatorInstance.load(std::memory_order_relaxed);
  if (instance == nullptr) return;
  // Teardown runs in reverse: first the hook, then the published pointer, then the object.
  // Pointers obtained from Instance earlier must no longer be in use.
  if (SetPreDispatchHook(nullptr) == 0)
    SarnOutputString_i("SarnTaskCreator::Destroy unregister ForwardCommand success.");
  else
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskCreator::Destroy unregister ForwardCommand failure.");
  g_pTaskCreatorInstance.store(nullptr, std::memory_order_release);
  delete instance;
}

SarnTaskCreatorImpl::SarnTaskCreatorImpl() {}
SarnTaskCreatorImpl::~SarnTaskCreatorImpl() {}

void SarnTaskCreatorImpl::RegisterTask1(const SarnTaskHandlerStru* pHandler) {
  if (pHandler == nullptr || pHandler->CreateTaskFunc == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "RegisterTask fail, input para m_pCreateTaskFunc=null!\n");
    return;
  }
  // Carries the result out of the locked scope, so the warning is written without holding up
  // lookups.
  bool inserted = false;
  {
    ACE_Write_Guard<SarnRWMutex> guard(HandlersLock());
    inserted = Insert_i(*pHandler);
  }
  if (!inserted)
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "RegisterTask1 error, for the taskmgrid %d cmdcode %d registered again!\n",
                         pHandler->ModuleID, pHandler->CmdCode);
}

void SarnTaskCreatorImpl::RegisterTask2(const SarnTaskHandlerStru* pHandlerList) {
  if (pHandlerList == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "RegisterTask fail, input para pHandlerList=NULL!\n");
    return;
  }
  ACE_Write_Guard<SarnRWMutex> guard(HandlersLock());
  // An entry with CmdCode 0 ends the list, so command 0 cannot be registered this way. A taken key
  // is logged and skipped and the rest still go in. One lock spans the loop, so lookups never see
  // half a list.
  for (const SarnTaskHandlerStru* h = pHandlerList; h->CmdCode != 0; ++h) {
    if (!Insert_i(*h))
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "RegisterTask2 error, for the taskmgrid %d cmdcode %d registered again!\n",
                           h->ModuleID, h->CmdCode);
  }
}

void SarnTaskCreatorImpl::UnregisterTask1(const SarnTaskHandlerStru* pHandler) {
  if (pHandler == nullptr) return;
  ACE_Write_Guard<SarnRWMutex> guard(HandlersLock());
  // Only the key counts: the stored record goes even if its functions differ from the caller's,
  // and an absent key changes nothing.
  Handlers().erase(KeyOf(*pHandler));
}

void SarnTaskCreatorImpl::UnregisterTask2(const SarnTaskHandlerStru* pHandlerList) {
  if (pHandlerList == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "UnregisterTask fail, input para pHandlerList=NULL!\n");
    return;
  }
  ACE_Write_Guard<SarnRWMutex> guard(HandlersLock());
  for (const SarnTaskHandlerStru* h = pHandlerList; h->CmdCode != 0; ++h) Handlers().erase(KeyOf(*h));
}

SarnTask* SarnTaskCreatorImpl::CreateTask(unsigned char ModuleID, int CmdCode, SarnTaskMgr* pTaskMgr) {
  if (pTaskMgr == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "CreateTask fail, input para pTaskMgr=NULL! TaskMgrID=%d, Cmd=%d\n", ModuleID,
                         CmdCode);
    return nullptr;
  }
  // Only the function pointer is copied under the lock and the call comes after its release, so a
  // creator that registers or looks up handlers does not meet a lock its own thread holds. A
  // stored null creator ends up like a missing record.
  SarnCreateTaskFunc create = nullptr;
  {
    ACE_Read_Guard<SarnRWMutex> guard(HandlersLock());
    // The map holds unsigned codes, so a negative CmdCode wraps: -1 looks up 0xFFFFFFFF.
    const SarnTaskHandlerStru* h = Find_i(ModuleID, static_cast<unsigned int>(CmdCode));
    if (h != nullptr) create = h->CreateTaskFunc;
  }
  if (create != nullptr) return create(pTaskMgr);
  unsigned int cmd = static_cast<unsigned int>(CmdCode);
  // These two commands get null like any other unregistered one, but without the log line.
  if (cmd != SARN_CMD_PROC_IN && cmd != SARN_CMD_PROC_BTW)
    SarnOutputFrmtString("TaskMgr(%d), CmdCode(%d): No CreateTaskFunc Registered!\n", ModuleID, CmdCode);
  return nullptr;
}

bool SarnTaskCreatorImpl::GetTaskHandler(unsigned char ModuleID, unsigned int CmdCode,
                                         SarnTaskHandlerStru* pHandler) {
  if (pHandler == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "GetTaskHandler fail, input para pHandler=NULL! TaskMgrID=%d, Cmd=%d\n",
                         ModuleID, CmdCode);
    return false;
  }
  ACE_Read_Guard<SarnRWMutex> guard(HandlersLock());
  const SarnTaskHandlerStru* h = Find_i(ModuleID, CmdCode);
  // On a miss the caller's structure keeps its old contents, so the return value must be checked
  // before reading it.
  if (h == nullptr) return false;
  *pHandler = *h;
  return true;
}

void SarnTaskCreatorImpl::GetAllRegisteredHandler(std::vector<SarnTaskHandlerStru>& handlers) {
  handlers.clear();
  ACE_Read_Guard<SarnRWMutex> guard(HandlersLock());
  for (const HandlerMap::value_type& entry : Handlers()) handlers.push_back(entry.second);
}

void SarnTaskCreatorImpl::Dump(FILE* fp) {
  if (fp == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskCreatorImpl::Dump fail, input para fp=NULL\n");
    return;
  }
  std::fprintf(fp, "*** Dump all registered task handler, begin ***\n");
  std::fprintf(fp,
               "ModuleID  CmdCode  CreateTaskFunc  CreateReqFunc  CreateRspFunc  MsgHandler  "
               "ExtMsgHandler\n");
  {
    // Held through the printing because h refers to records inside the map; a registration waits
    // until the loop ends.
    ACE_Read_Guard<SarnRWMutex> guard(HandlersLock());
    const SarnTaskHandlerStru* gnl = Find_i(SARN_GNL_TASK_MODULE_ID, SARN_GNL_TASK_CMD);
    // Null when the general task is not registered; then any record with both a creator and a
    // handler function draws the useless-functions warning.
    SarnCreateTaskFunc gnlCreator = gnl == nullptr ? nullptr : gnl->CreateTaskFunc;
    for (const HandlerMap::value_type& entry : Handlers()) {
      const SarnTaskHandlerStru& h = entry.second;
      std::fprintf(fp, "\n%d\t0X%08X\t0X%08lX\t0X%08lX\t0X%08lX\t0X%08lX\t0X%08lX\n", h.ModuleID,
                   h.CmdCode, AddrOf(h.CreateTaskFunc), AddrOf(h.CreateReqFunc), AddrOf(h.CreateRspFunc),
                   AddrOf(h.MsgHandler), AddrOf(h.ExtMsgHandler));
      DumpChecks(fp, h, gnlCreator);
    }
  }
  std::fprintf(fp, "*** Dump all registered task handler, end ***\n");
}

// Returns 0 for a null frame and 1 otherwise, whether or not a module was found.
int SarnTaskCreatorImpl::ForwardCommand(SarnCmdMSG* pMsg) {
  if (pMsg == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "SarnTaskCreatorImpl::ForwardCommand pMsg is null.");
    return 0;
  }
  // A frame without module bytes is routed to task manager 0 whatever its
  // body holds; its body is not touched.
  if (!HasModuleBytes(pMsg)) return 1;
  // A receiver already set is respected unless the ignore setting is on; then it is looked up
  // again and may be overwritten.
  if (!g_bIgnoreModule.load(std::memory_order_relaxed) && pMsg->ReceiverModule != 0) return 1;
  // Module 0 is a valid match, so -1 stands for none; the frame then keeps its receiver.
  int found = -1;
  {
    ACE_Read_Guard<SarnRWMutex> guard(HandlersLock());
    // The lowest module wins: a command registered under 3 and 7 goes to 3. The counter is an int
    // because an unsigned char would wrap from 255 to 0 and never end the loop.
    for (int moduleId = 0; moduleId <= 255; ++moduleId) {
      if (Find_i(static_cast<unsigned char>(moduleId), pMsg->CmdCode) != nullptr) {
        found = moduleId;
        break;
      }
    }
  }
  // Logged after the lock is released: writing the line may block.
  if (found >= 0) {
    SarnOutputFrmtString("SarnTaskCreatorImpl::ForwardCommand CmdCode=%u! Change TaskMgrID from %d to %d",
                         pMsg->CmdCode, pMsg->ReceiverModule, found);
    // Comes after the log line, which still needs the old receiver.
    pMsg->ReceiverModule = static_cast<unsigned char>(found);
  }
  return 1;
}
