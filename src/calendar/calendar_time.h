#ifndef SARN_CALENDAR_CALENDAR_TIME_H_
#define SARN_CALENDAR_CALENDAR_TIME_H_

// Date arithmetic of the calendar service: its clock, the parsing of the
// YYYYMMDD and HHMMSS arguments, local times the clock skips, and civil
// dates.  All local times are in the process's time zone (TZ), with the
// daylight-saving flag left to the C library.

#include <chrono>
#include <ctime>

// ---- The clock ----
// Every "now" of the calendar and the period of its checking thread come from
// here.  The product runs on the wall clock with a 5-second period; a test may
// put its own "now" and period in place (before the service's Init) and put
// the defaults back with SarnCalendarResetClock.
typedef time_t (*SarnCalendarNowFunc)();
const std::chrono::milliseconds SARN_CALENDAR_PERIOD(5000);
void SarnCalendarSetClock(SarnCalendarNowFunc now, std::chrono::milliseconds period);
void SarnCalendarResetClock();
time_t SarnCalendarNow();
std::chrono::milliseconds SarnCalendarPeriod();

// ---- Civil dates (proleptic Gregorian, no time zone) ----
bool SarnIsLeapYear(int year);
// Days of month (1..12) of year.
int SarnDaysInMonth(int year, int month);
// Days since 1970-01-01 of a date, and back.
long SarnDaysFromCivil(int year, int month, int day);
void SarnCivilFromDays(long days, int& year, int& month, int& day);
// 0 = Sunday .. 6 = Saturday.
int SarnWeekdayOfDays(long days);

// ---- Arguments ----
// True when value is exactly 8 digits naming a real date (month 1..12, day
// within the month); otherwise logs "<op>, bad <name> "<value>": ..." and
// gives false.  A null value is logged as null.
bool SarnCheckDateArg(const char* op, const char* name, const char* value);
// The same for exactly 6 digits HHMMSS, hour 0..23, minute and second 0..59.
bool SarnCheckTimeArg(const char* op, const char* name, const char* value);

// ---- Local times ----
// Local calendar fields of t.
void SarnLocalFields(time_t t, struct tm& out);
// -1, 0 or 1 as a's local fields (year, month, day, hour, minute, second) come
// before, equal or after b's.
int SarnCompareFields(const struct tm& a, const struct tm& b);
// True when the local wall time of wanted (its date, hour and minute) exists:
// converting it to seconds and back gives the same hour and minute.
bool SarnLocalTimeExists(const struct tm& wanted);

// The local time named by the date's first 8 characters and the time's 6
// (YYYYMMDD and HHMMSS), in seconds.  With bAdjust a local time the clock
// skips is moved to the first existing minute after the gap.  Null strings:
// logged, -1.  The strings are read as they are; check them first.
time_t getTime_t(const char* psDate, const char* psTime, bool bAdjust);
// The local date year-month-day (month 1..12) at hour:minute:second in
// seconds; a time the clock skips is moved to the first existing minute after
// the gap, and *pbSkipped (when given) tells whether it was.
time_t SarnLocalExecTime(int year, int month, int day, int hour, int minute, int second,
                         bool* pbSkipped);
// When t is before notBefore and its local fields occur a second time later
// (the hour the clock is set back), the later instant; t otherwise.
time_t SarnInstanceNotBefore(time_t t, time_t notBefore);
// For a local wall time the clock skips (an empty time): the first existing
// minute after the gap, with wanted's seconds, in seconds.  0 with result set;
// -1 when wanted exists (logged) or no existing time follows within two days.
int getJumpInTime(const struct tm& wanted, time_t& result);

#endif  // SARN_CALENDAR_CALENDAR_TIME_H_
