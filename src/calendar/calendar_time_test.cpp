// Date arithmetic of the calendar: arguments, local times across the
// daylight-saving changes of two zones, civil dates and the clock.

#include "calendar/calendar_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/testutil.h"

using sarn_test::ScopedTimeZone;

namespace {

// The local time of "YYYYMMDDHHMMSS" as mktime reads it (isdst as given).
time_t Local(const char* digits, int isdst = -1) {
  struct tm fields;
  std::memset(&fields, 0, sizeof(fields));
  // The widths split the unbroken digit string; without them the first %d would take all of it.
  std::sscanf(digits, "%4d%2d%2d%2d%2d%2d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
              &fields.tm_hour, &fields.tm_min, &fields.tm_sec);
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  // 1 or 0 picks the daylight-saving or the standard pass of a repeated hour; -1 leaves the choice
  // to mktime.
  fields.tm_isdst = isdst;
  return mktime(&fields);
}

// Renders t in the zone in force at the call, so expected values can be written as readable local
// times.
std::string Fields(time_t t) {
  struct tm fields;
  SarnLocalFields(t, fields);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

TEST(CalendarArgs, DatesAndTimesAreCheckedFieldByField) {
  struct Case {
    const char* value;
    bool isDate;
    bool ok;
  };
  // Each refused row breaks one rule: a leap day in a common year, month 13 or 00, a day outside
  // the month, a wrong length, or a character that is no digit, such as the letter O in
  // "2027O328". Second 60 is refused as well.
  const Case cases[] = {
      {"20270328", true, true},   {"20240229", true, true},  {"20230229", true, false},
      {"20271301", true, false},  {"20270001", true, false}, {"20270132", true, false},
      {"20270431", true, false},  {"20270400", true, false}, {"2027032", true, false},
      {"202703281", true, false}, {"2027O328", true, false}, {"", true, false},
      {"023000", false, true},    {"235959", false, true},   {"240000", false, false},
      {"236000", false, false},   {"235960", false, false},  {"23000", false, false},
      {"2300000", false, false},  {"12:000", false, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.value);
    bool ok = c.isDate ? SarnCheckDateArg("op", "arg", c.value) : SarnCheckTimeArg("op", "arg", c.value);
    EXPECT_EQ(c.ok, ok);
  }
  EXPECT_FALSE(SarnCheckDateArg("op", "arg", nullptr));
  EXPECT_FALSE(SarnCheckTimeArg("op", "arg", nullptr));
}

TEST(CalendarCivil, DaysWeekdaysAndMonthLengths) {
  EXPECT_EQ(0, SarnDaysFromCivil(1970, 1, 1));
  EXPECT_EQ(4, SarnWeekdayOfDays(0));  // a Thursday
  EXPECT_EQ(6, SarnWeekdayOfDays(SarnDaysFromCivil(2027, 4, 10)));  // Saturday
  EXPECT_EQ(0, SarnWeekdayOfDays(SarnDaysFromCivil(2027, 4, 11)));  // Sunday
  // Three days before the epoch: (-3 + 4) % 7 is 1.
  EXPECT_EQ(1, SarnWeekdayOfDays(SarnDaysFromCivil(1969, 12, 29)));  // Monday
  // Round trips over both signs of the era: -800000 lies before year 0 and takes the rounding
  // branch for negative values. Day 59 is 1970-03-01, right after the end of a common February,
  // and 10957 is 2000-01-01.
  for (long days : {-800000L, -1L, 0L, 59L, 10957L, 20000L, 3000000L}) {
    int y, m, d;
    SarnCivilFromDays(days, y, m, d);
    EXPECT_EQ(days, SarnDaysFromCivil(y, m, d)) << days;
  }
  EXPECT_EQ(28, SarnDaysInMonth(2023, 2));
  EXPECT_EQ(29, SarnDaysInMonth(2024, 2));
  // 2100 and 2000 tell the century rules apart: a year divisible by 100 is common unless 400
  // divides it too.
  EXPECT_EQ(28, SarnDaysInMonth(2100, 2));
  EXPECT_EQ(29, SarnDaysInMonth(2000, 2));
  EXPECT_EQ(30, SarnDaysInMonth(2027, 4));
  EXPECT_EQ(31, SarnDaysInMonth(2027, 12));
}

// getTime_t with and without adjustment, and getJumpInTime, in the zone of
// each row.
TEST(CalendarLocalTime, SkippedTimesMoveToTheEndOfTheGap) {
  struct Case {
    const char* zone;
    const char* date;
    const char* time;
    const char* adjusted;  // local fields getTime_t gives with adjustment
    bool skipped;
  };
  // The rows stand inside a gap, on its first minute, in its last second and on either side of it,
  // plus repeated and ordinary times. 02:59:59 becomes 03:00:59 because only minutes are moved and
  // the seconds are kept.
  const Case cases[] = {
      {"Europe/Berlin", "20270328", "023000", "2027-03-28 03:00:00", true},
      {"Europe/Berlin", "20270328", "020000", "2027-03-28 03:00:00", true},
      {"Europe/Berlin", "20270328", "025959", "2027-03-28 03:00:59", true},
      {"Europe/Berlin", "20270328", "030000", "2027-03-28 03:00:00", false},
      {"Europe/Berlin", "20270328", "015959", "2027-03-28 01:59:59", false},
      {"Europe/Berlin", "20271031", "023000", "2027-10-31 02:30:00", false},
      {"America/New_York", "20270314", "021500", "2027-03-14 03:00:00", true},
      {"America/New_York", "20271107", "013000", "2027-11-07 01:30:00", false},
      {"America/New_York", "20270615", "120000", "2027-06-15 12:00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date + c.time);
    // Has to come before the row's conversions, because mktime and localtime_r work in the
    // process's time zone.
    ScopedTimeZone zone(c.zone);
    time_t adjusted = getTime_t(c.date, c.time, true);
    EXPECT_EQ(c.adjusted, Fields(adjusted));
    // Without adjustment an existing time is read as it is.
    if (!c.skipped) {
      EXPECT_EQ(adjusted, getTime_t(c.date, c.time, false));
    }
    struct tm wanted;
    std::memset(&wanted, 0, sizeof(wanted));
    std::sscanf(c.date, "%4d%2d%2d", &wanted.tm_year, &wanted.tm_mon, &wanted.tm_mday);
    std::sscanf(c.time, "%2d%2d%2d", &wanted.tm_hour, &wanted.tm_min, &wanted.tm_sec);
    wanted.tm_year -= 1900;
    wanted.tm_mon -= 1;
    wanted.tm_isdst = -1;
    EXPECT_EQ(!c.skipped, SarnLocalTimeExists(wanted));
    time_t jumped = 0;
    // For an existing time getJumpInTime reports -1 and leaves its result alone, so jumped is
    // compared only in skipped rows.
    EXPECT_EQ(c.skipped ? 0 : -1, getJumpInTime(wanted, jumped));
    if (c.skipped) {
      EXPECT_EQ(adjusted, jumped);
    }
    bool skipped = false;
    // The same wanted can go to every call because the functions take it as const and convert
    // copies; 1900 and 1 are added back since this one takes a calendar year and month.
    EXPECT_EQ(adjusted, SarnLocalExecTime(wanted.tm_year + 1900, wanted.tm_mon + 1, wanted.tm_mday,
                                          wanted.tm_hour, wanted.tm_min, wanted.tm_sec, &skipped));
    EXPECT_EQ(c.skipped, skipped);
  }
}

TEST(CalendarLocalTime, NullStringsGiveMinusOne) {
  EXPECT_EQ(-1, getTime_t(nullptr, "120000", false));
  EXPECT_EQ(-1, getTime_t("20270101", nullptr, true));
}

TEST(CalendarLocalTime, FieldsCompareAsLocalCalendarTimes) {
  ScopedTimeZone zone("Europe/Berlin");
  // The two 02:30 of the autumn change are the same local fields.
  time_t first = Local("20271031023000", 1);
  time_t second = Local("20271031023000", 0);
  // Makes sure the two flags really gave two instants an hour apart; otherwise the equality below
  // would prove nothing.
  ASSERT_EQ(3600, second - first);
  struct tm a, b;
  SarnLocalFields(first, a);
  SarnLocalFields(second, b);
  EXPECT_EQ(0, SarnCompareFields(a, b));
  // One second later only tm_sec differs, the last field compared, so this also shows that the
  // comparison reaches the end.
  SarnLocalFields(first + 1, b);
  EXPECT_EQ(-1, SarnCompareFields(a, b));
  EXPECT_EQ(1, SarnCompareFields(b, a));
}

// The fall-back hour: a wall time that occurs twice gives its later instant
// when the earlier one has passed; any other time is left alone.
TEST(CalendarLocalTime, RepeatedWallTimesGiveTheInstantStillAhead) {
  struct Case {
    const char* zone;
    const char* digits;
  };
  const Case cases[] = {{"Europe/Berlin", "20271031023000"}, {"America/New_York", "20271107013000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    const time_t summer = Local(c.digits, 1);
    const time_t winter = Local(c.digits, 0);
    ASSERT_EQ(3600, winter - summer);
    // One second past the first pass is enough to move on to the second, and the next line shows
    // that a limit equal to the later instant still allows it.
    EXPECT_EQ(winter, SarnInstanceNotBefore(summer, summer + 1));
    EXPECT_EQ(winter, SarnInstanceNotBefore(summer, winter));
    // The limit is inclusive: an instant equal to notBefore is returned unchanged.
    EXPECT_EQ(summer, SarnInstanceNotBefore(summer, summer));
    EXPECT_EQ(winter, SarnInstanceNotBefore(winter, winter - 10));
    // Past both: nothing later has these fields.
    EXPECT_EQ(winter, SarnInstanceNotBefore(winter, winter + 1));
    // Noon in June occurs once. Read with the flag off it becomes 13:00, whose fields differ, so
    // the original instant comes back although it is before the limit.
    const time_t noon = Local("20270615120000");
    EXPECT_EQ(noon, SarnInstanceNotBefore(noon, noon + 60));
  }
}

// The clock is a plain function pointer and cannot carry data, so the fixed value is passed
// through this global.
time_t g_tFixedNow = 0;
time_t FixedNow() { return g_tFixedNow; }

TEST(CalendarClock, TestsMayReplaceNowAndThePeriod) {
  g_tFixedNow = 1234567;
  SarnCalendarSetClock(&FixedNow, std::chrono::milliseconds(20));
  EXPECT_EQ(1234567, SarnCalendarNow());
  EXPECT_EQ(20, SarnCalendarPeriod().count());
  // The clock is shared by the whole process, so it is put back before the default values are
  // checked and before other tests can read it.
  SarnCalendarResetClock();
  EXPECT_EQ(SARN_CALENDAR_PERIOD, SarnCalendarPeriod());
  EXPECT_EQ(5000, SARN_CALENDAR_PERIOD.count());
  // Read first, so the calendar's clock cannot be behind it unless the system time is set back;
  // the 5 seconds below leave room for a slow run.
  time_t wall = time(nullptr);
  EXPECT_LE(wall, SarnCalendarNow());
  EXPECT_GE(wall + 5, SarnCalendarNow());
}

}  // namespace
