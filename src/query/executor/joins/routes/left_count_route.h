// SELECT c.k, COUNT(o.x) FROM c LEFT JOIN o ON c.k = o.k [AND <o alone>]
// GROUP BY c.k: each left row's joined rows are its matches, or one row of
// NULLs when it has none, so the counts per key follow from the number of
// matching right rows per key (and of those with a non-NULL counted value)
// without the joined rows being built.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless: one LEFT join whose ON is one equality of integer
// key columns, the rest reading the joined table alone; GROUP BY the FROM
// table's key alone; select items that are that key or COUNT(*), COUNT(1)
// or COUNT(column of the joined table), not DISTINCT; no WHERE, HAVING or
// DISTINCT; ORDER BY output columns. Groups come in the order of their first
// left row, as the general road's joined rows give them.
FastPath<ExecutionResult> join_left_key_counts(const sql::SelectStatement& stmt,
                                               const std::filesystem::path& base_dir,
                                               const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins
