// SELECTs over a file answered without building the file's batch:
// COUNT(*) over a CSV file (records counted in parallel), over
// newline-delimited JSON (objects counted, optionally those whose key passes
// a numeric comparison) and over Parquet (the footer's row count), and the scalar
// aggregates COUNT/SUM/AVG/MIN/MAX with numeric range filters, GROUP BY one
// column and COUNT(DISTINCT ...) over a CSV file. Each answers exactly what
// the general road (reading the file and running the statement over its
// rows) answers, or steps aside. The session switch of the family "file"
// turns them all off.
#pragma once

#include <optional>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::files {

// "column op number" (either side) as a row filter; none for any other
// expression.
std::optional<NumericRowFilter> numeric_filter_of(const sql::SqlExpr& where);

FastPath<ExecutionResult> answer_from_file(const sql::SelectStatement& stmt);

}  // namespace zarn::query::files
