/*
 * Hands out 16-bit task ids from the range above a low water mark, with 0 meaning that none was
 * given. A bit set marks the positions in use, a cursor says where the next search starts and a
 * counter follows the number of set bits; allocation and revocation change them under one mutex.
 * Position p stands for id p + m_usLowWater + 1, and the way back from id to position needs a
 * range check first.
 */
#include <ace/Guard_T.h>

#include "sarn/task_mgr.h"
#include "sarn/trace.h"
#include "baseutil/baseutil.h"

namespace {

// Ids the allocator can hand out.  An empty or inverted range gives none: the
// 16-bit difference would wrap (20 and 30 give 65526) and hand out ids above
// the high water mark.  A range wider than the bit set is cut to its size.
unsigned short IdCount(unsigned short highWater, unsigned short lowWater) {
  if (highWater <= lowWater) return 0;
  unsigned int count = static_cast<unsigned int>(highWater) - lowWater;
  if (count > SarnTaskIDMgr::kBitCount) count = SarnTaskIDMgr::kBitCount;
  return static_cast<unsigned short>(count);
}

}  // namespace

SarnTaskIDMgr::SarnTaskIDMgr(unsigned short highWater, unsigned short lowWater)
    : m_usCursor(0),
      m_usUsed(0),
      m_usTotal(IdCount(highWater, lowWater)),
      m_usHighWater(highWater),
      m_usLowWater(lowWater) {
  // The object stays usable: m_usTotal is already 0, so AllocID returns 0 each time.
  if (highWater <= lowWater) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskIDMgr::SarnTaskIDMgr parameter error, hwater[%d], lwater[%d]\n",
                         highWater, lowWater);
  }
}

SarnTaskIDMgr::~SarnTaskIDMgr() {}

unsigned short SarnTaskIDMgr::AllocID() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
  if (m_usUsed >= m_usTotal) {
    SarnOutputFrmtString("SarnTaskIDMgr::AllocID task id has been using out!size:%u,total:%u.\n",
                         m_usUsed, m_usTotal);
    return 0;
  }
  if (m_usUsed >= 100) {
    SarnOutputFrmtString(
        "SarnTaskIDMgr::AllocID>>current alive taskid size:%u  and you may have leak!", m_usUsed);
  }
  // The cursor moves past each position it tests, so a revoked id comes up again only once the
  // search has wrapped round to it. With marks 40 and 30, position 9 gives id 40 and the cursor
  // returns to 0.
  const unsigned short start = m_usCursor;
  unsigned short pos;
  for (;;) {
    pos = m_usCursor;
    ++m_usCursor;
    if (m_usCursor >= m_usTotal) m_usCursor = 0;
    if (!m_Bitmap.test(pos)) break;
    // A full circle without a free bit, which can happen only if the counter and the bit set
    // disagree.
    if (m_usCursor == start) {
      SarnOutputString_i("SarnTaskIDMgr::AllocID have no idle Num!");
      return 0;
    }
  }
  m_Bitmap.set(pos);
  ++m_usUsed;
  // At most m_usLowWater + m_usTotal, which is no higher than the high water mark, so the cast
  // loses nothing.
  return static_cast<unsigned short>(pos + m_usLowWater + 1);
}

void SarnTaskIDMgr::RevokeID(unsigned short id) {
  SarnTraceGuard trace("SarnTaskIDMgr::RevokeID", SARN_TRACE_FRAME);
  ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
  // The sum is computed as int and cannot wrap at 65535.
  if (id <= m_usLowWater || id > m_usLowWater + m_usTotal) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SarnTaskIDMgr::RevokeID para nID[%u] is invalid", id);
    return;
  }
  const unsigned int pos = id - m_usLowWater - 1u;
  // A second revocation of an id stops here, so the counter is not lowered twice.
  if (!m_Bitmap.test(pos)) {
    SarnOutputFrmtString("SarnTaskIDMgr::RevokeID para nID[%u] is UnUsed", id);
    return;
  }
  m_Bitmap.reset(pos);
  --m_usUsed;
}

unsigned short SarnTaskIDMgr::GetFreeTaskIDNum() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
  return static_cast<unsigned short>(m_usTotal - m_usUsed);
}

int SarnTaskIDMgr::isUsed(unsigned short id) const {
  if (id <= m_usLowWater || id > m_usLowWater + m_usTotal) return 0;
  return m_Bitmap.test(id - m_usLowWater - 1u) ? 1 : 0;
}
