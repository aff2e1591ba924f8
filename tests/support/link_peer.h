#ifndef SARN_TESTS_SUPPORT_LINK_PEER_H_
#define SARN_TESTS_SUPPORT_LINK_PEER_H_

// Pieces shared by the link tests and the link benchmarks: the echo server
// a Sarn process runs, and sarn-mdpd started on a port the kernel chooses.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sarn/sarn.h"

namespace sarn_test {

// Answers a request with a copy of it (serial number kept).  The body starts
// with SenderModule and ReceiverModule; the answer comes from module and goes
// to the request's sender module.
class EchoTask : public SarnTask {
 public:
  EchoTask(SarnTaskMgr* mgr, unsigned char module) : SarnTask(mgr, "EchoTask"), m_ucModule(module) {}
  void SarnTaskCmdRecv(CmdMSG* req) override {
    SarnCmdMSG* rsp = new (CMDMSG_HEADLEN + req->MsgLen) SarnCmdMSG;
    rsp->MsgLen = req->MsgLen;  // the extent FillCmdMsgHead clears
    FillCmdMsgHead(rsp);
    rsp->MsgLen = req->MsgLen;
    rsp->MsgType = MSG_RSP;
    rsp->CmdCode = req->CmdCode;
    rsp->ReceiverProcID = req->SenderProcID;
    rsp->ReceiverDeskID = req->SenderDeskID;
    rsp->ReceiverProcHandle = req->SenderProcHandle;
    rsp->ReceiverCmdHandle = req->SenderCmdHandle;
    std::memcpy(rsp->Body(), req->Body(), req->MsgLen);
    if (req->MsgLen >= 2) {
      rsp->SenderModule = m_ucModule;
      rsp->ReceiverModule = req->Body()[0];
    }
    SarnMsgSetSn(rsp, SarnMsgGetSn(req));
    SarnCmdSendAnsFrameCB(rsp);
    SarnSetTaskState(TASK_STATE_FINISH);
  }

 private:
  unsigned char m_ucModule;
};

// Task manager taskMgrId with threads dispatch threads: one EchoTask per request.
class EchoTaskMgr : public SarnTaskMgr {
 public:
  EchoTaskMgr(SarnAppMgr* app, unsigned char taskMgrId, int threads)
      : SarnTaskMgr(app, app->getThrdMgr(), taskMgrId, threads, 8, false),
        m_ucTaskMgrId(taskMgrId) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new EchoTask(this, m_ucTaskMgrId); }

 private:
  unsigned char m_ucTaskMgrId;
};

// Starts the sarn-mdpd at exe listening on 127.0.0.1 at a kernel-chosen port
// (log level 1, standard error inherited) and reads the port from its first
// line, "listening on <ip>:<port>".  extra options follow the defaults.  The
// port, or 0 when it did not start; *pid is the child to stop either way (-1
// when none was made).
inline int StartMdpdOnFreePort(const std::string& exe, pid_t* pid,
                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--log-level", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  *pid = -1;
  int out[2];
  if (pipe(out) != 0) return 0;
  *pid = fork();
  if (*pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (*pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const std::string prefix = "listening on ";
  const size_t colon = line.rfind(':');
  if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) return 0;
  return std::atoi(line.c_str() + colon + 1);
}

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_LINK_PEER_H_
