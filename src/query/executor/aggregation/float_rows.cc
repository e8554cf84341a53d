/*
 * Turns an expression tree over Float64 columns, numbers and + - * into a flat list of postfix
 * steps, then evaluates the list block by block with a small operand stack. compile walks the tree
 * through add_steps, which appends both operands before their operator and refuses at the first
 * node it cannot take. run makes no checks of type, NULL or length of its own and relies on those.
 * The steps hold raw pointers into the batch's arrays, so the arrays must outlive the program.
 */
#include "query/executor/aggregation/float_rows.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>

#include "query/executor/core/table_names.h"
#include "query/executor/expressions/literals_case.h"

namespace zarn::query {

namespace {

// Rows per block: the operands of a block stay in the first-level cache.
constexpr uint64_t kBlock = 256;
// Operands waiting at once; deeper expressions go the evaluator's way.
constexpr size_t kMaxDepth = 8;

const sql::SqlExpr& inside_parens(const sql::SqlExpr& e) {
  const sql::SqlExpr* at = &e;
  while (const auto* p = at->as<sql::SqlExpr::Paren>()) at = &*p->expr;
  return *at;
}

// An operand of a block: a column's rows, a repeated number, or a block of
// scratch.
struct Operand {
  const double* rows = nullptr;  // none: the number
  double number = 0.0;
};

// Two plain numbers would land in the last branch and read a null b.rows; add_steps rules that out
// by refusing operations without a column.
template <class Op>
void apply(const Operand& a, const Operand& b, uint64_t n, double* out, Op op) {
  if (a.rows && b.rows) {
    for (uint64_t i = 0; i < n; ++i) out[i] = op(a.rows[i], b.rows[i]);
  } else if (a.rows) {
    const double y = b.number;
    for (uint64_t i = 0; i < n; ++i) out[i] = op(a.rows[i], y);
  } else {
    const double x = a.number;
    for (uint64_t i = 0; i < n; ++i) out[i] = op(x, b.rows[i]);
  }
}

}  // namespace

// On false, steps already appended stay in steps_, so the caller has to drop the whole program.
bool FloatRows::add_steps(const sql::SqlExpr& e, const storage::ScanBatch& batch, bool& has_column, int depth) {
  // Bounds the recursion over nested operations; parentheses are unwrapped in a loop and do not
  // count.
  if (depth > 32) return false;
  const sql::SqlExpr& inner = inside_parens(e);
  if (auto v = literal_value(inner)) {
    has_column = false;
    if (v->kind() == data::ValueKind::Int64) {
      steps_.push_back({Kind::Number, nullptr, static_cast<double>(v->as_int64())});
    } else if (v->kind() == data::ValueKind::Float64) {
      steps_.push_back({Kind::Number, nullptr, v->as_float64()});
    } else {
      return false;
    }
    return true;
  }
  if (const auto* c = inner.as<sql::SqlExpr::Column>()) {
    const std::string_view bare = strip_table_qualifier(c->name);
    for (const auto& [field, array] : batch.columns) {
      if (field->name() != bare && field->name() != c->name) continue;
      // The first column whose name matches decides: if it is unfit the expression is refused, and
      // no later column is tried.
      if (array->type_id() != arrow::Type::DOUBLE || array->null_count() != 0 ||
          array->length() != static_cast<int64_t>(batch.row_count))
        return false;
      has_column = true;
      steps_.push_back({Kind::Column, static_cast<const arrow::DoubleArray&>(*array).raw_values(), 0.0});
      return true;
    }
    return false;
  }
  const auto* b = inner.as<sql::SqlExpr::BinaryOp>();
  if (!b) return false;
  Kind kind;
  switch (b->op) {
    case sql::BinaryOperator::Add: kind = Kind::Add; break;
    case sql::BinaryOperator::Sub: kind = Kind::Sub; break;
    case sql::BinaryOperator::Mul: kind = Kind::Mul; break;
    default: return false;
  }
  bool left_column = false, right_column = false;
  if (!add_steps(*b->left, batch, left_column, depth + 1) || !add_steps(*b->right, batch, right_column, depth + 1))
    return false;
  if (!left_column && !right_column) return false;
  has_column = true;
  steps_.push_back({kind, nullptr, 0.0});
  return true;
}

std::optional<FloatRows> FloatRows::compile(const sql::SqlExpr& e, const storage::ScanBatch& batch) {
  FloatRows program;
  bool has_column = false;
  if (!program.add_steps(e, batch, has_column, 0) || !has_column) return std::nullopt;
  // Replays the stack's height: an operand adds one, an operator takes two and leaves one. For a +
  // b * c the steps a b c * + give 1, 2, 3, 2, 1, so the depth is 3. run's fixed arrays depend on
  // this limit.
  size_t waiting = 0;
  for (const Step& s : program.steps_) {
    waiting = s.kind == Kind::Column || s.kind == Kind::Number ? waiting + 1 : waiting - 1;
    program.depth_ = std::max(program.depth_, waiting);
  }
  if (program.depth_ > kMaxDepth) return std::nullopt;
  return program;
}

void FloatRows::run(uint64_t rows, double* out) const {
  // Operand k of a block is worked out in scratch[k]; the first in `out`.
  alignas(64) double scratch[kMaxDepth][kBlock];
  Operand stack[kMaxDepth];
  for (uint64_t from = 0; from < rows; from += kBlock) {
    const uint64_t n = std::min(kBlock, rows - from);
    size_t top = 0;
    for (const Step& s : steps_) {
      switch (s.kind) {
        case Kind::Column: stack[top++] = Operand{s.column + from, 0.0}; break;
        case Kind::Number: stack[top++] = Operand{nullptr, s.number}; break;
        default: {
          // The right operand was pushed last, so it comes off first; swapping the two would turn
          // x - y into y - x.
          const Operand b = stack[--top];
          const Operand a = stack[top - 1];
          // In a + b * c the product has top == 2 and goes to scratch[1], then the sum has top ==
          // 1 and goes to `out`. The target may be the left operand's own block, which is fine
          // because element i is read before it is written.
          double* to = top == 1 ? out + from : scratch[top - 1];
          if (s.kind == Kind::Add) apply(a, b, n, to, [](double x, double y) { return x + y; });
          else if (s.kind == Kind::Sub) apply(a, b, n, to, [](double x, double y) { return x - y; });
          else apply(a, b, n, to, [](double x, double y) { return x * y; });
          stack[top - 1] = Operand{to, 0.0};
        }
      }
    }
    // A lone column (in parentheses) is its own value.
    if (stack[0].rows != out + from) std::memcpy(out + from, stack[0].rows, n * sizeof(double));
  }
}

}  // namespace zarn::query
