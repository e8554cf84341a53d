// COUNT(*) over one two-table join without building joined rows: each side
// is read with only the columns its key and filters need, filtered on its
// own, and every probe row adds the number of build rows whose key equals
// its own (at least 1 under an outer join). Keys match by value, as the hash
// join matches them.
#pragma once

#include <cstdint>
#include <filesystem>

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

}  // namespace zarn::query::joins
