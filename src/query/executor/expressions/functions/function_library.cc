#include "query/executor/expressions/functions/function_library.h"

namespace zarn::query {

Result<ArrayPtr> evaluate_function(const arrow::RecordBatch& batch, const std::string& name,
                                   const std::vector<sql::SqlExpr>& args) {
  (void)batch;
  (void)args;
  return unsupported("Unsupported function: {}", name);
}

}  // namespace zarn::query
