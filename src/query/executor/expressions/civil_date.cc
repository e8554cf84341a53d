/*
 * Converts between calendar dates and day numbers counted from 1970-01-01, and reads and writes
 * dates and times of day as text. Both conversions use integer arithmetic on the Gregorian
 * calendar, extended to years before its adoption. They do no checking of their own: the date
 * parsers here validate month and day before giving out a date. Failed parses give an empty
 * optional.
 */
#include "query/executor/expressions/civil_date.h"

#include <cstdio>

namespace zarn::query {

namespace {

// Reads exactly count digits. On a failure out may hold a partial number, so callers use it only
// after true.
bool digits(std::string_view s, size_t from, size_t count, int64_t& out) {
  out = 0;
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The month is checked first because days_in_month uses it as a table index.
bool valid(const CivilDate& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

}  // namespace

// 2000 is a leap year, 1900 is not.
bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[m - 1] + (m == 2 && is_leap_year(y) ? 1 : 0);
}

int64_t days_from_civil(const CivilDate& d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  const int64_t y = d.year - (d.month <= 2);
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The days before a month counted from March: April is 1, giving (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Undoes days_from_civil step by step. Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence
// January 1, and the final step moves the year from 1969 to 1970.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that the last day of a leap year is not counted into
  // the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

std::optional<CivilDate> leading_iso_date(std::string_view s) {
  CivilDate d;
  // The length is tested first, since the fixed positions are indexed directly.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, d.year) || !digits(s, 5, 2, d.month) ||
      !digits(s, 8, 2, d.day) || !valid(d))
    return std::nullopt;
  return d;
}

// Unlike leading_iso_date this must use the whole text, but it allows a sign and short fields:
// "-44-3-5" is March 5 of year -44.
std::optional<CivilDate> parse_ymd(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Stops at max_digits; a seventh year digit is then found where the dash should be and fails the
  // parse.
  auto number = [&](size_t max_digits, int64_t& out) {
    size_t start = i;
    out = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_digits) out = out * 10 + (s[i++] - '0');
    return i > start;
  };
  CivilDate d;
  if (!number(6, d.year) || i >= s.size() || s[i++] != '-' || !number(2, d.month) || i >= s.size() ||
      s[i++] != '-' || !number(2, d.day) || i != s.size())
    return std::nullopt;
  if (negative) d.year = -d.year;
  if (d.year < kMinYear || d.year > kMaxYear || !valid(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> parse_time_of_day_micros(std::string_view s) {
  int64_t h, mi, se;
  if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !digits(s, 0, 2, h) || !digits(s, 3, 2, mi) ||
      !digits(s, 6, 2, se))
    return std::nullopt;
  // A leap second written as 60 is refused.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  int64_t micros = 0;
  if (s.size() > 8) {
    if (s[8] != '.' || s.size() == 9) return std::nullopt;
    // The first fraction digit is worth 100000 microseconds, so ".5" adds 500000. After six digits
    // scale reaches 0, yet later characters must still be digits.
    int64_t scale = 100000;
    for (size_t i = 9; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      // Digits past the microsecond are dropped (truncation).
      micros += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  return (h * 3600 + mi * 60 + se) * 1000000 + micros;
}

std::string format_date(const CivilDate& d) {
  char buf[48];
  // The sign is printed apart because %04lld counts it in the width: year -44 gives "-0044", not
  // "-044".
  if (d.year < 0) std::snprintf(buf, sizeof buf, "-%04lld-%02lld-%02lld", (long long)-d.year, (long long)d.month, (long long)d.day);
  else std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)d.year, (long long)d.month, (long long)d.day);
  return buf;
}

// s is the second within the day, 0 to 86399: 3723 prints as 01:02:03. Hours are not wrapped into
// the next day.
std::string format_date_time(const CivilDate& d, int64_t s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s / 60 % 60),
                (long long)(s % 60));
  return format_date(d) + buf;
}

}  // namespace zarn::query
