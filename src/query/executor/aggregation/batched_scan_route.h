// Aggregation over a table scan without loading the table as one batch: a
// WHERE the scan filter answers exactly is pushed into the table scan, and
// every scanned batch is folded into per-group state (serially, or in
// parallel over scan partitions for large tables when that answers alike,
// or when ZARN_PARALLEL_SCAN asks). Filtered statements the fold cannot
// take are answered by the scan-group pipeline instead: the filtered,
// projected read of the table, then the general GROUP BY. Both finish
// through the general aggregation's HAVING, select list, ORDER BY and
// LIMIT, so they answer exactly as the general road.
//
// Route trace: "batched_scan_pipeline" with "(batches={}, parallel={})" or
// "(batches={})"; "scan_group_pipeline" for the fallback.
// ZARN_BATCH_SCAN=0 turns the fold off (the pipeline answers).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

// Not applicable: a statement that does not aggregate, a join, DISTINCT, a
// GROUP BY expression, a window item, a WHERE the scan filter cannot answer
// exactly, a read the batched scan refuses, or, without WHERE, a statement
// the fold cannot take. `table_names` are the names the FROM
// item goes by (table, alias).
FastPath<ExecutionResult> try_batched_scan_group_by(storage::TableStorage& table, const sql::SelectStatement& stmt,
                                                    const std::vector<std::string>& table_names,
                                                    const StoragePath& table_path);

}  // namespace zarn::query
