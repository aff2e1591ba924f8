// The wire dissector under share/, run by tshark on a capture this test
// writes itself: a TCP connection on the MDP port carrying known frames,
// two of them in one segment, one split across two segments, one with an
// appendix.  The fields tshark decodes must be the frames' own.

#define SARN_MDPD_PATH SARN_BINARY_DIR "/bin/sarn-mdpd"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/mdpd_fixture.h"
#include "support/testutil.h"

namespace {

const char kScript[] = SARN_SOURCE_DIR "/share/sarn.lua";
const uint32_t kLoopback = 0x7F000001;
const uint16_t kClientPort = 40000;
const uint16_t kMdpPort = 31095;

void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v));
}
// Little-endian, as the pcap file headers are written here.
void PutLe(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A capture of raw IPv4 packets (link type 101) on one TCP connection.
class Capture {
 public:
  Capture() {
    PutLe(&m_strBytes, 0xa1b2c3d4, 4);
    PutLe(&m_strBytes, 2, 2);
    PutLe(&m_strBytes, 4, 2);
    PutLe(&m_strBytes, 0, 4);
    PutLe(&m_strBytes, 0, 4);
    PutLe(&m_strBytes, 65535, 4);
    PutLe(&m_strBytes, 101, 4);
  }
  // One segment; toServer picks the direction.  SYN and ACK flags as given.
  void Segment(bool toServer, uint8_t flags, const std::string& payload) {
    uint32_t& seq = toServer ? m_uiClientSeq : m_uiServerSeq;
    const uint32_t ack = toServer ? m_uiServerSeq : m_uiClientSeq;
    std::string tcp;
    Put16(&tcp, toServer ? kClientPort : kMdpPort);
    Put16(&tcp, toServer ? kMdpPort : kClientPort);
    Put32(&tcp, seq);
    Put32(&tcp, (flags & 0x10) != 0 ? ack : 0);
    tcp.push_back(static_cast<char>(5 << 4));
    tcp.push_back(static_cast<char>(flags));
    Put16(&tcp, 65535);
    Put16(&tcp, 0);  // checksum, not verified by default
    Put16(&tcp, 0);
    std::string ip;
    ip.push_back(0x45);
    ip.push_back(0);
    Put16(&ip, static_cast<uint16_t>(20 + tcp.size() + payload.size()));
    Put16(&ip, static_cast<uint16_t>(++m_usIpId));
    Put16(&ip, 0x4000);
    ip.push_back(64);
    ip.push_back(6);
    Put16(&ip, 0);
    Put32(&ip, kLoopback);
    Put32(&ip, kLoopback);
    const std::string packet = ip + tcp + payload;
    PutLe(&m_strBytes, 1700000000 + m_usIpId, 4);
    PutLe(&m_strBytes, 0, 4);
    PutLe(&m_strBytes, static_cast<uint32_t>(packet.size()), 4);
    PutLe(&m_strBytes, static_cast<uint32_t>(packet.size()), 4);
    m_strBytes += packet;
    seq += static_cast<uint32_t>(payload.size()) + ((flags & 0x02) != 0 ? 1 : 0);
  }
  const std::string& bytes() const { return m_strBytes; }

 private:
  std::string m_strBytes;
  uint32_t m_uiClientSeq = 1000;
  uint32_t m_uiServerSeq = 5000;
  uint16_t m_usIpId = 0;
};

// What tshark printed, and its exit code.
std::string Tshark(const sarn_test::TempSarnRoot& root, const std::string& args, int* rc) {
  const std::string out = root.path() + "/tshark.out";
  const std::string cmd = "HOME=" + root.path() + " timeout 120 tshark -X lua_script:" +
                          kScript + " " + args + " >" + out + " 2>" + root.path() + "/tshark.err";
  const int status = std::system(cmd.c_str());
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return sarn_test::ReadFile(out);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(Dissector, DecodesKnownFramesFromACaptureWithReassembly) {
  sarn_test::TempSarnRoot root;
  using mdpd_test::Head;
  using mdpd_test::WireFrame;

  Head a = mdpd_test::Request(1001, 10001, 1002, 10002, 0x5001);
  a.sip = 0x0A000001;
  a.sdid = 3;
  a.rdid = 4;
  a.sn = 0x0102;
  a.sch = 31;
  a.rch = 32;
  const std::string frameA = WireFrame(a, std::string("\x21\x0a", 2) + "hello");
  Head b = mdpd_test::Request(1001, 10001, 1002, 10002, 12);
  b.type = MSG_DUMP_REQ;
  b.sn = 7;
  const std::string frameB = WireFrame(b, std::string("\x21\x00", 2));
  Head c = mdpd_test::Request(1001, 10001, SARN_MDP_PROC_ID, 0, SARN_MDP_CMD_PROC_HANDLES);
  c.type = MSG_MDP_QUERY;
  c.version = SARN_MSG_VERSION_QUERY;
  c.sn = 9;
  const std::string frameC = WireFrame(c, std::string("\x21\x00", 2) + std::string(30, 'q'));
  // An answer with an appendix: one token entry "tok42" (0xEB, value,
  // length, type, count, 0xED) and the operation bit.
  const std::string appendix = std::string("\xEB", 1) + "tok42" + std::string("\x05\x01\x01\xED", 4);
  Head d = mdpd_test::Request(1002, 10002, 1001, 10001, 0x5001);
  d.type = MSG_RSP;
  d.err = 4;
  d.flag = 0x14;
  d.sn = 0x0102;
  std::string frameD = WireFrame(d, std::string("\x0a\x21", 2) + "world" + appendix);
  frameD[27] = 0;  // AppendixLen, big-endian
  frameD[28] = static_cast<char>(appendix.size());

  Capture cap;
  cap.Segment(true, 0x02, "");
  cap.Segment(false, 0x12, "");
  cap.Segment(true, 0x10, "");
  cap.Segment(true, 0x18, frameA + frameB);           // packet 4: two frames
  cap.Segment(true, 0x18, frameC.substr(0, 20));      // packet 5: part of a header
  cap.Segment(true, 0x18, frameC.substr(20));         // packet 6: the rest
  cap.Segment(false, 0x18, frameD);                   // packet 7
  const std::string file = root.path() + "/capture.pcap";
  root.WriteFile("capture.pcap", cap.bytes());

  int rc = -1;
  const std::string fields = Tshark(
      root,
      "-r " + file +
          " -Y sarn -T fields -E 'separator=;' -E occurrence=a -E aggregator=,"
          " -e frame.number -e sarn.Version -e sarn.MsgType -e sarn.CmdCode -e sarn.SN"
          " -e sarn.SenderProcID -e sarn.ReceiverProcID -e sarn.SenderProcHandle"
          " -e sarn.ReceiverProcHandle -e sarn.SenderCmdHandle -e sarn.ReceiverCmdHandle"
          " -e sarn.MsgLen -e sarn.SenderModule -e sarn.ReceiverModule -e sarn.CmdName"
          " -e sarn.Appendix.token -e sarn.CommuFlag.operation -e sarn.ErrCode",
      &rc);
  ASSERT_EQ(0, rc) << sarn_test::ReadFile(root.path() + "/tshark.err");
  const std::vector<std::string> lines = Lines(fields);
  ASSERT_EQ(3u, lines.size()) << fields;
  // Packet 4 holds frames A and B (the values of each field one after the
  // other), packet 6 completes frame C, packet 7 is frame D.  MsgType 23 and 29
  // carry no module bytes.
  EXPECT_EQ(lines[0],
            "4;10,10;6,23;20481,12;258,7;1001,1001;1002,1002;10001,10001;10002,10002;31,0;32,0;"
            "7,2;33;10;trace level 2;;0,0;0,0")
      << fields;
  EXPECT_EQ(lines[1], "6;11;29;3317;9;1001;2;10001;0;0;0;32;;;SARN_MDP_CMD_PROC_HANDLES;;0;0")
      << fields;
  EXPECT_EQ(lines[2], "7;10;7;20481;258;1002;1001;10002;10001;0;0;17;10;33;;tok42;1;4") << fields;

  // The detail view names the header fields as the headers do.
  const std::string detail = Tshark(root, "-r " + file + " -Y sarn -V", &rc);
  ASSERT_EQ(0, rc);
  for (const char* text :
       {"SenderProcIP: 10.0.0.1", "SenderDeskID: 3", "ReceiverDeskID: 4",
        "MsgType: MSG_REQ (6)", "MsgType: MSG_DUMP_REQ (23)", "MsgType: MSG_MDP_QUERY (29)",
        "CmdCode: 12 (trace level 2)", "ErrCode: SARN_ERR_DISPFAIL (4)", "Token: tok42",
        "[2 Reassembled TCP Segments (73 bytes): #5(20), #6(53)]"}) {
    EXPECT_NE(std::string::npos, detail.find(text)) << text << "\n" << detail;
  }
}

}  // namespace
