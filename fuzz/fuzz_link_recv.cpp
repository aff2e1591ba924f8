// Feeds arbitrary bytes to the link's receive path as MDP would send them:
// one connection (a socket pair) per input, read by the connection handler
// report after report until the input ends, every frame routed through a
// test host (inbound queues for task managers 0, 1 and 5, the answers the
// handler builds kept and freed).  No frame may be lost or freed twice: the
// live-frame count is back where it started after each input.
#include <ace/Reactor.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "baseutil/baseutil.h"
#include "link/app_handler.h"
#include "support/link_test_host.h"

namespace {

struct Link {
  Link() {
    g_ulMaxSARNMsgLen = 65535;
    host.countersEnabled = true;
    for (unsigned char id : {0, 1, 5}) host.OpenQueue(id);
    handler = new SarnAppHandler(&host, ACE_INET_Addr("127.0.0.1:9800"), false);
    host.handler = handler;
  }
  sarn_test::LinkTestHost host;
  SarnAppHandler* handler = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Link* link = new Link;
  if (size > 128 * 1024) return 0;
  const long liveAtStart = SarnGetLiveFrameCount();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 256 * 1024;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  SarnAppHandler* handler = link->handler;
  handler->GetStream().set_handle(fds[0]);
  handler->SetConnCloseFlag(0);
  ACE_Reactor* reactor = link->host.Reactor();
  reactor->register_handler(handler, ACE_Event_Handler::READ_MASK);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(fds[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  // Every report reads at least one byte or ends the connection.
  for (size_t reports = 0; reports < size + 8 && handler->GetConnCloseFlag() == 0; ++reports) {
    handler->handle_input(handler->get_handle());
  }
  if (handler->GetConnCloseFlag() == 0) {
    reactor->remove_handler(handler, ACE_Event_Handler::ALL_EVENTS_MASK);
  }
  close(fds[1]);
  link->host.ThreadManager()->wait();  // dump threads free their frames
  for (unsigned char id : {0, 1, 5}) {
    while (CmdMSG* frame = link->host.TakeInbound(id)) delete frame;
  }
  for (CmdMSG* frame : link->host.TakeSent()) delete frame;
  SetSarnAppExit(false);
  if (SarnGetLiveFrameCount() != liveAtStart) __builtin_trap();
  return 0;
}
