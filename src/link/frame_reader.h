#ifndef SARN_LINK_FRAME_READER_H_
#define SARN_LINK_FRAME_READER_H_

// The receive buffer of the connection to MDP: the bytes each read brings are
// put where Space() says, and Next() cuts complete frames out of them.  A
// frame split over several reads is kept until its last byte arrives, so a
// reader never waits for the rest of a frame.  Frames up to the buffer's
// size are collected in the buffer (many per read); a larger frame is
// allocated once its header is in and the following reads go straight into
// its body.  Used by one thread at a time.

#include <cstddef>
#include <vector>

#include "sarn/frame.h"

class SarnFrameReader {
 public:
  // Outcome of Next().
  enum Result {
    kNeedMore = 0,   // no complete frame yet
    kFrame = 3,      // *frame is the next frame
    kTooLong = -1,   // the header's MsgLen exceeds g_ulMaxSARNMsgLen - 48
    kNoMemory = -2,  // the frame could not be allocated
  };

  // Frames of up to capacity bytes on the wire are collected in the buffer.
  explicit SarnFrameReader(size_t capacity = 64 * 1024);
  // Frees a frame still being collected.
  ~SarnFrameReader();
  SarnFrameReader(const SarnFrameReader&) = delete;
  SarnFrameReader& operator=(const SarnFrameReader&) = delete;

  // Where the next read may put its bytes, and how many (*len > 0).
  char* Space(size_t* len);
  // n bytes (at most the *len Space() gave) were put there.
  void Commit(size_t n);

  // The next complete frame, in the order the bytes came.  kFrame: *frame is
  // a frame of 48 + MsgLen bytes, header and body as read (network order),
  // and the caller's.  kTooLong and kNoMemory: *head holds the header read
  // (network order, module bytes zero) and the stream cannot be read on; the
  // caller drops the connection and Reset()s.  Reads g_ulMaxSARNMsgLen.
  Result Next(CmdMSG** frame, SarnCmdMSG* head);

  // Drops every byte held and frees a frame being collected: a new
  // connection starts from an empty buffer.
  void Reset();

  // Bytes held that are not yet part of a frame handed out.
  size_t Held() const;

 private:
  // Moves the held bytes to the front when a frame of need bytes would not
  // fit behind them.
  void Compact(size_t need);

  std::vector<char> m_vecBuf;
  size_t m_nBegin;      // first byte not yet cut out
  size_t m_nEnd;        // one past the last byte read
  CmdMSG* m_pLarge;     // a frame larger than the buffer being collected
  size_t m_nLargeDone;  // bytes of m_pLarge's body already in
  size_t m_nLargeLen;   // MsgLen of m_pLarge
};

#endif  // SARN_LINK_FRAME_READER_H_
