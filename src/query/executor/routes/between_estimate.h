// What the row groups' zone maps say of a WHERE that is one BETWEEN of a
// numeric column and two numeric literals: how many row groups, and rows in
// them, may hold a match. The planner weighs the pruned scan with it.
#pragma once

#include "query/executor/planner/access_plan.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query::routes {

// Not present for any other WHERE, or when no row group has bounds for the
// column; `write_buffer_empty` is filled in every case. Rows held in memory
// or in the row log are not in any row group and are not counted.
planner::ZoneMapSummary between_zone_map_estimate(const storage::TableStorage& table, const sql::SqlExpr* where);

}  // namespace zarn::query::routes
