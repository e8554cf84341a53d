// Statement dispatch's road to CREATE TABLE, DROP TABLE, INSERT VALUES,
// UPDATE and DELETE: the table name is resolved to a checked path (a name
// that would leave the database root is refused before anything is touched)
// and the statement runs under the table's write locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// The name columns of a written table name may be qualified with: the table
// part, without quotes or backticks.
std::string short_name(const std::string& written);

// The table a CREATE TABLE [AS] or DROP TABLE statement makes or removes,
// resolved as the statement resolves it (a temporary table in the calling
// context's temporary directory), so that the caller can keep its choice
// of table in step. None for other statements and for names that do not
// resolve.
struct DefinedTable {
  bool created = false;
  std::string name;  // the table part of the name, unquoted
  std::filesystem::path path;
};
std::optional<DefinedTable> defined_table(const sql::SqlStatement& stmt, const std::filesystem::path& base_dir,
                                          const std::filesystem::path& default_table_path);

// None when the statement is none of these kinds.
std::optional<Result<ExecutionResult>> execute_write_statement(const sql::SqlStatement& stmt,
                                                               const std::filesystem::path& base_dir,
                                                               const std::filesystem::path& default_table_path);

}  // namespace zarn::query
