// Calendar schedules: a daily job and a one-off job of this process, each a
// request to task manager 20, which makes a task that prints when it ran.
//
//   SARN=<root with etc/sarn.cfg> sarn-example-calendar [secondsAhead]
//
// The daily job runs every day at the time of day secondsAhead (default 3)
// from now, for a week; the one-off job once, a second later.  The
// calendar checks its schedules every 5 seconds, so a job runs up to 5
// seconds after its time.  The example ends once both have run (or after
// 30 seconds).  sarn.cfg names the MDP (MDPAddress, MDPTrustPort), which
// need not be running: the calendar's frames stay in the process.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "sarn/sarn.h"

const unsigned char kJobTaskMgr = 20;
const unsigned int kDailyJob = 1;
const unsigned int kOneOffJob = 2;

std::atomic<int> g_iJobsRun{0};

std::string LocalText(time_t t, const char* format) {
  struct tm fields;
  localtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof(text), format, &fields);
  return text;
}

// One task per job run: the calendar's frame is a request with the job's
// command code.
class JobTask : public SarnTask {
 public:
  explicit JobTask(SarnTaskMgr* mgr) : SarnTask(mgr, "JobTask") {}
  void SarnTaskCmdRecv(CmdMSG* req) override {
    std::printf("calendar: %s job ran at %s\n", req->CmdCode == kDailyJob ? "daily" : "one-off",
                LocalText(std::time(nullptr), "%Y-%m-%d %H:%M:%S").c_str());
    std::fflush(stdout);
    ++g_iJobsRun;
    SarnSetTaskState(TASK_STATE_FINISH);
  }
};

class JobTaskMgr : public SarnTaskMgr {
 public:
  explicit JobTaskMgr(SarnAppMgr* app)
      : SarnTaskMgr(app, app->getThrdMgr(), kJobTaskMgr, 1, 2, false) {}
  SarnTask* SarnCreateTask(CmdMSG*) override { return new JobTask(this); }
};

int main(int argc, char** argv) {
  const int ahead = argc > 1 ? std::atoi(argv[1]) : 3;
  SarnAppMgr* app = SarnAppMgr::Instance();
  if (app->InitProcessEnv(1201, "calendar_example", false) != 1) {
    std::fprintf(stderr, "calendar: InitProcessEnv failed (is SARN set?)\n");
    SarnAppMgr::Destroy();
    return 1;
  }
  app->TMInsertTaskMgr(new JobTaskMgr(app), true);

  SarnTimerTaskImpl* calendar = SarnTimerTaskImpl::Instance();
  if (calendar->Init() != 0) {
    SarnAppMgr::Destroy();
    return 1;
  }
  const time_t daily = std::time(nullptr) + ahead;
  const time_t once = daily + 1;
  const std::string today = LocalText(daily, "%Y%m%d");
  const std::string inAWeek = LocalText(daily + 7 * 86400, "%Y%m%d");
  const long dailyId = calendar->SetDayPeriods(today.c_str(), inAWeek.c_str(),
                                               LocalText(daily, "%H%M%S").c_str(), kJobTaskMgr,
                                               kDailyJob, 0);
  const long onceId = calendar->SetDatePeriods(LocalText(once, "%Y%m%d").c_str(),
                                               LocalText(once, "%H%M%S").c_str(), kJobTaskMgr,
                                               kOneOffJob, 0);
  std::printf("calendar: daily job (timer %ld) every day at %s until %s\n", dailyId,
              LocalText(daily, "%H:%M:%S").c_str(), inAWeek.c_str());
  std::printf("calendar: one-off job (timer %ld) at %s\n", onceId,
              LocalText(once, "%Y-%m-%d %H:%M:%S").c_str());
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_iJobsRun < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool bothRan = g_iJobsRun >= 2;

  // A schedule stays until cancelled; shutdown ends the calendar too.
  calendar->CancelTimerID(static_cast<unsigned short>(dailyId));
  SarnAppMgr::Destroy();
  std::printf("calendar: %s\n", bothRan ? "both jobs ran" : "timed out");
  return bothRan ? 0 : 1;
}
