// Statement dispatch's road to CREATE TABLE, DROP TABLE, INSERT VALUES,
// UPDATE and DELETE: the table name is resolved to a checked path (a name
// that would leave the database root is refused before anything is touched)
// and the statement runs under the table's write locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// The name columns of a written table name may be qualified with: the table
// part, without quotes or backticks.
std::string short_name(const std::string& written);

// None when the statement is none of these kinds.
std::optional<Result<ExecutionResult>> execute_write_statement(const sql::SqlStatement& stmt,
                                                               const std::filesystem::path& base_dir,
                                                               const std::filesystem::path& default_table_path);

}  // namespace zarn::query
