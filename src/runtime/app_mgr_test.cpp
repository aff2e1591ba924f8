// The application manager's counters: updates, settings and readings with
// counters on and off.

#include <gtest/gtest.h>

#include "runtime/app_mgr_internal.h"
#include "sarn/app_mgr.h"

namespace {

TEST(AppMgrCounters, UpdatesSettingsAndReadings) {
  const bool saved = g_bSarnCounterEnable;
  g_bSarnCounterEnable = true;
  SarnAppMgr app;
  struct Case {
    const char* what;
    long start;
    long delta;
    unsigned long want;
  };
  const Case cases[] = {
      {"-5 on 3 clears", 3, -5, 0},
      {"-5 on 10 leaves 5", 10, -5, 5},
      {"-5 on 5 clears", 5, -5, 0},
      {"+7 on 10", 10, 7, 17},
      {"0 changes nothing", 10, 0, 10},
      {"wraps modulo 2^32", 4294967295L, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.SetCounter(40, c.start);
    app.UpdateCounter(40, c.delta);
    EXPECT_EQ(c.want, app.GetCounterValue(40, 0));
  }
  // A reading with reset returns the value and leaves 0.
  app.SetCounter(128, 9);
  EXPECT_EQ(9u, app.GetCounterValue(128, 1));
  EXPECT_EQ(0u, app.GetCounterValue(128, 0));
  // The runtime's task failure counter behaves as the others.
  app.SetCounter(SARN_COUNTER_TASK_FAILURES, 2);
  app.UpdateCounter(SARN_COUNTER_TASK_FAILURES, 1);
  EXPECT_EQ(3u, app.GetCounterValue(SARN_COUNTER_TASK_FAILURES, 1));
  // Indexes outside 0..129 do nothing and read 0.
  for (int index : {-1, 130}) {
    app.SetCounter(index, 5);
    app.UpdateCounter(index, 5);
    EXPECT_EQ(0u, app.GetCounterValue(index, 0)) << index;
  }
  // Disabled: readings are 0 whatever is stored, and nothing changes.
  app.SetCounter(7, 11);
  g_bSarnCounterEnable = false;
  EXPECT_EQ(0u, app.GetCounterValue(7, 1));
  app.UpdateCounter(7, 5);
  app.SetCounter(7, 1);
  g_bSarnCounterEnable = true;
  EXPECT_EQ(11u, app.GetCounterValue(7, 0));
  g_bSarnCounterEnable = saved;
}

}  // namespace
