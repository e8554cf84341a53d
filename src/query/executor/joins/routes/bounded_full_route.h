// FULL joins under a LIMIT whose WHERE rejects rows without a FROM-table
// partner (a condition on the FROM table that NULL cannot pass): only FROM
// rows that pass their conditions can appear, so they are read through the
// storage layer's filtered reads in table order, a growing prefix at a time,
// and joined until LIMIT rows have passed the whole WHERE.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless: one FULL join of two tables on one key equality
// without other conditions; LIMIT without ORDER BY, OFFSET, DISTINCT or
// aggregation; WHERE conjuncts that each read one table, at least one of the
// FROM table's rejecting NULL, the FROM table's answerable by the filtered
// reads.
FastPath<ExecutionResult> join_bounded_full_outer(const sql::SelectStatement& stmt,
                                                  const std::filesystem::path& base_dir,
                                                  const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins
