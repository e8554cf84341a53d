/*
 * Computes the SQL date functions one row at a time over Arrow arrays. Each function evaluates its
 * arguments through the FunctionCall, takes a typed view of them and fills a vector of optionals,
 * where a slot left unset becomes NULL. An argument of the wrong column type fails the whole call,
 * while a bad text costs only its own row. Calendar arithmetic goes from text through date_at to a
 * CivilDate, then to a day number or month count, and back through format_date.
 */
#include "query/executor/expressions/functions/date_functions.h"

#include <chrono>

#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/civil_date.h"
#include "query/executor/expressions/functions/string_basic.h"

namespace zarn::query {

namespace {

using TextRows = std::vector<std::optional<std::string>>;

// The first ten bytes of the text (fewer when shorter); nothing when the
// cut would split a character.
std::optional<std::string_view> date_prefix(std::string_view s) {
  // A text of ten bytes or fewer passes whole, which also keeps the index 10 below in range.
  if (s.size() <= 10) return s;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so finding one here means that the
  // cut falls inside a character.
  if ((uint8_t(s[10]) & 0xC0) == 0x80) return std::nullopt;
  return s.substr(0, 10);
}

// The common way in for functions that need a calendar date. A NULL row, a cut inside a character
// and a text that parse_ymd refuses all give nothing. Bytes after the tenth are ignored, so
// "2024-01-15 08:30:00" reads as 2024-01-15.
std::optional<CivilDate> date_at(const arrow::StringArray& a, int64_t r) {
  if (a.IsNull(r)) return std::nullopt;
  auto p = date_prefix(a.GetView(r));
  if (!p) return std::nullopt;
  return parse_ymd(*p);
}

// Passes a date through only when its year lies in kMinYear to kMaxYear, both ends included.
std::optional<CivilDate> checked(const CivilDate& d) {
  if (d.year < kMinYear || d.year > kMaxYear) return std::nullopt;
  return d;
}

// Indexed by month minus one.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// Sunday must stay first: format_with numbers the weekdays from Sunday as 0.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// strftime-style formatting of a date; specifiers that a plain date cannot
// fill (time of day, zones) or that are unknown give nothing.
std::optional<std::string> format_with(const CivilDate& d, std::string_view pattern) {
  const int64_t days = days_from_civil(d);
  // The remainder lies in -6 to 6, so adding 11 keeps the sum positive for days before 1970. Day 0
  // gives 11 % 7 = 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
  const int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  // Counted from 1: January 1 gives 1 and February 1 gives 32.
  const int64_t yday = days - days_from_civil({d.year, 1, 1}) + 1;
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') { out += pattern[i]; continue; }
    // A lone "%" at the end of the pattern has no specifier, so the whole result is dropped.
    if (++i == pattern.size()) return std::nullopt;
    switch (pattern[i]) {
      case 'Y': {
        const std::string full = format_date(d);  // the year is all but "-MM-DD"
        // Cutting from the end works for a year of any width: "2024-03-05" has 10 bytes, of which
        // the first 4 are kept.
        out += full.substr(0, full.size() - 6);
        break;
      }
      // Adding 100 before the second remainder keeps the result in 0 to 99 even for a negative
      // year.
      case 'y': out += two(((d.year % 100) + 100) % 100); break;
      case 'C': out += two(d.year / 100); break;
      case 'm': out += two(d.month); break;
      case 'd': out += two(d.day); break;
      // Padded with a space where %d pads with a zero.
      case 'e': out += (d.day < 10 ? " " : "") + std::to_string(d.day); break;
      case 'B': out += kMonths[d.month - 1]; break;
      case 'b':
      case 'h': out += std::string(kMonths[d.month - 1]).substr(0, 3); break;
      case 'A': out += kWeekdays[weekday]; break;
      case 'a': out += std::string(kWeekdays[weekday]).substr(0, 3); break;
      // Zero-padded to three digits, so day 7 gives "007" and day 32 gives "032".
      case 'j': out += (yday < 100 ? (yday < 10 ? "00" : "0") : "") + std::to_string(yday); break;
      // Here Sunday is 7 and Monday 1, while %w below keeps Sunday as 0.
      case 'u': out += std::to_string(weekday == 0 ? 7 : weekday); break;
      case 'w': out += std::to_string(weekday); break;
      case 'F': out += format_date(d); break;
      case 'D': out += two(d.month) + "/" + two(d.day) + "/" + two(((d.year % 100) + 100) % 100); break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '%': out += '%'; break;
      // One unknown specifier discards the text built so far, so the row becomes NULL rather than
      // partly formatted.
      default: return std::nullopt;
    }
  }
  return out;
}

int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 counts as 0.
  return std::max<int64_t>(s.count(), 0);
}

std::optional<std::string> unix_seconds_text(int64_t s) {
  // Rounds down, so that times before 1970 fall on the earlier day: -1 gives day -1, and -86401
  // gives day -2. Adding 1 before negating keeps the smallest int64 from overflowing.
  const int64_t days = s >= 0 ? s / 86400 : -((-(s + 1)) / 86400) - 1;
  auto d = checked(civil_from_days(days));
  if (!d) return std::nullopt;
  // Rounding the day down leaves 0 to 86399 seconds here: for -1 it is -1 + 86400 = 86399, or
  // 23:59:59.
  return format_date_time(*d, s - days * 86400);
}

}  // namespace

// Cuts the field from its fixed byte position in "YYYY-MM-DD HH:MM:SS" and parses the digits. The
// library sets no argument count for these names, so the empty list is refused here.
Result<ArrayPtr> fn_date_field(const FunctionCall& call) {
  if (call.args.empty()) return invalid_input("{} requires 1 argument", call.name);
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  if (!t) return invalid_data("Date function requires string argument");
  size_t from = 0, len = 2;
  if (call.name == "YEAR") len = 4;
  else if (call.name == "MONTH") from = 5;
  else if (call.name == "DAY" || call.name == "DAYOFMONTH") from = 8;
  else if (call.name == "HOUR") from = 11;
  else if (call.name == "MINUTE") from = 14;
  else from = 17;
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r)) continue;
    const auto s = t->GetView(r);
    // A text too short for the field stays NULL, such as HOUR of "2024-01-15", which needs 13
    // bytes and has 10.
    if (s.size() < from + len) continue;
    // True at the end of the text or where a character starts. Both ends of the slice must pass,
    // so a multi-byte character is not split.
    auto boundary = [&](size_t i) { return i == s.size() || (uint8_t(s[i]) & 0xC0) != 0x80; };
    if (!boundary(from) || !boundary(from + len)) continue;
    out[size_t(r)] = parse_integer_text(s.substr(from, len));
  }
  return make_int64_array(out);
}

// Shortens the text with date_prefix: "2024-01-15 08:30:00" gives "2024-01-15". A NULL row stays
// NULL, as does one whose cut would split a character.
Result<ArrayPtr> fn_to_date(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  if (!t) return invalid_data("TO_DATE requires string argument");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r)
    if (t->IsValid(r))
      if (auto p = date_prefix(t->GetView(r))) out[size_t(r)] = std::string(*p);
  return make_string_array(out);
}

// Serves both names, told apart by call.name. The result is a date alone, because date_at drops
// the time of day.
Result<ArrayPtr> fn_date_add(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]);
  auto n = int64_array(args[1]);
  if (!t || !n) return invalid_data("DATE_ADD type error");
  const bool sub = call.name == "DATE_SUB";
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto d = date_at(*t, r);
    if (!d || n->IsNull(r)) continue;
    int64_t days;
    const int64_t delta = n->Value(r);
    // The builtins return true on overflow, and the range tests then do not run. Testing the day
    // number first means civil_from_days only sees representable days. DATE_SUB of "2024-03-01" by
    // 1 gives "2024-02-29".
    if ((sub ? __builtin_sub_overflow(days_from_civil(*d), delta, &days)
             : __builtin_add_overflow(days_from_civil(*d), delta, &days)) ||
        days < days_from_civil({kMinYear, 1, 1}) || days > days_from_civil({kMaxYear, 12, 31}))
      continue;
    out[size_t(r)] = format_date(civil_from_days(days));
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_add_months(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto t = text_array(args[0]);
  if (!t) return invalid_data("ADD_MONTHS requires a date string");
  auto n = int64_array(args[1]);
  if (!n) return invalid_data("ADD_MONTHS requires an integer month count");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto d = date_at(*t, r);
    if (!d || n->IsNull(r)) continue;
    // Month counts beyond the representable years leave the range anyway.
    const int64_t count = n->Value(r);
    // The bound also keeps the addition below from overflowing.
    if (count > 12 * (kMaxYear - kMinYear + 1) || count < -12 * (kMaxYear - kMinYear + 1)) continue;
    // Months are counted from zero across years. 2024-01-31 plus 1 gives 24289, which is year 2024
    // and month 24289 - 24288 + 1 = 2.
    const int64_t total = d->year * 12 + (d->month - 1) + count;
    // Rounds down for negative totals too: -1 gives year -1, and the next line then gives month
    // 12.
    const int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
    const int64_t month = total - year * 12 + 1;
    if (year < kMinYear || year > kMaxYear) continue;
    // The day is cut to the length of the target month, so 2024-01-31 plus one month gives
    // 2024-02-29.
    out[size_t(r)] = format_date({year, month, std::min(d->day, days_in_month(year, month))});
  }
  return make_string_array(out);
}

// First date minus second, in whole days: "2024-03-01" and "2024-02-28" give 2. Times of day do
// not count.
Result<ArrayPtr> fn_datediff(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto a = text_array(args[0]), b = text_array(args[1]);
  if (!a || !b) return invalid_data("DATEDIFF type error");
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto x = date_at(*a, r), y = date_at(*b, r);
    if (x && y) out[size_t(r)] = days_from_civil(*x) - days_from_civil(*y);
  }
  return make_int64_array(out);
}

// Whole months plus the day difference over a fixed 31. "2024-03-15" and "2024-01-31" give 2 -
// 16/31, about 1.48.
Result<ArrayPtr> fn_months_between(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto a = text_array(args[0]), b = text_array(args[1]);
  if (!a || !b) return invalid_data("MONTHS_BETWEEN requires date strings");
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto x = date_at(*a, r), y = date_at(*b, r);
    if (x && y)
      out[size_t(r)] = double((x->year - y->year) * 12 + (x->month - y->month)) + double(x->day - y->day) / 31.0;
  }
  return make_float64_array(out);
}

Result<ArrayPtr> fn_date_format(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto args, call.all_args());
  auto a = text_array(args[0]), p = text_array(args[1]);
  if (!a || !p) return invalid_data("DATE_FORMAT type error");
  TextRows out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto d = date_at(*a, r);
    // The pattern is read per row, so it may come from a column.
    if (d && p->IsValid(r)) out[size_t(r)] = format_with(*d, p->GetView(r));
  }
  return make_string_array(out);
}

Result<ArrayPtr> fn_from_unixtime(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto n = int64_array(x);
  if (!n) return invalid_data("FROM_UNIXTIME requires int argument");
  TextRows out(static_cast<size_t>(call.rows()));
  // Seconds that fall outside the supported years give NULL.
  for (int64_t r = 0; r < call.rows(); ++r)
    if (n->IsValid(r)) out[size_t(r)] = unix_seconds_text(n->Value(r));
  return make_string_array(out);
}

// Without arguments the clock is read once, so the rows of the batch share one value.
Result<ArrayPtr> fn_unix_timestamp(const FunctionCall& call) {
  if (call.args.empty())
    return make_int64_array(std::vector<std::optional<int64_t>>(static_cast<size_t>(call.rows()), now_seconds()));
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  auto t = text_array(x);
  if (!t) return invalid_data("UNIX_TIMESTAMP type error");
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (t->IsNull(r)) continue;
    const auto s = t->GetView(r);
    // "date time" (a "T" may stand for the space, keeping the time of day),
    // else the date alone at midnight.
    if (s.size() == 19 && (s[10] == ' ' || s[10] == 'T'))
      if (auto d = parse_ymd(s.substr(0, 10)))
        if (auto tod = parse_time_of_day_micros(s.substr(11))) {
          // The time is in microseconds, hence the division. "1970-01-02 00:01:00" gives 86400 +
          // 60 = 86460.
          out[size_t(r)] = days_from_civil(*d) * 86400 + *tod / 1000000;
          continue;
        }
    // Also reached by a 19-byte text whose time does not parse; it then counts as midnight of its
    // date.
    if (auto d = date_at(*t, r)) out[size_t(r)] = days_from_civil(*d) * 86400;
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_clock(const FunctionCall& call) {
  // The clock is read once per call, so the rows of a batch agree.
  auto text = unix_seconds_text(now_seconds());
  std::string v = text ? *text : std::string();
  if (call.name == "CURRENT_DATE") v = v.substr(0, 10);
  return make_string_array(TextRows(static_cast<size_t>(call.rows()), v));
}

}  // namespace zarn::query
