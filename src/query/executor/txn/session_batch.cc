/*
 * Runs parsed statements in order and decides for each whether it goes to the open transaction or
 * straight to the tables. The id in active is the state carried from one statement to the next:
 * BEGIN sets it, a successful COMMIT or ROLLBACK clears it, and its final value is returned beside
 * the last result.
 */
#include "query/executor/txn/session_batch.h"

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/txn/txn_statements.h"
#include "txn/manager.h"

namespace zarn::query {

namespace {

using S = sql::SqlStatement;

// The statement's name in the refusal without a transaction, or null when it
// is not one that needs a transaction.
const char* needs_transaction(const sql::SqlStatement& stmt) {
  if (stmt.is<S::Commit>()) return "COMMIT";
  if (stmt.is<S::Rollback>()) return "ROLLBACK";
  if (stmt.is<S::Savepoint>()) return "SAVEPOINT";
  if (stmt.is<S::ReleaseSavepoint>()) return "RELEASE SAVEPOINT";
  if (stmt.is<S::RollbackToSavepoint>()) return "ROLLBACK TO SAVEPOINT";
  return nullptr;
}

// Decides whether cached storage is evicted after a statement outside a transaction. A new kind of
// statement that writes has to be added here, or its change would not cause an eviction.
bool changes_tables(const sql::SqlStatement& stmt) {
  return stmt.is<S::CreateTable>() || stmt.is<S::DropTable>() || stmt.is<S::AlterTable>() ||
         stmt.is<S::TruncateTable>() || stmt.is<S::CreateIndex>() || stmt.is<S::DropIndex>() ||
         stmt.is<S::Insert>() || stmt.is<S::InsertOnConflict>() || stmt.is<S::InsertSelect>() ||
         stmt.is<S::InsertOverwrite>() || stmt.is<S::HiveMultiInsert>() || stmt.is<S::Delete>() ||
         stmt.is<S::Update>();
}

}  // namespace

Result<std::pair<ExecutionResult, std::optional<uint64_t>>> execute_session_statements(
    std::vector<sql::SqlStatement> statements, const std::filesystem::path& base_dir,
    const std::filesystem::path& default_table_path, std::optional<uint64_t> active) {
  if (statements.empty()) return invalid_input("No query to execute");
  std::optional<ExecutionResult> last;
  for (auto& stmt : statements) {
    if (auto* begin = stmt.as<S::BeginTransaction>()) {
      if (active) return invalid_input("Transaction {} is already open", *active);
      active = txn::begin_txn(begin->read_only);
      // BEGIN answers with the transaction's id in place of a row count: id 7 comes back as 7 rows
      // affected.
      last = ExecutionResult::rows_affected(int64_t(*active));
      continue;
    }
    if (const char* name = needs_transaction(stmt)) {
      if (!active) return invalid_input("{} without active transaction", name);
      // Worked out before stmt is moved into the call below, after which its content can no longer
      // be relied on.
      const bool ends = stmt.is<S::Commit>() || stmt.is<S::Rollback>();
      ZARN_ASSIGN_OR_RETURN(last, run_statement_in_txn(*active, std::move(stmt), base_dir, default_table_path));
      if (ends) {
        active.reset();
        evict_table_storage(default_table_path);
      }
      continue;
    }
    if (active) {
      ZARN_ASSIGN_OR_RETURN(last, run_statement_in_txn(*active, std::move(stmt), base_dir, default_table_path));
      continue;
    }
    const bool writes = changes_tables(stmt);
    ZARN_ASSIGN_OR_RETURN(last, execute_statement(std::move(stmt), base_dir, default_table_path));
    if (writes) evict_table_storage(default_table_path);
  }
  // last is set by now: the list is not empty, and every pass that does not return an error
  // assigns it.
  return std::pair{std::move(*last), active};
}

}  // namespace zarn::query
