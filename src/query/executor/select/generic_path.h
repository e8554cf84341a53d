// Finishes a SELECT from one in-memory source batch: WHERE, ORDER BY,
// OFFSET/LIMIT and the select list, in that order (OFFSET and LIMIT applied
// once, before the final projection). Statements that aggregate, group or
// are DISTINCT are finished by the aggregation stage instead; a select list
// with window functions by the window stage; DISTINCT ON keeps the first row
// of each key after ORDER BY and before LIMIT.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// `table_path`: the file of the source's rows; subqueries read beside it.
Result<ExecutionResult> run_generic_path(std::shared_ptr<arrow::RecordBatch> source,
                                         const sql::SelectStatement& stmt, const std::filesystem::path& table_path);

}  // namespace zarn::query
