// GROUP BY one column and COUNT(DISTINCT ...) over a CSV file, folded piece
// by piece in parallel from the file's fields without building its batch.
// The groups finish through the general aggregation's last step (HAVING,
// the select list, ORDER BY, LIMIT), so the answer is the general road's:
// groups by key value in order of first appearance, NULL a key of its own,
// names and types as there, float sums added in file order, integer sums
// exact. Where that cannot be promised the route steps aside: a key or
// value column of another type than Int64, Float64 or (keys, COUNT) text,
// a value that would widen its column, a select item that needs a group's
// rows, no group at all, and the files CsvPieceScan declines.
#pragma once

#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/files/file_options.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::files {

// `filters`: an AND of numeric comparisons the WHERE stood for (empty: no
// WHERE).
FastPath<ExecutionResult> csv_group_by(const sql::SelectStatement& stmt, const std::string& path,
                                       const CopyOptions& options, const std::vector<NumericRowFilter>& filters);

// Every select item COUNT(DISTINCT column), no WHERE and no GROUP BY.
FastPath<ExecutionResult> csv_count_distinct(const sql::SelectStatement& stmt, const std::string& path,
                                             const CopyOptions& options);

}  // namespace zarn::query::files
