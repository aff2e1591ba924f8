// The inventory service's protocol, shared by its server and its client.
//
// One command, kCmdLookup: "how many of this item are in stock?".  Every
// frame's body starts with SenderModule and ReceiverModule (task manager
// ids); the payload follows.
//
//   request payload   the item name, 1 to kMaxItemName bytes (no terminator)
//   answer payload    bytes 0-1  status, big-endian (kStatus... below)
//                     bytes 2-5  quantity in stock, big-endian; 0 unless kStatusOk
//                     bytes 6-   for a status other than kStatusOk: a text
//                                saying why, for people (no terminator)
//
// The status is the service's own answer to "did the request succeed": the
// runtime's ErrCode field is cleared on the way through MDP and only ever
// says whether a frame was delivered.

#ifndef SARN_EXAMPLES_INVENTORY_INVENTORY_H_
#define SARN_EXAMPLES_INVENTORY_INVENTORY_H_

#include <ace/OS_NS_stdlib.h>

#include <cstring>
#include <string>

#include "sarn/sarn.h"

const unsigned int kCmdLookup = 0x4001;
const unsigned char kInventoryTaskMgr = 40;  // the server's task manager
const unsigned char kClientTaskMgr = 41;     // the client's task manager
const size_t kMaxItemName = 64;

const unsigned short kStatusOk = 0;
const unsigned short kStatusNotFound = 1;    // no such item
const unsigned short kStatusBadRequest = 2;  // no name, or one too long

// The answer's payload.
inline std::string InventoryAnswer(unsigned short status, unsigned int quantity,
                                   const std::string& why) {
  const unsigned char head[6] = {
      static_cast<unsigned char>(status >> 8),    static_cast<unsigned char>(status),
      static_cast<unsigned char>(quantity >> 24), static_cast<unsigned char>(quantity >> 16),
      static_cast<unsigned char>(quantity >> 8),  static_cast<unsigned char>(quantity)};
  return std::string(reinterpret_cast<const char*>(head), sizeof(head)) + why;
}

// A received answer, read back; false when its payload is shorter than 6 bytes.
struct InventoryResult {
  unsigned short status = 0;
  unsigned int quantity = 0;
  std::string why;
};
inline bool ReadInventoryAnswer(const CmdMSG* rsp, InventoryResult* out) {
  if (rsp->MsgLen < 2 + 6) return false;
  const unsigned char* p = rsp->Body() + 2;
  out->status = static_cast<unsigned short>(p[0] << 8 | p[1]);
  out->quantity = static_cast<unsigned int>(p[2]) << 24 | static_cast<unsigned int>(p[3]) << 16 |
                  static_cast<unsigned int>(p[4]) << 8 | p[5];
  out->why.assign(reinterpret_cast<const char*>(p + 6), rsp->MsgLen - 2 - 6);
  return true;
}

// The item name of a request (empty when the body holds none).
inline std::string RequestedItem(const CmdMSG* req) {
  if (req->MsgLen <= 2) return std::string();
  return std::string(reinterpret_cast<const char*>(req->Body()) + 2, req->MsgLen - 2);
}

// A request body as SarnCmdSendNBC takes it (ACE_OS::malloc; the send call
// frees it): the module bytes, then the name.
inline void* NewLookupBody(const std::string& name, int* len) {
  *len = static_cast<int>(2 + name.size());
  unsigned char* body = static_cast<unsigned char*>(ACE_OS::malloc(*len));
  if (body == nullptr) return nullptr;
  body[0] = kClientTaskMgr;
  body[1] = kInventoryTaskMgr;
  std::memcpy(body + 2, name.data(), name.size());
  return body;
}

#endif  // SARN_EXAMPLES_INVENTORY_INVENTORY_H_
