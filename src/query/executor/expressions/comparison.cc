#include "query/executor/expressions/comparison.h"

#include <charconv>
#include <cmath>

#include "common/arrow_support.h"
#include "common/debug_text.h"
#include "common/memory.h"
#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/compiled_filter.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/expressions/literals_case.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {

using data::Value;
using data::ValueKind;
using sql::BinaryOperator;
using sql::SqlExpr;

namespace {

const char* kernel_name(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq: return "equal";
    case BinaryOperator::NotEq: return "not_equal";
    case BinaryOperator::Lt: return "less";
    case BinaryOperator::Le: return "less_equal";
    case BinaryOperator::Gt: return "greater";
    default: return "greater_equal";
  }
}

std::string quoted(const std::string& s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

bool numeric_kind(arrow::Type::type t) { return arrow::is_integer(t) || arrow::is_floating(t); }

Result<ArrayPtr> cast_to(const ArrayPtr& a, const std::shared_ptr<arrow::DataType>& type) {
  if (a->type()->Equals(*type)) return a;
  ZARN_TRY(ensure_arrow_compute());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  auto options = arrow::compute::CastOptions::Safe();
  // Integers beyond 2^53 become the nearest float, as they do in arithmetic.
  options.allow_float_truncate = arrow::is_integer(a->type_id()) && arrow::is_floating(type->id());
  auto r = arrow::compute::Cast(*a, type, options, &ctx);
  if (!r.ok()) return invalid_data("{}", r.status().message());
  return *r;
}

// Rows of a column without nulls against a constant, as a mask without nulls.
template <class T>
BoolArrayPtr ordered_mask(const T* values, int64_t n, T constant, BinaryOperator op) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const T v = values[i];
    bool r;
    switch (op) {
      case BinaryOperator::Lt: r = v < constant; break;
      case BinaryOperator::Le: r = v <= constant; break;
      case BinaryOperator::Gt: r = v > constant; break;
      default: r = v >= constant; break;
    }
    out[size_t(i)] = r;
  }
  return make_bool_array(out);
}

bool is_ordering(BinaryOperator op) { return op != BinaryOperator::Eq && op != BinaryOperator::NotEq; }

Result<BoolArrayPtr> kernel_vs_scalar(const ArrayPtr& col, BinaryOperator op, std::shared_ptr<arrow::Scalar> s) {
  return call_bool_kernel(kernel_name(op), {col, arrow::Datum(std::move(s))});
}

// The dictionary keys decide: the literal is looked up once among the values.
BoolArrayPtr dictionary_equality(const arrow::DictionaryArray& dict, BinaryOperator op, const std::string& text) {
  const auto& values = static_cast<const arrow::StringArray&>(*dict.dictionary());
  std::vector<uint8_t> hit(static_cast<size_t>(values.length()));
  for (int64_t k = 0; k < values.length(); ++k) hit[size_t(k)] = values.IsValid(k) && values.GetView(k) == text;
  const auto& keys = static_cast<const arrow::Int32Array&>(*dict.indices());
  const int64_t n = dict.length();
  std::vector<uint8_t> out(static_cast<size_t>(n)), valid(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // NULL rows (a NULL key, or a key naming a NULL value) stay NULL, as on a
    // plain text column.
    if (keys.IsNull(i)) continue;
    const int32_t k = keys.Value(i);
    if (k < 0 || k >= values.length() || values.IsNull(k)) continue;
    valid[size_t(i)] = 1;
    out[size_t(i)] = hit[size_t(k)] == (op == BinaryOperator::Eq);
  }
  return make_bool_array(out, &valid);
}

// An integer compared with a float no integer equals (a fraction, beyond
// the integers' range, infinite or NaN, which orders above every number):
// either the same comparison with a neighbouring integer or one answer for
// every row.
struct IntegerComparison {
  std::optional<bool> constant;
  BinaryOperator op = BinaryOperator::Eq;
  int64_t bound = 0;
};

IntegerComparison integer_comparison_with(BinaryOperator op, double d) {
  if (op == BinaryOperator::Eq) return {false};
  if (op == BinaryOperator::NotEq) return {true};
  const bool below = op == BinaryOperator::Lt || op == BinaryOperator::Le;
  if (std::isnan(d) || d >= 9223372036854775808.0) return {below};
  if (d < -9223372036854775808.0) return {!below};
  // A fraction strictly between floor(d) and floor(d) + 1.
  const auto floor_d = int64_t(std::floor(d));
  return {std::nullopt, below ? BinaryOperator::Le : BinaryOperator::Gt, floor_d};
}

// `answer` for every row but NULL ones, which stay NULL.
BoolArrayPtr constant_mask(const arrow::Array& col, bool answer) {
  const int64_t n = col.length();
  std::vector<uint8_t> out(static_cast<size_t>(n), uint8_t(answer)), valid(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) valid[size_t(i)] = col.IsValid(i);
  return make_bool_array(out, &valid);
}

// The typed paths for a column against a literal; nullopt steps aside.
Result<std::optional<BoolArrayPtr>> column_vs_literal(const ArrayPtr& col, BinaryOperator op, const Value& lit) {
  using Out = std::optional<BoolArrayPtr>;
  const auto t = col->type_id();
  if (is_string_dictionary(*col) && lit.kind() == ValueKind::String) {
    if (is_ordering(op)) return Out{};
    return Out{dictionary_equality(static_cast<const arrow::DictionaryArray&>(*col), op, lit.as_string())};
  }
  if (t == arrow::Type::STRING && lit.kind() == ValueKind::String) {
    ZARN_ASSIGN_OR_RETURN(auto r, kernel_vs_scalar(col, op, std::make_shared<arrow::StringScalar>(lit.as_string())));
    return Out{r};
  }
  // A date or timestamp column compared with text reads the text as a date
  // or timestamp, as SQL writes such literals.
  if (t == arrow::Type::DATE32 && lit.kind() == ValueKind::String) {
    const auto days = parse_date_to_days(lit.as_string());
    if (!days || *days < INT32_MIN || *days > INT32_MAX)
      return invalid_input("cannot compare date column with non-date string {}", quoted(lit.as_string()));
    ZARN_ASSIGN_OR_RETURN(auto r,
                          kernel_vs_scalar(col, op, std::make_shared<arrow::Date32Scalar>(static_cast<int32_t>(*days))));
    return Out{r};
  }
  if (t == arrow::Type::TIMESTAMP && lit.kind() == ValueKind::String) {
    const auto micros = parse_timestamp_micros(lit.as_string());
    if (!micros)
      return invalid_input("cannot compare timestamp column with non-timestamp string {}", quoted(lit.as_string()));
    ZARN_ASSIGN_OR_RETURN(auto r, kernel_vs_scalar(col, op, std::make_shared<arrow::TimestampScalar>(*micros, col->type())));
    return Out{r};
  }
  // A Boolean column equal (or not) to TRUE or FALSE is the column or its
  // negation, NULL staying NULL (a subquery's answer reads as `= TRUE`).
  if (t == arrow::Type::BOOL && lit.kind() == ValueKind::Bool && !is_ordering(op)) {
    if (lit.as_bool() == (op == BinaryOperator::Eq)) return Out{std::static_pointer_cast<arrow::BooleanArray>(col)};
    ZARN_ASSIGN_OR_RETURN(auto negated, call_bool_kernel("invert", {col}));
    return Out{negated};
  }
  // Text compared with a Boolean column reads as a cast to BOOL reads it (a
  // parameter bound as text arrives so).
  if (t == arrow::Type::BOOL && lit.kind() == ValueKind::String && !is_ordering(op)) {
    const std::optional<bool> b = text_bool(lit.as_string());
    if (!b) return invalid_input("cannot compare boolean column with non-boolean string {}", quoted(lit.as_string()));
    return column_vs_literal(col, op, Value::boolean(*b));
  }
  if (t == arrow::Type::INT64) {
    int64_t c;
    switch (lit.kind()) {
      case ValueKind::Int64: c = lit.as_int64(); break;
      case ValueKind::Int32: c = lit.as_int32(); break;
      case ValueKind::UInt32: c = lit.as_uint32(); break;
      case ValueKind::Float64: {
        const double d = lit.as_float64();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          c = int64_t(d);
          break;
        }
        auto integral = integer_comparison_with(op, d);
        if (integral.constant) return Out{constant_mask(*col, *integral.constant)};
        op = integral.op;
        c = integral.bound;
        break;
      }
      case ValueKind::String: {
        auto p = parse_integer_text(lit.as_string());
        if (!p) return invalid_input("cannot compare integer column with non-integer string {}", quoted(lit.as_string()));
        c = *p;
        break;
      }
      default: return Out{};
    }
    if (is_ordering(op) && !has_nulls(*col)) {
      const auto& a = static_cast<const arrow::Int64Array&>(*col);
      if (a.length() > kCompiledFilterMinRows) {
        auto compiled = run_filter_i64(a, op, c, false);
        if (compiled.ok()) return Out{std::move(compiled).value()};
      }
      return Out{ordered_mask(a.raw_values(), a.length(), c, op)};
    }
    ZARN_ASSIGN_OR_RETURN(auto r, kernel_vs_scalar(col, op, std::make_shared<arrow::Int64Scalar>(c)));
    return Out{r};
  }
  if (t == arrow::Type::UINT64) {
    uint64_t c;
    switch (lit.kind()) {
      case ValueKind::Int64:
      case ValueKind::Int32: {
        const int64_t v = lit.kind() == ValueKind::Int64 ? lit.as_int64() : lit.as_int32();
        if (v < 0) return invalid_input("unsigned integer comparison cannot use a negative value");
        c = uint64_t(v);
        break;
      }
      case ValueKind::UInt32: c = lit.as_uint32(); break;
      case ValueKind::UInt64: c = lit.as_uint64(); break;
      case ValueKind::String: {
        auto p = parse_unsigned_text(lit.as_string());
        if (!p)
          return invalid_input("cannot compare unsigned integer column with non-integer string {}",
                               quoted(lit.as_string()));
        c = *p;
        break;
      }
      default: return Out{};
    }
    ZARN_ASSIGN_OR_RETURN(auto r, kernel_vs_scalar(col, op, std::make_shared<arrow::UInt64Scalar>(c)));
    return Out{r};
  }
  if (t == arrow::Type::DOUBLE) {
    double c;
    switch (lit.kind()) {
      case ValueKind::Int64: c = double(lit.as_int64()); break;
      case ValueKind::Float64: c = lit.as_float64(); break;
      case ValueKind::String: {
        auto p = parse_float_text(lit.as_string());
        if (!p)
          return invalid_input("cannot compare floating-point column with non-numeric string {}",
                               quoted(lit.as_string()));
        c = *p;
        break;
      }
      default: return Out{};
    }
    if (!std::isfinite(c)) return invalid_input("floating-point comparison requires a finite value");
    if (is_ordering(op) && !has_nulls(*col)) {
      const auto& a = static_cast<const arrow::DoubleArray&>(*col);
      return Out{ordered_mask(a.raw_values(), a.length(), c, op)};
    }
    ZARN_ASSIGN_OR_RETURN(auto r, kernel_vs_scalar(col, op, std::make_shared<arrow::DoubleScalar>(c)));
    return Out{r};
  }
  return Out{};
}

// Unsigned against signed integers, row by row as numbers: no 64-bit type
// holds both sides (a negative value is below every unsigned one).
Result<BoolArrayPtr> compare_unsigned_signed(const ArrayPtr& left, BinaryOperator op, const ArrayPtr& right) {
  const bool unsigned_left = left->type_id() == arrow::Type::UINT64;
  ZARN_ASSIGN_OR_RETURN(ArrayPtr signed_side, cast_to(unsigned_left ? right : left, arrow::int64()));
  const auto& u = static_cast<const arrow::UInt64Array&>(unsigned_left ? *left : *right);
  const auto& i = static_cast<const arrow::Int64Array&>(*signed_side);
  const int64_t n = u.length();
  std::vector<uint8_t> out(static_cast<size_t>(n)), valid(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) {
    if (u.IsNull(r) || i.IsNull(r)) continue;
    valid[size_t(r)] = 1;
    // -1, 0 or 1 for unsigned below, equal to or above signed.
    const int64_t s = i.Value(r);
    const int c = s < 0 ? 1 : (u.Value(r) < uint64_t(s) ? -1 : u.Value(r) > uint64_t(s));
    const int lc = unsigned_left ? c : -c;
    bool hit = false;
    switch (op) {
      case BinaryOperator::Eq: hit = lc == 0; break;
      case BinaryOperator::NotEq: hit = lc != 0; break;
      case BinaryOperator::Lt: hit = lc < 0; break;
      case BinaryOperator::Le: hit = lc <= 0; break;
      case BinaryOperator::Gt: hit = lc > 0; break;
      default: hit = lc >= 0; break;
    }
    out[size_t(r)] = hit;
  }
  return make_bool_array(out, &valid);
}

}  // namespace

Result<BoolArrayPtr> compare_arrays(const ArrayPtr& left_in, BinaryOperator op, const ArrayPtr& right_in) {
  if (!is_comparison(op)) return invalid_input("Unsupported comparison operator: {}", operator_name(op));
  ZARN_ASSIGN_OR_RETURN(auto left, decode_dictionary(left_in));
  ZARN_ASSIGN_OR_RETURN(auto right, decode_dictionary(right_in));
  // A side of NULLs only (such as a NULL literal, typed Int64, or the NULL
  // of an outer row put into a subquery) compares as unknown to any kind.
  // No rows need no kernel (the kinds might have none).
  auto all_null = [](const ArrayPtr& a) { return a->null_count() == a->length(); };
  if (left->length() == right->length() && (all_null(left) || all_null(right))) {
    auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), left->length());
    if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
    return std::static_pointer_cast<arrow::BooleanArray>(*nulls);
  }
  const auto lt = left->type_id(), rt = right->type_id();
  if ((lt == arrow::Type::UINT64 && arrow::is_signed_integer(rt)) ||
      (rt == arrow::Type::UINT64 && arrow::is_signed_integer(lt)))
    return compare_unsigned_signed(left, op, right);
  if (lt != rt && numeric_kind(lt) && numeric_kind(rt)) {
    auto common = arrow::is_floating(lt) || arrow::is_floating(rt) ? arrow::float64() : arrow::int64();
    ZARN_ASSIGN_OR_RETURN(left, cast_to(left, common));
    ZARN_ASSIGN_OR_RETURN(right, cast_to(right, common));
  }
  return call_bool_kernel(kernel_name(op), {left, right});
}

Result<BoolArrayPtr> evaluate_comparison(const arrow::RecordBatch& batch, const SqlExpr& left, BinaryOperator op,
                                         const SqlExpr& right) {
  if (!is_comparison(op)) return invalid_input("Unsupported comparison operator: {}", operator_name(op));
  const SqlExpr::Literal* lit = nullptr;
  const SqlExpr* col_side = nullptr;
  BinaryOperator effective = op;
  if (left.is<SqlExpr::Column>() && (lit = right.as<SqlExpr::Literal>())) {
    col_side = &left;
  } else if (right.is<SqlExpr::Column>() && (lit = left.as<SqlExpr::Literal>())) {
    col_side = &right;
    effective = mirror_comparison(op);
  }
  if (lit && lit->value.is_null()) {
    auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), batch.num_rows());
    if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
    return std::static_pointer_cast<arrow::BooleanArray>(*nulls);
  }
  if (col_side) {
    ZARN_ASSIGN_OR_RETURN(auto col, evaluate_expr(batch, *col_side));
    ZARN_ASSIGN_OR_RETURN(auto fast, column_vs_literal(col, effective, lit->value));
    if (fast) return std::move(*fast);
  } else if (left.is<SqlExpr::Column>() || right.is<SqlExpr::Column>()) {
    // An unsigned column against a negative number is the literal case too.
    const bool column_left = left.is<SqlExpr::Column>();
    if (auto value = literal_value(column_left ? right : left)) {
      ZARN_ASSIGN_OR_RETURN(auto col, evaluate_expr(batch, column_left ? left : right));
      if (col->type_id() == arrow::Type::UINT64) {
        ZARN_ASSIGN_OR_RETURN(auto fast, column_vs_literal(col, column_left ? op : mirror_comparison(op), *value));
        if (fast) return std::move(*fast);
      }
    }
  }
  ZARN_ASSIGN_OR_RETURN(auto l, evaluate_expr(batch, left));
  ZARN_ASSIGN_OR_RETURN(auto r, evaluate_expr(batch, right));
  return compare_arrays(l, op, r);
}

Result<BoolArrayPtr> compare_column_with(const arrow::RecordBatch& batch, const ArrayPtr& col, BinaryOperator op,
                                         const SqlExpr& operand) {
  // A text is read as the column's kind, as a comparison with it reads it.
  if (auto value = literal_value(operand);
      value && !value->is_null() && (col->type_id() == arrow::Type::UINT64 || value->kind() == ValueKind::String)) {
    ZARN_ASSIGN_OR_RETURN(auto fast, column_vs_literal(col, op, *value));
    if (fast) return std::move(*fast);
  }
  ZARN_ASSIGN_OR_RETURN(auto other, evaluate_expr(batch, operand));
  return compare_arrays(col, op, other);
}

}  // namespace zarn::query
