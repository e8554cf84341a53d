// SELECT k, COUNT(*) FROM e JOIN u ON e.k = u.k GROUP BY k, where u's keys
// are unique and few: each key's joined count is the number of e rows with
// that key, so e's rows are counted per key and only the keys u holds are
// kept. Both keys must be text, so that keys match exactly as the general
// road matches them.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless: one INNER join on one key equality without other
// conditions; GROUP BY the FROM table's key alone; select items that are the
// key or COUNT(*)/COUNT(key); no WHERE, HAVING or DISTINCT; ORDER BY plain
// columns; the joined table's key texts unique, between 1 and 1024 of them.
FastPath<ExecutionResult> join_groupby_count_pushdown(const sql::SelectStatement& stmt,
                                                      const std::filesystem::path& base_dir,
                                                      const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins
