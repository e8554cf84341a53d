// SHOW TABLES, SHOW DATABASES and DESCRIBE (also SHOW COLUMNS): small batches
// of non-nullable text columns read from the database directory, its catalog
// and the table's own column list.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"

namespace zarn::query {

// "table_name": the directory's table files ("<name>.zarn") and the tables
// its catalog lists (a table created but not yet written has no file), in
// byte order. A directory that does not exist has no tables.
Result<ExecutionResult> show_tables(const std::filesystem::path& database_dir);

// "database_name": "main" (the directory itself) and every subdirectory
// holding a table file or "fts_config.json", in byte order.
Result<ExecutionResult> show_databases(const std::filesystem::path& database_dir);

// "column_name", "data_type" (the name of the kind the table reports for the
// column) in schema order; `_id` is not listed. Not found "Table '{}' does
// not exist" with the name as written.
Result<ExecutionResult> describe_table(const std::filesystem::path& table_path, const std::string& table_name);

}  // namespace zarn::query
