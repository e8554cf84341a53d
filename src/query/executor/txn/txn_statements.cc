/*
 * Carries out one statement against an open transaction: writes become buffered rows, reads go
 * through the transaction's view, and control statements act on its context or end it. Each
 * buffered write is bracketed by a savepoint, so a failure midway takes back that statement's rows
 * and no earlier ones. The context is looked up by id for each short callback, while rows are read
 * and chosen between the callbacks. Both write paths note the table before they look at its rows.
 * The two entry points that take an execution context install it first; run_statement_in_txn
 * leaves that to its caller.
 */
#include "query/executor/txn/txn_statements.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "query/executor/core/statement_memory.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/core/tree_walk.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/dml/write_statements.h"
#include "query/executor/txn/commit.h"
#include "query/executor/txn/select_in_txn.h"
#include "query/sql_parser/parser.h"
#include "storage/api/commit.h"
#include "storage/api/tables.h"
#include "txn/manager.h"

namespace zarn::query {

namespace {

namespace fs = std::filesystem;
using txn::BufferedWrite;

// Goes through the active transaction, so a write into one that has ended fails here, before any
// row is read.
Status note_table(uint64_t txn_id, const fs::path& path) {
  return txn::with_active_txn(txn_id, [&](txn::TxnContext& t) {
    txn::note_table(t, path.string());
    return ok_status();
  });
}

// Drops _id, which a buffered write carries as row_id instead. If a column occurs twice, its last
// value stays.
txn::RowValues to_row_values(std::vector<std::pair<std::string, data::Value>> cells) {
  txn::RowValues out;
  for (auto& [name, value] : cells)
    if (name != "_id") out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

Result<int64_t> buffer_insert(uint64_t txn_id, const sql::SqlStatement::Insert& insert, const fs::path& base_dir,
                              const fs::path& default_table_path) {
  ZARN_ASSIGN_OR_RETURN(fs::path path, resolve_checked_table_path(insert.table, base_dir, default_table_path));
  const std::string name = short_name(insert.table);
  // Noted before the rows are checked against the stored ones, so that a change by another process
  // after the check is caught at COMMIT.
  ZARN_TRY(note_table(txn_id, path));
  ZARN_ASSIGN_OR_RETURN(auto rows, insert_rows_as_stored(path, name, insert.columns, insert.values));
  // An insert that yields no rows ends here and reserves no ids.
  if (rows.empty()) return int64_t(0);
  // Ids come from the table's own counter, in one step under the table's
  // write lock (no commit is then half applied, so the counter is current),
  // and are reserved for the rest of the process: concurrent transactions
  // inserting into one table never share an id, so they neither conflict
  // over rows they did not both write nor hide each other's rows, and no row
  // stored later takes one. At COMMIT the rows take the ids the table then
  // gives them, and those are what the commit history and versions record.
  ZARN_ASSIGN_OR_RETURN(const uint64_t base,
                        storage::reserve_transaction_ids(path, statement_durability(), rows.size()));
  std::vector<BufferedWrite> writes;
  writes.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    BufferedWrite w;
    w.kind = BufferedWrite::Kind::Insert;
    w.table = path.string();
    w.table_name = name;
    // Rows take consecutive ids in statement order: a base of 100 and 3 rows give 100, 101 and
    // 102.
    w.row_id = base + i;
    for (auto& [column, value] : rows[i])
      if (column != "_id") w.values.insert_or_assign(column, std::move(value));
    writes.push_back(std::move(w));
  }
  // Counted before the callback moves the writes away.
  const int64_t n = int64_t(writes.size());
  ZARN_TRY(txn::with_active_txn(txn_id, [&](txn::TxnContext& t) { return txn::buffer_inserts(t, std::move(writes)); }));
  return n;
}

// assignments is null for DELETE and set for UPDATE. It alone selects how rows are chosen, while
// kind is just recorded in each write, so callers must pass the two in agreement.
Result<int64_t> buffer_changes(uint64_t txn_id, BufferedWrite::Kind kind, const std::string& written,
                               const sql::Assignments* assignments, const std::optional<sql::SqlExpr>& where,
                               const fs::path& base_dir, const fs::path& default_table_path) {
  ZARN_ASSIGN_OR_RETURN(fs::path path, resolve_checked_table_path(written, base_dir, default_table_path));
  const std::string name = short_name(written);
  // The counter is noted before the rows are read: a change by another
  // process after this point is caught at COMMIT.
  ZARN_TRY(note_table(txn_id, path));
  // The rows are chosen, and the new values computed, over the table as the
  // transaction sees it: its own earlier writes count.
  ZARN_ASSIGN_OR_RETURN(auto seen, table_seen_in_txn(txn_id, path));
  std::vector<ChosenRow> rows;
  // When seen is none, the stored rows are already what the transaction sees, and the rows are
  // chosen from the table itself. Otherwise the choice has to run over the corrected batch, or it
  // would miss rows the transaction inserted.
  if (assignments && seen) {
    ZARN_ASSIGN_OR_RETURN(rows, choose_update_rows_among(path, name, *assignments, where, *seen));
  } else if (assignments) {
    ZARN_ASSIGN_OR_RETURN(rows, choose_update_rows(path, name, *assignments, where));
  } else if (seen) {
    ZARN_ASSIGN_OR_RETURN(rows, choose_delete_rows_among(path, name, where, *seen));
  } else {
    ZARN_ASSIGN_OR_RETURN(rows, choose_delete_rows(path, name, where));
  }
  const int64_t n = int64_t(rows.size());
  // If the fourth of 5 rows is refused, the first three are already in the buffer. Nothing here
  // removes them; the savepoint set by run_statement_in_txn does.
  ZARN_TRY(txn::with_active_txn(txn_id, [&](txn::TxnContext& t) -> Status {
    for (auto& row : rows) {
      BufferedWrite w;
      w.kind = kind;
      w.table = path.string();
      w.table_name = name;
      w.row_id = row.id;
      w.old_values = to_row_values(std::move(row.old_cells));
      w.values = to_row_values(std::move(row.new_cells));
      ZARN_TRY(txn::buffer_change(t, std::move(w)));
    }
    return ok_status();
  }));
  return n;
}

Result<ExecutionResult> apply_statement_in_txn(uint64_t txn_id, sql::SqlStatement stmt, const fs::path& base_dir,
                                               const fs::path& default_table_path) {
  // Gives the operations on the context their common answer, 0 rows affected, and passes on their
  // errors.
  auto on_txn = [&](auto&& op) -> Result<ExecutionResult> {
    ZARN_TRY(txn::with_active_txn(txn_id, op));
    return ExecutionResult::rows_affected(0);
  };
  if (stmt.is<sql::SqlStatement::BeginTransaction>())
    return invalid_input("Transaction {} is already open", txn_id);
  if (stmt.is<sql::SqlStatement::Commit>()) return commit_txn(txn_id);
  if (stmt.is<sql::SqlStatement::Rollback>()) {
    ZARN_TRY(txn::abort_txn(txn_id));
    return ExecutionResult::rows_affected(0);
  }
  if (auto* sp = stmt.as<sql::SqlStatement::Savepoint>())
    return on_txn([&](txn::TxnContext& t) {
      txn::set_savepoint(t, sp->name);
      return ok_status();
    });
  if (auto* sp = stmt.as<sql::SqlStatement::ReleaseSavepoint>())
    return on_txn([&](txn::TxnContext& t) { return txn::release_savepoint(t, sp->name); });
  if (auto* sp = stmt.as<sql::SqlStatement::RollbackToSavepoint>())
    return on_txn([&](txn::TxnContext& t) { return txn::rollback_to_savepoint(t, sp->name); });
  if (auto* insert = stmt.as<sql::SqlStatement::Insert>()) {
    ZARN_ASSIGN_OR_RETURN(int64_t n, buffer_insert(txn_id, *insert, base_dir, default_table_path));
    return ExecutionResult::rows_affected(n);
  }
  if (auto* update = stmt.as<sql::SqlStatement::Update>()) {
    ZARN_ASSIGN_OR_RETURN(int64_t n, buffer_changes(txn_id, BufferedWrite::Kind::Update, update->table,
                                                    &update->assignments, update->where_clause, base_dir,
                                                    default_table_path));
    return ExecutionResult::rows_affected(n);
  }
  if (auto* del = stmt.as<sql::SqlStatement::Delete>()) {
    ZARN_ASSIGN_OR_RETURN(int64_t n, buffer_changes(txn_id, BufferedWrite::Kind::Delete, del->table, nullptr,
                                                    del->where_clause, base_dir, default_table_path));
    return ExecutionResult::rows_affected(n);
  }
  if (auto* select = stmt.as<sql::SelectStatement>())
    return select_in_txn(txn_id, std::move(*select), base_dir, default_table_path);
  // Statements that reach this point, CREATE TABLE for one, run directly and leave nothing in the
  // transaction's buffer.
  return execute_statement(std::move(stmt), base_dir, default_table_path);
}

// Must list the same kinds that apply_statement_in_txn buffers. One that buffers rows but is
// absent here would run without the savepoint and keep its partial rows after a failure.
bool is_buffered_write(const sql::SqlStatement& stmt) {
  return stmt.is<sql::SqlStatement::Insert>() || stmt.is<sql::SqlStatement::Update>() ||
         stmt.is<sql::SqlStatement::Delete>();
}

}  // namespace

Result<ExecutionResult> run_statement_in_txn(uint64_t txn_id, sql::SqlStatement stmt, const fs::path& base_dir,
                                             const fs::path& default_table_path) {
  // COMMIT and ROLLBACK could not be bracketed by a savepoint: once they succeed, there is no
  // active transaction left in which to release it.
  if (!is_buffered_write(stmt)) return apply_statement_in_txn(txn_id, std::move(stmt), base_dir, default_table_path);
  // A failure to set the savepoint is left to the statement, which meets the
  // same failure and reports it.
  (void)txn::with_active_txn(txn_id, [](txn::TxnContext& t) {
    txn::set_savepoint(t, std::string(txn::kStatementSavepoint));
    return ok_status();
  });
  // The result is held, not returned at once, because the savepoint has to be settled after
  // success and failure alike.
  auto result = apply_statement_in_txn(txn_id, std::move(stmt), base_dir, default_table_path);
  (void)txn::with_active_txn(txn_id, [&](txn::TxnContext& t) {
    // Success drops the savepoint and keeps the rows buffered since; failure removes those rows.
    // The status of this step is discarded, so the caller gets the statement's own result or
    // error.
    return result.ok() ? txn::release_savepoint(t, txn::kStatementSavepoint)
                       : txn::rollback_to_savepoint(t, txn::kStatementSavepoint);
  });
  return result;
}

Result<ExecutionResult> execute_in_transaction(const ExecutionContext& ctx, uint64_t txn_id, std::string_view sql,
                                               sql::SqlStatement* parsed) {
  // Both guards are named so that they last until the function returns. As unnamed temporaries
  // they would be destroyed before the statement ran.
  auto guard = enter_execution_context(ctx);
  auto memory = enter_statement_memory_scope();
  // The statement is moved out of the caller's object, which must not be run again afterwards. The
  // text in sql is not looked at in this case.
  if (parsed) return run_statement_in_txn(txn_id, std::move(*parsed), ctx.base_dir, ctx.default_table_path);
  ZARN_ASSIGN_OR_RETURN(sql::SqlStatement stmt, sql::parse_statement(sql));
  // Comes before the transaction is touched, so a statement nested too deeply is refused with the
  // buffer and savepoints as they were.
  ZARN_TRY(check_executable_depth(stmt));
  return run_statement_in_txn(txn_id, std::move(stmt), ctx.base_dir, ctx.default_table_path);
}

Result<ExecutionResult> commit_in_context(const ExecutionContext& ctx, uint64_t txn_id) {
  // Held until commit_txn has returned, so the whole commit runs with the context installed.
  auto guard = enter_execution_context(ctx);
  return commit_txn(txn_id);
}

}  // namespace zarn::query
