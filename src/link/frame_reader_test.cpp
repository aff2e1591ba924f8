// The receive buffer against byte streams cut every way a connection can
// cut them: each frame must come out whole, once, in order, whatever the
// reads looked like.

#include "link/frame_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/codec.h"
#include "support/testutil.h"

namespace {

// The wire form of a frame numbered n with a body of bodyLen bytes that
// tells its number in every byte.
std::string WireFrame(unsigned int n, unsigned int bodyLen) {
  CmdMSG* frame = new (CMDMSG_HEADLEN + bodyLen) CmdMSG;
  frame->Version = SARN_MSG_VERSION;
  frame->MsgType = MSG_REQ;
  frame->CmdCode = n;
  frame->MsgLen = bodyLen;
  for (unsigned int i = 0; i < bodyLen; ++i) frame->Body()[i] = static_cast<unsigned char>(n * 7 + i);
  const std::string wire = SarnFrameToWire(*frame);
  delete frame;
  return wire;
}

// Feeds bytes to the reader in reads of the given sizes (the last size
// repeats) and collects the frames it cuts out; false on any other result.
class Collector {
 public:
  explicit Collector(size_t capacity) : m_Reader(capacity) {}
  ~Collector() {
    for (CmdMSG* f : frames) delete f;
  }

  bool Feed(const std::string& bytes, const std::vector<size_t>& reads) {
    size_t at = 0;
    size_t step = 0;
    while (at < bytes.size()) {
      size_t room = 0;
      char* space = m_Reader.Space(&room);
      if (room == 0) return false;
      size_t n = reads[step < reads.size() ? step : reads.size() - 1];
      ++step;
      n = std::min({n, room, bytes.size() - at});
      std::memcpy(space, bytes.data() + at, n);
      m_Reader.Commit(n);
      at += n;
      if (!Drain()) return false;
    }
    return true;
  }

  SarnFrameReader m_Reader;
  std::vector<CmdMSG*> frames;

 private:
  bool Drain() {
    for (;;) {
      CmdMSG* frame = nullptr;
      SarnCmdMSG head;
      const SarnFrameReader::Result r = m_Reader.Next(&frame, &head);
      if (r == SarnFrameReader::kNeedMore) return true;
      if (r != SarnFrameReader::kFrame || frame == nullptr) return false;
      frames.push_back(frame);
    }
  }
};

// Frame n of the stream has the expected header and body.
void ExpectFrame(const CmdMSG* frame, unsigned int n, unsigned int bodyLen) {
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(n, ntohl(frame->CmdCode));
  ASSERT_EQ(bodyLen, ntohl(frame->MsgLen));
  for (unsigned int i = 0; i < bodyLen; ++i) {
    if (frame->Body()[i] != static_cast<unsigned char>(n * 7 + i)) {
      ADD_FAILURE() << "frame " << n << " body byte " << i;
      return;
    }
  }
}

class FrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ulSavedMax = g_ulMaxSARNMsgLen;
    g_ulMaxSARNMsgLen = 1024 * 1024;
    m_lLiveAtStart = SarnGetLiveFrameCount();
  }
  void TearDown() override {
    EXPECT_EQ(m_lLiveAtStart, SarnGetLiveFrameCount()) << "frames leaked or freed twice";
    g_ulMaxSARNMsgLen = m_ulSavedMax;
  }
  unsigned int m_ulSavedMax = 0;
  long m_lLiveAtStart = 0;
};

// Three frames (empty body, small, one whose end lands past the buffer's
// first fill) cut into two reads at every byte boundary of the stream.
TEST_F(FrameReaderTest, AFrameSplitAtEveryByteBoundaryComesOutWhole) {
  const std::string stream = WireFrame(1, 0) + WireFrame(2, 13) + WireFrame(3, 200);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    Collector c(256);
    ASSERT_TRUE(c.Feed(stream, {cut, stream.size()})) << "cut at " << cut;
    ASSERT_EQ(3u, c.frames.size()) << "cut at " << cut;
    ExpectFrame(c.frames[0], 1, 0);
    ExpectFrame(c.frames[1], 2, 13);
    ExpectFrame(c.frames[2], 3, 200);
    EXPECT_EQ(0u, c.m_Reader.Held());
  }
}

// Many frames in one read, and reads of one byte, of a few bytes, of a
// prime size that never lines up with frame boundaries.
TEST_F(FrameReaderTest, ManyFramesInOneSegmentAndAnyReadSizes) {
  std::string stream;
  const unsigned int kFrames = 500;
  for (unsigned int n = 0; n < kFrames; ++n) stream += WireFrame(n, n % 97);
  const std::vector<std::vector<size_t>> readSizes = {
      {stream.size()}, {1}, {3}, {41}, {4093}, {65536}};
  for (const auto& reads : readSizes) {
    Collector c(64 * 1024);
    ASSERT_TRUE(c.Feed(stream, reads)) << "reads of " << reads[0];
    ASSERT_EQ(kFrames, c.frames.size()) << "reads of " << reads[0];
    for (unsigned int n = 0; n < kFrames; ++n) ExpectFrame(c.frames[n], n, n % 97);
  }
}

// Frames larger than the buffer are read straight into their body and keep
// their place among the small frames around them.
TEST_F(FrameReaderTest, FramesLargerThanTheBufferKeepTheirPlace) {
  const std::string stream =
      WireFrame(1, 10) + WireFrame(2, 5000) + WireFrame(3, 0) + WireFrame(4, 300000);
  for (size_t read : {size_t{1}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
    Collector c(1024);
    ASSERT_TRUE(c.Feed(stream, {read})) << "reads of " << read;
    ASSERT_EQ(4u, c.frames.size()) << "reads of " << read;
    ExpectFrame(c.frames[0], 1, 10);
    ExpectFrame(c.frames[1], 2, 5000);
    ExpectFrame(c.frames[2], 3, 0);
    ExpectFrame(c.frames[3], 4, 300000);
  }
}

// A header longer than the largest frame is refused as soon as the header
// is in, with the header for the trace; MsgLen at the limit is accepted.
// Reset drops a partial frame (its memory included).
TEST_F(FrameReaderTest, TooLongHeaderIsRefusedAndResetDropsAPartialFrame) {
  const unsigned int limit = 4096 - CMDMSG_HEADLEN;
  const std::string tooLong = WireFrame(9, limit + 1).substr(0, CMDMSG_STREAM_HEADLEN);
  g_ulMaxSARNMsgLen = 4096;
  {
    Collector c(1024);
    ASSERT_TRUE(c.Feed(WireFrame(1, limit), {512}));
    ASSERT_EQ(1u, c.frames.size());
    ExpectFrame(c.frames[0], 1, limit);
  }
  SarnFrameReader reader(1024);
  size_t room = 0;
  char* space = reader.Space(&room);
  ASSERT_GE(room, tooLong.size());
  std::memcpy(space, tooLong.data(), tooLong.size());
  reader.Commit(tooLong.size());
  CmdMSG* frame = nullptr;
  SarnCmdMSG head;
  EXPECT_EQ(SarnFrameReader::kTooLong, reader.Next(&frame, &head));
  EXPECT_EQ(nullptr, frame);
  EXPECT_EQ(9u, ntohl(head.CmdCode));
  EXPECT_EQ(limit + 1, ntohl(head.MsgLen));
  reader.Reset();
  EXPECT_EQ(0u, reader.Held());

  // Half of a frame larger than the buffer, then a new connection.
  const std::string big = WireFrame(2, 3000);
  space = reader.Space(&room);
  std::memcpy(space, big.data(), 1000);
  reader.Commit(1000);
  EXPECT_EQ(SarnFrameReader::kNeedMore, reader.Next(&frame, &head));
  EXPECT_EQ(1000u, reader.Held());
  reader.Reset();
  EXPECT_EQ(0u, reader.Held());
  Collector after(1024);
  ASSERT_TRUE(after.Feed(WireFrame(3, 4), {100}));
  ASSERT_EQ(1u, after.frames.size());
  ExpectFrame(after.frames[0], 3, 4);
}

}  // namespace
