// Finishes a SELECT from one in-memory source batch: WHERE, ORDER BY,
// OFFSET/LIMIT and the select list, in that order (OFFSET and LIMIT applied
// once, before the final projection).
#pragma once

#include <memory>

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

Result<ExecutionResult> run_generic_path(std::shared_ptr<arrow::RecordBatch> source,
                                         const sql::SelectStatement& stmt);

}  // namespace zarn::query
