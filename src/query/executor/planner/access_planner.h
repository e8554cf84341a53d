// The access-path planner: how a single-table SELECT reads its table. It
// weighs a (zone-map pruned) scan against the paths the table's secondary
// indexes offer, each with a cost and a row estimate from fixed formulas,
// corrected by the table's optimizer statistics and by plan feedback of
// earlier measured runs, and answers the cheapest with every candidate.
//
// Planning works from the syntax tree, the index definitions, the
// statistics and feedback caches and the caller's zone-map summary, and
// counts a range's rows in its ordered index: it never reads table data and
// never fails. Costs are abstract units (2.5 per row
// fetched through an index plus 4 per probe, 1 per scanned row, scaled by the
// width of the select list) until feedback calibrates them to microseconds,
// which it does only once runs of both the index and the scan family were
// measured (measured times are never set against abstract costs).
#pragma once

#include <filesystem>

#include "query/executor/planner/access_plan.h"
#include "query/sql_parser/ast.h"
#include "storage/api/index_reads.h"

namespace zarn::query::planner {

// `indexes` may be null (a table without indexes); when given, the caller
// holds its manager's mutex for the call. `table_path` is the table file's
// path: it keys the statistics and feedback caches.
TableAccessPlan plan_table_access(const sql::SelectStatement& select, storage::IndexManager* indexes,
                                  const std::filesystem::path& table_path, const ZoneMapSummary& zone_map);

// The same with the table's indexes taken from the process-wide index cache.
// When they cannot be loaded the plan is the scan alone, and its
// `fallback_note` says why.
TableAccessPlan plan_table_access_at(const sql::SelectStatement& select, const std::filesystem::path& table_path,
                                     const ZoneMapSummary& zone_map);

}  // namespace zarn::query::planner
