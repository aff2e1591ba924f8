// A client of the service-bus service in cdr_server.cpp: sends one CDR
// request holding the words given on the command line and prints the answer.
//
//   SARN=<root> sarn-example-cdr_client [serverProcId] [serviceId] word...
//
// Exit code 0 when the answer holds the words in reverse order.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "sarn/sarn.h"

const unsigned char kClientTaskMgr = 21;
const unsigned int kCmdReverse = 0x2001;
const int kTimeoutSec = 10;

unsigned short g_usServer = 1201;
unsigned char g_ucService = 44;
std::vector<std::string> g_words;
bool g_bAnswered = false;

unsigned int Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

// The answer's payload: word 1, L, L octets, N, N times (n, n octets), all
// little-endian.  Prints it and checks the words came back reversed.
bool PrintAnswer(const unsigned char* p, unsigned int len) {
  unsigned int at = 0;
  auto take = [&](unsigned int n) { return at + n <= len ? (at += n, true) : false; };
  if (!take(8) || Le32(p) != 1) return false;
  const unsigned int l = Le32(p + 4);
  if (!take(l)) return false;
  std::printf("order  %.*s\n", static_cast<int>(l), reinterpret_cast<const char*>(p + 8));
  if (!take(4)) return false;
  const unsigned int n = Le32(p + at - 4);
  bool reversed = n == g_words.size();
  for (unsigned int i = 0; i < n; ++i) {
    if (!take(4)) return false;
    const unsigned int itemLen = Le32(p + at - 4);
    if (!take(itemLen)) return false;
    const std::string item(reinterpret_cast<const char*>(p + at - itemLen), itemLen);
    std::printf("item   %s\n", item.c_str());
    reversed = reversed && item == g_words[n - 1 - i];
  }
  return reversed && at == len;
}

// Sends the request on its start timer and waits for the answer.
class RequestTask : public SarnTask {
 public:
  explicit RequestTask(SarnTaskMgr* mgr) : SarnTask(mgr, "RequestTask") {}

  void SarnTaskTimeInterval(long) override {
    // The payload: the byte-order word, then the words as a sequence of
    // octet sequences.
    SARN_OutputCDR cdr;
    SARNcommon::MsgContentSeq seq;
    seq.length(static_cast<unsigned int>(g_words.size()));
    for (size_t i = 0; i < g_words.size(); ++i) {
      SARNcommon::MsgContent& item = seq[static_cast<unsigned int>(i)];
      item.length(static_cast<unsigned int>(g_words[i].size()));
      if (!g_words[i].empty()) std::memcpy(item.get_buffer(), g_words[i].data(), g_words[i].size());
    }
    cdr << seq;
    const unsigned int payloadLen = static_cast<unsigned int>(cdr.total_length());

    SarnCmdMSG* req = new (SARN_CMDMSG_HEADLEN + payloadLen) SarnCmdMSG;
    if (req != nullptr) {
      req->MsgLen = payloadLen + 2;
      FillCmdMsgHead(req);
      req->MsgLen = payloadLen + 2;
      req->MsgType = MSG_REQ;
      req->CmdCode = kCmdReverse;
      req->ReceiverProcID = g_usServer;
      req->SenderModule = kClientTaskMgr;
      req->ReceiverModule = g_ucService;
      SarnMsgSetOperation(req, SARN_OPERATION_SET);  // a CDR request
      unsigned char* at = req->Payload();
      for (const ACE_Message_Block* b = cdr.begin(); b != nullptr; b = b->cont()) {
        std::memcpy(at, b->rd_ptr(), b->length());
        at += b->length();
      }
      CmdMSG* rsp = nullptr;
      if (SarnCmdSynSendCBEx(req, &rsp, kTimeoutSec) == 1 && rsp->MsgLen >= 2) {
        const SarnCmdMSG* answer = static_cast<SarnCmdMSG*>(rsp);
        g_bAnswered = PrintAnswer(answer->Payload(), rsp->MsgLen - 2);
      } else {
        std::fprintf(stderr, "cdr_client: no answer\n");
      }
      delete rsp;
    }
    SarnAppMgr::Instance()->Shutdown();  // ends the event loop
  }
};

int main(int argc, char** argv) {
  g_usServer = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 1201;
  g_ucService = argc > 2 ? static_cast<unsigned char>(std::atoi(argv[2])) : 44;
  for (int i = 3; i < argc; ++i) g_words.push_back(argv[i]);
  if (g_words.empty()) g_words = {"service", "bus", "hello"};

  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(1202, "cdr_client", true) != 1 || app->IsConnectedMdp() != 1) {
    std::fprintf(stderr, "cdr_client: no connection to MDP\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  SarnTaskMgr* mgr = new SarnTaskMgr(app, app->getThrdMgr(), kClientTaskMgr, 1, 1, false);
  app->TMInsertTaskMgr(mgr, true);
  RequestTask* task = new RequestTask(mgr);
  mgr->TMInitInsertTask(task);
  task->SetTaskTimeInterval(0xFFFFFFFF);  // fires once, at once
  SarnRunEventLoop();
  SarnAppMgr::Destroy();
  if (!g_bAnswered) std::fprintf(stderr, "cdr_client: WRONG OR MISSING ANSWER\n");
  return g_bAnswered ? 0 : 1;
}
