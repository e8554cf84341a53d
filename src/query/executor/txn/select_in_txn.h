// SELECT inside a transaction: the statement runs as outside one, and its
// rows are then corrected for the table it reads: rows the transaction
// deleted leave, rows other transactions committed since it began show as
// they were then (or leave, when they did not exist then), the
// transaction's own updates replace their cells, and its inserted rows
// follow the stored ones. Every column keeps its type (dictionary text comes
// back as plain text).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

Result<ExecutionResult> select_in_txn(uint64_t txn_id, sql::SelectStatement stmt,
                                      const std::filesystem::path& base_dir,
                                      const std::filesystem::path& default_table_path);

}  // namespace zarn::query
