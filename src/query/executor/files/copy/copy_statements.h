// Statement dispatch's road to COPY: the table name resolved to a checked
// path, then the export or the import.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::files {

// None when the statement is no COPY.
std::optional<Result<ExecutionResult>> execute_copy_statement(const sql::SqlStatement& stmt,
                                                              const std::filesystem::path& base_dir,
                                                              const std::filesystem::path& default_table_path);

}  // namespace zarn::query::files
