/*
 * Carries out sarnctl's requests over a registered link: it asks the MDP for lists, finds a
 * process instance, and queries its state and counters or has it dump. Requests leave through
 * SendTo with a serial number, and answers are matched by that number and the receiving task id,
 * so stray frames are passed over. Single requests wait in Await; Counters and Dump send several
 * at once and run their own receive loops. Methods return a SARNCTL code and put the reason for a
 * failure in err. Resolve supplies the target that the process requests need.
 */
#include "sarnctl/sarnctl_query.h"

#include <cstring>
#include <set>

#include "sarn/msg_access.h"

namespace {

// What a process answers to every request it serves itself: SenderModule,
// ReceiverModule, then the payload.
const unsigned int kModulesLen = 2;
// The counter query's payload: 32 bits not interpreted, the counter index,
// the reset selector; the answer's: the value (32 bits, big-endian), the
// index, the selector.
const unsigned int kCounterPayloadLen = 6;
// The task id sarnctl's requests come from; answers go back to it.
const unsigned short kSelfTaskId = 1;

// Reads through unsigned char so that bytes above 127 are not sign-extended: 00 00 01 2C gives
// 300. The caller must have checked that four bytes remain at this offset.
unsigned int GetBe32(const std::string& s, std::size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (static_cast<unsigned int>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

unsigned short GetBe16(const std::string& s, std::size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

void PutBe16(std::string* out, unsigned short v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

std::string Who(const SarnCtlTarget& t) {
  return "process " + std::to_string(t.m_usProcID) + " handle " + std::to_string(t.m_usHandle);
}

// The exit code and text of a MSG_DISPFAIL_RSP answering a request.
int Refusal(const CmdMSG& head, const std::string& what, std::string* err) {
  // The three outcomes give different exit codes: not permitted, receiver unknown to the MDP, and
  // any other delivery failure. The last two share one text, which shows the ErrCode.
  if (head.ErrCode == SARN_ERR_NOT_ADMIN) {
    *err = "the MDP refused the " + what +
           ": this connection is not trusted for administration (see sarn-mdpd --admin-net "
           "and --admin-cert)";
    return SARNCTL_REFUSED;
  }
  *err = "the " + what + " could not be delivered (MSG_DISPFAIL_RSP, ErrCode " +
         std::to_string(head.ErrCode) + ")";
  return head.ErrCode == SARN_ERR_MDP_DISPFAIL ? SARNCTL_UNKNOWN_PROC : SARNCTL_ERROR;
}

}  // namespace

bool SarnCtlDumpCodes(const std::string& what, std::vector<unsigned int>* codes) {
  if (what == "info")
    *codes = {SARNCTL_DUMP_INFO};
  else if (what == "arrivals")
    *codes = {SARNCTL_DUMP_ARRIVALS};
  else if (what == "globals")
    *codes = {SARNCTL_DUMP_GLOBALS};
  else if (what == "all")
    // The three dumps one by one: the request code for "everything" would
    // also switch the process's trace level.
    *codes = {SARNCTL_DUMP_INFO, SARNCTL_DUMP_ARRIVALS, SARNCTL_DUMP_GLOBALS};
  else
    return false;
  return true;
}

bool SarnCtlTraceCode(int level, unsigned int* code) {
  // The level is the position in this table, so level 0 gives code 4 and level 3 gives code 13.
  // Outside 0 to 3 the caller's code is left untouched.
  static const unsigned int kCodes[] = {4, 11, 12, 13};
  if (level < 0 || level > 3) return false;
  *code = kCodes[level];
  return true;
}

bool SarnCtlSession::SendTo(unsigned short procId, unsigned short handle, unsigned char version,
                            unsigned char msgType, unsigned int cmdCode, unsigned short sn,
                            const std::string& payload) {
  CmdMSG head;
  std::memset(&head, 0, sizeof(head));
  head.Version = version;
  // The link's own handle and process id, assigned at registration, name the sender, so the link
  // must have been opened before anything is sent.
  head.SenderProcHandle = m_pLink->Handle();
  head.SenderProcID = m_pLink->ProcId();
  head.ReceiverProcHandle = handle;
  head.ReceiverProcID = procId;
  head.CmdCode = cmdCode;
  head.MsgType = msgType;
  SarnMsgSetSn(&head, sn);
  head.SenderCmdHandle = kSelfTaskId;
  // Two zero module bytes go before every payload and count in MsgLen: the 6-byte counter payload
  // makes a body of 8, and an empty payload a body of 2.
  std::string body(kModulesLen, '\0');
  body += payload;
  head.MsgLen = static_cast<unsigned int>(body.size());
  return m_pLink->Send(head, body);
}

int SarnCtlSession::Await(unsigned short sn, CmdMSG* head, std::string* body, std::string* err) {
  // The deadline is fixed once, outside the loop, so a stream of unrelated frames cannot prolong
  // the wait.
  const auto deadline = SarnCtlLink::Clock::now() + std::chrono::seconds(m_iTimeout);
  for (;;) {
    int rc = m_pLink->Recv(deadline, head, body, err);
    if (rc == 0) return SARNCTL_TIMEOUT;
    if (rc < 0) return SARNCTL_ERROR;
    // An answer to an earlier request that timed out may still arrive; its serial number differs,
    // so it is dropped here.
    if (SarnMsgGetSn(head) != sn || head->ReceiverCmdHandle != kSelfTaskId) continue;
    // A delivery failure also returns SARNCTL_OK, meaning only that an answer came. Callers must
    // look at head.MsgType before they use the body, and must write the text for a timeout
    // themselves.
    if (head->MsgType == MSG_RSP || head->MsgType == MSG_DISPFAIL_RSP) return SARNCTL_OK;
  }
}

int SarnCtlSession::MdpQuery(unsigned int cmdCode, unsigned short procId, std::string* payload,
                             std::string* err) {
  const unsigned short sn = m_usNextSn++;
  std::string query;
  PutBe16(&query, procId);
  // Sent to process id 0, as the runtime sends its queries; the MDP answers
  // every MsgType 29 itself.
  if (!SendTo(0, 0, SARN_MSG_VERSION_QUERY, MSG_MDP_QUERY, cmdCode, sn, query)) {
    *err = "cannot write to the MDP";
    return SARNCTL_ERROR;
  }
  CmdMSG head;
  std::string body;
  int rc = Await(sn, &head, &body, err);
  if (rc == SARNCTL_TIMEOUT) *err = "the MDP did not answer query " + std::to_string(cmdCode) +
                                    " within " + std::to_string(m_iTimeout) + " s";
  if (rc != SARNCTL_OK) return rc;
  // A body shorter than the two module bytes is rejected here, so the substr below starts within
  // it. A valid answer may still leave an empty payload.
  if (head.MsgType != MSG_RSP || body.size() < kModulesLen) {
    *err = "the MDP refused query " + std::to_string(cmdCode) + " (MsgType " +
           std::to_string(head.MsgType) + ", ErrCode " + std::to_string(head.ErrCode) + ")";
    return SARNCTL_ERROR;
  }
  *payload = body.substr(kModulesLen);
  return SARNCTL_OK;
}

int SarnCtlSession::ProcHandles(unsigned short procId,
                                std::map<std::string, std::vector<unsigned short>>* out,
                                std::string* err) {
  std::string p;
  int rc = MdpQuery(SARN_MDP_CMD_PROC_HANDLES, procId, &p, err);
  if (rc != SARNCTL_OK) return rc;
  // Cleared only after the query succeeded. If the parse then fails, out may hold the records read
  // so far, so callers should use it only with SARNCTL_OK.
  out->clear();
  // Records: text length (32 bits), the address text, a count (16 bits),
  // that many handles (16 bits each); all big-endian.
  std::size_t at = 0;
  while (at < p.size()) {
    if (p.size() - at < 4) break;
    const unsigned int n = GetBe32(p, at);
    // The order of the two tests matters: the second subtraction is unsigned and would wrap if n
    // had not been checked first. A record that fails leaves at before the end, so the answer is
    // reported as malformed. With 9 bytes of text and 2 handles a record takes 4 + 9 + 2 + 4 = 19
    // bytes.
    if (n > p.size() - at - 4 || p.size() - at - 4 - n < 2) break;
    std::string address = p.substr(at + 4, n);
    at += 4 + n;
    const unsigned short count = GetBe16(p, at);
    at += 2;
    if (static_cast<std::size_t>(count) * 2 > p.size() - at) break;
    // An address that occurs in more than one record collects all its handles in one list.
    std::vector<unsigned short>& handles = (*out)[address];
    for (unsigned short i = 0; i < count; ++i, at += 2) handles.push_back(GetBe16(p, at));
  }
  if (at != p.size()) {
    *err = "malformed answer of the MDP to query 3317";
    return SARNCTL_ERROR;
  }
  return SARNCTL_OK;
}

int SarnCtlSession::ConnInfo(std::vector<std::pair<unsigned int, std::string>>* out,
                             std::string* err) {
  std::string p;
  int rc = MdpQuery(SARN_MDP_CMD_CONN_INFO, m_pLink->ProcId(), &p, err);
  if (rc != SARNCTL_OK) return rc;
  out->clear();
  // Records: a number (32 bits), a text length (32 bits), the text.
  std::size_t at = 0;
  // at never passes the end of the payload, so the subtraction cannot wrap. One to seven bytes
  // left over, or a text length beyond the end, leave at short of the size and make the answer
  // malformed; an empty payload is a valid empty list.
  while (p.size() - at >= 8) {
    const unsigned int number = GetBe32(p, at);
    const unsigned int n = GetBe32(p, at + 4);
    if (n > p.size() - at - 8) break;
    out->emplace_back(number, p.substr(at + 8, n));
    at += 8 + n;
  }
  if (at != p.size()) {
    *err = "malformed answer of the MDP to query 3327";
    return SARNCTL_ERROR;
  }
  return SARNCTL_OK;
}

int SarnCtlSession::Resolve(unsigned short procId, unsigned short handle, SarnCtlTarget* target,
                            std::string* err) {
  std::map<std::string, std::vector<unsigned short>> groups;
  int rc = ProcHandles(procId, &groups, err);
  if (rc != SARNCTL_OK) return rc;
  std::string listed;
  std::size_t count = 0;
  for (const auto& g : groups)
    for (unsigned short h : g.second) {
      // The list is built before a choice is made because the message about several instances must
      // name them all.
      listed += (count++ == 0 ? "" : ", ") + std::to_string(h) + " (" + g.first + ")";
    }
  // Handle 0 means the caller named no instance, which is accepted only when there is just one.
  // Past this check the first match in the loop below is therefore the only candidate for handle
  // 0.
  if (handle == 0 && count > 1) {
    *err = "process " + std::to_string(procId) + " has " + std::to_string(count) +
           " instances, handles " + listed + "; choose one with --handle";
    return SARNCTL_USAGE;
  }
  for (const auto& g : groups)
    for (unsigned short h : g.second)
      if (handle == 0 || h == handle) {
        target->m_usProcID = procId;
        target->m_usHandle = h;
        target->m_strAddress = g.first;
        return SARNCTL_OK;
      }
  *err = handle == 0 ? "process " + std::to_string(procId) + " is not registered with the MDP"
                     : "process " + std::to_string(procId) + " has no instance with handle " +
                           std::to_string(handle);
  return SARNCTL_UNKNOWN_PROC;
}

int SarnCtlSession::Status(const SarnCtlTarget& target, long* micros, std::string* err) {
  const unsigned short sn = m_usNextSn++;
  // The clock starts before the write, so the result is the full round trip through the MDP,
  // including the time to send.
  const auto start = SarnCtlLink::Clock::now();
  if (!SendTo(target.m_usProcID, target.m_usHandle, SARN_MSG_VERSION, MSG_SVRSTATE_REQ, 0, sn,
              std::string())) {
    *err = "cannot write to the MDP";
    return SARNCTL_ERROR;
  }
  CmdMSG head;
  std::string body;
  int rc = Await(sn, &head, &body, err);
  if (rc == SARNCTL_TIMEOUT)
    *err = Who(target) + " did not answer the state query within " + std::to_string(m_iTimeout) +
           " s";
  if (rc != SARNCTL_OK) return rc;
  // A refusal also ends the wait successfully, so it is sorted out before the time is stored;
  // micros is written only when the process itself answered.
  if (head.MsgType == MSG_DISPFAIL_RSP) return Refusal(head, "state query", err);
  *micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  SarnCtlLink::Clock::now() - start)
                                  .count());
  return SARNCTL_OK;
}

int SarnCtlSession::Counters(const SarnCtlTarget& target, bool reset,
                             std::vector<unsigned int>* values, std::string* err) {
  // A state query first: an instance that answers it but not the counter
  // queries has its counters off.
  long micros = 0;
  int rc = Status(target, &micros, err);
  if (rc != SARNCTL_OK) return rc;
  const unsigned short first = m_usNextSn;
  // Reserves a block of consecutive serial numbers, one for each counter, so an answer's number
  // alone tells which counter it belongs to. The cast lets the block run past 65535 to 0.
  m_usNextSn = static_cast<unsigned short>(m_usNextSn + SARNCTL_COUNTER_COUNT);
  // All requests are written before any answer is read, which saves a round trip per counter. With
  // reset set, an error or timeout further down therefore does not mean that no reset request went
  // out.
  for (int i = 0; i < SARNCTL_COUNTER_COUNT; ++i) {
    std::string payload(kCounterPayloadLen, '\0');
    // Byte 4 holds the counter index and byte 5 the reset selector. Indices from 128 up do not fit
    // a signed char, which is why the answer's index is read back as unsigned char.
    payload[4] = static_cast<char>(i);
    payload[5] = reset ? 1 : 0;
    if (!SendTo(target.m_usProcID, target.m_usHandle, SARN_MSG_VERSION, MSG_COUNTER_REQ, 0,
                static_cast<unsigned short>(first + i), payload)) {
      *err = "cannot write to the MDP";
      return SARNCTL_ERROR;
    }
  }
  values->assign(SARNCTL_COUNTER_COUNT, 0);
  // The indices still unanswered. Each is removed on its first valid answer, so a repeated answer
  // is ignored, and the loop ends when the set is empty.
  std::set<int> missing;
  for (int i = 0; i < SARNCTL_COUNTER_COUNT; ++i) missing.insert(i);
  // One deadline covers all the answers together, counted from the end of sending.
  const auto deadline = SarnCtlLink::Clock::now() + std::chrono::seconds(m_iTimeout);
  while (!missing.empty()) {
    CmdMSG head;
    std::string body;
    rc = m_pLink->Recv(deadline, &head, &body, err);
    if (rc < 0) return SARNCTL_ERROR;
    if (rc == 0) {
      *err = Who(target) + (missing.size() == SARNCTL_COUNTER_COUNT
                                ? " answers its state query but not the counter queries: its "
                                  "counters are off (SarnCounterEnable in its sarn.cfg)"
                                : " left " + std::to_string(missing.size()) +
                                      " counter queries unanswered within " +
                                      std::to_string(m_iTimeout) + " s");
      return SARNCTL_TIMEOUT;
    }
    // Subtracting in 16 bits recovers the index across a wrap: with first at 65500, counter 100
    // was sent as 64, and 64 - 65500 gives 100 again. Foreign serial numbers usually land outside
    // the set and are skipped.
    const int index = static_cast<unsigned short>(SarnMsgGetSn(&head) - first);
    if (head.ReceiverCmdHandle != kSelfTaskId || missing.count(index) == 0) continue;
    // One refused query ends the whole call, and the values gathered so far are not a complete
    // set.
    if (head.MsgType == MSG_DISPFAIL_RSP) return Refusal(head, "counter query", err);
    if (head.MsgType != MSG_RSP) continue;
    if (body.size() != kModulesLen + kCounterPayloadLen ||
        static_cast<unsigned char>(body[kModulesLen + 4]) != index) {
      *err = Who(target) + " sent a malformed counter answer";
      return SARNCTL_ERROR;
    }
    (*values)[index] = GetBe32(body, kModulesLen);
    missing.erase(index);
  }
  return SARNCTL_OK;
}

int SarnCtlSession::Dump(const SarnCtlTarget& target, const std::vector<unsigned int>& codes,
                         std::string* err) {
  for (unsigned int code : codes)
    if (!SendTo(target.m_usProcID, target.m_usHandle, SARN_MSG_VERSION, MSG_DUMP_REQ, code,
                m_usNextSn++, std::string())) {
      *err = "cannot write to the MDP";
      return SARNCTL_ERROR;
    }
  // The dump requests have no answer; the MDP refuses them before the state
  // query behind them, and the process takes them in order before it.
  const unsigned short firstDump = static_cast<unsigned short>(m_usNextSn - codes.size());
  // The state query takes the number right after the dumps and serves as their confirmation. With
  // no codes at all, the call is reduced to this state query.
  const unsigned short sn = m_usNextSn++;
  if (!SendTo(target.m_usProcID, target.m_usHandle, SARN_MSG_VERSION, MSG_SVRSTATE_REQ, 0, sn,
              std::string())) {
    *err = "cannot write to the MDP";
    return SARNCTL_ERROR;
  }
  const auto deadline = SarnCtlLink::Clock::now() + std::chrono::seconds(m_iTimeout);
  for (;;) {
    CmdMSG head;
    std::string body;
    int rc = m_pLink->Recv(deadline, &head, &body, err);
    if (rc < 0) return SARNCTL_ERROR;
    if (rc == 0) {
      *err = Who(target) + " did not confirm the request within " + std::to_string(m_iTimeout) +
             " s";
      return SARNCTL_TIMEOUT;
    }
    if (head.ReceiverCmdHandle != kSelfTaskId) continue;
    const unsigned short got = SarnMsgGetSn(&head);
    // The comparison includes codes.size() because the state query sits at that offset. Three
    // dumps sent as 20, 21 and 22 put it at 23, giving offsets 0 to 3; an older number such as 19
    // wraps to 65535 and is not ours.
    const bool ours = static_cast<unsigned short>(got - firstDump) <= codes.size();
    if (!ours) continue;
    if (head.MsgType == MSG_DISPFAIL_RSP)
      return Refusal(head, got == sn ? "state query" : "dump request", err);
    // Only the answer to the state query ends the wait with success. It shows that the process has
    // taken the requests, not what the dumps produced.
    if (got == sn && head.MsgType == MSG_RSP) return SARNCTL_OK;
  }
}
