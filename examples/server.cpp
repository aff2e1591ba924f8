// A server process: task manager 10 answers every request by echoing its
// payload back to the task that sent it.
//
//   SARN=<root with etc/sarn.cfg> sarn-example-server [procId [procHandle]]
//
// sarn.cfg names the MDP (MDPAddress, MDPTrustPort).  procHandle asks MDP
// for that static process handle (0, the default: MDP picks one).  SIGINT
// stops it with exit code 0; a registration MDP refuses (another instance of
// procId, the handle held by another process) stops it at once with the
// non-zero code SarnRunEventLoop returns.

#include <cstdio>
#include <cstdlib>

#include "sarn/sarn.h"

const unsigned char kEchoTaskMgr = 10;

// One task per request: built by the task manager when the request arrives,
// finished once it has answered.
class EchoTask : public SarnTask {
 public:
  explicit EchoTask(SarnTaskMgr* mgr) : SarnTask(mgr, "EchoTask") {}

  void SarnTaskCmdRecv(CmdMSG* req) override {
    // The body starts with SenderModule and ReceiverModule; the payload
    // follows.  SarnCmdReply addresses the answer to the sending task, with
    // the module bytes, CmdCode and serial number a synchronous caller
    // waits for.
    const unsigned int payloadLen = req->MsgLen >= 2 ? req->MsgLen - 2 : 0;
    SarnLogDebug("EchoTask: CmdCode 0x%x, %u payload bytes from process %u", req->CmdCode,
                 payloadLen, req->SenderProcID);
    SarnCmdReply(req->Body() + 2, payloadLen);
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class EchoTaskMgr : public SarnTaskMgr {
 public:
  explicit EchoTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kEchoTaskMgr, 4, 8, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new EchoTask(this); }
};

int main(int argc, char** argv) {
  const unsigned short procId = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 1001;
  const unsigned short procHandle = argc > 2 ? static_cast<unsigned short>(std::atoi(argv[2])) : 0;
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(procId, "echo_server", false, procHandle) != 1) {
    std::fprintf(stderr, "server: InitProcessEnv failed (is SARN set?)\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  app->TMInsertTaskMgr(new EchoTaskMgr(app), true);
  SarnLogInfo("echo server: process %u ready, handle %u", SarnGetProcId(), SarnGetProcHandle());
  std::printf("server: process %u ready, handle %u\n", SarnGetProcId(), SarnGetProcHandle());
  std::fflush(stdout);
  const int rc = SarnRunEventLoop();  // until SIGINT or an exit notice from MDP
  SarnAppMgr::Destroy();
  std::printf("server: stopped, exit code %d\n", rc);
  return rc;
}
