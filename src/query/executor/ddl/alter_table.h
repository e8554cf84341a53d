// ALTER TABLE t ADD COLUMN | DROP COLUMN | RENAME COLUMN. The change runs on
// the table's owner under its write lock (a bounded wait: another writer that
// keeps the table longer fails the statement with "Database is locked"), with
// the pending rows and cell updates folded into the file first, and moves the
// table's change counter once. Indexes naming a dropped or renamed column
// go with it.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// RowsAffected(0). Not found "Table '{}' does not exist" (the name as
// written) for a table neither registry nor catalog knows; the column
// operations' own errors ("Column '{}' already exists", "Column '{}' not
// found", invalid column names) unchanged, with the table as it was.
Result<ExecutionResult> execute_alter_table(const std::filesystem::path& table_path, const std::string& table_name,
                                            const sql::AlterTableOp& op);

}  // namespace zarn::query
