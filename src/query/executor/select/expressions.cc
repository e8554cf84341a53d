#include "query/executor/select/expressions.h"

namespace zarn::query {

Result<std::shared_ptr<arrow::Array>> evaluate_select_expr(const arrow::RecordBatch&, const sql::SqlExpr&) {
  return unsupported("Statement type not supported");
}

Result<std::shared_ptr<arrow::RecordBatch>> filter_by_predicate(const std::shared_ptr<arrow::RecordBatch>&,
                                                                const sql::SqlExpr&) {
  return unsupported("Statement type not supported");
}

}  // namespace zarn::query
