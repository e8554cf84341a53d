/*
 * Computes +, -, *, / and % over whole columns, giving Int64 for two Int64 operands and Float64 as
 * soon as one is Float64. evaluate_arithmetic tries the cheap routes first, an exact value for two
 * literals and then a Float64 column against one number, and otherwise evaluates both operands and
 * picks a loop by their types. A row is null when either operand is null there, and its value slot
 * holds 0. Int64 overflow and division by zero fail the whole statement, while Float64 follows
 * floating-point rules and yields infinities or NaN.
 */
#include "query/executor/expressions/arithmetic.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include "common/memory.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/expressions/exact_literals.h"
#include "query/executor/expressions/literals_case.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {

using sql::BinaryOperator;

namespace {

// The loops below treat every operator they don't name as division, so this test has to come
// before any of them is reached; another operator would otherwise be computed silently as a
// quotient.
bool is_basic(BinaryOperator op) {
  return op == BinaryOperator::Add || op == BinaryOperator::Sub || op == BinaryOperator::Mul ||
         op == BinaryOperator::Div || op == BinaryOperator::Mod;
}

// The validity of a result over two operands: the rows where both are
// non-null, as a fresh bitmap, or none when neither operand has a null.
Result<std::shared_ptr<arrow::Buffer>> joint_validity(const arrow::Array& a, const arrow::Array& b,
                                                      int64_t* null_count) {
  *null_count = 0;
  // A null buffer stands for "all rows valid", so callers must test the pointer before reading
  // bits from it.
  if (!has_nulls(a) && !has_nulls(b)) return std::shared_ptr<arrow::Buffer>();
  const int64_t n = a.length();
  auto buf = arrow::AllocateBitmap(n, memory::arrow_pool());
  if (!buf.ok()) return invalid_data("{}", buf.status().ToString());
  uint8_t* bits = (*buf)->mutable_data();
  // The allocated bits are not guaranteed to be zero, and the loop only ever sets bits, so null
  // rows rely on this clearing.
  std::memset(bits, 0, size_t((*buf)->size()));
  int64_t valid = 0;
  for (int64_t i = 0; i < n; ++i) {
    // IsValid allows for each array's own offset, so slices work and bit i of the new bitmap is
    // simply row i.
    if (a.IsValid(i) && b.IsValid(i)) {
      arrow::bit_util::SetBit(bits, i);
      ++valid;
    }
  }
  *null_count = n - valid;
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

// The buffer comes back uninitialized: the caller has to write all n slots, null rows included.
template <class T>
Result<std::shared_ptr<arrow::Buffer>> value_buffer(int64_t n) {
  auto buf = arrow::AllocateBuffer(n * int64_t(sizeof(T)), memory::arrow_pool());
  if (!buf.ok()) return invalid_data("{}", buf.status().ToString());
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

// One operation over whole value buffers. A null row's slot holds 0, as the
// builders leave it, and is never handed to the operation (an integer divisor
// of a null row must not fail the statement).
Result<ArrayPtr> int64_op(const arrow::Int64Array& a, const arrow::Int64Array& b, BinaryOperator op) {
  // The length is taken from `a` alone, so both operands must have the same number of rows.
  const int64_t n = a.length();
  int64_t null_count = 0;
  ZARN_ASSIGN_OR_RETURN(auto validity, joint_validity(a, b, &null_count));
  ZARN_ASSIGN_OR_RETURN(auto values, value_buffer<int64_t>(n));
  int64_t* out = reinterpret_cast<int64_t*>(values->mutable_data());
  // raw_values already points at the array's first row, offset included, so plain indexes match
  // the new bitmap and the output.
  const int64_t* x = a.raw_values();
  const int64_t* y = b.raw_values();
  const uint8_t* valid = validity ? validity->data() : nullptr;
  bool overflow = false;
  auto at = [&](int64_t i) { return !valid || arrow::bit_util::GetBit(valid, i); };
  switch (op) {
    case BinaryOperator::Add:
      // The builtin stores the wrapped result and reports whether it failed to fit. The report
      // counts only for a non-null row, so the largest Int64 plus 1 fails the statement in a valid
      // row but not in a null one. The loop runs to its end and the flag is checked once, after
      // the switch.
      for (int64_t i = 0; i < n; ++i) overflow |= __builtin_add_overflow(x[i], y[i], &out[i]) && at(i);
      break;
    case BinaryOperator::Sub:
      for (int64_t i = 0; i < n; ++i) overflow |= __builtin_sub_overflow(x[i], y[i], &out[i]) && at(i);
      break;
    case BinaryOperator::Mul:
      for (int64_t i = 0; i < n; ++i) overflow |= __builtin_mul_overflow(x[i], y[i], &out[i]) && at(i);
      break;
    case BinaryOperator::Mod:
      for (int64_t i = 0; i < n; ++i) {
        // Written first because null rows skip the rest and the buffer is uninitialized. A
        // remainder takes the sign of the left operand: -7 % 3 is -1.
        out[i] = 0;
        if (!at(i)) continue;
        if (y[i] == 0) return invalid_data("divide by zero");
        // x % -1 is always 0; the smallest Int64 % -1 would trap in hardware.
        out[i] = y[i] == -1 ? 0 : x[i] % y[i];
      }
      break;
    // Division, the one basic operator left. The quotient is cut toward zero, so 7 / 2 is 3 and -7
    // / 2 is -3.
    default:
      for (int64_t i = 0; i < n; ++i) {
        out[i] = 0;
        if (!at(i)) continue;
        if (y[i] == 0) return invalid_data("divide by zero");
        // The one quotient that does not fit (and would trap in hardware).
        if (x[i] == std::numeric_limits<int64_t>::min() && y[i] == -1) return invalid_data("overflow");
        out[i] = x[i] / y[i];
      }
      break;
  }
  if (overflow) return invalid_data("overflow");
  // Addition, subtraction and multiplication also wrote to the null rows, so those slots are put
  // back to 0 here; the other two operators left them at 0 already.
  if (valid)
    for (int64_t i = 0; i < n; ++i)
      if (!at(i)) out[i] = 0;
  return ArrayPtr(std::make_shared<arrow::Int64Array>(n, std::move(values), std::move(validity), null_count));
}

// out[i] = x(i) op y(i) for every row; x and y read an operand's buffer or
// repeat a number, so the one loop serves arrays and literals alike.
template <class X, class Y>
void float64_rows(BinaryOperator op, int64_t n, X x, Y y, double* out) {
  // No row is checked: 1.0 / 0.0 gives infinity, and 0.0 / 0.0 or a remainder by 0.0 gives NaN.
  // The remainder keeps fractions, so 5.5 % 2.0 is 1.5.
  switch (op) {
    case BinaryOperator::Add: for (int64_t i = 0; i < n; ++i) out[i] = x(i) + y(i); break;
    case BinaryOperator::Sub: for (int64_t i = 0; i < n; ++i) out[i] = x(i) - y(i); break;
    case BinaryOperator::Mul: for (int64_t i = 0; i < n; ++i) out[i] = x(i) * y(i); break;
    case BinaryOperator::Mod: for (int64_t i = 0; i < n; ++i) out[i] = std::fmod(x(i), y(i)); break;
    default: for (int64_t i = 0; i < n; ++i) out[i] = x(i) / y(i); break;
  }
}

// Null rows' slots set to 0, as the builders leave them.
void clear_null_slots(const std::shared_ptr<arrow::Buffer>& validity, int64_t validity_offset, int64_t n,
                      double* out) {
  // No bitmap means no null rows, so nothing needs clearing.
  if (!validity) return;
  const uint8_t* valid = validity->data();
  for (int64_t i = 0; i < n; ++i)
    if (!arrow::bit_util::GetBit(valid, validity_offset + i)) out[i] = 0;
}

Result<ArrayPtr> float64_op(const arrow::DoubleArray& a, const arrow::DoubleArray& b, BinaryOperator op) {
  const int64_t n = a.length();
  int64_t null_count = 0;
  ZARN_ASSIGN_OR_RETURN(auto validity, joint_validity(a, b, &null_count));
  ZARN_ASSIGN_OR_RETURN(auto values, value_buffer<double>(n));
  double* out = reinterpret_cast<double*>(values->mutable_data());
  const double* x = a.raw_values();
  const double* y = b.raw_values();
  // Null rows are computed along with the rest, since no Float64 operation here reports an error,
  // and are cleared afterwards.
  float64_rows(op, n, [x](int64_t i) { return x[i]; }, [y](int64_t i) { return y[i]; }, out);
  clear_null_slots(validity, 0, n, out);
  return ArrayPtr(std::make_shared<arrow::DoubleArray>(n, std::move(values), std::move(validity), null_count));
}

// A Float64 array against one number, on the side the number stands. The
// number is what broadcasting the literal and widening it would give.
Result<ArrayPtr> float64_with_number(const arrow::DoubleArray& a, double number, bool number_left,
                                     BinaryOperator op) {
  const int64_t n = a.length();
  ZARN_ASSIGN_OR_RETURN(auto values, value_buffer<double>(n));
  double* out = reinterpret_cast<double*>(values->mutable_data());
  const double* x = a.raw_values();
  auto column = [x](int64_t i) { return x[i]; };
  auto constant = [number](int64_t) { return number; };
  // The side matters for subtraction, division and remainder: with 10 on the left, a row of 4
  // gives 6; on the right it gives -6.
  if (number_left) float64_rows(op, n, constant, column, out);
  else float64_rows(op, n, column, constant, out);
  std::shared_ptr<arrow::Buffer> validity;
  if (has_nulls(a)) {
    // The copy moves the bits to offset 0. For a slice starting at row 3, bit 3 of the old bitmap
    // becomes bit 0 of the new one, in line with the new value buffer.
    auto copied = arrow::internal::CopyBitmap(memory::arrow_pool(), a.null_bitmap_data(), a.offset(), n);
    if (!copied.ok()) return invalid_data("{}", copied.status().ToString());
    validity = std::move(*copied);
  }
  clear_null_slots(validity, 0, n, out);
  return ArrayPtr(std::make_shared<arrow::DoubleArray>(n, std::move(values), std::move(validity), a.null_count()));
}

// An Int64 or Float64 literal (a negated one too) as the Float64 it widens to.
std::optional<double> number_literal(const sql::SqlExpr& e) {
  // None for anything that is not a numeric literal, which sends the caller down the general
  // route. Widening rounds Int64 values beyond 2^53 that have no exact double: 9007199254740993
  // becomes 9007199254740992.
  auto v = literal_value(e);
  if (!v) return std::nullopt;
  if (v->kind() == data::ValueKind::Int64) return double(v->as_int64());
  if (v->kind() == data::ValueKind::Float64) return v->as_float64();
  return std::nullopt;
}

// Completes the error text "Cannot ... non-numeric types". It is called only after is_basic has
// passed, so the default can only be division.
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

// A Float64 array is returned as it is, sharing its buffers; an Int64 array is converted into new
// ones, and every other type is an error.
Result<ArrayPtr> to_float64_array(const ArrayPtr& array) {
  if (array->type_id() == arrow::Type::DOUBLE) return array;
  if (array->type_id() != arrow::Type::INT64)
    return invalid_data("Cannot coerce {} to Float64", array->type()->ToString());
  const auto& a = static_cast<const arrow::Int64Array&>(*array);
  const int64_t n = a.length();
  ZARN_ASSIGN_OR_RETURN(auto values, value_buffer<double>(n));
  double* out = reinterpret_cast<double*>(values->mutable_data());
  const int64_t* x = a.raw_values();
  // The value under a null is not read across but replaced with 0.0, keeping the rule for null
  // slots.
  for (int64_t i = 0; i < n; ++i) out[i] = a.IsValid(i) ? double(x[i]) : 0.0;
  // The validity bitmap is shared, at the array's own offset.
  std::shared_ptr<arrow::Buffer> validity;
  if (has_nulls(a)) {
    auto copied = arrow::internal::CopyBitmap(memory::arrow_pool(), a.null_bitmap_data(), a.offset(), n);
    if (!copied.ok()) return invalid_data("{}", copied.status().ToString());
    validity = std::move(*copied);
  }
  return ArrayPtr(std::make_shared<arrow::DoubleArray>(n, std::move(values), std::move(validity), a.null_count()));
}

// For operands that are already arrays. Without a floating operand both must be Int64 and the
// integer rules apply; otherwise both are brought to Float64 first, so 7 / 2 is 3 but 7 / 2.0 is
// 3.5.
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
  // Checked after the conversions, so with a floating operand a type that cannot be converted is
  // reported ahead of an unsupported operator.
  if (!is_basic(op)) return invalid_input("Unsupported arithmetic operator: {}", operator_name(op));
  return float64_op(static_cast<const arrow::DoubleArray&>(*l), static_cast<const arrow::DoubleArray&>(*r), op);
}

Result<ArrayPtr> evaluate_arithmetic(const arrow::RecordBatch& batch, const sql::SqlExpr& left, BinaryOperator op,
                                     const sql::SqlExpr& right) {
  // When the two operands give an exact value, neither is evaluated as a column: that value is
  // repeated as Float64 for every row of the batch.
  if (auto exact = exact_literal_value(left, op, right)) {
    auto filled = arrow::MakeArrayFromScalar(arrow::DoubleScalar(*exact), batch.num_rows());
    if (!filled.ok()) return invalid_data("{}", filled.status().ToString());
    return *filled;
  }
  // A number literal beside a Float64 operand: no array of the repeated number.
  const auto left_number = is_basic(op) ? number_literal(left) : std::nullopt;
  // The right side is looked at only if the left is no number, so at most one of the two is set
  // and the other operand is the one evaluated below.
  const auto right_number = is_basic(op) && !left_number ? number_literal(right) : std::nullopt;
  ArrayPtr l, r;
  if (left_number || right_number) {
    ZARN_ASSIGN_OR_RETURN(auto other, evaluate_expr(batch, left_number ? right : left));
    // The shortcut is only for a Float64 operand. An Int64 column divided by the literal 2 must
    // keep integer division, 7 / 2 being 3, which the widened number 2.0 would turn into 3.5. The
    // array already evaluated is kept on its own side, so it is not computed twice.
    if (other->type_id() == arrow::Type::DOUBLE && other->length() == batch.num_rows())
      return float64_with_number(static_cast<const arrow::DoubleArray&>(*other),
                                 left_number ? *left_number : *right_number, left_number.has_value(), op);
    (left_number ? r : l) = std::move(other);
  }
  // Fills whichever side is still missing: both on the general route, or just the literal, now as
  // a column, after the shortcut did not apply.
  if (!l) {
    ZARN_ASSIGN_OR_RETURN(l, evaluate_expr(batch, left));
  }
  if (!r) {
    ZARN_ASSIGN_OR_RETURN(r, evaluate_expr(batch, right));
  }
  const auto lt = l->type_id(), rt = r->type_id();
  // Both operands have been evaluated by now, so an error inside either one is reported before an
  // unsupported operator.
  if (!is_basic(op)) return invalid_input("Unsupported arithmetic operator: {}", operator_name(op));
  const bool mixed = (lt == arrow::Type::INT64 && rt == arrow::Type::DOUBLE) ||
                     (lt == arrow::Type::DOUBLE && rt == arrow::Type::INT64);
  if (mixed) return arithmetic_on_arrays(l, r, op);
  if (lt == arrow::Type::INT64 && rt == arrow::Type::INT64)
    return int64_op(static_cast<const arrow::Int64Array&>(*l), static_cast<const arrow::Int64Array&>(*r), op);
  if (lt == arrow::Type::DOUBLE && rt == arrow::Type::DOUBLE)
    return float64_op(static_cast<const arrow::DoubleArray&>(*l), static_cast<const arrow::DoubleArray&>(*r), op);
  // Reached when either side is neither Int64 nor Float64, as nothing is converted implicitly
  // except Int64 beside Float64.
  return invalid_data("Cannot {} non-numeric types", verb(op));
}

}  // namespace zarn::query
