#include "query/executor/select/expressions.h"

#include <mutex>

#include "query/executor/context.h"
#include "query/executor/expressions/evaluator.h"

namespace zarn::query {

namespace {

// Variables are read from the session the calling thread serves.
void install_session_variables() {
  static std::once_flag once;
  std::call_once(once, [] { set_session_variable_reader(&get_session_variable); });
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> evaluate_select_expr(const arrow::RecordBatch& batch, const sql::SqlExpr& expr) {
  install_session_variables();
  return evaluate_expr(batch, expr);
}

Result<std::shared_ptr<arrow::RecordBatch>> filter_by_predicate(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                const sql::SqlExpr& where) {
  install_session_variables();
  return filter_batch(batch, where);
}

}  // namespace zarn::query
