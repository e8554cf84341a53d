/*
 * Casts evaluated columns between types and parses literal texts into numbers, dates, timestamps
 * and packed vectors. A cast evaluates its operand, decodes any dictionary, then branches on the
 * target and on the Arrow type of the input. Null rows stay null, and the first value that does
 * not convert ends the cast with an error. Results are only Boolean, Int64, Float64 or String
 * arrays, so the narrower Int32 and Float32 are enforced by checking or rounding values, not by
 * the array type. The text parsers answer an empty optional on failure, and their callers turn
 * that into errors where needed.
 */
#include "query/executor/expressions/cast.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/ascii.h"
#include "query/executor/expressions/arithmetic.h"
#include "query/executor/expressions/civil_date.h"
#include "query/executor/expressions/evaluator.h"

namespace zarn::query {

using storage::DataType;

namespace {

// The casts here pass only the integer and float targets; BOOL and STRING write their names
// directly in their messages.
std::string_view target_name(DataType t) {
  switch (t) {
    case DataType::Bool: return "BOOL";
    case DataType::Int32: return "INT32";
    case DataType::Int64: return "INT64";
    case DataType::Float32: return "FLOAT32";
    case DataType::Float64: return "FLOAT64";
    default: return "STRING";
  }
}

// The integer a double truncates to, when the target holds it (NaN and the
// infinities fit none).
std::optional<int64_t> truncated(double d, DataType target) {
  // Fractions truncate toward zero: the open bounds are the first values
  // that truncate out of range.
  const double high = target == DataType::Int32 ? 2147483648.0 : 9223372036854775808.0;
  // For Int32, -2147483648.9 is accepted because it truncates to -2147483648. Near -2^63 doubles
  // are 2048 apart, so the Int64 bound is the next double below -2^63, which keeps -2^63 itself in
  // range.
  const double low = target == DataType::Int32 ? -2147483649.0 : -9223372036854777856.0;
  // The comparisons are negated so that NaN, for which both are false, is refused. The conversion
  // below is undefined in C++ for values out of range, so this test must come first.
  if (!(d > low) || !(d < high)) return std::nullopt;
  return int64_t(d);
}

// The nearest Float32 of a double, widened back: expressions carry Float32
// values as Float64. A finite value past the Float32 range is no Float32
// value (it would become an infinity): nothing. NaN and the infinities stay.
std::optional<double> nearest_float32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest Float32 and 2^128: below it a value rounds
  // to a finite Float32.
  constexpr double kFirstOverflow = 0x1.ffffffp127;
  // The halfway point itself is refused, since a tie would round to the even neighbour, 2^128,
  // which Float32 cannot hold.
  if (std::isfinite(d) && std::fabs(d) >= kFirstOverflow) return std::nullopt;
  // Finite values just past the maximum, such as 3.4028235e38, round down to it with their sign
  // kept. Only an infinity takes the other branch, as NaN fails the comparison and goes through
  // the conversion below.
  if (std::fabs(d) > kMax) return std::isfinite(d) ? std::copysign(kMax, d) : d;
  // The round trip through float drops the extra precision: 0.1 comes back as about 0.10000000149.
  return double(float(d));
}

bool fits(int64_t v, DataType target) {
  return target != DataType::Int32 || (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max());
}

// Runs a parser over each non-null text. The parser's return type picks the output: optional Int64
// values build an Int64 array, otherwise a Float64 array is built.
template <class F>
Result<ArrayPtr> per_text(const arrow::StringArray& a, DataType target, F convert) {
  using T = std::invoke_result_t<F, std::string_view>;
  std::vector<T> out(static_cast<size_t>(a.length()));
  for (int64_t i = 0; i < a.length(); ++i) {
    // The slot keeps its empty optional, which the array builder turns into NULL.
    if (a.IsNull(i)) continue;
    auto v = convert(a.GetView(i));
    if (!v) return invalid_data("Invalid cast to {} for value '{}'", target_name(target), a.GetView(i));
    out[size_t(i)] = v;
  }
  if constexpr (std::is_same_v<T, std::optional<int64_t>>) return make_int64_array(out);
  else return make_float64_array(out);
}

}  // namespace

// The whole text has to match, so " true" with a leading space and the empty text give nothing.
std::optional<bool> text_bool(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "1" || t == "t" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "f" || t == "no" || t == "false") return false;
  return std::nullopt;
}

std::optional<int64_t> parse_integer_text(std::string_view s) {
  std::string_view body = s;
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // The sizes differ only when a plus was removed, so this refuses "+-5", which from_chars would
  // otherwise read as -5.
  if (body.size() != s.size() && !body.empty() && body[0] == '-') return std::nullopt;
  if (body.empty() || body[0] == '+' || (body[0] == '-' && body.size() == 1)) return std::nullopt;
  int64_t v;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // Both tests are needed: "9223372036854775808" sets an error code, while "12a" parses as 12 and
  // is caught only because the end pointer stops before the "a".
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// Follows parse_integer_text, but a minus is refused outright, even for "-0".
std::optional<uint64_t> parse_unsigned_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.size() != s.size() && !body.empty() && body[0] == '-') return std::nullopt;
  // from_chars also reads the form "nan(...)", so a parenthesis anywhere is refused to leave only
  // the plain "nan".
  if (body.empty() || body[0] == '+' || body.find('(') != std::string_view::npos) return std::nullopt;
  double v;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // On this error from_chars leaves v unset, so strtod supplies the value: "1e400" gives infinity
  // and "1e-400" gives zero. strtod needs a terminated string, hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: the nearest value is an infinity or zero.
    errno = 0;
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  // The end pointer is set even when the value was out of range, so "1e400x" is still refused
  // here.
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// Text after the first ten bytes is not examined. An impossible date such as "2024-13-01" falls
// through to the integer parser, which stops at the first inner dash and gives nothing.
std::optional<int64_t> parse_date_to_days(std::string_view text) {
  if (auto d = leading_iso_date(text)) return days_from_civil(*d);
  return parse_integer_text(text);
}

std::optional<int64_t> parse_timestamp_micros(std::string_view text) {
  if (auto date = leading_iso_date(text)) {
    const int64_t day = days_from_civil(*date);
    // leading_iso_date guarantees at least ten bytes, so once this case is gone text[10] exists.
    if (text.size() == 10) return day * 86400 * 1000000;
    if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
    auto t = parse_time_of_day_micros(text.substr(11));
    // Once a date has been read, a bad time fails the whole text; the plain number form is not
    // tried.
    if (!t) return std::nullopt;
    // "1970-01-02 00:00:01" gives 86400000000 + 1000000 = 86401000000. Four-digit years keep the
    // product well inside Int64.
    return day * 86400 * 1000000 + *t;
  }
  return parse_integer_text(text);
}

Result<int64_t> date_text_to_days(std::string_view text) {
  if (auto d = parse_date_to_days(text)) return *d;
  return invalid_input("Invalid date value '{}'", text);
}

Result<int64_t> timestamp_text_to_micros(std::string_view text) {
  if (auto t = parse_timestamp_micros(text)) return *t;
  return invalid_input("Invalid timestamp value '{}'", text);
}

std::optional<std::vector<uint8_t>> parse_vector_text(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  // The length test keeps a lone "[" or "]" from being examined as a pair.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string_view inner = trim(text.substr(1, text.size() - 2));
  std::vector<uint8_t> out;
  // "[]" is a valid list of no numbers: it gives an empty byte vector, which differs from the
  // empty optional of a parse failure.
  if (inner.empty()) return out;
  while (true) {
    size_t comma = inner.find(',');
    // Without a comma the count is npos, so the piece is all that remains. An empty piece, as in
    // "[1,]" or "[1,,2]", does not parse and fails the list.
    auto piece = trim(inner.substr(0, comma));
    auto v = parse_float_text(piece);
    if (!v) return std::nullopt;
    float f = float(*v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Shifting the bit pattern fixes the byte order whatever the host's: 1.0 is 0x3F800000 and is
    // stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out.push_back(uint8_t(bits >> (8 * b)));
    if (comma == std::string_view::npos) break;
    inner = inner.substr(comma + 1);
  }
  return out;
}

// An input type that the target does not take is refused before any row is read, so such a cast
// fails even on an empty batch. An input that already has the wanted array type is returned as the
// same array, not copied.
Result<ArrayPtr> evaluate_cast(const arrow::RecordBatch& batch, const sql::SqlExpr& operand, DataType target) {
  ZARN_ASSIGN_OR_RETURN(auto in, evaluate_expr(batch, operand));
  // A dictionary-encoded text casts exactly as the plain text.
  ZARN_ASSIGN_OR_RETURN(in, decode_dictionary(in));
  const auto kind = in->type_id();
  const int64_t n = in->length();
  switch (target) {
    case DataType::Bool:
      if (kind == arrow::Type::BOOL) return in;
      if (kind == arrow::Type::INT64) {
        const auto& a = static_cast<const arrow::Int64Array&>(*in);
        std::vector<uint8_t> out(static_cast<size_t>(n)), valid(static_cast<size_t>(n));
        // Value is read for null rows too; whatever the slot holds is masked by the valid byte.
        for (int64_t i = 0; i < n; ++i) valid[size_t(i)] = a.IsValid(i), out[size_t(i)] = a.Value(i) != 0;
        return ArrayPtr(make_bool_array(out, &valid));
      }
      if (kind == arrow::Type::STRING) {
        const auto& a = static_cast<const arrow::StringArray&>(*in);
        // Both vectors start at zero, so skipping a null row is enough to leave it marked invalid.
        std::vector<uint8_t> out(static_cast<size_t>(n)), valid(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
          if (a.IsNull(i)) continue;
          auto b = text_bool(a.GetView(i));
          if (!b) return invalid_data("Invalid cast to BOOL for value '{}'", a.GetView(i));
          valid[size_t(i)] = 1;
          out[size_t(i)] = *b;
        }
        return ArrayPtr(make_bool_array(out, &valid));
      }
      return invalid_data("Cannot cast to BOOL");
    case DataType::Int32:
    case DataType::Int64:
      // A value the target cannot hold is an error, never a clamped or
      // wrapped number.
      if (kind == arrow::Type::INT64) {
        const auto& a = static_cast<const arrow::Int64Array&>(*in);
        // Only an Int32 target can fail here. Rows are just checked, and the input array itself is
        // the answer.
        for (int64_t i = 0; i < n; ++i)
          if (a.IsValid(i) && !fits(a.Value(i), target))
            return invalid_data("Invalid cast to {} for value '{}'", target_name(target), a.Value(i));
        return in;
      }
      if (kind == arrow::Type::DOUBLE) {
        const auto& a = static_cast<const arrow::DoubleArray&>(*in);
        std::vector<std::optional<int64_t>> out(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
          if (!a.IsValid(i)) continue;
          out[size_t(i)] = truncated(a.Value(i), target);
          if (!out[size_t(i)])
            return invalid_data("Invalid cast to {} for value '{}'", target_name(target), float_text(a.Value(i)));
        }
        return make_int64_array(out);
      }
      if (kind == arrow::Type::STRING)
        return per_text(static_cast<const arrow::StringArray&>(*in), target, [&](std::string_view t) {
          // The range test sits inside the parser, so "3000000000" cast to INT32 fails like
          // unparsable text and the error quotes the text itself.
          auto v = parse_integer_text(t);
          return v && fits(*v, target) ? v : std::nullopt;
        });
      return invalid_data("Cannot cast to {}", target_name(target));
    case DataType::Float64:
      if (kind == arrow::Type::DOUBLE) return in;
      if (kind == arrow::Type::INT64) {
        const auto& a = static_cast<const arrow::Int64Array&>(*in);
        std::vector<std::optional<double>> out(static_cast<size_t>(n));
        // This conversion cannot fail, but integers beyond 2^53 in magnitude may round to a nearby
        // double: 9007199254740993 becomes 9007199254740992.
        for (int64_t i = 0; i < n; ++i)
          if (a.IsValid(i)) out[size_t(i)] = double(a.Value(i));
        return make_float64_array(out);
      }
      if (kind == arrow::Type::STRING)
        return per_text(static_cast<const arrow::StringArray&>(*in), target, parse_float_text);
      return invalid_data("Cannot cast to FLOAT64");
    case DataType::Float32: {
      if (kind == arrow::Type::STRING)
        return per_text(static_cast<const arrow::StringArray&>(*in), target, [](std::string_view t) {
          auto v = parse_float_text(t);
          return v ? nearest_float32(*v) : std::nullopt;
        });
      if (kind != arrow::Type::INT64 && kind != arrow::Type::DOUBLE) return invalid_data("Cannot cast to FLOAT32");
      // Integers and doubles share the loop below once widened, and widening keeps the nulls.
      ZARN_ASSIGN_OR_RETURN(auto wide, to_float64_array(in));
      const auto& a = static_cast<const arrow::DoubleArray&>(*wide);
      std::vector<std::optional<double>> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        if (!a.IsValid(i)) continue;
        // An empty result here means a finite value too large for Float32, since null rows were
        // skipped above.
        out[size_t(i)] = nearest_float32(a.Value(i));
        if (!out[size_t(i)]) return invalid_data("Invalid cast to FLOAT32 for value '{}'", float_text(a.Value(i)));
      }
      return make_float64_array(out);
    }
    case DataType::String: {
      if (kind == arrow::Type::STRING) return in;
      // Booleans end up here too: they have no cast to STRING.
      if (kind != arrow::Type::INT64 && kind != arrow::Type::DOUBLE) return invalid_data("Cannot cast to STRING");
      std::vector<std::optional<std::string>> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        if (in->IsNull(i)) continue;
        // The test above left only two types, so anything that is not Int64 is a Double.
        out[size_t(i)] = kind == arrow::Type::INT64
                             ? std::to_string(static_cast<const arrow::Int64Array&>(*in).Value(i))
                             : float_text(static_cast<const arrow::DoubleArray&>(*in).Value(i));
      }
      return make_string_array(out);
    }
    default:
      return unsupported("CAST to {} not supported", storage::data_type_name(target));
  }
}

}  // namespace zarn::query
