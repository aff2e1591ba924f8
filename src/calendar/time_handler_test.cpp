// The schedule list: timer ids and removal.

#include "calendar/time_handler.h"

#include <gtest/gtest.h>

#include <ctime>

#include "calendar/calendar_time.h"

class SarnTimeHandlerTestPeer {
 public:
  static void SetLastTimerID(SarnTimeHandler& handler, int id) {
    std::lock_guard<std::mutex> lock(handler.m_TimerIDMutex);
    handler.m_iLastTimerID = id;
  }
};

namespace {

// A filled daily record, due long after the test.
SARNTimerTask* NewRecord() {
  SARNTimerTask* task = new SARNTimerTask;
  const time_t start = getTime_t("20270101", "060000", false);
  const time_t end = getTime_t("20991231", "060000", false);
  EXPECT_EQ(0, InitTimerTaskInfo(task, "20270101", "20991231", "060000", SARN_TIMER_DAY, 0, 1, 42,
                                 0, start, end));
  task->m_llNextExecTime = end;
  return task;
}

// Ids count up, wrap after 65535 (the largest CancelTimerID takes) and skip
// the ids of listed schedules; with every id in use a schedule is refused.
TEST(SarnTimeHandler, TimerIdsWrapWithinSixteenBitsAndSkipIdsInUse) {
  SarnTimeHandler handler;
  EXPECT_EQ(1, handler.AddTimerTask(NewRecord()));
  EXPECT_EQ(2, handler.AddTimerTask(NewRecord()));
  EXPECT_EQ(3, handler.AddTimerTask(NewRecord()));
  EXPECT_EQ(0, handler.CancelTimerTask(2));
  SarnTimeHandlerTestPeer::SetLastTimerID(handler, 65534);
  EXPECT_EQ(65535, handler.AddTimerTask(NewRecord()));
  EXPECT_EQ(2, handler.AddTimerTask(NewRecord()));  // 1 is in use
  EXPECT_EQ(4, handler.AddTimerTask(NewRecord()));  // 3 is in use
  EXPECT_EQ(0, handler.CancelTimerTask(65535));
  EXPECT_EQ(-1, handler.CancelTimerTask(65535));
  EXPECT_EQ(-1, handler.CancelTimerTask(0));
  EXPECT_EQ(4u, handler.Size());

  while (handler.Size() < 65535) ASSERT_GT(handler.AddTimerTask(NewRecord()), 0);
  SARNTimerTask* extra = NewRecord();
  EXPECT_EQ(-1, handler.AddTimerTask(extra));
  delete extra;
  EXPECT_EQ(0, handler.CancelTimerTask(40000));
  EXPECT_EQ(40000, handler.AddTimerTask(NewRecord()));
}

}  // namespace
