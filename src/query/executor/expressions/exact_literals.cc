/*
 * Folds + - * over number literals using a 128-bit integer mantissa and a power of ten. exact and
 * combine call each other down the tree: exact reads a leaf, a sign or parentheses, and combine
 * joins two operands. A step that cannot be done exactly yields nullopt, which passes straight up
 * and ends the folding. exact_literal_value then prints the result as decimal text and parses it,
 * which is the single rounding.
 */
#include "query/executor/expressions/exact_literals.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <string>

namespace zarn::query {

using sql::SqlExpr;

namespace {

// mantissa * 10^exponent, |mantissa| < 10^38.
struct Decimal {
  // 0.25 is held as mantissa 25 and exponent -2.
  __int128 mantissa = 0;
  int exponent = 0;
  bool inexact_kind = false;  // a Float64 literal took part
};

// Multiplied together because the language has no 128-bit literals. 1e18 is exact as a double, so
// the casts lose nothing.
constexpr __int128 kLimit = static_cast<__int128>(1e18) * static_cast<__int128>(1e18) * 100;  // 10^38

// Rewrites the value with a smaller exponent without changing it: 1 * 10^0 becomes 100 * 10^-2.
// False means the mantissa has no room for another digit.
bool scale_up(Decimal& d, int to_exponent) {
  while (d.exponent > to_exponent) {
    if (d.mantissa > kLimit / 10 || d.mantissa < -kLimit / 10) return false;
    d.mantissa *= 10;
    --d.exponent;
  }
  return true;
}

// The shortest decimal text that reads back as the double (the digits the
// literal was written with, up to 17 significant ones).
std::optional<Decimal> from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  Decimal d;
  d.inexact_kind = true;
  bool negative = false;
  size_t i = 0;
  if (text[i] == '-') negative = true, ++i;
  int fraction_digits = 0;
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    d.mantissa = d.mantissa * 10 + (text[i] - '0');
    if (after_point) ++fraction_digits;
  }
  int exp10 = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    // from_chars does not accept a leading plus sign, which to_chars writes, as in "1e+20".
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  // 0.25 prints as 2.5e-01: mantissa 25 with one fraction digit, so the exponent is -1 - 1 = -2.
  d.exponent = exp10 - fraction_digits;
  if (negative) d.mantissa = -d.mantissa;
  return d;
}

std::optional<Decimal> combine(const SqlExpr& left, sql::BinaryOperator op, const SqlExpr& right);

std::optional<Decimal> exact(const SqlExpr& e) {
  if (const auto* p = e.as<SqlExpr::Paren>()) return exact(*p->expr);
  if (const auto* l = e.as<SqlExpr::Literal>()) {
    if (l->value.kind() == data::ValueKind::Int64) return Decimal{l->value.as_int64(), 0, false};
    if (l->value.kind() == data::ValueKind::Float64) return from_double(l->value.as_float64());
    return std::nullopt;
  }
  if (const auto* u = e.as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Minus) {
    auto d = exact(*u->expr);
    if (d) d->mantissa = -d->mantissa;
    return d;
  }
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b) return std::nullopt;
  return combine(*b->left, b->op, *b->right);
}

std::optional<Decimal> combine(const SqlExpr& left, sql::BinaryOperator op, const SqlExpr& right) {
  using Op = sql::BinaryOperator;
  // Division is left out because a quotient such as 1 / 3 has no finite decimal form.
  if (op != Op::Add && op != Op::Sub && op != Op::Mul) return std::nullopt;
  auto x = exact(left);
  if (!x) return std::nullopt;
  auto y = exact(right);
  if (!y) return std::nullopt;
  Decimal out;
  out.inexact_kind = x->inexact_kind || y->inexact_kind;
  if (op == Op::Mul) {
    // Two mantissas within the limit can have a product far beyond 128 bits, so overflow is tested
    // before the limit.
    if (__builtin_mul_overflow(x->mantissa, y->mantissa, &out.mantissa)) return std::nullopt;
    if (out.mantissa >= kLimit || out.mantissa <= -kLimit) return std::nullopt;
    out.exponent = x->exponent + y->exponent;
    return out;
  }
  // The smaller exponent is the common one, since scaling up drops no digits. For 1 - 0.25 this
  // gives 100 - 25 = 75 at exponent -2.
  const int e10 = std::min(x->exponent, y->exponent);
  if (!scale_up(*x, e10) || !scale_up(*y, e10)) return std::nullopt;
  out.mantissa = op == Op::Add ? x->mantissa + y->mantissa : x->mantissa - y->mantissa;
  if (out.mantissa >= kLimit || out.mantissa <= -kLimit) return std::nullopt;
  out.exponent = e10;
  return out;
}

}  // namespace

std::optional<double> exact_literal_value(const SqlExpr& left, sql::BinaryOperator op, const SqlExpr& right) {
  auto d = combine(left, op, right);
  if (!d || !d->inexact_kind) return std::nullopt;
  // Digits then the exponent, read back with one rounding.
  unsigned __int128 magnitude = d->mantissa < 0 ? -static_cast<unsigned __int128>(d->mantissa)
                                                : static_cast<unsigned __int128>(d->mantissa);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  // Mantissa 75 with exponent -2 becomes "75e-2" and reads back as 0.75.
  std::string text = (d->mantissa < 0 ? "-" : "") + digits + "e" + std::to_string(d->exponent);
  double value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace zarn::query
