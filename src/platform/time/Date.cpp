/*
 * Converts Date values, which count microseconds, to and from floating-point seconds and ISO-8601
 * text. The functions based on 2001 shift by a fixed number of seconds and then go through their
 * 1970 counterparts, so one range check guards both. Formatting floors to a second and a day
 * before splitting into fields. Parsing checks the length, then the shape, then the field ranges,
 * and only then does calendar arithmetic, so a bad text ends in an empty optional.
 */
#include "platform/time/Date.h"

#include <cmath>
#include <cstdio>

namespace kestrova::dates {
namespace {

// 31 years with 8 leap days make 11323 days, times 86400 seconds.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Keeps microsecond counts far inside int64 (about ±292 000 years).
constexpr double kMaximumSeconds = 9.0e12;

// Does no bounds check: the caller must know that offset + count lies within the text, which
// parseISO8601 ensures by testing the length first. Signs and spaces fail like any other
// non-digit.
bool readDigits(std::string_view text, size_t offset, size_t count, int& value) {
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[offset + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Month must be 1 to 12, as it indexes the table. February has 28 days in 1900 but 29 in 2000,
// through the 400-year rule.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<Date> fromSecondsSince1970(double seconds) {
  // The limit times 1e6 is 9.0e18, below the int64 maximum of about 9.22e18, so the rounding below
  // cannot overflow.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaximumSeconds) return std::nullopt;
  return Date(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

double secondsSince1970(Date date) { return static_cast<double>(date.time_since_epoch().count()) / 1e6; }

std::optional<Date> fromSecondsSince2001(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // The range check applies after the shift, so the limit is measured from 1970 here too.
  return fromSecondsSince1970(seconds + kSecondsFrom1970To2001);
}

double secondsSince2001(Date date) { return secondsSince1970(date) - kSecondsFrom1970To2001; }

std::int64_t wholeSecondsSince1970(Date date) {
  // Floor matters before 1970: half a second before the epoch gives -1, where a plain cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
}

std::string iso8601(Date date) {
  using namespace std::chrono;
  const auto wholeSeconds = floor<seconds>(date);
  // Flooring keeps the time of day non-negative: one second before the epoch becomes 1969-12-31
  // plus 23:59:59.
  const auto day = floor<days>(wholeSeconds);
  const year_month_day ymd{day};
  const hh_mm_ss clock{wholeSeconds - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

std::optional<Date> parseISO8601(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS is 19 characters; then "Z" or "+HH:MM".
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) || text[7] != '-' ||
      !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month test must come before daysInMonth, which relies on it. A leap second written as 60
  // is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  int offsetSeconds = 0;
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    int offsetHours, offsetMinutes;
    if ((text[19] != '+' && text[19] != '-') || !readDigits(text, 20, 2, offsetHours) || text[22] != ':' ||
        !readDigits(text, 23, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" gives -19800.
    offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[19] == '-' ? -1 : 1);
  }
  const sys_days calendarDay = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                              std::chrono::day{static_cast<unsigned>(day)}};
  const auto local = calendarDay + hours{hour} + minutes{minute} + seconds{second};
  // A positive offset means local time is ahead of UTC, so it is subtracted: 12:00:00+02:00
  // becomes 10:00:00Z.
  return time_point_cast<microseconds>(local - seconds{offsetSeconds});
}

}  // namespace kestrova::dates
