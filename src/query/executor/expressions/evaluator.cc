/*
 * Turns one SQL expression tree into one Arrow array by dispatching on the kind of its root node.
 * evaluate_expr first offers everything but a bare column to the dictionary-combination path, and
 * walks the node itself when that path does not apply. Arithmetic, comparisons, casts, CASE and
 * functions go to their own evaluators with the batch and the child expressions, Boolean nodes to
 * evaluate_predicate. evaluate_for_rows serves operands that SQL evaluates only for some rows. The
 * one piece of state kept here is the session variable reader, which must be installed before a
 * variable can read as anything but NULL.
 */
#include "query/executor/expressions/evaluator.h"

#include <atomic>
#include <cstring>
#include <limits>

#include <arrow/compute/api.h>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "query/executor/expressions/arithmetic.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/comparison.h"
#include "query/executor/expressions/dictionary_combination.h"
#include "query/executor/expressions/functions/function_library.h"
#include "query/executor/expressions/literals_case.h"

namespace zarn::query {

using sql::SqlExpr;

namespace {

// Atomic so that installing a reader and evaluating on other threads do not race on the pointer.
std::atomic<SessionVariableReader> g_variable_reader{nullptr};

Result<ArrayPtr> column_reference(const arrow::RecordBatch& batch, const SqlExpr::Column& c) {
  if (auto col = find_column(batch, c.name)) return col;
  return not_found("Column '{}' not found", trim_quotes(c.name));
}

// The result keeps the operand's type and its NULLs. Only Int64 and Float64 are accepted, so an
// integer column of another width is refused rather than widened.
Result<ArrayPtr> unary_minus(const arrow::RecordBatch& batch, const SqlExpr& operand) {
  ZARN_ASSIGN_OR_RETURN(auto v, evaluate_expr(batch, operand));
  const int64_t n = v->length();
  if (v->type_id() == arrow::Type::INT64) {
    const auto& a = static_cast<const arrow::Int64Array&>(*v);
    // Every slot starts as nullopt, so a row the loop skips stays NULL.
    std::vector<std::optional<int64_t>> out(static_cast<size_t>(n));
    // The smallest Int64 has no negation in 64 bits: the overflow error of
    // integer arithmetic.
    for (int64_t i = 0; i < n; ++i) {
      if (!a.IsValid(i)) continue;
      if (a.Value(i) == std::numeric_limits<int64_t>::min()) return invalid_data("overflow");
      out[size_t(i)] = -a.Value(i);
    }
    return make_int64_array(out);
  }
  if (v->type_id() == arrow::Type::DOUBLE) {
    const auto& a = static_cast<const arrow::DoubleArray&>(*v);
    std::vector<std::optional<double>> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
      if (a.IsValid(i)) out[size_t(i)] = -a.Value(i);
    return make_float64_array(out);
  }
  return unsupported("Unary minus only supported for numeric types");
}

// Each value becomes a 32-bit float stored low byte first, 4 bytes apiece. 1.0 has the bits
// 0x3F800000 and is written as 00 00 80 3F. Shifting the bits out gives this order whatever the
// byte order of the host.
Result<ArrayPtr> vector_literal(const arrow::RecordBatch& batch, const SqlExpr::ArrayLiteral& lit) {
  std::string bytes(lit.values.size() * 4, '\0');
  for (size_t i = 0; i < lit.values.size(); ++i) {
    float f = float(lit.values[i]);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + size_t(b)] = char((bits >> (8 * b)) & 0xFF);
  }
  arrow::BinaryBuilder b(memory::arrow_pool());
  // A batch without rows still carries the vector once.
  const int64_t n = std::max<int64_t>(batch.num_rows(), 1);
  for (int64_t i = 0; i < n; ++i) (void)b.Append(bytes);
  ArrayPtr out;
  (void)b.Finish(&out);
  return out;
}

Result<ArrayPtr> resolved_score(const arrow::RecordBatch& batch, const SqlExpr::FtsScoreResolved& s) {
  auto ids = find_column(batch, "_id");
  if (!ids) return not_found("Column: _id");
  if (ids->type_id() != arrow::Type::UINT64 && ids->type_id() != arrow::Type::INT64)
    return invalid_data("FTS_SCORE() requires an Int64 or UInt64 _id column");
  // Rows start at 0.0, so a NULL id, an id without a score or a missing score map answers 0, never
  // NULL.
  std::vector<std::optional<double>> out(static_cast<size_t>(ids->length()), 0.0);
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (ids->IsNull(i) || !s.scores) continue;
    // Scores are keyed by unsigned ids, so a signed id is looked up by its 64-bit pattern: -1
    // becomes 18446744073709551615.
    uint64_t id = ids->type_id() == arrow::Type::UINT64
                      ? static_cast<const arrow::UInt64Array&>(*ids).Value(i)
                      : uint64_t(static_cast<const arrow::Int64Array&>(*ids).Value(i));
    auto it = s.scores->find(id);
    if (it != s.scores->end()) out[size_t(i)] = double(it->second);
  }
  return make_float64_array(out);
}

Result<ArrayPtr> as_array(Result<BoolArrayPtr> r) {
  if (!r.ok()) return std::move(r).error();
  return ArrayPtr(std::move(r).value());
}

}  // namespace

Result<ArrayPtr> evaluate_for_rows(const arrow::RecordBatch& batch, const std::vector<uint8_t>& needed,
                                   const std::function<Result<ArrayPtr>(const arrow::RecordBatch&)>& evaluate) {
  // When this succeeds the values come back as they are, without NULLs in the rows that are not
  // needed, so callers still have to choose row by row. `evaluate` may be called a second time and
  // must give the same answers for the same rows.
  auto whole = evaluate(batch);
  if (whole.ok()) return whole;
  const int64_t n = batch.num_rows();
  // `picked` lists the needed rows, `spread` tells each row where its value lies among them. With
  // needed = {1, 0, 1}, picked is [0, 2] and spread is [0, NULL, 1].
  arrow::Int64Builder picked(memory::arrow_pool()), spread(memory::arrow_pool());
  arrow::Status st = picked.Reserve(n);
  if (st.ok()) st = spread.Reserve(n);
  int64_t m = 0;
  for (int64_t r = 0; r < n && st.ok(); ++r) {
    // A row past the end of `needed` counts as not needed.
    if (r < int64_t(needed.size()) && needed[size_t(r)]) {
      st = picked.Append(r);
      if (st.ok()) st = spread.Append(m++);
    } else {
      st = spread.AppendNull();
    }
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  if (m == n) return whole;  // the failing rows are needed ones
  if (m == 0) {
    // No row needs it: NULLs of the type it has over no rows. An error even
    // there (an unknown column) is no row's: it stands.
    auto none = evaluate(*batch.Slice(0, 0));
    if (!none.ok()) return std::move(none).error();
    auto nulls = arrow::MakeArrayOfNull((*none)->type(), n, memory::arrow_pool());
    if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
    return *nulls;
  }
  std::shared_ptr<arrow::Array> rows, positions;
  if (st = picked.Finish(&rows); st.ok()) st = spread.Finish(&positions);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  ZARN_TRY(ensure_arrow_compute());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  arrow::ArrayVector columns;
  // Every column is gathered, not just those the expression reads, so that the subset matches the
  // batch's schema.
  for (const auto& column : batch.columns()) {
    auto taken = arrow::compute::Take(column, rows, arrow::compute::TakeOptions::Defaults(), &ctx);
    if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
    columns.push_back(taken->make_array());
  }
  auto subset = arrow::RecordBatch::Make(batch.schema(), m, std::move(columns));
  // An error here comes from evaluating needed rows only, so it is the statement's and is
  // returned.
  ZARN_ASSIGN_OR_RETURN(ArrayPtr values, evaluate(*subset));
  // A NULL position takes NULL. In the example above, the values [x, y] are placed as [x, NULL,
  // y].
  auto placed = arrow::compute::Take(values, positions, arrow::compute::TakeOptions::Defaults(), &ctx);
  if (!placed.ok()) return invalid_data("{}", placed.status().ToString());
  return placed->make_array();
}

void set_session_variable_reader(SessionVariableReader reader) { g_variable_reader.store(reader); }

std::optional<data::Value> read_session_variable(std::string_view name) {
  // Loaded once, so that the test and the call use the same pointer even if another reader is
  // installed in between.
  auto reader = g_variable_reader.load();
  return reader ? reader(name) : std::nullopt;
}

Result<std::shared_ptr<arrow::Array>> evaluate_expr(const arrow::RecordBatch& batch, const SqlExpr& expr) {
  const int64_t n = batch.num_rows();
  // A bare column is left out because its answer is the batch's own array, with nothing to
  // compute. For other nodes there are three outcomes: an answer, an error that ends the
  // evaluation, or not applicable, which falls through to the dispatch below.
  if (!expr.is<SqlExpr::Column>()) {
    auto combined = evaluate_over_combinations(batch, expr);
    if (combined.ok()) return std::move(combined).value();
    if (combined.is_error()) return std::move(combined).error();
  }
  return std::visit(
      [&](const auto& node) -> Result<ArrayPtr> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SqlExpr::Column>) {
          return column_reference(batch, node);
        } else if constexpr (std::is_same_v<T, SqlExpr::Literal>) {
          return broadcast_literal(node.value, n);
        } else if constexpr (std::is_same_v<T, SqlExpr::BinaryOp>) {
          switch (node.op) {
            case sql::BinaryOperator::And:
            case sql::BinaryOperator::Or:
              return as_array(evaluate_predicate(batch, expr));
            case sql::BinaryOperator::Add:
            case sql::BinaryOperator::Sub:
            case sql::BinaryOperator::Mul:
            case sql::BinaryOperator::Div:
            case sql::BinaryOperator::Mod:
              return evaluate_arithmetic(batch, *node.left, node.op, *node.right);
            // Every operator not listed above is taken as a comparison, so a new operator of
            // another kind needs its own case.
            default:
              return as_array(evaluate_comparison(batch, *node.left, node.op, *node.right));
          }
        } else if constexpr (std::is_same_v<T, SqlExpr::UnaryOp>) {
          if (node.op == sql::UnaryOperator::Minus) return unary_minus(batch, *node.expr);
          return as_array(evaluate_predicate(batch, expr));
        } else if constexpr (std::is_same_v<T, SqlExpr::Like> || std::is_same_v<T, SqlExpr::Regexp> ||
                             std::is_same_v<T, SqlExpr::In> || std::is_same_v<T, SqlExpr::Between> ||
                             std::is_same_v<T, SqlExpr::IsNull> || std::is_same_v<T, SqlExpr::FtsResolved>) {
          return as_array(evaluate_predicate(batch, expr));
        } else if constexpr (std::is_same_v<T, SqlExpr::Case>) {
          // A null pointer stands for a CASE without ELSE.
          return evaluate_case(batch, node.when_then, node.else_expr ? &**node.else_expr : nullptr);
        } else if constexpr (std::is_same_v<T, SqlExpr::FtsScore>) {
          // Scores are read from FtsScoreResolved nodes, so FTS_SCORE() has to be replaced by one
          // before evaluation starts.
          return invalid_data(
              "FTS_SCORE() was not resolved; initialise FTS and provide MATCH() or an explicit query");
        } else if constexpr (std::is_same_v<T, SqlExpr::FtsScoreResolved>) {
          return resolved_score(batch, node);
        } else if constexpr (std::is_same_v<T, SqlExpr::Function>) {
          return evaluate_function(batch, node.name, node.args);
        } else if constexpr (std::is_same_v<T, SqlExpr::Variable>) {
          // Read once per evaluation of the node, so all rows of the batch see the same value.
          auto v = read_session_variable(node.name);
          return broadcast_literal(v ? *v : data::Value::null(), n);
        } else if constexpr (std::is_same_v<T, SqlExpr::Cast>) {
          return evaluate_cast(batch, *node.expr, node.data_type);
        } else if constexpr (std::is_same_v<T, SqlExpr::Paren>) {
          return evaluate_expr(batch, *node.expr);
        } else if constexpr (std::is_same_v<T, SqlExpr::ArrayIndex>) {
          return evaluate_array_index(batch, *node.array, *node.index);
        } else if constexpr (std::is_same_v<T, SqlExpr::ArrayLiteral>) {
          return vector_literal(batch, node);
        } else {
          return unsupported("Unsupported expression type: {}", sql::debug_text(expr));
        }
      },
      expr.node);
}

}  // namespace zarn::query
