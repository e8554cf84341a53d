// COUNT(*) over one two-table join without building joined rows: each side
// is read with only the columns its key and filters need, filtered on its
// own, and every probe row adds the number of build rows whose key equals
// its own (at least 1 under an outer join), counted once per distinct key,
// so the cost follows the rows and never the pairs. Keys match by value, as
// the hash join matches them. A CROSS join counts the product of its sides' rows;
// each side's rows that pass its WHERE conjuncts are counted straight from
// the table file when the file holds every live row (nothing pending, no
// row deleted), else read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless the statement is exactly SELECT COUNT(*) (or
// COUNT(1)) over FROM table [INNER|LEFT|RIGHT|CROSS] JOIN table, with WHERE
// conjuncts and ON residuals that each read one side only (and reject NULLs
// when placed on the null-supplying side), and no GROUP BY, HAVING,
// DISTINCT, ORDER BY, LIMIT or OFFSET.
FastPath<int64_t> join_count_fast_path(const sql::SelectStatement& stmt, const std::filesystem::path& base_dir,
                                       const std::filesystem::path& default_table_path);

struct TwoTables;

// The product of the two tables' rows that pass their own filters (each a
// list of conjuncts naming that table only), counted from the mapped row
// groups, saturating at 2^63 - 1. Not applicable when either table has
// changes pending or deleted rows, or a filter the file scan cannot answer
// exactly; the scan's errors.
FastPath<int64_t> cross_join_storage_count(TwoTables& tables, const std::vector<sql::SqlExpr> (&filters)[2]);

}  // namespace zarn::query::joins
