/*
 * Reduces a constant expression tree to a single Value, or to a parse error when a part of it is
 * not constant or not supported. fold_default_expr picks a folder by node kind, and the folders
 * for operators, functions and casts call back into it for their operands, so evaluation runs
 * bottom-up and the first error ends it. Casts and UNIX_TIMESTAMP hand strings to the date and
 * timestamp readers, which share one cursor moving through the text. Nothing is kept between
 * calls; arguments and results carry all the data.
 */
#include "query/sql_parser/default_fold.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "query/sql_parser/text_utils.h"
#include "query/sql_parser/tokenizer.h"

namespace zarn::sql {

using E = SqlExpr;
using data::ValueKind;

namespace {

// Timestamps count microseconds and dates count days, so this is the factor between the two. Its
// value, 86,400,000,000, does not fit in 32 bits, hence the LL operands.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

Error unsupported_expression() {
  return parse_error("Unsupported DEFAULT expression; only row-independent constant expressions are allowed");
}

bool is_integer_kind(const Value& v) { return v.is_integer(); }
bool is_numeric(const Value& v) { return v.is_integer() || v.is_float(); }

// The integer payload of integer kinds, Timestamp and Date; false for a
// UInt64 above the largest Int64 and for every other kind.
bool integer_payload(const Value& v, int64_t* out) {
  switch (v.kind()) {
    case ValueKind::Int8: *out = v.as_int8(); return true;
    case ValueKind::Int16: *out = v.as_int16(); return true;
    case ValueKind::Int32: *out = v.as_int32(); return true;
    case ValueKind::Int64: *out = v.as_int64(); return true;
    case ValueKind::UInt8: *out = v.as_uint8(); return true;
    case ValueKind::UInt16: *out = v.as_uint16(); return true;
    case ValueKind::UInt32: *out = v.as_uint32(); return true;
    case ValueKind::UInt64:
      // Tested before the conversion, because a larger value would come out negative:
      // 9223372036854775808 would turn into the smallest Int64.
      if (v.as_uint64() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
      *out = int64_t(v.as_uint64());
      return true;
    case ValueKind::Timestamp: *out = v.as_timestamp(); return true;
    case ValueKind::Date: *out = v.as_date(); return true;
    default: return false;
  }
}

// Numeric kinds as a 64-bit float (UInt64 as unsigned).
double numeric_as_double(const Value& v) {
  switch (v.kind()) {
    case ValueKind::UInt64: return double(v.as_uint64());
    case ValueKind::Float32: return double(v.as_float32());
    case ValueKind::Float64: return v.as_float64();
    default: {
      int64_t i = 0;
      // The returned flag can be ignored: callers test is_numeric first, and UInt64, the one
      // integer kind integer_payload may refuse, has its own case above.
      integer_payload(v, &i);
      return double(i);
    }
  }
}

int64_t wrapping(uint64_t v) { return int64_t(v); }

// Both sides are folded first, so an error inside an operand is reported ahead of a bad operator.
// Integer arithmetic needs two operands of exactly Int64; Int32 with Int32, or Int64 with Float64,
// is computed in Float64.
Result<Value> fold_binary(const E::BinaryOp& b) {
  ZARN_ASSIGN_OR_RETURN(Value left, fold_default_expr(*b.left));
  ZARN_ASSIGN_OR_RETURN(Value right, fold_default_expr(*b.right));
  if (!is_numeric(left) || !is_numeric(right)) return parse_error("DEFAULT binary expression requires numeric operands");
  const bool both_int64 = left.kind() == ValueKind::Int64 && right.kind() == ValueKind::Int64;
  switch (b.op) {
    case BinaryOperator::Add:
    case BinaryOperator::Sub:
    case BinaryOperator::Mul: {
      if (both_int64) {
        // Signed overflow is undefined in C++, so the operation runs on unsigned values, where it
        // wraps modulo 2^64: the largest Int64 plus 1 gives the smallest.
        const uint64_t x = uint64_t(left.as_int64()), y = uint64_t(right.as_int64());
        const uint64_t r = b.op == BinaryOperator::Add ? x + y : b.op == BinaryOperator::Sub ? x - y : x * y;
        return Value::int64(wrapping(r));
      }
      const double x = numeric_as_double(left), y = numeric_as_double(right);
      return Value::float64(b.op == BinaryOperator::Add ? x + y : b.op == BinaryOperator::Sub ? x - y : x * y);
    }
    case BinaryOperator::Div: {
      // Division yields Float64 even for two integers: 7 / 2 is 3.5 and 4 / 2 is 2.0. The zero
      // test also catches -0.0, which compares equal to 0.
      const double divisor = numeric_as_double(right);
      if (divisor == 0) return parse_error("DEFAULT expression division by zero");
      return Value::float64(numeric_as_double(left) / divisor);
    }
    case BinaryOperator::Mod: {
      if (!both_int64) return parse_error("DEFAULT modulo requires integer operands");
      const int64_t x = left.as_int64(), y = right.as_int64();
      if (y == 0) return parse_error("DEFAULT expression modulo by zero");
      if (y == -1) return Value::int64(0);  // also the smallest Int64 % -1
      // The remainder takes the sign of the left operand: -7 % 3 gives -1.
      return Value::int64(x % y);
    }
    default:
      return parse_error("DEFAULT expression only supports arithmetic operators");
  }
}

// Not is refused before its operand is folded, so that error wins over one inside the operand.
// Minus keeps the kind and takes Int64 and Float64 alone.
Result<Value> fold_unary(const E::UnaryOp& u) {
  if (u.op == UnaryOperator::Not) return unsupported_expression();
  ZARN_ASSIGN_OR_RETURN(Value v, fold_default_expr(*u.expr));
  // Subtracting from zero in unsigned arithmetic keeps the smallest Int64 well defined; it negates
  // to itself.
  if (v.kind() == ValueKind::Int64) return Value::int64(wrapping(0ULL - uint64_t(v.as_int64())));
  if (v.kind() == ValueKind::Float64) return Value::float64(-v.as_float64());
  return parse_error(format("DEFAULT unary minus requires numeric literal, got {}", v.debug()));
}

// Arguments are folded before the name is looked at, so a bad argument is reported ahead of an
// unknown function. Names match in any letter case. A known name with the wrong number of
// arguments matches no branch and ends in the final error, which is also how UNIX_TIMESTAMP()
// without an argument, a clock reading, is turned away.
Result<Value> fold_function(const E::Function& f) {
  std::vector<Value> args;
  for (const auto& a : f.args) {
    ZARN_ASSIGN_OR_RETURN(Value v, fold_default_expr(a));
    args.push_back(std::move(v));
  }
  const std::string name = ascii_upper(f.name);
  if (name == "ABS" && args.size() == 1) {
    const Value& v = args[0];
    if (v.kind() == ValueKind::Int64) {
      const int64_t i = v.as_int64();
      return Value::int64(i < 0 ? wrapping(0ULL - uint64_t(i)) : i);
    }
    if (v.kind() == ValueKind::Float64) return Value::float64(std::fabs(v.as_float64()));
    return parse_error("ABS() in DEFAULT requires numeric argument");
  }
  if ((name == "LOWER" || name == "LCASE") && args.size() == 1) return Value::string(unicode_lower(args[0].fmt()));
  if ((name == "UPPER" || name == "UCASE") && args.size() == 1) return Value::string(unicode_upper(args[0].fmt()));
  // Takes any number of arguments of any kind and joins their text forms in order.
  if (name == "CONCAT") {
    std::string out;
    for (const auto& a : args) a.append_fmt(out);
    return Value::string(std::move(out));
  }
  if (name == "UNIX_TIMESTAMP" && args.size() == 1) {
    if (args[0].kind() != ValueKind::String) return parse_error("UNIX_TIMESTAMP() in DEFAULT requires a string argument");
    ZARN_ASSIGN_OR_RETURN(int64_t seconds, default_unix_timestamp_text(args[0].as_string()));
    return Value::int64(seconds);
  }
  return parse_error(format("Unsupported function '{}' in DEFAULT expression", f.name));
}

// +/- then digits, nothing else, within the Int64 range.
bool parse_integer_text(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  // One sign at most is dropped, so "+-5" fails in the digit loop and a lone "-" fails the empty
  // test.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // std::from_chars accepts a leading minus but not a plus, so the plus is cut off here. Reading
  // s[0] needs a non-empty text, which the test on digits has ensured.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  // A number outside the range sets r.ec, so "9223372036854775808" is refused rather than clamped.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Built-in division truncates toward zero, so the quotient is lowered by one when there is a
// remainder and the signs differ. For a = -1 and b = 86400000000 the plain quotient is 0 and the
// result is -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Result<Value> fold_cast(const E::Cast& c) {
  ZARN_ASSIGN_OR_RETURN(Value v, fold_default_expr(*c.expr));
  int64_t i = 0;
  switch (c.data_type) {
    case DataType::Bool: {
      if (v.kind() == ValueKind::Bool) return v;
      if (v.kind() == ValueKind::String) {
        // Any other text, such as "no" or "2", gives false rather than an error.
        const std::string s = ascii_lower(v.as_string());
        return Value::boolean(s == "1" || s == "t" || s == "yes" || s == "true");
      }
      return Value::boolean(integer_payload(v, &i) && i != 0);
    }
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::UInt64: {
      // Every integer target produces an Int64 value, whatever its width: CAST(300 AS Int8) folds
      // to Int64 300. Dates and timestamps pass through as their day or microsecond count.
      if (integer_payload(v, &i)) return Value::int64(i);
      if (v.kind() == ValueKind::String && parse_integer_text(v.as_string(), &i)) return Value::int64(i);
      return parse_error("Invalid DEFAULT integer cast");
    }
    case DataType::Float32:
    case DataType::Float64: {
      if (is_numeric(v)) return Value::float64(numeric_as_double(v));
      // strtod gives 0 for text it cannot read, so reads_as_float has to accept the string first.
      if (v.kind() == ValueKind::String && reads_as_float(v.as_string()))
        return Value::float64(std::strtod(v.as_string().c_str(), nullptr));
      return parse_error("Invalid DEFAULT float cast");
    }
    case DataType::String:
      return Value::string(v.fmt());
    case DataType::Timestamp: {
      // A Date converts by whole days, so the instant stays the same.
      if (v.kind() == ValueKind::Date) return Value::timestamp(int64_t(v.as_date()) * kMicrosPerDay);
      if (v.kind() == ValueKind::String) {
        ZARN_ASSIGN_OR_RETURN(int64_t micros, default_value_timestamp_text(v.as_string()));
        return Value::timestamp(micros);
      }
      // An integer is taken as a count of microseconds. A UInt64 too large for Int64 drops through
      // to the error below.
      if (is_integer_kind(v) || v.kind() == ValueKind::Timestamp) {
        if (integer_payload(v, &i)) return Value::timestamp(i);
      }
      return parse_error("Invalid DEFAULT TIMESTAMP cast");
    }
    case DataType::Date: {
      switch (v.kind()) {
        case ValueKind::Int8: case ValueKind::Int16: case ValueKind::Int32:
        case ValueKind::UInt8: case ValueKind::UInt16: case ValueKind::UInt32:
        case ValueKind::Int64: case ValueKind::UInt64:
          // An integer is taken as a day count, of which the low 32 bits are kept: 4294967297
          // becomes day 1.
          if (integer_payload(v, &i)) return Value::date(int32_t(uint32_t(uint64_t(i))));
          break;
        case ValueKind::Date: return v;
        // Flooring puts instants before 1970 on the right day: -1 microsecond is day -1,
        // 1969-12-31, where truncation would give day 0.
        case ValueKind::Timestamp: return Value::date(int32_t(floor_div(v.as_timestamp(), kMicrosPerDay)));
        case ValueKind::String: {
          ZARN_ASSIGN_OR_RETURN(int32_t days, default_value_date_text(v.as_string()));
          return Value::date(days);
        }
        default: break;
      }
      return parse_error("Invalid DEFAULT DATE cast");
    }
    default:
      return parse_error(format("Unsupported DEFAULT cast target: {}", storage::data_type_name(c.data_type)));
  }
}

// Reads a run of 1..max_digits ASCII digits.
bool read_digits(std::string_view s, size_t& i, size_t max_digits, int64_t* out) {
  // Stops after max_digits and leaves further digits unread, so the caller's check for a separator
  // or the end fails on them. The small limits callers pass also keep v from overflowing.
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_digits) v = v * 10 + (s[i++] - '0');
  *out = v;
  return i > start;
}

// Y-m-d (year with an optional sign) starting at i; days since 1970-01-01.
bool read_date(std::string_view s, size_t& i, int64_t* days) {
  bool negative = false;
  // Each s[i++] both tests a character and steps past it, so the order of these conditions is the
  // grammar. On failure i stays where reading stopped. One-digit months and days are accepted, as
  // in "2024-1-5".
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t year, month, day;
  if (!read_digits(s, i, 6, &year)) return false;
  if (i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, &month)) return false;
  if (i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, &day)) return false;
  if (negative) year = -year;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(int(year)), std::chrono::month(unsigned(month)),
                           std::chrono::day(unsigned(day))};
  // Rejects dates that do not exist, such as month 0, month 13 or February 30, before the
  // conversion to days.
  if (!ymd.ok()) return false;
  *days = sys_days(ymd).time_since_epoch().count();
  return true;
}

// "Y-m-d H:M:S" with an optional ".fraction" when `fraction` is allowed.
bool read_timestamp(std::string_view s, bool fraction, int64_t* micros) {
  size_t i = 0;
  int64_t days, h, m, sec, frac = 0;
  if (!read_date(s, i, &days)) return false;
  if (i >= s.size() || s[i++] != ' ') return false;
  if (!read_digits(s, i, 2, &h) || i >= s.size() || s[i++] != ':') return false;
  if (!read_digits(s, i, 2, &m) || i >= s.size() || s[i++] != ':') return false;
  if (!read_digits(s, i, 2, &sec)) return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  if (fraction && i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the sixth are consumed but dropped, so the fraction is truncated to
      // microseconds.
      if (i - start < 6) frac = frac * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return false;
    // Scales a short fraction up to microseconds: ".5" gives frac = 5 and n = 1, and five
    // multiplications make it 500000.
    for (size_t n = i - start; n < 6; ++n) frac *= 10;
  }
  // Leftover text fails the read. With `fraction` off, that includes a "." after the seconds.
  if (i != s.size()) return false;
  *micros = (days * 86400 + h * 3600 + m * 60 + sec) * 1000000 + frac;
  return true;
}

}  // namespace

Result<int32_t> default_value_date_text(std::string_view text) {
  // Just the first 10 bytes count, and they must be a date in full: "2024-01-15T10:30" reads as
  // 2024-01-15, while "2024-1-5 10:30" is cut to "2024-1-5 1" and refused.
  std::string_view head = text.substr(0, std::min<size_t>(10, text.size()));
  size_t i = 0;
  int64_t days = 0;
  // A cut inside a multi-byte character cannot read as a date either.
  if (!read_date(head, i, &days) || i != head.size()) return parse_error("Invalid DEFAULT DATE literal");
  return int32_t(days);
}

Result<int64_t> default_value_timestamp_text(std::string_view text) {
  int64_t micros = 0;
  // A text that is no full timestamp falls back to its leading date and gives midnight of that
  // day.
  if (read_timestamp(text, true, &micros) || read_timestamp(text, false, &micros)) return micros;
  ZARN_ASSIGN_OR_RETURN(int32_t days, default_value_date_text(text));
  return int64_t(days) * kMicrosPerDay;
}

Result<int64_t> default_unix_timestamp_text(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(int64_t micros, default_value_timestamp_text(text));
  // Unlike the floored Date cast, "1969-12-31 23:59:59.5" is -500000 microseconds and gives 0
  // here, not -1.
  return micros / 1000000;
}

// Parentheses are peeled off in a loop, then the node kind decides. Columns and subqueries are
// tested separately so that each gets its own message; kinds that match nothing end in the general
// error.
Result<Value> fold_default_expr(const SqlExpr& expr) {
  const E* e = &expr;
  while (const auto* paren = e->as<E::Paren>()) e = &*paren->expr;
  if (const auto* c = e->as<E::Column>())
    return parse_error(format("DEFAULT expression cannot reference column '{}'", c->name));
  if (const auto* l = e->as<E::Literal>()) return l->value;
  if (e->is<E::InSubquery>() || e->is<E::ExistsSubquery>() || e->is<E::ScalarSubquery>())
    return parse_error("DEFAULT expression cannot contain subqueries");
  if (const auto* b = e->as<E::BinaryOp>()) return fold_binary(*b);
  if (const auto* u = e->as<E::UnaryOp>()) return fold_unary(*u);
  if (const auto* f = e->as<E::Function>()) return fold_function(*f);
  if (const auto* c = e->as<E::Cast>()) return fold_cast(*c);
  return unsupported_expression();
}

}  // namespace zarn::sql
