// PRAGMA: small result tables about a table or the engine. version (one
// row "ZarnDB 1.0"), stats (the table's statistics record of ANALYZE, or
// RowsAffected(0) when it has none), table_info (cid, name and type of each
// column) and integrity_check (one row per check made: file, header size,
// open, schema, row count, a first read, write-ahead log, indexes; a failed
// check that later ones need ends the list). Names are matched without
// regard to case; the table argument defaults to "default".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"

namespace zarn::query {

// Invalid input "Unknown PRAGMA: {}. Supported: integrity_check, table_info,
// version, stats" and "PRAGMA table_info requires a table name argument";
// not found "Table '{}' does not exist" (table_info).
Result<ExecutionResult> execute_pragma(const std::filesystem::path& base_dir,
                                       const std::filesystem::path& default_table_path, const std::string& name,
                                       const std::optional<std::string>& arg);

}  // namespace zarn::query
