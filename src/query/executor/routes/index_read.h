// The index-accelerated read of a SELECT over one table: the row ids that
// the WHERE's conditions select are taken from the table's secondary
// indexes, only those rows are read, and the statement is finished over
// them on the generic path (ORDER BY, OFFSET/LIMIT, select list). WHERE is
// checked again over the rows read unless the lookups answered every one of
// its conditions exactly, so a lookup that finds nothing, or that the index
// cannot answer, never lets a row through that WHERE refuses.
//
// The route declines (not applicable) when no index helps: no condition an
// index answers, an index whose contents are missing (marked stale after a
// failed upkeep, until a write rebuilds it), a table whose indexes a write
// may have left behind its rows (index_stale_marker.h), or more matches than make a
// read by id cheaper than a scan (2.5 m + 4 >= n for m matches of n rows).
// Without ORDER BY rows come in ascending `_id` order, and a LIMIT keeps the
// first of them.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query::routes {

// The planner step of the SELECT dispatcher and the route: the access
// planner weighs the table's index paths against the scan (with the zone
// maps' estimate of a numeric BETWEEN) and, when it chooses an index path,
// the route runs under the same hold of the index manager; the conditions
// are read from the statement's WHERE itself, with the checks of
// index_condition. When the plan
// chose an index and the route declines, the fallback is noted in the route
// trace (EXPLAIN ANALYZE shows it).
FastPath<ExecutionResult> planned_index_read(const BoundSelect& bound, const sql::SelectStatement& stmt);

// The ids of the rows `where` may keep, ascending, from the table's indexes
// (the lookups of the reads above, under one hold of the manager), for a
// write that reads only those rows and applies WHERE to them itself. Not
// applicable when no index answers, when the indexes are marked stale or
// their contents are missing, and when the ids are too many for reads by id
// to beat a scan (2.5 times the ids, and 4, reach the live rows). `exact`,
// when given, is set to whether the ids are exactly the rows WHERE keeps
// (every condition answered exactly by an index), so that the write need
// not apply WHERE again.
FastPath<std::vector<uint64_t>> index_candidate_ids(storage::TableStorage& table, const sql::SqlExpr& where,
                                                    const std::filesystem::path& table_path, bool* exact = nullptr);

// Whether the table has an index catalog ("indexes/<stem>.idxcat") under the
// base directory, when given, or under the table file's directory or one of
// its next 7 ancestors. False for a path without a file name.
bool has_secondary_index_catalog(const std::optional<std::filesystem::path>& base_dir,
                                 const std::filesystem::path& table_path);

}  // namespace zarn::query::routes
