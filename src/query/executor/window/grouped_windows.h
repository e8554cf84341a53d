// Window functions over grouped rows: SELECT g, SUM(v), RANK() OVER (ORDER
// BY SUM(v)) ... GROUP BY g. The grouping runs first over the select list
// without its window items, plus hidden columns for what the windows and
// ORDER BY name that the list lacks (a key, or an aggregate such as
// SUM(v)); the windows then run over one row per group.
//
// Errors: those of the grouping and of the window stage; a star in the
// select list of such a query is refused (unsupported).
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// `rows`: the rows that passed WHERE.
Result<ExecutionResult> run_windows_over_groups(std::shared_ptr<arrow::RecordBatch> rows,
                                                const sql::SelectStatement& stmt,
                                                const std::filesystem::path& table_path);

}  // namespace zarn::query
