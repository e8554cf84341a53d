#include "query/executor/expressions/arithmetic.h"

#include <cmath>
#include <limits>

#include "query/executor/expressions/evaluator.h"
#include "query/executor/expressions/exact_literals.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {

using sql::BinaryOperator;

namespace {

bool is_basic(BinaryOperator op) {
  return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
         op == BinaryOperator::Div || op == BinaryOperator::Mod;
}

Result<ArrayPtr> int64_op(const arrow::Int64Array& a, const arrow::Int64Array& b, BinaryOperator op) {
  const int64_t n = a.length();
  std::vector<std::optional<int64_t>> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (a.IsNull(i) || b.IsNull(i)) continue;
    const int64_t x = a.Value(i), y = b.Value(i);
    int64_t r;
    bool overflow = false;
    switch (op) {
      case BinaryOperator::Add: overflow = __builtin_add_overflow(x, y, &r); break;
      case BinaryOperator::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
      case BinaryOperator::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
      case BinaryOperator::Mod:
        if (y == 0) return invalid_data("divide by zero");
        // x % -1 is always 0; the smallest Int64 % -1 would trap in hardware.
        r = y == -1 ? 0 : x % y;
        break;
      default:
        if (y == 0) return invalid_data("divide by zero");
        // The one quotient that does not fit (and would trap in hardware).
        if (x == std::numeric_limits<int64_t>::min() && y == -1) { overflow = true; break; }
        r = x / y;
        break;
    }
    if (overflow) return invalid_data("overflow");
    out[size_t(i)] = r;
  }
  return make_int64_array(out);
}

ArrayPtr float64_op(const arrow::DoubleArray& a, const arrow::DoubleArray& b, BinaryOperator op) {
  const int64_t n = a.length();
  std::vector<std::optional<double>> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (a.IsNull(i) || b.IsNull(i)) continue;
    const double x = a.Value(i), y = b.Value(i);
    switch (op) {
      case BinaryOperator::Add: out[size_t(i)] = x + y; break;
      case BinaryOperator::Sub: out[size_t(i)] = x - y; break;
      case BinaryOperator::Mul: out[size_t(i)] = x * y; break;
      case BinaryOperator::Mod: out[size_t(i)] = std::fmod(x, y); break;
      default: out[size_t(i)] = x / y; break;
    }
  }
  return make_float64_array(out);
}

std::string_view verb(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add: return "add";
    case BinaryOperator::Sub: return "subtract";
    case BinaryOperator::Mul: return "multiply";
    case BinaryOperator::Mod: return "take the remainder of";
    default: return "divide";
  }
}

}  // namespace

Result<ArrayPtr> to_float64_array(const ArrayPtr& array) {
  if (array->type_id() == arrow::Type::DOUBLE) return array;
  if (array->type_id() != arrow::Type::INT64)
    return invalid_data("Cannot coerce {} to Float64", array->type()->ToString());
  const auto& a = static_cast<const arrow::Int64Array&>(*array);
  std::vector<std::optional<double>> out(static_cast<size_t>(a.length()));
  for (int64_t i = 0; i < a.length(); ++i)
    if (a.IsValid(i)) out[size_t(i)] = double(a.Value(i));
  return make_float64_array(out);
}

Result<ArrayPtr> arithmetic_on_arrays(const ArrayPtr& left, const ArrayPtr& right, BinaryOperator op) {
  auto floating = [](const ArrayPtr& a) {
    return a->type_id() == arrow::Type::DOUBLE || a->type_id() == arrow::Type::FLOAT;
  };
  if (!floating(left) && !floating(right)) {
    if (!is_basic(op)) return invalid_input("Unsupported arithmetic operator: {}", operator_name(op));
    if (left->type_id() != arrow::Type::INT64 || right->type_id() != arrow::Type::INT64)
      return invalid_data("Expected Int64");
    return int64_op(static_cast<const arrow::Int64Array&>(*left), static_cast<const arrow::Int64Array&>(*right), op);
  }
  ZARN_ASSIGN_OR_RETURN(auto l, to_float64_array(left));
  ZARN_ASSIGN_OR_RETURN(auto r, to_float64_array(right));
  if (!is_basic(op)) return invalid_input("Unsupported arithmetic operator: {}", operator_name(op));
  return float64_op(static_cast<const arrow::DoubleArray&>(*l), static_cast<const arrow::DoubleArray&>(*r), op);
}

Result<ArrayPtr> evaluate_arithmetic(const arrow::RecordBatch& batch, const sql::SqlExpr& left, BinaryOperator op,
                                     const sql::SqlExpr& right) {
  if (auto exact = exact_literal_value(left, op, right)) {
    auto filled = arrow::MakeArrayFromScalar(arrow::DoubleScalar(*exact), batch.num_rows());
    if (!filled.ok()) return invalid_data("{}", filled.status().ToString());
    return *filled;
  }
  ZARN_ASSIGN_OR_RETURN(auto l, evaluate_expr(batch, left));
  ZARN_ASSIGN_OR_RETURN(auto r, evaluate_expr(batch, right));
  const auto lt = l->type_id(), rt = r->type_id();
  if (!is_basic(op)) return invalid_input("Unsupported arithmetic operator: {}", operator_name(op));
  const bool mixed = (lt == arrow::Type::INT64 && rt == arrow::Type::DOUBLE) ||
                     (lt == arrow::Type::DOUBLE && rt == arrow::Type::INT64);
  if (mixed) return arithmetic_on_arrays(l, r, op);
  if (lt == arrow::Type::INT64 && rt == arrow::Type::INT64)
    return int64_op(static_cast<const arrow::Int64Array&>(*l), static_cast<const arrow::Int64Array&>(*r), op);
  if (lt == arrow::Type::DOUBLE && rt == arrow::Type::DOUBLE)
    return float64_op(static_cast<const arrow::DoubleArray&>(*l), static_cast<const arrow::DoubleArray&>(*r), op);
  return invalid_data("Cannot {} non-numeric types", verb(op));
}

}  // namespace zarn::query
