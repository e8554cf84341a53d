// The places where a statement reads a table of a given name, for WITH
// definitions: counted, and optionally rewritten to read a subquery or
// another table instead.
//
// A table name matches when it equals the name with ASCII letters folded to
// one case (other bytes exactly). A nested WITH that defines the same name
// again hides it: nothing inside it is counted or rewritten.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// With `inline_stmt` each match becomes a subquery of a copy of it; with
// `replacement` a table of that name. A rewritten item keeps its alias, or
// takes the name it was written with, so that name.column still resolves.
size_t count_table_references(sql::SqlStatement& stmt, std::string_view name,
                              const sql::SqlStatement* inline_stmt = nullptr,
                              const std::optional<std::string>& replacement = std::nullopt);

// The body with its select list narrowed to the items `main` reads through
// the name, when that is safe: every reference of main to the definition
// is qualified (c.a), the body is a plain SELECT (not DISTINCT, no star)
// and some but not all of its named items are needed. Items without an
// output name are kept. Otherwise the body unchanged.
sql::SqlStatement prune_cte_body_columns(std::string_view name, const sql::SqlStatement& body,
                                         const sql::SqlStatement& main);

// The first min(aliases, columns) columns renamed, later ones dropped.
// Error: "Failed to remap CTE columns: {}" (invalid data).
Result<std::shared_ptr<arrow::RecordBatch>> apply_cte_column_aliases(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                     const std::vector<std::string>& aliases);

}  // namespace zarn::query
