// Several statements of one request run in order, carrying the request's
// transaction: BEGIN opens one that the later statements of the batch run
// in, COMMIT and ROLLBACK end it, the savepoint statements act on it. The
// first failure ends the batch; what earlier statements did stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// The last statement's result and the transaction open after the batch.
// Invalid input "No query to execute" for no statement; "COMMIT without
// active transaction" (and the same for ROLLBACK, SAVEPOINT, RELEASE
// SAVEPOINT and ROLLBACK TO SAVEPOINT) when none is open; a BEGIN while one
// is open: "Transaction {} is already open".
Result<std::pair<ExecutionResult, std::optional<uint64_t>>> execute_session_statements(
    std::vector<sql::SqlStatement> statements, const std::filesystem::path& base_dir,
    const std::filesystem::path& default_table_path, std::optional<uint64_t> active_txn);

}  // namespace zarn::query
