/*
 * Converts calendar dates and wall times to seconds and back, handles wall times that a zone
 * change skips or repeats, and supplies a replaceable clock. The argument checks only accept or
 * refuse text; getTime_t parses on its own, builds a struct tm and converts it, going through
 * SarnLocalExecTime when it adjusts. That path detects a skipped time by converting it forth and
 * back, then searches for the end of the gap. The civil-date functions are plain integer
 * arithmetic without a zone. The file's own state is the clock function and its period, both
 * atomic.
 */
#include "calendar/calendar_time.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "baseutil/baseutil.h"

namespace {

time_t WallClockNow() { return time(nullptr); }

std::atomic<SarnCalendarNowFunc> g_pfnCalendarNow{&WallClockNow};
std::atomic<long long> g_llCalendarPeriodMs{SARN_CALENDAR_PERIOD.count()};

// Minutes the search for the end of a gap looks ahead at most.
const int kMaxGapMinutes = 2 * 24 * 60;

bool AllDigits(const char* value, size_t len) {
  // Comparing the full length first refuses longer strings as well as shorter ones and keeps the
  // loop inside the text.
  if (std::strlen(value) != len) return false;
  for (size_t i = 0; i < len; ++i)
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
  return true;
}

// The decimal number of the (at most len) digits at text, up to the first
// character that is not a digit.
int Digits(const char* text, int len) {
  int value = 0;
  // The terminator is not a digit either, so a short string ends the loop early; the cast keeps
  // isdigit defined for negative char values.
  for (int i = 0; i < len && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

void Refuse(const char* op, const char* name, const char* value, const char* why) {
  SarnOutputFrmtString("%s, bad %s \"%s\": %s\n", op, name, value, why);
}

// wanted moved by minutes of wall time, normalised without any time zone.
struct tm AddWallMinutes(const struct tm& wanted, int minutes) {
  // The sum is done as if the fields were UTC, where no minute is skipped: 02:30 plus 30 gives
  // 03:00 even inside a gap, and 23:50 plus 30 rolls into the next day.
  struct tm moved = wanted;
  moved.tm_min += minutes;
  moved.tm_isdst = 0;
  time_t asUtc = timegm(&moved);
  gmtime_r(&asUtc, &moved);
  // Back to -1, so that a later mktime decides for itself whether daylight saving applies to the
  // moved time.
  moved.tm_isdst = -1;
  return moved;
}

time_t ToSeconds(const struct tm& fields) {
  // mktime normalises the struct it is given, so it works on a copy and the caller's fields stay
  // as they were asked for.
  struct tm probe = fields;
  probe.tm_isdst = -1;
  return mktime(&probe);
}

struct tm MakeFields(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields;
  std::memset(&fields, 0, sizeof(fields));
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return fields;
}

}  // namespace

// ---- The clock ----

void SarnCalendarSetClock(SarnCalendarNowFunc now, std::chrono::milliseconds period) {
  // A null function or a period that is not positive selects the default, so SarnCalendarNow
  // always has something to call.
  g_pfnCalendarNow.store(now != nullptr ? now : &WallClockNow);
  g_llCalendarPeriodMs.store(period.count() > 0 ? period.count() : SARN_CALENDAR_PERIOD.count());
}

void SarnCalendarResetClock() { SarnCalendarSetClock(&WallClockNow, SARN_CALENDAR_PERIOD); }

time_t SarnCalendarNow() { return g_pfnCalendarNow.load()(); }

std::chrono::milliseconds SarnCalendarPeriod() {
  return std::chrono::milliseconds(g_llCalendarPeriodMs.load());
}

// ---- Civil dates ----

bool SarnIsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int SarnDaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && SarnIsLeapYear(year) ? 29 : kDays[month - 1];
}

long SarnDaysFromCivil(int year, int month, int day) {
  long y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1, not 0.
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  // Months are counted from March, which puts the leap day last in the year. The formula gives the
  // days before each month: March 0, April 31, May 61.
  long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is
  // 0.
  return era * 146097 + doe - 719468;
}

void SarnCivilFromDays(long days, int& year, int& month, int& day) {
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  // Takes the leap days out before dividing by 365; the last term keeps day 146096, the final one
  // of the era, in year 399 instead of 400.
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

int SarnWeekdayOfDays(long days) {
  // 1970-01-01 was a Thursday.
  long w = (days + 4) % 7;
  // The remainder is negative for days before the epoch: day -5 gives -1, which becomes 6, a
  // Saturday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// ---- Arguments ----

bool SarnCheckDateArg(const char* op, const char* name, const char* value) {
  if (value == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, bad %s: null\n", op, name);
    return false;
  }
  if (!AllDigits(value, 8)) {
    Refuse(op, name, value, "want 8 digits YYYYMMDD");
    return false;
  }
  int year = Digits(value, 4);
  int month = Digits(value + 4, 2);
  int day = Digits(value + 6, 2);
  if (month < 1 || month > 12) {
    Refuse(op, name, value, "month not in 01..12");
    return false;
  }
  // The month is already known to be valid here, so the limit is a real month length: 20230229
  // fails because 29 exceeds 28.
  if (day < 1 || day > SarnDaysInMonth(year, month)) {
    Refuse(op, name, value, "no such day in that month");
    return false;
  }
  return true;
}

bool SarnCheckTimeArg(const char* op, const char* name, const char* value) {
  if (value == nullptr) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "%s, bad %s: null\n", op, name);
    return false;
  }
  if (!AllDigits(value, 6)) {
    Refuse(op, name, value, "want 6 digits HHMMSS");
    return false;
  }
  if (Digits(value, 2) > 23) {
    Refuse(op, name, value, "hour not in 00..23");
    return false;
  }
  if (Digits(value + 2, 2) > 59 || Digits(value + 4, 2) > 59) {
    Refuse(op, name, value, "minute or second not in 00..59");
    return false;
  }
  return true;
}

// ---- Local times ----

void SarnLocalFields(time_t t, struct tm& out) { localtime_r(&t, &out); }

int SarnCompareFields(const struct tm& a, const struct tm& b) {
  // Most significant field first, so the first difference decides. The daylight-saving flag is
  // left out, which makes both passes of a repeated hour compare equal.
  const int left[6] = {a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec};
  const int right[6] = {b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
  for (int i = 0; i < 6; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

bool SarnLocalTimeExists(const struct tm& wanted) {
  time_t t = ToSeconds(wanted);
  struct tm back;
  SarnLocalFields(t, back);
  // mktime moves a skipped time out of the gap, so the hour or minute read back differs from the
  // one wanted.
  return back.tm_hour == wanted.tm_hour && back.tm_min == wanted.tm_min;
}

int getJumpInTime(const struct tm& wanted, time_t& result) {
  if (SarnLocalTimeExists(wanted)) {
    SarnOutputString_i("getJumpInTime : input time is not empty time\n");
    return -1;
  }
  // Double the step until a time exists, then halve the span between the
  // last empty offset and the first existing one down to one minute.
  int empty = 0;
  int existing = 30;
  while (!SarnLocalTimeExists(AddWallMinutes(wanted, existing))) {
    if (existing > kMaxGapMinutes) return -1;
    empty = existing;
    existing *= 2;
  }
  // empty stays an offset without a local time and existing one that has it. For 02:30 in a gap
  // from 02:00 to 03:00, offset 30 exists at once and the halving tries 15, 22, 26, 28 and 29,
  // leaving 30.
  while (existing - empty > 1) {
    int mid = empty + (existing - empty) / 2;
    if (SarnLocalTimeExists(AddWallMinutes(wanted, mid)))
      existing = mid;
    else
      empty = mid;
  }
  result = ToSeconds(AddWallMinutes(wanted, existing));
  return 0;
}

time_t SarnLocalExecTime(int year, int month, int day, int hour, int minute, int second,
                         bool* pbSkipped) {
  struct tm fields = MakeFields(year, month, day, hour, minute, second);
  bool skipped = !SarnLocalTimeExists(fields);
  if (pbSkipped != nullptr) *pbSkipped = skipped;
  // Stays the answer for a skipped time too when getJumpInTime finds no end of the gap.
  time_t t = ToSeconds(fields);
  if (skipped) {
    time_t moved = 0;
    if (getJumpInTime(fields, moved) == 0) t = moved;
  }
  return t;
}

time_t SarnInstanceNotBefore(time_t t, time_t notBefore) {
  if (t >= notBefore) return t;
  struct tm fields;
  SarnLocalFields(t, fields);
  // The same wall time read with the other daylight-saving flag.
  struct tm other = fields;
  // In the repeated hour, flipping the flag names the other pass. At other times mktime shifts the
  // wall time instead, and the field comparison below rejects it.
  other.tm_isdst = fields.tm_isdst > 0 ? 0 : 1;
  time_t later = mktime(&other);
  struct tm back;
  SarnLocalFields(later, back);
  // When t is already the second pass, the flipped flag gives the earlier one, which later > t
  // turns down.
  if (later > t && later >= notBefore && SarnCompareFields(back, fields) == 0) return later;
  return t;
}

time_t getTime_t(const char* psDate, const char* psTime, bool bAdjust) {
  if (psDate == nullptr || psTime == nullptr) {
    SarnOutputLevelString(SARN_LOG_WARNING, "getTime_t, input para psTime_str=null\n");
    return -1;
  }
  char joined[15];
  // Filling with '0' makes missing trailing characters read as zero, so a time of "0930" means
  // 09:30:00, and a short date does not shift the time from offset 8.
  std::memset(joined, '0', 14);
  joined[14] = '\0';
  std::memcpy(joined, psDate, strnlen(psDate, 8));
  std::memcpy(joined + 8, psTime, strnlen(psTime, 6));
  int year = Digits(joined, 4);
  int month = Digits(joined + 4, 2);
  int day = Digits(joined + 6, 2);
  int hour = Digits(joined + 8, 2);
  int minute = Digits(joined + 10, 2);
  int second = Digits(joined + 12, 2);
  if (bAdjust) return SarnLocalExecTime(year, month, day, hour, minute, second, nullptr);
  return ToSeconds(MakeFields(year, month, day, hour, minute, second));
}
