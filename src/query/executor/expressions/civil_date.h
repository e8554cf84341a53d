// Proleptic Gregorian calendar arithmetic shared by CAST's text parsers and
// the date functions: days since 1970-01-01 to and from year, month, day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::query {

struct CivilDate {
  int64_t year;
  int64_t month;  // 1..12
  int64_t day;    // 1..31
};

// Years the date functions represent; dates beyond them read as NULL.
inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;

bool is_leap_year(int64_t y);
int64_t days_in_month(int64_t y, int64_t m);
int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(int64_t days);

// "YYYY-MM-DD" (exactly four year digits) at the start of the text, checked
// against the calendar.
std::optional<CivilDate> leading_iso_date(std::string_view s);
// A whole text "Y-M-D": an optional sign, year digits, one or two month and
// day digits, checked against the calendar and the representable years.
std::optional<CivilDate> parse_ymd(std::string_view s);
// "HH:MM:SS[.fraction]" as the whole text, in microseconds of the day.
std::optional<int64_t> parse_time_of_day_micros(std::string_view s);

// "2024-03-05", and with seconds of the day "2024-03-05 07:08:09".
std::string format_date(const CivilDate& d);
std::string format_date_time(const CivilDate& d, int64_t second_of_day);

}  // namespace zarn::query
