// The full-text index statements: CREATE FTS INDEX (a new index of every
// existing row), ALTER FTS INDEX ... ENABLE (the index rebuilt from every
// row) and DISABLE, DROP FTS INDEX and SHOW FTS INDEXES.
//
// Contract: CREATE and ENABLE build the index under the table's write lock
// and record the table as enabled in "fts_config.json" only once every row
// is in the index, so no write falls between the two; each failure (an
// unreadable document, a table that does not exist, a failed build) is the
// statement's error. DROP removes the entry and the index files.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// None when the statement is not one of the above.
std::optional<Result<ExecutionResult>> execute_fts_statement(const sql::SqlStatement& stmt,
                                                             const std::filesystem::path& base_dir,
                                                             const std::filesystem::path& default_table_path);

}  // namespace zarn::query
