// The calendar service in a started process: schedules added through the
// four Set operations, checks driven through the clock seam, and what the
// task manager receives and the log says.

#include "sarn/calendar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calendar/calendar_time.h"
#include "calendar/time_handler.h"
#include "sarn/app_mgr.h"
#include "sarn/frame.h"
#include "sarn/task.h"
#include "sarn/task_mgr.h"
#include "support/testutil.h"

using sarn_test::AllLogs;
using sarn_test::ClosedLoopbackPort;
using sarn_test::CountOf;
using sarn_test::ScopedTimeZone;
using sarn_test::TempSarnRoot;
using sarn_test::WaitUntil;

namespace {

// Expected in each frame as both sender and receiver process, since the calendar sends to its own
// process.
const unsigned short kProcId = 130;
const unsigned short kProcHandle = 3;
const unsigned char kMgr = 4;
// A schedule with this task id reaches the static task as a response; one with task id 0 arrives
// as a request and gets a task of its own.
const unsigned short kStaticTask = 9;

// The test's "now", read by the calendar through its clock seam.
std::atomic<time_t> g_tNow{0};
// The value is atomic because the checking thread may read the clock while the test sets it.
time_t TestNow() { return g_tNow.load(); }

// "YYYYMMDDhhmmss" as a local time; a trailing 'D' or 'S' picks the
// daylight-saving or the standard reading of a wall time that occurs twice.
time_t Local(const std::string& text) {
  struct tm fields;
  std::memset(&fields, 0, sizeof(fields));
  std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
              &fields.tm_hour, &fields.tm_min, &fields.tm_sec);
  // struct tm counts years from 1900 and months from 0: "20270410120000" gives tm_year 127 and
  // tm_mon 3.
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  // Fourteen digits leave the choice to mktime with -1. A fifteenth character decides it:
  // "20271031023002D" is the first 02:30:02 of the fall-back day in Berlin, the same text with 'S'
  // the one an hour later.
  fields.tm_isdst = text.size() > 14 ? (text[14] == 'D' ? 1 : 0) : -1;
  return mktime(&fields);
}

// What the task manager's tasks saw of one frame.
struct Got {
  // The fields are filled by position in Inbox::Add, so their order here and there must stay the
  // same.
  unsigned char type;
  unsigned int cmd;
  unsigned short receiverTask;
  unsigned int len;
  unsigned short senderProc;
  unsigned short receiverProc;
  unsigned short senderTask;
  unsigned short err;
};

class Inbox {
 public:
  // Runs on the task manager's side while the test thread polls Count, hence the mutex in each
  // method. Values are copied, so a record does not depend on the frame after the handler returns.
  void Add(const CmdMSG* msg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_got.push_back({msg->MsgType, msg->CmdCode, msg->ReceiverCmdHandle, msg->MsgLen,
                     msg->SenderProcID, msg->ReceiverProcID, msg->SenderCmdHandle, msg->ErrCode});
  }
  // Returns a copy, so the caller can walk it while further frames arrive.
  std::vector<Got> Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_got.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Got> m_got;
};

// Records every frame it handles; a task made for a request finishes on it.
class InboxTask : public SarnTask {
 public:
  // finishOnRequest is true for tasks made per request, which end after their frame, and false for
  // the static task, which has to stay for later cases.
  InboxTask(SarnTaskMgr* mgr, Inbox* inbox, bool finishOnRequest)
      : SarnTask(mgr, "InboxTask"), m_pInbox(inbox), m_bFinish(finishOnRequest) {}
  void SarnTaskCmdRecv(CmdMSG* msg) override {
    m_pInbox->Add(msg);
    if (m_bFinish) SarnSetTaskState(TASK_STATE_FINISH);
  }
  // Schedules with a nonzero task id arrive here, as responses. The task does not finish on them.
  void SarnTaskCmdResp(SarnErrorCode, CmdMSG* msg) override { m_pInbox->Add(msg); }

 private:
  Inbox* m_pInbox;
  bool m_bFinish;
};

class InboxTaskMgr : public SarnTaskMgr {
 public:
  InboxTaskMgr(SarnAppMgr* app, Inbox* inbox)
      : SarnTaskMgr(app, app->getThrdMgr(), kMgr, 2, 4, false), m_pInbox(inbox) {}
  // Called for a request, so each firing with task id 0 gets a new task that ends itself after
  // recording the frame.
  SarnTask* SarnCreateTask(CmdMSG*) override { return new InboxTask(this, m_pInbox, true); }

 private:
  // Not owned; the inbox is a member of the fixture and outlives the manager's use of it.
  Inbox* m_pInbox;
};

// A started process in the zone of Zone(): application manager without a
// reachable MDP, task manager kMgr (a task per request, static task
// kStaticTask), the calendar service on the test's clock with a period so
// long that only the test checks.  Ended the way a process ends.
class CalendarProcess : public testing::Test {
 protected:
  virtual const char* Zone() const { return "Europe/Berlin"; }

  void SetUp() override {
    // Taken before anything is started, so that TearDown can compare it with the count left after
    // shutdown.
    m_lFramesBefore = SarnGetLiveFrameCount();
    // Set before the first call of Local, whose result depends on the zone.
    m_pZone.reset(new ScopedTimeZone(Zone()));
    // The port has no listener, so the process starts with an MDP address that cannot be reached.
    m_pRoot.reset(new TempSarnRoot("MDPAddress = 127.0.0.1\nMDPTrustPort = " +
                                   std::to_string(ClosedLoopbackPort()) + "\n"));
    // Fixed before the service starts, so the checking thread never sees a zero clock.
    g_tNow = Local("20270410120000");
    // Set before Init, because the thread picks up its period when it begins a wait. With an hour
    // per wait, firings come only from the checks the test makes itself.
    SarnCalendarSetClock(&TestNow, std::chrono::hours(1));
    m_pApp = SarnAppMgr::Instance();
    ASSERT_EQ(1, m_pApp->InitProcessEnv(kProcId, "calendar", false, kProcHandle));
    m_pMgr = new InboxTaskMgr(m_pApp, &m_inbox);
    m_pApp->TMInsertTaskMgr(m_pMgr, true);
    ASSERT_EQ(1, m_pMgr->TMInsertStaticTask(new InboxTask(m_pMgr, &m_inbox, false), kStaticTask));
    m_pCalendar = SarnTimerTaskImpl::Instance();
    ASSERT_EQ(0, m_pCalendar->Init());
    ASSERT_NE(nullptr, m_pCalendar->getTimeHandler());
  }

  void TearDown() override {
    // Ends the calendar too, through the stop function that Instance registered. Only after that
    // is the checking thread gone, so the frame count is final and the clock can be put back.
    SarnAppMgr::Destroy();
    EXPECT_EQ(m_lFramesBefore, SarnGetLiveFrameCount()) << "frames leaked";
    SarnCalendarResetClock();
    m_pRoot.reset();
    m_pZone.reset();
  }

  std::string Logs() { return AllLogs(m_pRoot->path()); }

  // One check of the service at the given local time.
  void CheckAt(const std::string& when) {
    g_tNow = Local(when);
    // The check runs on the test's own thread, so it has finished when the call returns; the
    // frames it sent may still be on their way to the inbox.
    m_pCalendar->getTimeHandler()->CheckTimerTasks(SarnCalendarNow());
  }

  // Waits (bounded) until n frames arrived; true when exactly n did.
  bool Received(size_t n) {
    WaitUntil([&] { return m_inbox.Count() >= n; }, std::chrono::seconds(5));
    return m_inbox.Count() == n;
  }

  std::unique_ptr<ScopedTimeZone> m_pZone;
  std::unique_ptr<TempSarnRoot> m_pRoot;
  long m_lFramesBefore = 0;
  SarnAppMgr* m_pApp = nullptr;
  InboxTaskMgr* m_pMgr = nullptr;
  SarnTimerTaskImpl* m_pCalendar = nullptr;
  Inbox m_inbox;
};

class CalendarProcessNewYork : public CalendarProcess {
 protected:
  // SetUp asks Zone() before it converts any time, so this override moves the whole process to New
  // York.
  const char* Zone() const override { return "America/New_York"; }
};

// A check and what it must bring: frames sent, and the next-execution line
// it logs (null: none).
struct Check {
  // Local time as read by Local, including the optional 'D' or 'S'.
  const char* when;
  int fires;
  // Null also demands that no next-execution line appears, because RunCases counts them.
  const char* nextLine;
};

// One schedule added at `now` and checked at `checks`.
struct Case {
  const char* name;
  const char* now;
  unsigned short kind;  // 0 day, 1 week, 2 month, 3 date
  const char* start;    // the date of a date schedule
  // Null for a date schedule, which has no end argument.
  const char* end;
  unsigned short param;  // weekday or day of month
  const char* exec;
  unsigned short taskId;
  bool accepted;
  // 1 when the schedule is due in the very second it is added, otherwise 0.
  int firesAtAdd;
  // Lines the addition logs, in this order (null: none).
  const char* addLine1;
  // Used where the wanted wall time does not exist: the log first names that time and then the one
  // that replaces it.
  const char* addLine2;
  std::vector<Check> checks;
};

// Any kind other than 0, 1 or 2 is added as a date, for which end and param are ignored. The id,
// or -1, is passed back unchanged.
long Add(SarnTimerTaskImpl* calendar, const Case& c, unsigned int cmd) {
  switch (c.kind) {
    case 0:
      return calendar->SetDayPeriods(c.start, c.end, c.exec, kMgr, cmd, c.taskId);
    case 1:
      return calendar->SetWeekPeriods(c.start, c.end, c.param, c.exec, kMgr, cmd, c.taskId);
    case 2:
      return calendar->SetMonthPeriods(c.start, c.end, c.param, c.exec, kMgr, cmd, c.taskId);
    default:
      return calendar->SetDatePeriods(c.start, c.exec, kMgr, cmd, c.taskId);
  }
}

// Adds and checks each case in turn; every frame must be the 50-byte frame
// of the schedule, every expected line logged in order.
void RunCases(SarnTimerTaskImpl* calendar, Inbox& inbox,
              const std::vector<Case>& cases, const std::function<std::string()>& logs) {
  // Each case gets its own command code, starting at 5001, so a late frame of an earlier case
  // would show up as a wrong cmd.
  unsigned int cmd = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++cmd;
    inbox.Clear();
    // Log text before this position belongs to earlier cases and is cut off, since several cases
    // expect similar lines.
    const size_t logFrom = logs().size();
    const size_t listed = calendar->getTimeHandler()->Size();
    g_tNow = Local(c.now);
    const long id = Add(calendar, c, cmd);
    std::vector<std::string> lines;
    if (c.addLine1 != nullptr) lines.push_back(c.addLine1);
    if (c.addLine2 != nullptr) lines.push_back(c.addLine2);
    // A running total over the addition and all checks, because the inbox is cleared only once per
    // case.
    size_t fires = c.firesAtAdd;
    if (!c.accepted) {
      EXPECT_EQ(-1, id);
      EXPECT_EQ(listed, calendar->getTimeHandler()->Size());
    } else {
      EXPECT_GE(id, 1);
      EXPECT_LE(id, 65535);
      EXPECT_EQ(listed + 1, calendar->getTimeHandler()->Size());
    }
    // Waits for at least the expected number, then compares exactly, so a surplus frame that is
    // already there fails too. With 0 expected the wait ends at once.
    EXPECT_TRUE(WaitUntil([&] { return inbox.Count() >= fires; }, std::chrono::seconds(5)));
    EXPECT_EQ(fires, inbox.Count()) << "at the addition";
    for (const Check& check : c.checks) {
      g_tNow = Local(check.when);
      // Called directly rather than waiting for the checking thread, so each check happens at
      // exactly the time in the table.
      calendar->getTimeHandler()->CheckTimerTasks(SarnCalendarNow());
      fires += check.fires;
      EXPECT_TRUE(WaitUntil([&] { return inbox.Count() >= fires; }, std::chrono::seconds(5)));
      EXPECT_EQ(fires, inbox.Count()) << "after the check at " << check.when;
      if (check.nextLine != nullptr) lines.push_back(check.nextLine);
    }
    for (const Got& got : inbox.Snapshot()) {
      // The task id decides the type: 0 asks for a new task through a request, any other value
      // answers an existing one.
      EXPECT_EQ(c.taskId == 0 ? MSG_REQ : MSG_RSP, got.type);
      EXPECT_EQ(cmd, got.cmd);
      EXPECT_EQ(c.taskId, got.receiverTask);
      EXPECT_EQ(2u, got.len);
      EXPECT_EQ(kProcId, got.senderProc);
      EXPECT_EQ(kProcId, got.receiverProc);
      EXPECT_EQ(0, got.senderTask);
      EXPECT_EQ(0, got.err);
    }
    // The lines, in order, and no other next-execution line.
    std::string text;
    // The log is read anew on each try. Every search starts behind the previous match, so the
    // lines must appear in the listed order, though other text may stand between them. The last
    // text read is kept for the count below.
    EXPECT_TRUE(WaitUntil(
        [&] {
          text = logs().substr(logFrom);
          size_t at = 0;
          for (const std::string& line : lines) {
            at = text.find(line, at);
            if (at == std::string::npos) return false;
            at += line.size();
          }
          return true;
        },
        std::chrono::seconds(5)))
        << text;
    size_t nextLines = 0;
    for (const std::string& line : lines) nextLines += line.find("Next Exec Time") == 0 ? 1 : 0;
    // Equality rules out extra lines: a check expected to be silent would otherwise pass although
    // it had moved the schedule on.
    EXPECT_EQ(nextLines, CountOf(text, "Next Exec Time")) << text;
    if (c.accepted) {
      // The first cancel finds the schedule even when it has finished, and the second proves that
      // it is gone. The next case thus starts without leftovers that could fire at its times.
      EXPECT_EQ(0, calendar->CancelTimerID(static_cast<unsigned short>(id)));
      EXPECT_EQ(-1, calendar->CancelTimerID(static_cast<unsigned short>(id)));
    }
  }
}

// The clock jumps back and forth between cases, across years and seasons; that works because each
// case cancels its schedule before the next one sets the time.
TEST_F(CalendarProcess, SchedulesFireAtTheirLocalTimesInBerlin) {
  // Missed days collapse: due on 10 April at 08:00 and checked on the 14th at 09:30, a schedule
  // sends one frame and moves to the 15th. Month day 31 gives 30 April and then 31 May, so the
  // wanted day is kept, not the shortened one. 02:30 on 28 March 2027 does not exist and becomes
  // 03:00, yet the next day is 02:30 again. A daily schedule past its end date still logs a next
  // time, but later checks send nothing.
  const std::vector<Case> cases = {
      {"day: started yesterday, execution time an hour ago: tomorrow", "20270410120000", 0,
       "20270409", "20270510", 0, "110000", 0, true, 0, "First Exec Time(Day) : 2027-04-11 11:00:00",
       nullptr,
       {{"20270410235959", 0, nullptr},
        {"20270411110003", 1, "Next Exec Time(Day)  : 2027-04-12 11:00:00"}}},
      {"day: execution time an hour ahead: today", "20270410120000", 0, "20270409", "20270510", 0,
       "130000", 0, true, 0, "First Exec Time(Day) : 2027-04-10 13:00:00", nullptr,
       {{"20270410125959", 0, nullptr},
        {"20270410130004", 1, "Next Exec Time(Day)  : 2027-04-11 13:00:00"}}},
      {"day: due this very second fires at once, then tomorrow", "20270410110000", 0, "20270401",
       "20270501", 0, "110000", 0, true, 1, "First Exec Time(Day) : 2027-04-11 11:00:00", nullptr,
       {{"20270410110004", 0, nullptr},
        {"20270411110001", 1, "Next Exec Time(Day)  : 2027-04-12 11:00:00"}}},
      {"day: end date tomorrow fires today and tomorrow, then finishes", "20270410120000", 0,
       "20270401", "20270411", 0, "130000", 0, true, 0,
       "First Exec Time(Day) : 2027-04-10 13:00:00", nullptr,
       {{"20270410130002", 1, "Next Exec Time(Day)  : 2027-04-11 13:00:00"},
        {"20270411130001", 1, "Next Exec Time(Day)  : 2027-04-12 13:00:00"},
        {"20270412130005", 0, nullptr},
        {"20270420130000", 0, nullptr}}},
      {"day: missed occurrences fire once and move to the next future one", "20270410070000", 0,
       "20270401", "20270501", 0, "080000", 0, true, 0,
       "First Exec Time(Day) : 2027-04-10 08:00:00", nullptr,
       {{"20270414093000", 1, "Next Exec Time(Day)  : 2027-04-15 08:00:00"},
        {"20270414093005", 0, nullptr},
        {"20270415080002", 1, "Next Exec Time(Day)  : 2027-04-16 08:00:00"}}},
      {"day: starts in the future", "20270410120000", 0, "20270420", "20270501", 0, "090000", 0,
       true, 0, "First Exec Time(Day) : 2027-04-20 09:00:00", nullptr,
       {{"20270419090000", 0, nullptr},
        {"20270420090001", 1, "Next Exec Time(Day)  : 2027-04-21 09:00:00"}}},
      {"day: 02:30 on the spring-forward day fires at 03:00, then at 02:30", "20270327120000", 0,
       "20270327", "20270410", 0, "023000", 0, true, 0, "Base Exec Time : 2027-03-28 02:30:00",
       "First Exec Time(Day) : 2027-03-28 03:00:00",
       {{"20270328015959", 0, nullptr},
        {"20270328030001", 1, "Next Exec Time(Day)  : 2027-03-29 02:30:00"},
        {"20270329023002", 1, "Next Exec Time(Day)  : 2027-03-30 02:30:00"}}},
      {"day: a running schedule whose next time falls in the gap", "20270326120000", 0,
       "20270320", "20270410", 0, "023000", 0, true, 0,
       "First Exec Time(Day) : 2027-03-27 02:30:00", nullptr,
       {{"20270327023001", 1, "Next Exec Time(Day)  : 2027-03-28 03:00:00"},
        {"20270328030002", 1, "Next Exec Time(Day)  : 2027-03-29 02:30:00"}}},
      {"day: 02:30 on the fall-back day occurs twice and fires once", "20271030120000", 0,
       "20271030", "20271110", 0, "023000", 0, true, 0,
       "First Exec Time(Day) : 2027-10-31 02:30:00", nullptr,
       {{"20271031023002D", 1, "Next Exec Time(Day)  : 2027-11-01 02:30:00"},
        {"20271031023002S", 0, nullptr},
        {"20271101023003", 1, "Next Exec Time(Day)  : 2027-11-02 02:30:00"}}},
      {"day: added in the repeated hour after the first 02:30: the second one", "20271031021500S",
       0, "20271025", "20271110", 0, "023000", 0, true, 0,
       "First Exec Time(Day) : 2027-10-31 02:30:00", nullptr,
       {{"20271031022959S", 0, nullptr},
        {"20271031023001S", 1, "Next Exec Time(Day)  : 2027-11-01 02:30:00"}}},
      {"week: weekday 9 is Sunday; frames to task 9", "20270407120000", 1, "20270401", "20270601",
       9, "080000", kStaticTask, true, 0, "First Exec Time(Week) : 2027-04-11 08:00:00", nullptr,
       {{"20270411080001", 1, "Next Exec Time(Week)  : 2027-04-18 08:00:00"}}},
      {"week: the start date is the weekday", "20270401120000", 1, "20270405", "20270601", 1,
       "080000", 0, true, 0, "First Exec Time(Week) : 2027-04-05 08:00:00", nullptr,
       {{"20270405080001", 1, "Next Exec Time(Week)  : 2027-04-12 08:00:00"}}},
      {"week: today is the weekday, time passed: in a week", "20270410120000", 1, "20270401",
       "20270601", 6, "080000", 0, true, 0, "First Exec Time(Week) : 2027-04-17 08:00:00",
       nullptr, {{"20270417080001", 1, "Next Exec Time(Week)  : 2027-04-24 08:00:00"}}},
      {"week: exactly the start time on another weekday: no firing", "20270407080000", 1,
       "20270407", "20270601", 1, "080000", 0, true, 0,
       "First Exec Time(Week) : 2027-04-12 08:00:00", nullptr, {}},
      {"week: exactly the start time on the weekday: at once, then in a week", "20270407080000", 1,
       "20270407", "20270601", 3, "080000", 0, true, 1,
       "First Exec Time(Week) : 2027-04-14 08:00:00", nullptr, {}},
      {"week: no such weekday between start and end", "20270401120000", 1, "20270405", "20270407",
       5, "080000", 0, false, 0,
       "SarnTimerTaskImpl::SetWeekPeriods, no execution falls between the start and the end time",
       nullptr, {}},
      {"month: day 31 from April: 30 Apr, 31 May, 30 Jun, 31 Jul", "20270401120000", 2,
       "20270401", "20271231", 31, "100000", 0, true, 0,
       "First Exec Time(Month) : 2027-04-30 10:00:00", nullptr,
       {{"20270430100002", 1, "Next Exec Time(Month)  : 2027-05-31 10:00:00"},
        {"20270531100003", 1, "Next Exec Time(Month)  : 2027-06-30 10:00:00"},
        {"20270630100000", 1, "Next Exec Time(Month)  : 2027-07-31 10:00:00"}}},
      {"month: day 31 on 30 April, time passed: 31 May", "20270430120000", 2, "20270401",
       "20271231", 31, "100000", 0, true, 0, "First Exec Time(Month) : 2027-05-31 10:00:00",
       nullptr, {}},
      {"month: exactly the start time on another day: no firing", "20270407080000", 2,
       "20270407", "20271231", 10, "080000", 0, true, 0,
       "First Exec Time(Month) : 2027-04-10 08:00:00", nullptr, {}},
      {"month: exactly the start time on the day: at once, then next month", "20270407080000", 2,
       "20270407", "20271231", 7, "080000", 0, true, 1,
       "First Exec Time(Month) : 2027-05-07 08:00:00", nullptr, {}},
      {"month: day 29 in February 2023: the 28th", "20230201120000", 2, "20230201", "20231231", 29,
       "100000", 0, true, 0, "First Exec Time(Month) : 2023-02-28 10:00:00", nullptr,
       {{"20230228100001", 1, "Next Exec Time(Month)  : 2023-03-29 10:00:00"}}},
      {"month: day 29 in February 2024: the 29th", "20240201120000", 2, "20240201", "20241231", 29,
       "100000", 0, true, 0, "First Exec Time(Month) : 2024-02-29 10:00:00", nullptr,
       {{"20240229100001", 1, "Next Exec Time(Month)  : 2024-03-29 10:00:00"}}},
      {"month: before the start, day below the start day: next month", "20270401120000", 2,
       "20270415", "20271231", 10, "100000", 0, true, 0,
       "First Exec Time(Month) : 2027-05-10 10:00:00", nullptr, {}},
      {"month: missed months fire once", "20270401120000", 2, "20270401", "20271231", 5, "100000",
       0, true, 0, "First Exec Time(Month) : 2027-04-05 10:00:00", nullptr,
       {{"20270818000000", 1, "Next Exec Time(Month)  : 2027-09-05 10:00:00"}}},
      {"date: in the future fires once", "20270410100000", 3, "20270410", nullptr, 0, "110000", 0,
       true, 0, "First Exec Time(Date) : 2027-04-10 11:00:00", nullptr,
       {{"20270410105959", 0, nullptr}, {"20270410110004", 1, nullptr}, {"20270411110000", 0, nullptr}}},
      {"date: exactly now fires at once and answers its id", "20270410110000", 3, "20270410",
       nullptr, 0, "110000", kStaticTask, true, 1, "First Exec Time(Date) : 2027-04-10 11:00:00",
       nullptr, {{"20270410110005", 0, nullptr}}},
      {"date: already past is refused", "20270410120000", 3, "20270410", nullptr, 0, "110000", 0,
       false, 0, "SetDatePeriods: You have set the wrong end time for the timer!!", nullptr, {}},
      {"date: in the spring-forward gap fires at 03:00", "20270327120000", 3, "20270328", nullptr,
       0, "021000", 0, true, 0, "Base Exec Time : 2027-03-28 02:10:00",
       "First Exec Time(Date) : 2027-03-28 03:00:00",
       {{"20270328015959", 0, nullptr}, {"20270328030000", 1, nullptr}}},
      {"date: 02:30 on the fall-back day, added in the repeated hour", "20271031021500S", 3,
       "20271031", nullptr, 0, "023000", 0, true, 0, "First Exec Time(Date) : 2027-10-31 02:30:00",
       nullptr, {{"20271031022959S", 0, nullptr}, {"20271031023000S", 1, nullptr}}},
      {"day: end time passed is refused", "20270410120000", 0, "20270401", "20270410", 0,
       "110000", 0, false, 0, "SetDayPeriods: You have set the wrong end time for the timer!!",
       nullptr, {}},
  };
  // The logs are passed as a function because RunCases needs their current content again and
  // again.
  RunCases(m_pCalendar, m_inbox, cases, [this] { return Logs(); });
}

// The same rules under another zone's changes: clocks go forward on 14 March and back on 7
// November 2027, dates on which Berlin has no change.
TEST_F(CalendarProcessNewYork, SchedulesFireAtTheirLocalTimesInNewYork) {
  // 02:15 on 14 March falls into the skipped hour and runs at 03:00; a week later it is 02:15
  // again. 01:30 on 7 November occurs twice: the 'D' reading fires, the 'S' reading an hour later
  // does not, as the schedule has already moved to December. The last two cases also carry a month
  // and a day schedule across the turn of the year.
  const std::vector<Case> cases = {
      {"week: Sunday 02:15 on the spring-forward day fires at 03:00", "20270310120000", 1,
       "20270301", "20270501", 0, "021500", 0, true, 0, "Base Exec Time : 2027-03-14 02:15:00",
       "First Exec Time(Week) : 2027-03-14 03:00:00",
       {{"20270314015959", 0, nullptr},
        {"20270314030001", 1, "Next Exec Time(Week)  : 2027-03-21 02:15:00"}}},
      {"month: 01:30 on the fall-back day fires once", "20271101120000", 2, "20271101", "20280301",
       7, "013000", 0, true, 0, "First Exec Time(Month) : 2027-11-07 01:30:00", nullptr,
       {{"20271107013002D", 1, "Next Exec Time(Month)  : 2027-12-07 01:30:00"},
        {"20271107013002S", 0, nullptr},
        {"20271207013000", 1, "Next Exec Time(Month)  : 2028-01-07 01:30:00"}}},
      {"day: New Year's Eve to New Year's Day", "20271231230000", 0, "20271230", "20280110", 0,
       "120000", 0, true, 0, "First Exec Time(Day) : 2028-01-01 12:00:00", nullptr,
       {{"20280101120000", 1, "Next Exec Time(Day)  : 2028-01-02 12:00:00"}}},
  };
  RunCases(m_pCalendar, m_inbox, cases, [this] { return Logs(); });
}

// Malformed arguments are refused before anything else, with a line naming
// the argument.
TEST_F(CalendarProcess, MalformedArgumentsAreRefusedByName) {
  SarnTimerTaskImpl* c = m_pCalendar;
  struct Bad {
    long result;
    const char* line;
  };
  // The calls run in order while the array is being filled, so all schedules have been refused
  // before the first result is looked at. Each entry has one bad argument, such as hour 24, minute
  // 60 or month day 0, and the expected line names it.
  const Bad cases[] = {
      {c->SetDayPeriods("2027041", "20270501", "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDayPeriods, bad startDay \"2027041\": want 8 digits YYYYMMDD"},
      {c->SetDayPeriods("20270401", "20271301", "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDayPeriods, bad endDay \"20271301\": month not in 01..12"},
      {c->SetDayPeriods("20270432", "20270501", "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDayPeriods, bad startDay \"20270432\": no such day in that month"},
      {c->SetDayPeriods("20270401", "20270501", "240000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDayPeriods, bad executeTime \"240000\": hour not in 00..23"},
      {c->SetWeekPeriods("20270401", "20270501", 1, "12000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetWeekPeriods, bad executeTime \"12000\": want 6 digits HHMMSS"},
      {c->SetWeekPeriods("20270401", "2027050a", 1, "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetWeekPeriods, bad endDay \"2027050a\": want 8 digits YYYYMMDD"},
      {c->SetMonthPeriods("20270401", "20270501", 32, "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetMonthPeriods, bad monthDay 32: not in 1..31"},
      {c->SetMonthPeriods("20270401", "20270501", 0, "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetMonthPeriods, bad monthDay 0: not in 1..31"},
      {c->SetMonthPeriods("20270401", "20270501", 5, "126000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetMonthPeriods, bad executeTime \"126000\": minute or second not in "
       "00..59"},
      {c->SetDatePeriods("20270230", "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDatePeriods, bad date \"20270230\": no such day in that month"},
      {c->SetDatePeriods(nullptr, "120000", kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDatePeriods, bad date: null"},
      {c->SetDayPeriods("20270401", "20270501", nullptr, kMgr, 1, 0),
       "SarnTimerTaskImpl::SetDayPeriods, bad executeTime: null"},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.line);
    EXPECT_EQ(-1, bad.result);
    // Polled because the line may reach the log file after the call has returned.
    EXPECT_TRUE(WaitUntil([&] { return Logs().find(bad.line) != std::string::npos; },
                          std::chrono::seconds(5)));
  }
  // Neither a listed schedule nor a computed first time may remain from a refused call.
  EXPECT_EQ(0u, m_pCalendar->getTimeHandler()->Size());
  EXPECT_EQ(0u, CountOf(Logs(), "First Exec Time"));
  // A date after nearly all the ranges used above: a schedule listed by mistake would be overdue
  // and fire here.
  CheckAt("20270601120000");
  EXPECT_EQ(0u, m_inbox.Count());
}

// The process's shutdown ends the calendar while its thread keeps firing
// schedules that are due at every check: no frame is lost or leaked, and
// the thread ends without waiting out its period.
TEST_F(CalendarProcess, ShutdownEndsTheServiceWhileSchedulesAreDue) {
  // The checking thread runs every millisecond; each "now" is a day later,
  // so that every daily schedule is due at every check.
  static std::atomic<time_t> s_tDay{0};
  s_tDay = Local("20270410120000");
  // Ends the fixture's service first, so that no checking thread is running while the clock is
  // exchanged.
  SarnTimerTaskImpl::Destroy();
  // Each reading returns the present value and moves the clock on by 86400 seconds, one day,
  // including the readings made by SetDayPeriods. The end date in 2099 leaves room for over 26,000
  // readings before the schedules run out.
  SarnCalendarSetClock([] { return s_tDay.fetch_add(86400); }, std::chrono::milliseconds(1));
  m_pCalendar = SarnTimerTaskImpl::Instance();
  ASSERT_EQ(0, m_pCalendar->Init());
  for (int i = 0; i < 10; ++i) {
    ASSERT_GT(m_pCalendar->SetDayPeriods("20270401", "20991231", "060000", kMgr, 700 + i, 0), 0);
  }
  // Each schedule fires at most once per check, so 30 frames from ten schedules prove at least
  // three checks, and the shutdown below meets a thread in full work.
  ASSERT_TRUE(WaitUntil([&] { return m_inbox.Count() >= 30; }, std::chrono::seconds(10)))
      << "the checking thread did not fire";
  std::atomic<bool> done{false};
  // Shutdown runs on its own thread so that a hanging join becomes a test failure after ten
  // seconds instead of blocking the test run.
  std::thread shutdown([&] {
    SarnAppMgr::Destroy();
    done = true;
  });
  const bool ended = WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
  if (!ended) {
    // Destroying a std::thread that is still joinable ends the program, so it is detached before
    // the failure returns.
    shutdown.detach();
    FAIL() << "SarnAppMgr::Destroy did not end the calendar";
  }
  shutdown.join();
  // Frames still queued or being delivered when the shutdown began must have been released by now.
  EXPECT_EQ(m_lFramesBefore, SarnGetLiveFrameCount());
}

// With the specified period, Destroy wakes the waiting thread at once.
TEST_F(CalendarProcess, DestroyDoesNotWaitOutThePeriod) {
  SarnTimerTaskImpl::Destroy();
  // Back to the default clock and period, as the fixture's hour would not show how the service
  // behaves in normal use.
  SarnCalendarResetClock();
  m_pCalendar = SarnTimerTaskImpl::Instance();
  ASSERT_EQ(0, m_pCalendar->Init());
  // The start line is written just before the loop, so from here on the thread is at or close to
  // its wait.
  EXPECT_TRUE(WaitUntil(
      [&] { return Logs().find("SarnTimerTaskImpl::LoopThreadFunc thread start.") !=
                   std::string::npos; },
      std::chrono::seconds(5)));
  // A wait already begun keeps the period it was given; one that begins after this lasts an hour.
  // Either way only the wake-up from the destructor can end it within the limit below.
  SarnCalendarSetClock(&TestNow, std::chrono::hours(1));
  std::atomic<bool> done{false};
  std::thread destroy([&] {
    SarnTimerTaskImpl::Destroy();
    done = true;
  });
  // Far below the period the thread was waiting out.
  const bool ended = WaitUntil([&] { return done.load(); }, std::chrono::seconds(3));
  if (!ended) {
    destroy.detach();
    FAIL() << "Destroy waited for the checking thread's period";
  }
  destroy.join();
}

// The real clock and the real thread: a one-off schedule two seconds ahead
// and a daily one at the same time reach the task manager within a period.
TEST_F(CalendarProcess, RealClockAndThreadDeliverThroughTheTaskManager) {
  // The fixture's service runs on the test clock with an hour's period, so it is replaced by one
  // using the real clock.
  SarnTimerTaskImpl::Destroy();
  SarnCalendarResetClock();
  m_pCalendar = SarnTimerTaskImpl::Instance();
  ASSERT_EQ(0, m_pCalendar->Init());
  // Two seconds leave time for both additions; a date already past would be refused.
  const time_t due = time(nullptr) + 2;
  struct tm fields;
  // Uses the zone set by the fixture, the same one in which the calendar reads the date and time
  // strings.
  localtime_r(&due, &fields);
  char date[16];
  char exec[16];
  strftime(date, sizeof(date), "%Y%m%d", &fields);
  strftime(exec, sizeof(exec), "%H%M%S", &fields);
  // The daily schedule ends a day later, so its range is still open when the first execution is
  // due.
  const time_t tomorrow = due + 86400;
  struct tm endFields;
  localtime_r(&tomorrow, &endFields);
  char end[16];
  strftime(end, sizeof(end), "%Y%m%d", &endFields);
  // Task id 0 makes command 801 a request, while 802 goes to the static task as a response. Both
  // paths are thus covered by the same check.
  ASSERT_GT(m_pCalendar->SetDatePeriods(date, exec, kMgr, 801, 0), 0);
  ASSERT_GT(m_pCalendar->SetDayPeriods(date, end, exec, kMgr, 802, kStaticTask), 0);
  ASSERT_TRUE(WaitUntil([&] { return m_inbox.Count() >= 2; }, std::chrono::seconds(15)))
      << "nothing fired within the period";
  // Had a frame come early, the current time could still be before the due second.
  EXPECT_GE(time(nullptr), due);
  std::vector<Got> got = m_inbox.Snapshot();
  ASSERT_EQ(2u, got.size());
  for (const Got& g : got) {
    // The two frames may arrive in either order, so each is recognised by its command code.
    EXPECT_EQ(g.cmd == 801 ? MSG_REQ : MSG_RSP, g.type);
    EXPECT_EQ(g.cmd == 801 ? 0 : kStaticTask, g.receiverTask);
  }
}

// Cancelling from other threads while the checking thread fires: every
// schedule is removed exactly once, none while it fires (the sanitizers
// watch), and no frame is left.  Without an application manager the frames
// are freed unsent.
TEST(CalendarService, CancelFromOtherThreadsDuringChecks) {
  ScopedTimeZone zone("Europe/Berlin");
  // There is no fixture here, so the test itself compares the live frames before and after.
  const long framesBefore = SarnGetLiveFrameCount();
  static std::atomic<time_t> s_tDay{0};
  static std::atomic<int> s_iChecks{0};
  s_tDay = Local("20270410120000");
  SarnCalendarSetClock(
      [] {
        // Counts every reading of the clock, those made while adding schedules included.
        ++s_iChecks;
        return s_tDay.fetch_add(86400);
      },
      std::chrono::milliseconds(1));
  // Without an application manager the log lines go to standard output, where the test collects
  // them to prove that schedules fired.
  testing::internal::CaptureStdout();
  SarnTimerTaskImpl* calendar = SarnTimerTaskImpl::Instance();
  ASSERT_EQ(0, calendar->Init());
  const int kSchedules = 64;
  std::vector<long> ids;
  for (int i = 0; i < kSchedules; ++i) {
    ids.push_back(calendar->SetDayPeriods("20270401", "20991231", "060000", 1, 900 + i, 0));
    ASSERT_GT(ids.back(), 0);
  }
  // Taken after the additions, so the five further readings awaited below can come only from the
  // checking thread.
  const int checksBefore = s_iChecks.load();
  EXPECT_TRUE(WaitUntil([&] { return s_iChecks.load() >= checksBefore + 5; }))
      << "the checking thread did not run";
  std::atomic<int> removed{0};
  // Starting at 0 and at 1 in steps of two, the two threads cover all 64 ids between them and
  // never try the same one.
  auto cancelEvery = [&](int first) {
    for (int i = first; i < kSchedules; i += 2) {
      if (calendar->CancelTimerID(static_cast<unsigned short>(ids[i])) == 0) ++removed;
      // Gives the checking thread a chance to run between two removals, so that firing and
      // cancelling overlap.
      std::this_thread::yield();
    }
  };
  std::thread even(cancelEvery, 0);
  std::thread odd(cancelEvery, 1);
  even.join();
  odd.join();
  // Each removal counts once, when the call returns 0, so 64 means that no cancel missed its
  // schedule while it was firing.
  EXPECT_EQ(kSchedules, removed.load());
  EXPECT_EQ(0u, calendar->getTimeHandler()->Size());
  for (long id : ids) EXPECT_EQ(-1, calendar->CancelTimerID(static_cast<unsigned short>(id)));
  // Comes before the output is collected and the clock is reset, because the checking thread uses
  // both until it is joined.
  SarnTimerTaskImpl::Destroy();
  const std::string out = testing::internal::GetCapturedStdout();
  SarnCalendarResetClock();
  // Without a firing the cancels would have met an idle thread and shown nothing.
  EXPECT_GT(CountOf(out, "Next Exec Time(Day)  : "), 0u);
  EXPECT_EQ(framesBefore, SarnGetLiveFrameCount());
}

// Before Init the service has no list: nothing is added and a cancel is a
// no-op; Init runs once.
TEST(CalendarService, BeforeAndAfterInit) {
  testing::internal::CaptureStdout();
  SarnTimerTaskImpl* calendar = SarnTimerTaskImpl::Instance();
  EXPECT_EQ(calendar, SarnTimerTaskImpl::Instance());
  EXPECT_EQ(nullptr, calendar->getTimeHandler());
  // Without a list a cancel reports 0, unlike the -1 for an unknown id once Init has run, checked
  // further down.
  EXPECT_EQ(0, calendar->CancelTimerID(1));
  EXPECT_EQ(-1, calendar->SetDayPeriods("20270401", "20991231", "060000", 1, 1, 0));
  EXPECT_EQ(0, calendar->Init());
  SarnTimeHandler* handler = calendar->getTimeHandler();
  EXPECT_NE(nullptr, handler);
  // The second call finds the handler and returns before the spawn, so the pointer stays the same
  // and no second thread starts.
  EXPECT_EQ(0, calendar->Init());
  EXPECT_EQ(handler, calendar->getTimeHandler());
  EXPECT_FALSE(calendar->getExitFlag());
  EXPECT_EQ(-1, calendar->CancelTimerID(77));
  SarnTimerTaskImpl::Destroy();
  // The second call finds no instance and has nothing to delete.
  SarnTimerTaskImpl::Destroy();
  const std::string out = testing::internal::GetCapturedStdout();
  // The thread writes this line before its first look at the exit flag, so it appears even though
  // Destroy follows Init closely. Exactly one line means exactly one thread was started.
  EXPECT_EQ(1u, CountOf(out, "SarnTimerTaskImpl::LoopThreadFunc thread start."));
}

}  // namespace
