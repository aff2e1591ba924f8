// SarnAppHandler: connection loss and the 5-second tick (receive watchdog,
// heartbeat, reconnection).

#include <ace/Flag_Manip.h>
#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <signal.h>

#include <cstring>
#include <list>
#include <string>

#include "baseutil/baseutil.h"
#include "frame/frame_block.h"
#include "link/app_handler.h"
#include "link/link_host.h"
#include "link/mdp_addr.h"
#include "link/sys_task.h"
#include "sarn/link.h"

namespace {

// Ticks since the last heartbeat and ticks without a received frame.
int g_iHeartbeatTicks = 0;
int g_iIdleTicks = 0;

const int kHeartbeatTicks = 18;  // 90 s
// The idle count must exceed this, so the 361st silent tick in a row trips the watchdog, 30 min 5
// s after the last reset.
const int kIdleTicksMax = 360;   // 30 min

}  // namespace

void SarnAppHandler::RemoveFromReactor() {
  ACE_Reactor* reactor = m_pHost != nullptr ? m_pHost->Reactor() : nullptr;
  if (reactor == nullptr) return;
  // The mask leaves out DONT_CALL, so the reactor calls handle_close, which does the actual
  // closing.
  reactor->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK);
}

void SarnAppHandler::RegisterWithReactor() {
  ACE_Reactor* reactor = m_pHost != nullptr ? m_pHost->Reactor() : nullptr;
  if (reactor == nullptr) return;
  // With no handle passed, the reactor asks get_handle() for it, so the new stream must already be
  // connected.
  reactor->register_handler(this, ACE_Event_Handler::READ_MASK);
  reactor->register_handler(SIGINT, this);
  reactor->register_handler(SIGTERM, this);
}

void SarnAppHandler::NotifyMonitor(bool broken) {
  if (m_pHost != nullptr) m_pHost->OnConnectionChange(broken);
}

int SarnAppHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) {
  // The reactor also calls here when the signal registrations or the timer
  // go; only the removal of the socket's registration is a connection loss.
  if (ACE_BIT_DISABLED(mask, ACE_Event_Handler::READ_MASK)) return 0;
  m_Stream.close();
  // Bytes of a half-received frame belong to the old stream; kept, they would be parsed as the
  // start of the next connection's first frame.
  m_Reader.Reset();
  SetConnCloseFlag(1);
  NotifyMonitor(true);
  return 0;
}

bool SarnAppHandler::Reconnect() {
  for (const MdpAddr_SSL& entry : g_lstMdpAddr) {
    char host[64] = {0};
    entry.MdpAddr.get_host_addr(host, sizeof(host));
    const int port = entry.MdpAddr.get_port_number();
    const int reload = g_bSarnTmgrReloadIPFlag ? 1 : 0;
    SarnOutputFrmtString("Mdp Addr change to %s:%d", host, port);
    SarnOutputString_i(entry.bSSL != 0 ? "current process is security mode."
                                       : "current process is normal mode.");
    SslSetup(entry.bSSL != 0);
    SarnOutputString_i("handle_timeout connect to mdp with automatic local addr.");
    int connectError = 0;
    const int ret = ConnectAndRegister(entry, g_bMdpRegisteredOnce ? MSG_REREG_REQ : MSG_REG_REQ,
                                       &connectError);
    if (ret == SARN_CONNECT_FAILED) {
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "ReConnect %s:%d Failure, ReloadFlag=%d!", host, port, reload);
      SarnOutputLevelFrmt(SARN_LOG_WARNING, "ReConnect %s:%d: %s", host, port,
                          std::strerror(connectError));
      m_Stream.close();
      SetConnCloseFlag(1);
      continue;
    }
    if (ret != 0) {
      if (ret == SARN_ANOTHER_INSTANCE_IS_RUNNING) {
        SarnOutputLevelString(SARN_LOG_WARNING,
            "MapAppHandler::handle_timeout, invoke RegToMDP return "
            "SARN_ANOTHER_INSTANCE_IS_RUNNING");
      } else if (ret == SARN_STATIC_RROCHANDLE_IS_REPEAT) {
        SarnOutputLevelString(SARN_LOG_WARNING,
            "MapAppHandler::handle_timeout, invoke RegToMDP return "
            "SARN_STATIC_RROCHANDLE_IS_REPEAT");
      } else {
        SarnOutputLevelString(SARN_LOG_WARNING, "MapAppHandler::handle_timeout, invoke RegToMDP return SARN_FAIL");
      }
      m_Stream.close();
      SetConnCloseFlag(1);
      if (ret != SARN_FAIL) StopForRegistration(ret);
      continue;
    }
    g_bMdpRegisteredOnce = true;
    SarnOutputFrmtString("ReConnect %s:%d to MDP Success, ReloadFlag=%d!", host, port, reload);
    RegisterWithReactor();
    SetConnCloseFlag(0);
    NotifyMonitor(false);
    g_bSSLMode = entry.bSSL != 0;
    return true;
  }
  return false;
}

int SarnAppHandler::handle_timeout(const ACE_Time_Value&, const void*) {
  if (m_iRecvFrameFlag == 1) {
    m_iRecvFrameFlag = 0;
    g_iIdleTicks = 0;
  } else if (++g_iIdleTicks > kIdleTicksMax) {
    // Setting the flag is enough: the check below takes the reconnection branch in this same tick.
    SetConnCloseFlag(1);
    g_iIdleTicks = 0;
  }

  if (GetConnCloseFlag() != 1) {
    if (g_iHeartbeatTicks >= kHeartbeatTicks) {
      CmdMSG* beat = new (CMDMSG_HEADLEN) CmdMSG;
      if (beat != nullptr) {
        beat->MsgType = MSG_HEARTBEAT;
        ACE_Message_Block* mb = SarnNewFrameBlock(beat);
        ACE_Time_Value now(ACE_Time_Value::zero);
        SarnSysTask* sysTask = m_pHost != nullptr ? m_pHost->Sender() : nullptr;
        // ungetq puts the heartbeat ahead of waiting frames, and the zero deadline has already
        // passed, so a full queue fails at once instead of blocking the reactor thread.
        if (mb == nullptr || sysTask == nullptr || sysTask->ungetq(mb, &now) < 0) {
          // Releasing the block does not free the frame it carries, so a failure has to free both.
          delete beat;
          if (mb != nullptr) mb->release();
        }
      }
      // Also reached when queueing failed, so a lost heartbeat is not retried early. The increment
      // below makes this 1, and the count reaches 18 again 18 ticks later.
      g_iHeartbeatTicks = 0;
    }
  } else {
    g_iHeartbeatTicks = 0;
    // The old registration has to go before Reconnect reuses m_Stream; after a watchdog trip this
    // also closes the silent stream.
    RemoveFromReactor();
    if (g_bSarnTmgrReloadIPFlag && m_pHost != nullptr) {
      // A failed reload may have emptied the list part-way.
      const std::list<MdpAddr_SSL> previous = g_lstMdpAddr;
      std::string firstAddr;
      if (m_pHost->ReloadAddresses(firstAddr) == 0) {
        SarnOutputLevelString(SARN_LOG_ERROR, "Reconnect: Read MDPIP and Port fail.");
        g_lstMdpAddr = previous;
      }
    }
    Reconnect();
  }
  ++g_iHeartbeatTicks;
  // Returning -1 would make the reactor cancel the timer, ending heartbeats and reconnection.
  return 0;
}
