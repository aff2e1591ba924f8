/*
 * Checks message frames from allocation to wire form and back: layout in memory, size limits, byte
 * order, flag accessors, the appendix at the end of a body, and the per-thread record of the frame
 * being handled. Tests build a frame in host order with MakeFrame, or with MakeFrameWithAppendix,
 * which overwrites the flag and AppendixLen in such a frame. They then call the codec or an
 * accessor and inspect the fields or raw bytes. The fixture compares the process-wide live-frame
 * count before and after each test, so every test must delete each frame it obtains.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "frame/msg_access_internal.h"
#include "sarn/frame.h"

namespace {

// A frame in host order with every header field distinct, and a body.
CmdMSG* MakeFrame(const std::string& body) {
  // The size passed to new is the whole frame, header plus body. The result is written to without
  // a null check, so body must keep that total within g_ulMaxSARNMsgLen.
  CmdMSG* f = new (CMDMSG_HEADLEN + static_cast<unsigned int>(body.size())) CmdMSG;
  f->Version = 10;
  f->SenderProcIP = 0x0A000001;
  f->SenderDeskID = 0x0102;
  f->ReceiverDeskID = 0x0304;
  f->SenderProcHandle = 0x0506;
  f->ReceiverProcHandle = 0x0708;
  f->SenderProcID = 0x090A;
  f->ReceiverProcID = 0x0B0C;
  f->CmdCode = 0x11223344;
  f->MsgType = MSG_REQ;
  f->ErrCode = 0x0D0E;
  f->CommuFlag = 0x40;
  for (int i = 0; i < 8; ++i) f->Extension[i] = static_cast<unsigned char>(0xA0 + i);
  f->SenderCmdHandle = 0x1516;
  f->ReceiverCmdHandle = 0x1718;
  // MsgLen counts the body alone, not the 48 header bytes.
  f->MsgLen = static_cast<unsigned int>(body.size());
  std::memcpy(f->Body(), body.data(), body.size());
  return f;
}

// The count is compared with its value at the start, not with zero, so frames alive before the
// test do not matter. A failed ASSERT returns before the deletes and can therefore report a leak
// as well.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { m_lLiveAtStart = SarnGetLiveFrameCount(); }
  void TearDown() override { EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart) << "frame leak"; }
  long m_lLiveAtStart = 0;
};

// Offsets in memory include alignment padding: Version takes one byte, yet SenderDeskID sits at 8.
// Six two-byte ids and handles follow from there, which puts the last, ReceiverProcID, at 8 + 5 *
// 2 = 18.
TEST_F(FrameTest, MemoryLayoutMatchesTheWireFieldOrder) {
  EXPECT_EQ(offsetof(CmdMSG, Version), 0u);
  EXPECT_EQ(offsetof(CmdMSG, SenderDeskID), 8u);
  EXPECT_EQ(offsetof(CmdMSG, ReceiverProcID), 18u);
  EXPECT_EQ(offsetof(CmdMSG, ReceiverCmdHandle), 40u);
  SarnCmdMSG* f = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  ASSERT_NE(f, nullptr);
  const unsigned char* base = reinterpret_cast<const unsigned char*>(f);
  // Measured from a live object because offsetof is only guaranteed for standard-layout types, and
  // SarnCmdMSG adds its own fields to those of CmdMSG. The module bytes come directly behind the
  // 48-byte header.
  EXPECT_EQ(&f->SenderModule - base, 48);
  EXPECT_EQ(&f->ReceiverModule - base, 49);
  delete f;
}

// The lower bound is the header of the class, 48 bytes or 50 with the two module bytes; the upper
// bound applies to the total, header included. A refused size yields null rather than an
// exception.
TEST_F(FrameTest, AllocationLimits) {
  struct Case {
    bool sarn;
    unsigned int total;
    bool ok;
  } cases[] = {
      {false, 48, true},    {false, 47, false}, {true, 50, true},    {true, 49, false},
      {false, 65535, true}, {false, 65536, false}, {true, 65535, true}, {true, 65536, false},
  };
  for (const Case& c : cases) {
    void* p = c.sarn ? static_cast<void*>(new (c.total) SarnCmdMSG)
                     : static_cast<void*>(new (c.total) CmdMSG);
    EXPECT_EQ(p != nullptr, c.ok) << (c.sarn ? "SarnCmdMSG " : "CmdMSG ") << c.total;
    if (p == nullptr) continue;
    CmdMSG* f = static_cast<CmdMSG*>(p);
    // Storage is zero-filled, header and body alike.
    std::vector<unsigned char> zeros(c.total, 0);
    EXPECT_EQ(std::memcmp(f, zeros.data(), c.total), 0);
    delete f;
  }
  // The limit follows g_ulMaxSARNMsgLen.
  unsigned int saved = g_ulMaxSARNMsgLen;
  g_ulMaxSARNMsgLen = 100000;
  CmdMSG* big = new (70000) CmdMSG;
  // EXPECT rather than ASSERT, so that the global limit is restored below even when this fails;
  // later tests rely on the default.
  EXPECT_NE(big, nullptr);
  delete big;
  g_ulMaxSARNMsgLen = saved;
  EXPECT_EQ(SarnGetMsgMaxLen(), 65535u);
}

TEST_F(FrameTest, LiveFrameCountTracksEveryFrame) {
  long before = SarnGetLiveFrameCount();
  CmdMSG* a = new (60) CmdMSG;
  SarnCmdMSG* b = new (60) SarnCmdMSG;
  EXPECT_EQ(SarnGetLiveFrameCount(), before + 2);
  delete a;
  delete b;
  EXPECT_EQ(SarnGetLiveFrameCount(), before);
  // 10 bytes is less than a header, so the allocation is refused and must not be counted.
  CmdMSG* refused = new (10) CmdMSG;
  EXPECT_EQ(refused, nullptr);
  delete refused;  // null is ignored
  EXPECT_EQ(SarnGetLiveFrameCount(), before);
}

TEST_F(FrameTest, WireFormIsBigEndianInFieldOrder) {
  CmdMSG* f = MakeFrame("xyz");
  std::string wire = SarnFrameToWire(*f);
  const unsigned char expected[41] = {
      10,   0x0A, 0x00, 0x00, 0x01,  // Version, SenderProcIP
      0x01, 0x02, 0x03, 0x04,        // desk ids
      0x05, 0x06, 0x07, 0x08,        // process handles
      0x09, 0x0A, 0x0B, 0x0C,        // process ids
      0x11, 0x22, 0x33, 0x44,        // CmdCode
      MSG_REQ, 0x0D, 0x0E, 0x40,     // MsgType, ErrCode, CommuFlag
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,  // extension bytes unchanged
      0x15, 0x16, 0x17, 0x18,        // command handles
      0x00, 0x00, 0x00, 0x03,        // MsgLen
  };
  // The wire header is packed into 41 bytes, so a 3-byte body gives 44, while the same frame takes
  // 48 + 3 = 51 bytes in memory.
  ASSERT_EQ(wire.size(), 44u);
  EXPECT_EQ(std::memcmp(wire.data(), expected, 41), 0);
  EXPECT_EQ(wire.substr(41), "xyz");
  EXPECT_EQ(f->CmdCode, 0x11223344u) << "encoding must not change the frame";

  // And back: every field, bit 0x40 of CommuFlag included, survives.
  CmdMSGStreamHeader head;
  // The copied header stays in network order; SarnWireMsgLen and SarnFrameFromWire do the
  // conversion.
  std::memcpy(&head, wire.data(), sizeof(head));
  EXPECT_EQ(SarnWireMsgLen(head), 3u);
  CmdMSG* back = SarnFrameFromWire(head, wire.data() + 41, 3);
  ASSERT_NE(back, nullptr);
  // This also compares the padding between fields, which matches because frame storage starts
  // zero-filled and only fields are assigned.
  EXPECT_EQ(std::memcmp(back, f, CMDMSG_HEADLEN + 3), 0);
  EXPECT_EQ(SarnFrameFromWire(head, wire.data() + 41, 2), nullptr) << "MsgLen mismatch";
  delete back;
  delete f;
}

// The twelve are SenderProcIP, the two desk ids, four process handles and ids, CmdCode, ErrCode,
// the two command handles and MsgLen. Single-byte fields have no byte order.
TEST_F(FrameTest, InPlaceConversionTouchesTwelveFieldsOnly) {
  CmdMSG* f = MakeFrame("");
  CmdMSG original = *f;
  SarnMsgHeaderToNetwork(f);
  EXPECT_EQ(f->CmdCode, htonl(original.CmdCode));
  EXPECT_EQ(f->ErrCode, htons(original.ErrCode));
  EXPECT_EQ(std::memcmp(f->Extension, original.Extension, 8), 0) << "SN/AppendixLen never converted";
  EXPECT_EQ(f->Version, original.Version);
  EXPECT_EQ(f->MsgType, original.MsgType);
  SarnMsgHeaderToHost(f);
  EXPECT_EQ(std::memcmp(f, &original, CMDMSG_HEADLEN), 0);
  delete f;
}

TEST_F(FrameTest, EmptySarnPayloadIs43BytesOnTheWire) {
  SarnCmdMSG* f = new (SARN_CMDMSG_HEADLEN) SarnCmdMSG;
  ASSERT_NE(f, nullptr);
  // The module bytes count as body, so an empty payload still has MsgLen 2 and takes 41 + 2 bytes
  // on the wire.
  f->MsgLen = 2;
  f->SenderModule = 7;
  f->ReceiverModule = 9;
  std::string wire = SarnFrameToWire(*f);
  ASSERT_EQ(wire.size(), 43u);
  EXPECT_EQ(static_cast<unsigned char>(wire[41]), 7);
  EXPECT_EQ(static_cast<unsigned char>(wire[42]), 9);
  delete f;
}

TEST_F(FrameTest, SerialNumberStaysInNetworkOrder) {
  CmdMSG* f = MakeFrame("");
  SarnMsgSetSn(f, 0x0102);
  EXPECT_EQ(f->Extension[0], 0x01);
  EXPECT_EQ(f->Extension[1], 0x02);
  EXPECT_EQ(SarnMsgGetSn(f), 0x0102);
  std::string wire = SarnFrameToWire(*f);
  // Extension starts at wire offset 25: 1 for Version, 4 for the address, 12 for ids and handles,
  // 4 for CmdCode, and 4 for MsgType, ErrCode and CommuFlag.
  EXPECT_EQ(static_cast<unsigned char>(wire[25]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(wire[26]), 0x02);
  EXPECT_EQ(SarnMsgGetSn(nullptr), 0);
  delete f;
}

TEST_F(FrameTest, FlagAccessors) {
  CmdMSG* f = new (CMDMSG_HEADLEN) CmdMSG;
  EXPECT_EQ(SarnMsgGetSessionEndFlag(f), 1) << "a zero-filled frame ends its session";
  // The flag is stored inverted: the session bit set means the session goes on, so end flag 0 sets
  // the bit and 1 clears it.
  SarnMsgSetSessionEndFlag(f, 0);
  EXPECT_EQ(f->CommuFlag, SARN_FLAG_SESSION);
  EXPECT_EQ(SarnMsgGetSessionEndFlag(f), 0);
  SarnMsgSetSessionEndFlag(f, 1);
  EXPECT_EQ(f->CommuFlag, 0);

  EXPECT_EQ(SarnMsgSetMdpTransFlag(f, 1), 0);
  EXPECT_EQ(SarnMsgGetMdpTransFlag(f), 1);
  EXPECT_EQ(SarnMsgSetMdpTransFlag(f, 5), 1) << "returns the previous state; 5 clears";
  EXPECT_EQ(SarnMsgGetMdpTransFlag(f), 0);

  SarnMsgSetOperation(f, SARN_OPERATION_SET);
  // Compares the whole byte, so it relies on the session and MDP bits having been cleared above.
  EXPECT_EQ(f->CommuFlag, SARN_FLAG_OPERATION);
  EXPECT_EQ(SarnMsgGetOperation(f), SARN_OPERATION_SET);
  SarnMsgSetOperation(f, SARN_OPERATION_CLEAR);
  EXPECT_EQ(SarnMsgGetOperation(f), SARN_OPERATION_CLEAR);

  f->ErrCode = 5;
  EXPECT_EQ(SarnMsgGetErrorCode(f), SARN_ERR_NOT_CONNECTED);
  // Null frames.
  EXPECT_EQ(SarnMsgGetErrorCode(nullptr), 1);
  // A null frame reads like a zero-filled one here: its session has ended.
  EXPECT_EQ(SarnMsgGetSessionEndFlag(nullptr), 1);
  EXPECT_EQ(SarnMsgSetMdpTransFlag(nullptr, 1), 0);
  EXPECT_EQ(SarnMsgGetMdpTransFlag(nullptr), 0);
  SarnMsgSetSessionEndFlag(nullptr, 1);
  delete f;
}

// A frame whose body is payload followed by appendix; MsgLen includes both.
CmdMSG* MakeFrameWithAppendix(const std::string& payload, const std::vector<unsigned char>& app,
                              bool flag = true) {
  std::string body = payload + std::string(app.begin(), app.end());
  CmdMSG* f = MakeFrame(body);
  f->CommuFlag = flag ? SARN_FLAG_APPENDIX : 0;
  // AppendixLen lives in Extension bytes 2 and 3 in network order, behind the serial number. It is
  // written even when flag is false, which lets a test make the two disagree.
  unsigned short len = htons(static_cast<unsigned short>(app.size()));
  std::memcpy(f->Extension + 2, &len, 2);
  return f;
}

TEST_F(FrameTest, AppendixTokenExample) {
  CmdMSG* f = MakeFrameWithAppendix("body", {0xEB, 0x41, 0x01, 0x01, 0x01, 0xED});
  std::vector<CmdMSGAppendix> entries;
  // The first bool says that MsgLen includes the appendix, the second that MsgLen is in network
  // order. The appendix is read from its end: marker 0xED, count 1, type 1, length 1, value 0x41,
  // start marker 0xEB.
  ASSERT_EQ(SarnMsgGetAppendix(f, entries, true, false), 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, 1);
  EXPECT_EQ(entries[0].length, 1);
  EXPECT_EQ(entries[0].value[0], 0x41);

  // Takes the 6 appendix bytes out of MsgLen, 10 to 4, but leaves them in storage, where
  // SarnMsgGetToken still finds them.
  ASSERT_EQ(SarnMsgClearShell(f), 1);
  EXPECT_EQ(f->MsgLen, 4u);
  std::string token;
  EXPECT_EQ(SarnMsgGetToken(token, f), 1);
  EXPECT_EQ(token, "A");

  // The thread record while the frame is handled.
  ASSERT_EQ(SarnSetLocalThread(f), 1);
  EXPECT_EQ(SarnGetLocalThreadMsg(), f);
  std::string current;
  EXPECT_EQ(SarnMsgGetToken(current, nullptr), 1);
  EXPECT_EQ(current, "A");
  EXPECT_EQ(SarnMsgGetCmd(), 0x11223344u);
  EXPECT_EQ(SarnMsgGetSIP(nullptr), "10.0.0.1");
  // The record holds the frame's own pointer, so it is cleared before the frame is deleted.
  // Lookups without a frame then give 0 or an empty string.
  ASSERT_EQ(SarnSetLocalThread(nullptr), 1);
  EXPECT_EQ(SarnMsgGetToken(current, nullptr), 0);
  EXPECT_EQ(SarnMsgGetCmd(), 0u);
  EXPECT_EQ(SarnMsgGetSIP(nullptr), "");

  // Back to the wire state, then dropped before sending.
  ASSERT_EQ(SarnMsgAddShell(f), 1);
  EXPECT_EQ(f->MsgLen, 10u);
  ASSERT_EQ(SarnMsgDropShell(f), 1);
  // Dropping clears AppendixLen and the flag but does not shorten MsgLen; the 6 bytes now count as
  // plain body.
  EXPECT_EQ(f->MsgLen, 10u);
  EXPECT_EQ(SarnMsgGetAppendixLen(f), 0);
  EXPECT_EQ(f->CommuFlag & SARN_FLAG_APPENDIX, 0);
  EXPECT_EQ(SarnMsgAppendixStatus(f, true, false), 0);
  delete f;
}

TEST_F(FrameTest, TwoTokensTheOneFartherFromTheEndWins) {
  // value "XY" (entry 2), value "Z" (entry 1, nearest the end).
  CmdMSG* f = MakeFrameWithAppendix(
      "p", {0xEB, 'X', 'Y', 0x02, 0x01, 'Z', 0x01, 0x01, 0x02, 0xED});
  std::vector<CmdMSGAppendix> entries;
  ASSERT_EQ(SarnMsgGetAppendix(f, entries, true, false), 1);
  ASSERT_EQ(entries.size(), 2u);
  // Entries are stored in reading order, from the end marker backwards, so "Z" is first and "XY",
  // which supplies the token, is last.
  EXPECT_EQ(entries[0].value[0], 'Z');
  ASSERT_EQ(SarnMsgClearShell(f), 1);
  std::string token;
  EXPECT_EQ(SarnMsgGetToken(token, f), 1);
  EXPECT_EQ(token, "XY");
  delete f;
}

// The status looks only at the envelope: flag and AppendixLen agreeing, at least 6 bytes, and both
// markers. Faults in the entries show up only when parsing, hence the rows with status 1 and parse
// -1.
TEST_F(FrameTest, InvalidAppendixForms) {
  struct Case {
    const char* what;
    std::vector<unsigned char> app;
    bool flag;
    int status;  // with MsgLen including the appendix
    int parse;
    // Entries read before a fault stay in the vector. With count 2 and one real entry, the first
    // is stored and the parse then fails at the start marker.
    size_t entriesBeforeFailure;
  } cases[] = {
      {"no appendix", {}, false, 0, 0, 0},
      {"AppendixLen 6 without the flag", {0xEB, 0x41, 0x01, 0x01, 0x01, 0xED}, false, -1, -1, 0},
      {"flag without AppendixLen", {}, true, -1, -1, 0},
      {"shorter than 6", {0xEB, 0x00, 0x00, 0x00, 0xED}, true, -1, -1, 0},
      {"bad end marker", {0xEB, 0x41, 0x01, 0x01, 0x01, 0xEE}, true, -1, -1, 0},
      {"bad start marker", {0xEA, 0x41, 0x01, 0x01, 0x01, 0xED}, true, -1, -1, 0},
      {"count larger than the entries", {0xEB, 0x41, 0x01, 0x01, 0x02, 0xED}, true, 1, -1, 1},
      {"huge count", {0xEB, 0x41, 0x01, 0x01, 0xFF, 0xED}, true, 1, -1, 1},
      {"zero entry length", {0xEB, 0x41, 0x00, 0x01, 0x01, 0xED}, true, 1, -1, 0},
      {"value before the start marker", {0xEB, 0x41, 0x05, 0x01, 0x01, 0xED}, true, 1, -1, 0},
      {"zero entries", {0xEB, 0x00, 0x00, 0x00, 0x00, 0xED}, true, 1, 1, 0},
  };
  for (const Case& c : cases) {
    CmdMSG* f = MakeFrameWithAppendix("payload", c.app, c.flag);
    if (c.what == std::string("flag without AppendixLen")) f->CommuFlag = SARN_FLAG_APPENDIX;
    EXPECT_EQ(SarnMsgAppendixStatus(f, true, false), c.status) << c.what;
    std::vector<CmdMSGAppendix> entries;
    EXPECT_EQ(SarnMsgGetAppendix(f, entries, true, false), c.parse) << c.what;
    EXPECT_EQ(entries.size(), c.entriesBeforeFailure) << c.what;
    if (c.status == -1) {
      unsigned int len = f->MsgLen;
      // A malformed appendix must leave the frame as it was, since there is no reliable length to
      // subtract.
      EXPECT_EQ(SarnMsgClearShell(f), 0) << c.what;
      EXPECT_EQ(f->MsgLen, len) << c.what;
    }
    delete f;
  }
  EXPECT_EQ(SarnMsgAppendixStatus(nullptr, true, false), -1);
  std::vector<CmdMSGAppendix> entries;
  EXPECT_EQ(SarnMsgGetAppendix(nullptr, entries, true, false), -1);
  EXPECT_EQ(SarnMsgClearShell(nullptr), 0);
  EXPECT_EQ(SarnMsgAddShell(nullptr), 0);
}

TEST_F(FrameTest, AppendixStatusReadsMsgLenInNetworkOrder) {
  CmdMSG* f = MakeFrameWithAppendix("abc", {0xEB, 0x41, 0x01, 0x01, 0x01, 0xED});
  // Only MsgLen is swapped; AppendixLen is kept in network order in either state.
  f->MsgLen = htonl(f->MsgLen);
  EXPECT_EQ(SarnMsgAppendixStatus(f, true, true), 1);
  f->MsgLen = ntohl(f->MsgLen);
  delete f;
}

TEST_F(FrameTest, SenderAddressText) {
  CmdMSG* f = MakeFrame("");
  EXPECT_EQ(SarnMsgGetSIP(f), "10.0.0.1");
  // The address is held in host order with its first part in the highest byte: 0xC0, 0xA8, 0x0A,
  // 0xFE read as 192, 168, 10, 254.
  f->SenderProcIP = 0xC0A80AFE;
  EXPECT_EQ(SarnMsgGetSIP(f), "192.168.10.254");
  delete f;
}

}  // namespace
