// The executor's side of views: CREATE VIEW and DROP VIEW, and the
// expansion of view references in a statement about to run.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Runs CREATE VIEW or DROP VIEW; none for any other statement.
//
// CREATE VIEW stores the query with the views it names already expanded,
// under the name without surrounding double quotes, lower-cased, replacing a
// view of that name. It is refused when the name is "default" or names an
// existing table, and when the stored text would not read back as the same
// query (only queries where a statement stands, no deeper nesting than the
// reader takes, finite numbers). DROP VIEW of an unknown name succeeds.
std::optional<Result<ExecutionResult>> execute_view_statement(const sql::SqlStatement& stmt,
                                                              const std::filesystem::path& base_dir,
                                                              const std::filesystem::path& default_table_path);

// Replaces the view references of a statement by the views' queries; with
// no views stored it does nothing.
Status expand_statement_views(sql::SqlStatement& stmt, const std::filesystem::path& base_dir,
                              const std::filesystem::path& default_table_path);

}  // namespace zarn::query
