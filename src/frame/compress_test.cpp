/*
 * Checks compression and decompression of frames against zlib itself, including the exact log text
 * and the return codes. Helpers build frames in host order, with either plain payloads or zlib
 * streams made by compress(), and the tests pass them through the functions by reference, since a
 * successful call swaps the pointer. The fixture compares the live-frame count before and after
 * each test, so a test must delete whatever frame its pointer ends up at. The compression settings
 * are process-wide globals, which the fixture puts back to off after each test.
 */
#include "frame/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sarn/frame.h"

namespace {

// A SarnCmdMSG in host order with distinct header fields and the given
// payload.
CmdMSG* MakeFrame(const std::string& payload, unsigned short receiverProcId = 7) {
  // SARN_CMDMSG_HEADLEN already includes the two module bytes, so only the payload is added: 8000
  // payload bytes make a frame of 8050.
  unsigned int total = SARN_CMDMSG_HEADLEN + static_cast<unsigned int>(payload.size());
  SarnCmdMSG* f = new (total) SarnCmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->SenderProcIP = 0x0A000001;
  f->SenderProcID = 101;
  f->ReceiverProcID = receiverProcId;
  f->SenderProcHandle = 3;
  f->ReceiverProcHandle = 4;
  f->CmdCode = 0x00C0FFEE;
  f->MsgType = MSG_REQ;
  // Bit 0x40 rides along so that the tests can see that flags other than the compression bit
  // survive both directions.
  f->CommuFlag = SARN_FLAG_SESSION | 0x40;
  for (int i = 0; i < 8; ++i) f->Extension[i] = static_cast<unsigned char>(0xA0 + i);
  f->SenderCmdHandle = 31;
  f->ReceiverCmdHandle = 32;
  f->SenderModule = 5;
  f->ReceiverModule = 6;
  // MsgLen counts the module bytes but not the header before them: 8002 for a payload of 8000, 2
  // for an empty one.
  f->MsgLen = static_cast<unsigned int>(payload.size()) + 2;
  std::memcpy(f->Payload(), payload.data(), payload.size());
  return f;
}

// Needs MsgLen of at least 2; below that the unsigned subtraction would wrap to a huge length.
std::string PayloadOf(const CmdMSG* f) {
  return std::string(reinterpret_cast<const char*>(f) + SARN_CMDMSG_HEADLEN, f->MsgLen - 2);
}

// Text that zlib shrinks well.
std::string Compressible(size_t len) {
  std::string s;
  // The text repeats after 97 rounds, which gives zlib long matches. The loop overshoots, and
  // resize() then cuts to exactly len.
  for (int i = 0; s.size() < len; ++i) s += "alarm " + std::to_string(i % 97) + " raised on ne-17;";
  s.resize(len);
  return s;
}

// The fixed seed gives the same bytes on every run, so whether a payload halves does not vary
// between runs.
std::string RandomBytes(size_t len, unsigned int seed) {
  std::mt19937 rng(seed);
  std::string s(len, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// zlib's own compress(), for frames as a peer would send them.
std::string Deflate(const std::string& data) {
  // compressBound() is the worst case for this input size, so compress() cannot run out of room.
  // len goes in as the capacity and comes out as the length written, to which the string is then
  // cut.
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &len,
                     reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  out.resize(len);
  return out;
}

// The bytes are not checked here, so broken streams can be flagged as compressed too.
CmdMSG* MakeCompressedFrame(const std::string& zlibStream) {
  CmdMSG* f = MakeFrame(zlibStream);
  f->CommuFlag |= SARN_FLAG_COMPRESSED;
  return f;
}

// Header bytes that compression must keep: everything of the 50 but MsgLen
// and CommuFlag.
void ExpectSameHeader(const CmdMSG* a, const CmdMSG* b) {
  // Compares raw bytes in pieces around CommuFlag and MsgLen, which do change and which callers
  // therefore check on their own.
  EXPECT_EQ(std::memcmp(a, b, offsetof(CmdMSG, CommuFlag)), 0);
  EXPECT_EQ(std::memcmp(a->Extension, b->Extension,
                        offsetof(CmdMSG, MsgLen) - offsetof(CmdMSG, Extension)),
            0);
  EXPECT_EQ(std::memcmp(a->Body(), b->Body(), 2), 0) << "SenderModule, ReceiverModule";
}

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { m_lLiveAtStart = SarnGetLiveFrameCount(); }
  // Runs after a failed assertion as well, so one test's thresholds cannot leak into the next. The
  // count is compared with its value at the start, not with zero, so frames that already existed
  // do not matter.
  void TearDown() override {
    g_iCompressThreshold = 0;
    g_setCompressPID.clear();
    g_iCompressPIDThreshold = 0;
    EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart) << "frame leak";
  }
  long m_lLiveAtStart = 0;
};

TEST_F(CompressTest, RoundTripThroughZlib) {
  const std::string payload = Compressible(8000);
  CmdMSG* original = MakeFrame(payload);
  CmdMSG* keep = MakeFrame(payload);  // to compare against after the original is freed
  CmdMSG* f = original;

  testing::internal::CaptureStdout();
  ASSERT_EQ(SarnCompressMsg(f), 0);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_NE(f, nullptr);
  // The two are keep and the compressed frame; a third would mean that the original was still
  // allocated.
  EXPECT_EQ(SarnGetLiveFrameCount(), m_lLiveAtStart + 2) << "the old frame was freed";
  EXPECT_EQ(f->CommuFlag, SARN_FLAG_SESSION | 0x40 | SARN_FLAG_COMPRESSED);
  ExpectSameHeader(f, keep);
  unsigned int compressedLen = f->MsgLen - 2;
  EXPECT_LE(compressedLen, 8000u / 2);
  // srcLen is the payload without the module bytes, hence 8000 and not 8002; 12648430 is
  // 0x00C0FFEE in decimal.
  EXPECT_EQ(log, "SarnAppMgr::CompressMSG_manual, srcLen=8000,dstLen=" +
                     std::to_string(compressedLen) + ",CMDCode=12648430\n");

  // The payload is one plain zlib stream.
  std::string inflated(8000, '\0');
  // uncompress() takes the room available here and returns the length produced, so a stream that
  // inflates beyond 8000 bytes would fail.
  uLongf inflatedLen = inflated.size();
  std::string stream = PayloadOf(f);
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &inflatedLen,
                       reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
            Z_OK);
  EXPECT_EQ(inflated, payload);

  // Compressing again does nothing.
  CmdMSG* before = f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnCompressMsg(f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SarnAppMgr::CompressMSG_manual no need!\n");
  // The same pointer shows that no new frame was made, beyond the contents being equal.
  EXPECT_EQ(f, before);
  EXPECT_EQ(f->MsgLen, compressedLen + 2);

  testing::internal::CaptureStdout();
  ASSERT_EQ(SarnUncompressMsg(f), 0);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "SarnAppHandler::UncompressMSG,srcLen=" + std::to_string(compressedLen) + ",dstLen=8000\n");
  EXPECT_EQ(f->MsgLen, 8002u);
  EXPECT_EQ(f->CommuFlag, SARN_FLAG_SESSION | 0x40);
  ExpectSameHeader(f, keep);
  EXPECT_EQ(PayloadOf(f), payload);

  // A frame without the flag is left alone.
  before = f;
  EXPECT_EQ(SarnUncompressMsg(f), 0);
  EXPECT_EQ(f, before);
  delete f;
  delete keep;
}

// The output may take at most half the input: 2048 bytes for the 4096 random ones. For an empty
// payload half is 0, while even an empty zlib stream has a header and a checksum, so that case
// also ends in Z_BUF_ERROR.
TEST_F(CompressTest, PayloadThatDoesNotHalveIsSentAsItIs) {
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"random bytes", RandomBytes(4096, 1)},
      {"a little compressible", Compressible(2000).substr(0, 100) + RandomBytes(1900, 2)},
      {"empty payload", ""},
  };
  for (const Case& c : cases) {
    CmdMSG* f = MakeFrame(c.payload);
    CmdMSG* before = f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SarnCompressMsg(f), -1) << c.what;
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log,
              "SarnAppMgr::CompressMSG_manual error,srcLen=" + std::to_string(c.payload.size()) +
                  ", ret=" + std::to_string(Z_BUF_ERROR) + "\n")
        << c.what;
    EXPECT_EQ(f, before) << c.what;
    EXPECT_EQ(f->MsgLen, c.payload.size() + 2) << c.what;
    EXPECT_EQ(f->CommuFlag & SARN_FLAG_COMPRESSED, 0) << c.what;
    EXPECT_EQ(PayloadOf(f), c.payload) << c.what;
    delete f;
  }
  // A frame too short to hold the module bytes.
  CmdMSG* bare = new (CMDMSG_HEADLEN) CmdMSG;
  CmdMSG* before = bare;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnCompressMsg(bare), -1);
  // srcLen is MsgLen minus the two module bytes, printed as signed: 0 - 2 = -2.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SarnAppMgr::CompressMSG_manual error,srcLen=-2, ret=" +
                std::to_string(Z_STREAM_ERROR) + "\n");
  EXPECT_EQ(bare, before);
  delete bare;
  // The functions take a reference to the pointer, so null has to be passed through a variable.
  CmdMSG* none = nullptr;
  EXPECT_EQ(SarnCompressMsg(none), -1);
  EXPECT_EQ(SarnUncompressMsg(none), -1);
}

// Thresholds are KiB compared with MsgLen, so 4 means 4096 and a list threshold of 2 means 2048,
// which 2000 misses. In the last case 0x7FFFFFFF * 1024 cut to 32 bits would be 0xFFFFFC00, and a
// MsgLen of 0xFFFFFFFF would wrongly reach it.
TEST_F(CompressTest, WhichFramesNeedCompression) {
  struct Case {
    const char* what;
    int threshold;
    std::set<unsigned short> list;
    int listThreshold;
    unsigned short receiver;
    unsigned int msgLen;
    bool need;
  } cases[] = {
      {"at the threshold", 4, {}, 0, 7, 4096, true},
      {"one byte below", 4, {}, 0, 7, 4095, false},
      {"receiver 9999 never", 4, {}, 0, 9999, 60000, false},
      {"receiver 9999 never, even listed", 0, {9999}, 1, 9999, 60000, false},
      {"threshold 0 is off", 0, {}, 0, 7, 60000, false},
      {"negative threshold is off", -1, {}, 0, 7, 60000, false},
      {"listed receiver", 0, {7, 8}, 1, 7, 2000, true},
      {"unlisted receiver", 0, {7, 8}, 1, 9, 2000, false},
      {"listed, below the list threshold", 0, {7, 8}, 2, 7, 2000, false},
      {"listed, below the list but at the process threshold", 1, {7}, 64, 7, 2000, true},
      {"list without threshold is off", 0, {7}, 0, 7, 60000, false},
      {"huge threshold does not wrap", 0x7FFFFFFF, {7}, 0x7FFFFFFF, 7, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    // All three settings are assigned for each case, so none carries over from the case before.
    g_iCompressThreshold = c.threshold;
    g_setCompressPID = c.list;
    g_iCompressPIDThreshold = c.listThreshold;
    CmdMSG* f = MakeFrame("", c.receiver);
    f->MsgLen = c.msgLen;  // only the header is read
    EXPECT_EQ(SarnNeedCompressMsg(f), c.need) << c.what;
    // Makes the length agree again with the storage really allocated.
    f->MsgLen = 2;
    delete f;
  }
  EXPECT_FALSE(SarnNeedCompressMsg(nullptr));
}

TEST_F(CompressTest, CompressIfNeededFollowsTheThreshold) {
  g_iCompressThreshold = 4;
  CmdMSG* big = MakeFrame(Compressible(4094));    // MsgLen 4096
  CmdMSG* small = MakeFrame(Compressible(4093));  // MsgLen 4095
  CmdMSG* smallBefore = small;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnCompressMsgIfNeeded(big), 0);
  // 0 also means that no compression was needed, so only the flag and the pointer below tell the
  // two outcomes apart.
  EXPECT_EQ(SarnCompressMsgIfNeeded(small), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(big->CommuFlag & SARN_FLAG_COMPRESSED, 0);
  EXPECT_LT(big->MsgLen, 4096u / 2);
  EXPECT_EQ(small, smallBefore);
  EXPECT_EQ(small->MsgLen, 4095u);
  EXPECT_EQ(small->CommuFlag & SARN_FLAG_COMPRESSED, 0);
  delete big;
  delete small;

  // A frame that does not halve goes on uncompressed; the result is -1.
  CmdMSG* noise = MakeFrame(RandomBytes(8192, 3));
  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnCompressMsgIfNeeded(noise), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(noise->CommuFlag & SARN_FLAG_COMPRESSED, 0);
  delete noise;
}

// Two random bytes, then a run of 80: zlib shrinks it about 20:1.
std::string TwentyToOne(size_t len) {
  // Each 82-byte unit costs zlib roughly four bytes: two literals it cannot predict and a match
  // for the run.
  std::mt19937 rng(4);
  std::string s;
  while (s.size() < len) {
    s += static_cast<char>(rng());
    s += static_cast<char>(rng());
    s += std::string(80, 'x');
  }
  s.resize(len);
  return s;
}

// The frame does not carry the uncompressed length, so the output size has to be found by trying.
// A ratio from 16 to below 32 means the 40000 bytes come from a stream of at most 2500, for which
// eight times the stream is at most 20000.
TEST_F(CompressTest, InflatesBeyondTheFirstGuess) {
  struct Case {
    const char* what;
    std::string data;
    double minRatio;  // the stream inflates at least this much ...
    double maxRatio;  // ... and less than this (0: no bound)
  } cases[] = {
      // 8:1 and 16:1 are too small, 32:1 fits.
      {"about 20:1", TwentyToOne(40000), 16, 32},
      {"zeros, far beyond 8:1", std::string(60000, '\0'), 100, 0},
      {"empty payload", "", 0, 0},
      {"exactly the largest payload a frame holds", std::string(65535 - 50, 'x'), 32, 0},
  };
  for (const Case& c : cases) {
    std::string stream = Deflate(c.data);
    // The stream is never empty, so the division is defined; the empty payload gives ratio 0 and
    // meets its lower bound of 0.
    double ratio = static_cast<double>(c.data.size()) / static_cast<double>(stream.size());
    EXPECT_GE(ratio, c.minRatio) << c.what;
    if (c.maxRatio > 0) {
      EXPECT_LT(ratio, c.maxRatio) << c.what;
    }
    CmdMSG* f = MakeCompressedFrame(stream);
    testing::internal::CaptureStdout();
    ASSERT_EQ(SarnUncompressMsg(f), 0) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SarnAppHandler::UncompressMSG,srcLen=" + std::to_string(stream.size()) +
                  ",dstLen=" + std::to_string(c.data.size()) + "\n")
        << c.what;
    EXPECT_EQ(f->MsgLen, c.data.size() + 2) << c.what;
    EXPECT_EQ(f->CommuFlag & SARN_FLAG_COMPRESSED, 0) << c.what;
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of bytes.
    EXPECT_TRUE(PayloadOf(f) == c.data) << c.what;
    delete f;
  }
}

// A damaged stream fails in decoding or at zlib's closing checksum; cutting 10 bytes removes that
// checksum and the end of the data. The limit case inflates to 65486 bytes, one more than the
// 65485 a frame holds, and the 4 MiB of zeros shrink to a few KB, so a small frame can carry them.
TEST_F(CompressTest, BadCompressedPayloadIsRefused) {
  std::string good = Deflate(Compressible(5000));
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* what;
    std::string payload;
    int ret;
  } cases[] = {
      {"not zlib at all", "this is plain text, not a zlib stream", Z_DATA_ERROR},
      {"corrupted in the middle", corrupt, Z_DATA_ERROR},
      {"truncated", good.substr(0, good.size() - 10), Z_DATA_ERROR},
      {"no payload", "", Z_DATA_ERROR},
      {"inflates past the frame limit", Deflate(std::string(65535 - 50 + 1, 'y')), Z_BUF_ERROR},
      {"zlib bomb", Deflate(std::string(4 * 1024 * 1024, '\0')), Z_BUF_ERROR},
  };
  for (const Case& c : cases) {
    CmdMSG* f = MakeCompressedFrame(c.payload);
    CmdMSG* before = f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(SarnUncompressMsg(f), -1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SarnAppHandler::UncompressMSG error, ret=" + std::to_string(c.ret) +
                  ", srcLen=" + std::to_string(c.payload.size()) + "\n")
        << c.what;
    EXPECT_EQ(f, before) << c.what;
    EXPECT_NE(f->CommuFlag & SARN_FLAG_COMPRESSED, 0) << c.what << ": still flagged";
    EXPECT_EQ(PayloadOf(f), c.payload) << c.what;
    delete f;
  }
  // Flagged, but too short to hold even the module bytes.
  CmdMSG* bare = new (CMDMSG_HEADLEN) CmdMSG;
  // Without the flag the call would return 0 and never look at the length.
  bare->CommuFlag = SARN_FLAG_COMPRESSED;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnUncompressMsg(bare), -1);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "SarnAppHandler::UncompressMSG error, ret=" + std::to_string(Z_DATA_ERROR) + ", srcLen=-2\n");
  delete bare;
}

// 100000 bytes exceed the default limit, and the raised one admits exactly that payload plus the
// 50 bytes before it.
TEST_F(CompressTest, DecompressionLimitFollowsTheFrameLimit) {
  std::string data(100000, 'z');
  // The fixture does not reset this global, so the test restores it itself; the checks in between
  // are EXPECTs, which do not return early.
  unsigned int saved = g_ulMaxSARNMsgLen;
  g_ulMaxSARNMsgLen = 100000 + 50;
  CmdMSG* f = MakeCompressedFrame(Deflate(data));
  testing::internal::CaptureStdout();
  EXPECT_EQ(SarnUncompressMsg(f), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(f->MsgLen, 100002u);
  EXPECT_TRUE(PayloadOf(f) == data);
  delete f;
  g_ulMaxSARNMsgLen = saved;
}

}  // namespace
