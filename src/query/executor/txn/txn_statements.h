// Statements of a session's open transaction. INSERT, UPDATE and DELETE
// change no table: they choose and check their rows as the statement would
// outside a transaction (values converted to the column types, defaults
// filled in, constraints checked against the stored rows) and buffer them in
// the transaction, each statement all-or-nothing under the statement
// savepoint. UPDATE and DELETE choose their rows, and compute new values,
// over the table as the transaction sees it, its own earlier writes applied;
// a change of a row it inserted is folded into that insert at COMMIT. SELECT sees the transaction's own writes and the rows as they
// were when it began; COMMIT, ROLLBACK and the savepoint statements act on the
// transaction; every other statement runs as it would outside one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Answers RowsAffected with the count of buffered rows for the writes, 0 for
// ROLLBACK and the savepoint statements, the applied count for COMMIT. A
// BEGIN inside the transaction is refused: invalid input
// "Transaction {} is already open".
Result<ExecutionResult> run_statement_in_txn(uint64_t txn_id, sql::SqlStatement stmt,
                                             const std::filesystem::path& base_dir,
                                             const std::filesystem::path& default_table_path);

// Parses the text (or takes `parsed`, its one statement, when given) and
// runs its one statement in the transaction with the context installed.
Result<ExecutionResult> execute_in_transaction(const ExecutionContext& ctx, uint64_t txn_id, std::string_view sql,
                                               sql::SqlStatement* parsed = nullptr);

// COMMIT of the transaction with the context installed.
Result<ExecutionResult> commit_in_context(const ExecutionContext& ctx, uint64_t txn_id);

}  // namespace zarn::query
