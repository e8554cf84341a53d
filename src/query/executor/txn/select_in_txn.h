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
#include <memory>
#include <optional>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// The table's rows ("_id" and every column) as the transaction sees them,
// corrected as above, the table noted as read; none when nothing needs
// correcting (the stored rows are what it sees). Its later UPDATE and DELETE
// choose their rows here.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> table_seen_in_txn(uint64_t txn_id,
                                                                             const std::filesystem::path& path);

Result<ExecutionResult> select_in_txn(uint64_t txn_id, sql::SelectStatement stmt,
                                      const std::filesystem::path& base_dir,
                                      const std::filesystem::path& default_table_path);

}  // namespace zarn::query
