/*
 * Evaluates an expression, or filters rows by a predicate, over one batch. Both entries first
 * install the session variable reader; given a table path they try the subquery stage, and fall
 * back to the plain evaluator when it returns nothing.
 */
#include "query/executor/select/expressions.h"

#include <arrow/compute/api.h>

#include <mutex>

#include "query/executor/core/context.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/select/subqueries/subqueries.h"

namespace zarn::query {

namespace {

// Variables are read from the session the calling thread serves.
void install_session_variables() {
  // Threads may arrive here together; call_once makes latecomers wait until the reader is set.
  static std::once_flag once;
  std::call_once(once, [] { set_session_variable_reader(&get_session_variable); });
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> evaluate_select_expr(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const sql::SqlExpr& expr, const StoragePath& table_path) {
  install_session_variables();
  if (table_path) {
    ZARN_ASSIGN_OR_RETURN(auto resolved, resolve_subqueries(batch, expr, *table_path));
    // The resolved expression belongs with the resolved batch, so the original batch must not be
    // paired with it.
    if (resolved) return evaluate_expr(*resolved->batch, resolved->expr);
  }
  return evaluate_expr(*batch, expr);
}

Result<std::shared_ptr<arrow::RecordBatch>> filter_by_predicate(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                const sql::SqlExpr& where,
                                                                const StoragePath& table_path) {
  install_session_variables();
  if (table_path) {
    ZARN_ASSIGN_OR_RETURN(auto kept, filter_with_subqueries(batch, where, *table_path));
    // Tests whether the subquery stage answered, not whether any row passed.
    if (kept) return std::move(*kept);
  }
  return filter_batch(batch, where);
}

}  // namespace zarn::query
