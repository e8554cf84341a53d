// Aggregates over whole columns (COUNT, SUM, AVG, MIN, MAX without WHERE,
// GROUP BY or DISTINCT) answered from the table's whole-column statistics
// when they describe the table's rows as they are, without reading a row.
// The statistics are those an earlier fold of the same columns recorded
// (see storage/reads/column_statistics.h). The answer is finished by the
// general aggregation's HAVING, select list, ORDER BY and LIMIT, as on
// every other road.
//
// Route trace: "mmap_aggregation".
#pragma once

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

// Not applicable: another statement shape; a column that is not Int64 or
// Float64; no current statistics for a named column; a float column whose
// sum shows a NaN (MIN and MAX would need its place); an integer column
// whose sum the statistics may not hold exactly.
FastPath<ExecutionResult> try_statistics_aggregates(storage::TableStorage& table, const sql::SelectStatement& stmt,
                                                    const StoragePath& table_path);

}  // namespace zarn::query
