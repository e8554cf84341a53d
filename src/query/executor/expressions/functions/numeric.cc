/*
 * Computes numeric SQL functions over whole argument arrays, one result per row, with a null
 * operand giving a null result. Functions that go through numeric_map pick an Int64 or a Float64
 * path by the argument's array type and keep that type in the result; those that read rows through
 * number_at return Float64. Several entry points serve more than one SQL name and choose the
 * operation by comparing call.name, with the last choice taken for any name not tested.
 */
#include "query/executor/expressions/functions/numeric.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace zarn::query {

namespace {

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// `f` sees valid values only and cannot report an error, so a caller must rule out failing inputs
// beforehand, as fn_abs does.
template <class F>
ArrayPtr map_int(const arrow::Int64Array& a, F f) {
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(a.length()));
  for (int64_t r = 0; r < a.length(); ++r)
    if (a.IsValid(r)) out[size_t(r)] = f(a.Value(r));
  return make_int64_array(out);
}

template <class F>
ArrayPtr map_float(const arrow::DoubleArray& a, F f) {
  std::vector<std::optional<double>> out(static_cast<size_t>(a.length()));
  for (int64_t r = 0; r < a.length(); ++r)
    if (a.IsValid(r)) out[size_t(r)] = f(a.Value(r));
  return make_float64_array(out);
}

// Both kinds of numeric argument, or the function's kind error.
template <class IntF, class FloatF>
Result<ArrayPtr> numeric_map(const ArrayPtr& x, std::string_view message, IntF on_int, FloatF on_float) {
  // The array type decides the path for the whole batch, and an argument of any other type is an
  // error even if its rows are all null.
  if (auto i = int64_array(x)) return on_int(*i);
  if (auto f = float64_array(x)) return on_float(*f);
  return invalid_data("{}", message);
}

std::string requires_numeric(const FunctionCall& call) { return call.name + " requires numeric argument"; }

// Raises 10 by repeated squaring. For digits = 5, binary 101, the result takes 10 and then 10^4,
// giving 10^5; for -2 it is 1 / 100. The exponent is widened before negation because the smallest
// int32 has no positive counterpart in 32 bits.
double pow10(int32_t digits) {
  double base = 10, result = 1;
  uint64_t e = digits < 0 ? uint64_t(-int64_t(digits)) : uint64_t(digits);
  while (e) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return digits < 0 ? 1 / result : result;
}

}  // namespace

Result<ArrayPtr> fn_abs(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  // The smallest Int64 has no absolute value in 64 bits: an overflow error,
  // as its negation is.
  if (auto i = int64_array(x))
    for (int64_t r = 0; r < i->length(); ++r)
      if (i->IsValid(r) && i->Value(r) == kMinInt64) return invalid_data("ABS: integer overflow");
  // The scan above has ruled out the smallest Int64, so -v cannot overflow here.
  return numeric_map(
      x, requires_numeric(call),
      [](const arrow::Int64Array& a) { return map_int(a, [](int64_t v) { return v >= 0 ? v : -v; }); },
      [](const arrow::DoubleArray& a) { return map_float(a, [](double v) { return std::fabs(v); }); });
}

// An integer argument keeps an integer result with the fraction cut off, so 10 gives 3. A negative
// float gives NaN, a value, where a negative integer gives NULL.
Result<ArrayPtr> fn_sqrt(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  return numeric_map(
      x, requires_numeric(call),
      [](const arrow::Int64Array& a) {
        // A negative integer has no square root: NULL, as SQL gives it (an
        // Int64 result has no NaN).
        std::vector<std::optional<int64_t>> out(static_cast<size_t>(a.length()));
        for (int64_t r = 0; r < a.length(); ++r)
          if (a.IsValid(r) && a.Value(r) >= 0) out[size_t(r)] = int64_t(std::sqrt(double(a.Value(r))));
        return make_int64_array(out);
      },
      [](const arrow::DoubleArray& a) { return map_float(a, [](double v) { return std::sqrt(v); }); });
}

// Integers are already whole, so the argument array itself is returned for them.
Result<ArrayPtr> fn_ceil_floor(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  const bool floor = call.name == "FLOOR";
  return numeric_map(
      x, requires_numeric(call), [&](const arrow::Int64Array&) { return x; },
      [&](const arrow::DoubleArray& a) {
        return map_float(a, [&](double v) { return floor ? std::floor(v) : std::ceil(v); });
      });
}

Result<ArrayPtr> fn_round_truncate(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  int32_t digits = 0;
  if (call.args.size() > 1) {
    ZARN_ASSIGN_OR_RETURN(auto d, call.arg(1));
    // One digit count, read from the first row, serves the whole batch. A null or non-integer
    // count leaves it at 0.
    if (auto di = int64_array(d); di && di->length() > 0 && di->IsValid(0)) digits = int32_t(uint32_t(di->Value(0)));
  }
  const double factor = call.args.size() > 1 ? pow10(digits) : 1.0;
  const bool round = call.name == "ROUND";
  if (int64_array(x)) return x;
  // Scales, drops the fraction and scales back. For 2.75 with one digit, 27.5 becomes 28 under
  // ROUND and 27 under TRUNCATE, giving 2.8 and 2.7. std::round takes halves away from zero, so
  // -2.5 becomes -3.
  if (auto f = float64_array(x))
    return map_float(*f, [&](double v) { return (round ? std::round(v * factor) : std::trunc(v * factor)) / factor; });
  return invalid_data(round ? "ROUND requires numeric argument" : "TRUNCATE requires numeric");
}

// The difference of the two comparisons is 1, 0 or -1, and 0 for NaN, where both are false. An
// argument that is not numeric gives NULL rows, not an error.
Result<ArrayPtr> fn_sign(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (x->IsNull(r)) continue;
    if (auto i = int64_array(x)) out[size_t(r)] = (i->Value(r) > 0) - (i->Value(r) < 0);
    else if (auto f = float64_array(x)) out[size_t(r)] = (f->Value(r) > 0) - (f->Value(r) < 0);
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_unary_math(const FunctionCall& call) {
  if (call.args.empty()) return invalid_input("{} requires 1 argument", call.name);
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(0));
  double (*f)(double) = nullptr;
  const std::string& n = call.name;
  // std::log gives minus infinity for 0; this flag makes zero, negatives and NaN alike come out as
  // NaN in the loop below.
  const bool log_family = n == "LN" || n == "LOG" || n == "LOG10" || n == "LOG2";
  if (n == "LN" || n == "LOG") f = [](double v) { return std::log(v); };
  else if (n == "LOG10") f = [](double v) { return std::log10(v); };
  else if (n == "LOG2") f = [](double v) { return std::log2(v); };
  else if (n == "EXP") f = [](double v) { return std::exp(v); };
  else if (n == "SIN") f = [](double v) { return std::sin(v); };
  else if (n == "COS") f = [](double v) { return std::cos(v); };
  else if (n == "TAN") f = [](double v) { return std::tan(v); };
  else if (n == "ASIN") f = [](double v) { return std::asin(v); };
  else if (n == "ACOS") f = [](double v) { return std::acos(v); };
  else f = [](double v) { return std::atan(v); };
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto v = number_at(x, r);
    if (!v) continue;
    // Outside the domain a logarithm is NaN (a value, not NULL).
    out[size_t(r)] = log_family && !(*v > 0) ? std::numeric_limits<double>::quiet_NaN() : f(*v);
  }
  return make_float64_array(out);
}

// With two arguments the base comes first: LOG(2, 8) is ln 8 / ln 2 = 3. A base of 1 is excluded
// because its logarithm is 0 and would be the divisor. Values outside the domain give NULL here,
// while the one-argument form gives NaN.
Result<ArrayPtr> fn_log(const FunctionCall& call) {
  if (call.args.size() == 1) return fn_unary_math(call);
  ZARN_ASSIGN_OR_RETURN(auto b, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto x, call.arg(1));
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto bv = number_at(b, r), xv = number_at(x, r);
    if (bv && xv && *bv > 0 && *bv != 1 && *xv > 0) out[size_t(r)] = std::log(*xv) / std::log(*bv);
  }
  return make_float64_array(out);
}

Result<ArrayPtr> fn_power(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto b, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto e, call.arg(1));
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    auto bv = number_at(b, r), ev = number_at(e, r);
    if (bv && ev) out[size_t(r)] = std::pow(*bv, *ev);
  }
  return make_float64_array(out);
}

// A zero divisor gives NULL. The remainder takes the sign of the dividend, so -7 and 3 give -1.
Result<ArrayPtr> fn_mod(const FunctionCall& call) {
  ZARN_ASSIGN_OR_RETURN(auto a, call.arg(0));
  ZARN_ASSIGN_OR_RETURN(auto b, call.arg(1));
  auto ai = int64_array(a), bi = int64_array(b);
  if (!ai || !bi) return invalid_data("MOD requires integer arguments");
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(call.rows()));
  for (int64_t r = 0; r < call.rows(); ++r) {
    if (ai->IsNull(r) || bi->IsNull(r) || bi->Value(r) == 0) continue;
    // The remainder of the smallest Int64 by -1 is 0; the hardware division
    // would trap on it.
    out[size_t(r)] = bi->Value(r) == -1 ? 0 : ai->Value(r) % bi->Value(r);
  }
  return make_int64_array(out);
}

Result<ArrayPtr> fn_constant(const FunctionCall& call) {
  const double v = call.name == "PI" ? 3.141592653589793 : 2.718281828459045;
  return make_float64_array(std::vector<std::optional<double>>(static_cast<size_t>(call.rows()), v));
}

// The clock is read once per call, and the row number sets the rows apart. The unsigned arithmetic
// wraps modulo 2^64 on purpose; multiplying by an odd constant and xor-shifting are both
// reversible, so different rows of one call hold different `x` before the conversion to double.
Result<ArrayPtr> fn_rand(const FunctionCall& call) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const uint64_t seed = ns < 0 ? 0 : uint64_t(ns);
  std::vector<std::optional<double>> out(static_cast<size_t>(call.rows()));
  for (int64_t i = 0; i < call.rows(); ++i) {
    uint64_t x = seed + uint64_t(i) * 0x2545F4914F6CDD1DULL;
    x = x * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    // Scales the 64-bit integer to the range from 0 to 1; 2^63, for example, becomes 0.5.
    out[size_t(i)] = double(x) * 0x1p-64;
  }
  return make_float64_array(out);
}

}  // namespace zarn::query
