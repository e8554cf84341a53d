// Aggregates over whole columns (COUNT, SUM, AVG, MIN, MAX without WHERE,
// GROUP BY or DISTINCT) answered from the table's whole-column statistics
// when they describe the table's rows as they are, without reading a row.
// The statistics are those an earlier fold of the same columns recorded
// (see storage/reads/column_statistics.h). The batched aggregation route
// asks here before it folds, and finishes the row through the general
// aggregation's HAVING, select list, ORDER BY and LIMIT.
#pragma once

#include <memory>

#include "common/result.h"
#include "query/executor/aggregation/driver.h"
#include "storage/api/merged_reads.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// The one row of `aggregation`'s hidden aggregate columns, for a statement
// of plain aggregates of whole columns (no WHERE, no GROUP BY: the shapes
// the fold takes without keys), from the table's current column
// statistics. Not applicable: a column that is not Int64 or Float64; no
// current statistics for a named column; a float column whose sum shows a
// NaN (MIN and MAX would need its place); an integer column whose sum the
// statistics may not hold exactly.
FastPath<std::shared_ptr<arrow::RecordBatch>> statistics_groups_batch(storage::TableStorage& table,
                                                                      const AggregationPlan& aggregation);

}  // namespace zarn::query
