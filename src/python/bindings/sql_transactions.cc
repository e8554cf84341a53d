/*
 * Ties a storage object's SQL transactions to the thread that began them through one shared slot,
 * `open_txn`. A single statement is classified by its text, then begun, committed or forwarded to
 * the engine; a text of several statements carries the open id from one to the next. On both roads
 * a free slot is claimed with id 0 before a transaction can start, then given the real id or
 * cleared. Engine calls run with the GIL released, so their errors come back as results and are
 * raised once it is held again.
 */
#include "python/bindings/sql_transactions.h"

#include <algorithm>
#include <string_view>

#include "common/ascii.h"
#include "python/bindings/conversions.h"
#include "python/bindings/errors.h"
#include "python/bindings/sql.h"
#include "python/bindings/table_access.h"
#include "query/executor/entry.h"
#include "query/executor/txn/session_batch.h"
#include "query/sql_parser/parser.h"
#include "query/executor/txn/txn_statements.h"
#include "txn/manager.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Savepoint stands for three forms: setting a savepoint, rolling back to one and releasing one.
// Other hands the text back to the caller.
enum class TxnText { Begin, Commit, Rollback, Savepoint, Other };

// Works on an upper-cased copy, which must outlive the view trimmed over it. BEGIN matches as a
// prefix, so words may follow it; COMMIT and ROLLBACK must be the whole text but for one directly
// attached semicolon. Thus " rollback; " is Rollback, "ROLLBACK TO a" is Savepoint and "COMMIT ;"
// is Other.
TxnText classify(std::string_view sql) {
  std::string u;
  for (char c : sql) u.push_back(char(std::toupper(static_cast<unsigned char>(c))));
  std::string_view s = u;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.starts_with("BEGIN")) return TxnText::Begin;
  if (s == "COMMIT" || s == "COMMIT;") return TxnText::Commit;
  if (s == "ROLLBACK" || s == "ROLLBACK;") return TxnText::Rollback;
  if (s.starts_with("SAVEPOINT ") || s.starts_with("ROLLBACK TO") || s.starts_with("RELEASE"))
    return TxnText::Savepoint;
  return TxnText::Other;
}

PyObject* empty_outcome() {
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "columns", checked(PyList_New(0)));
  dict_set(dict.get(), "rows", checked(PyList_New(0)));
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// Frees the slot if it still holds the transaction that ended (another
// thread may have taken it since the manager ended it).
void after_end(ZarnStorage& self, uint64_t txn_id) {
  {
    // The inner scope gives the slot's lock back before the caches are touched, as no instance
    // lock is held across other work.
    auto open = self.open_txn.write();
    if (*open && (*open)->txn_id == txn_id) open->reset();
  }
  const std::string current = self.current_table.snapshot();
  if (!current.empty()) invalidate_table_caches(self, current);
}

// The slot's transaction when one is open. Another thread's slot whose
// transaction the manager has ended (timed out while its thread was away) is
// freed first; one whose BEGIN still runs never is. The owner's own slot is
// kept: its statements meet the manager's error, and its COMMIT or ROLLBACK
// frees it.
std::optional<OpenTransaction> live_open_transaction(ZarnStorage& self) {
  std::optional<OpenTransaction> open = self.open_txn.snapshot();
  // An id of 0 is a BEGIN still running, which the manager cannot be asked about yet.
  if (!open || open->txn_id == 0 || open->owner == this_thread() || txn::transaction_is_active(open->txn_id))
    return open;
  // The snapshot is stale by now, so the id is compared again under the write lock. If it showed 7
  // and another thread has since freed the slot and begun 8, then 8 stays and is returned.
  auto slot = self.open_txn.write();
  if (*slot && (*slot)->txn_id == open->txn_id) slot->reset();
  return *slot;
}

// While the id is still 0 there is no number to name, hence the separate message.
Error other_thread_error(const OpenTransaction& open) {
  if (open.txn_id == 0)
    return Error::make(ErrorKind::WouldBlock,
                       "A transaction is being opened on this storage object in another thread; only that thread "
                       "can use the object until it commits or rolls back");
  return Error::make(ErrorKind::WouldBlock,
                     "Transaction {} is open on this storage object in another thread; only that thread can use "
                     "the object until it commits or rolls back",
                     open.txn_id);
}

// BEGIN: the slot is taken for this thread before the transaction starts, so
// that no other thread's statement slips into it meanwhile.
PyObject* begin(ZarnStorage& self, const std::string& sql) {
  const unsigned long me = this_thread();
  if (std::optional<OpenTransaction> open = live_open_transaction(self)) {
    if (open->owner != me) raise_error(other_thread_error(*open), ErrorFamily::Runtime);
    raise_error(invalid_input("Transaction {} is already open", open->txn_id), ErrorFamily::Runtime);
  }
  {
    // Another thread may have claimed the slot since the check above; testing and claiming under
    // one write lock lets a single thread win.
    auto slot = self.open_txn.write();
    if (*slot) raise_error(other_thread_error(**slot), ErrorFamily::Runtime);
    *slot = OpenTransaction{0, me};
  }
  query::ExecutionContext ctx = execution_context(self);
  Result<query::ExecutionResult> r = [&] {
    nb::gil_scoped_release release;
    return query::execute_in_context(ctx, sql);
  }();
  // On success the engine reports the new transaction's id as the affected-row count.
  auto* n = r.ok() ? r->as<query::ExecutionResult::RowsAffected>() : nullptr;
  if (!n) {
    // No transaction came of it, so the placeholder must go, or the object would stay closed to
    // other threads.
    self.open_txn.set(std::nullopt);
    if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
    return empty_outcome();
  }
  self.open_txn.set(OpenTransaction{uint64_t(n->count), me});
  return count_table("txn_id", n->count);
}

}  // namespace

// Raises for another thread's transaction instead of returning none, so callers may read none as
// "nothing is open".
std::optional<uint64_t> own_open_transaction(ZarnStorage& self) {
  std::optional<OpenTransaction> open = live_open_transaction(self);
  if (!open) return std::nullopt;
  if (open->owner != this_thread()) raise_error(other_thread_error(*open), ErrorFamily::Runtime);
  return open->txn_id;
}

void refuse_row_write_in_transaction(ZarnStorage& self, std::string_view method) {
  std::optional<OpenTransaction> open = live_open_transaction(self);
  if (!open) return;
  // The owner is refused too, further down, with a message that names the method and the ways out.
  if (open->owner != this_thread()) raise_error(other_thread_error(*open), ErrorFamily::Io);
  raise_error(invalid_input("{}() cannot run while transaction {} is open on this storage object: it would "
                            "bypass the transaction; write through execute() inside it, or COMMIT or ROLLBACK "
                            "first",
                            method, open->txn_id),
              ErrorFamily::Io);
}

query::ExecutionResult run_statement_batch(ZarnStorage& self, const std::string& sql) {
  const unsigned long me = this_thread();
  std::optional<uint64_t> open = own_open_transaction(self);
  // The whole text is parsed and depth-checked before anything runs: a syntax error in the third
  // statement keeps the first two from running as well.
  Result<std::vector<sql::SqlStatement>> parsed = [&]() -> Result<std::vector<sql::SqlStatement>> {
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto statements, sql::parse_statements(sql));
    for (auto& s : statements) ZARN_TRY(query::check_executable_depth(s));
    if (statements.empty()) return invalid_input("No query to execute");
    return statements;
  }();
  if (!parsed.ok()) raise_error(parsed.error(), ErrorFamily::Runtime);
  const bool opens = std::any_of(parsed->begin(), parsed->end(),
                                 [](const sql::SqlStatement& s) { return s.is<sql::SqlStatement::BeginTransaction>(); });
  // As BEGIN through execute: the slot is this thread's before a transaction
  // can start, so that no other thread's statement slips into it.
  if (!open && opens) {
    auto slot = self.open_txn.write();
    if (*slot) raise_error(other_thread_error(**slot), ErrorFamily::Runtime);
    *slot = OpenTransaction{0, me};
  }
  query::ExecutionContext ctx = execution_context(self);
  // The transaction the next statement runs in; each successful statement replaces it with the one
  // open after it, or none.
  std::optional<uint64_t> active = open;
  std::optional<query::ExecutionResult> last;
  Status failed = ok_status();
  {
    nb::gil_scoped_release release;
    auto guard = query::enter_execution_context(ctx);
    // One statement at a time, so that the transaction open after a failure
    // is known.
    for (auto& stmt : *parsed) {
      std::vector<sql::SqlStatement> one;
      one.push_back(std::move(stmt));
      auto r = query::execute_session_statements(std::move(one), ctx.base_dir, ctx.default_table_path, active);
      if (!r.ok()) {
        // `active` still holds the state from before the failing statement. In "BEGIN; INSERT ..."
        // with a failing INSERT it is BEGIN's id, which stays open unless the manager has ended
        // it.
        failed = std::move(r).error();
        if (active && !txn::transaction_is_active(*active)) active.reset();
        break;
      }
      active = r->second;
      last = std::move(r->first);
    }
  }
  {
    auto slot = self.open_txn.write();
    // With nothing left open, a slot another thread has taken meanwhile is left alone. For "BEGIN;
    // COMMIT" the slot goes from {0, me} to empty.
    const bool ours = *slot && (*slot)->owner == me;
    if (active) *slot = OpenTransaction{*active, me};
    else if (ours || !*slot) slot->reset();
  }
  // The batch may have written the selected table or ended a transaction.
  if (const std::string current = self.current_table.snapshot(); !current.empty())
    invalidate_table_caches(self, current);
  // Raised last, so that the slot and the caches are settled on failure too.
  if (!failed.ok()) raise_error(failed.error(), ErrorFamily::Runtime);
  // `last` is set here: an empty batch was refused above, and a failed one has just raised.
  // Earlier statements' results are dropped.
  return std::move(*last);
}

// Lists the exceptions, so a signature kind added later runs inside the transaction unless it is
// named here.
bool runs_in_transaction(const query::QuerySignature& signature) {
  using S = query::QuerySignature;
  return !(signature.is<S::Ddl>() || signature.is<S::Transaction>() || signature.is<S::MultiStatement>() ||
           signature.is<S::Session>() || signature.is<S::Explain>() || signature.is<S::With>() ||
           signature.is<S::DirectFileQuery>());
}

PyObject* execute_transaction_statement(ZarnStorage& self, const std::string& sql,
                                        const query::QuerySignature& signature) {
  if (!signature.is<query::QuerySignature::Transaction>()) return nullptr;
  const TxnText kind = classify(sql);
  if (kind == TxnText::Other) return nullptr;
  if (kind == TxnText::Begin) return begin(self, sql);
  const std::optional<uint64_t> open = own_open_transaction(self);
  if (!open) {
    // With nothing open, COMMIT and ROLLBACK still make the current table's caches stale;
    // savepoint statements leave them.
    if (kind != TxnText::Savepoint) {
      const std::string current = self.current_table.snapshot();
      if (!current.empty()) invalidate_table_caches(self, current);
    }
    return empty_outcome();
  }
  query::ExecutionContext ctx = execution_context(self);
  Result<query::ExecutionResult> r = [&] {
    nb::gil_scoped_release release;
    if (kind == TxnText::Commit) return query::commit_in_context(ctx, *open);
    return query::execute_in_transaction(ctx, *open, sql);
  }();
  if (kind == TxnText::Commit) {
    // Comes before the raise, so a failed COMMIT frees the slot as well.
    after_end(self, *open);
    if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
    if (auto* n = r->as<query::ExecutionResult::RowsAffected>()) return count_table("rows_applied", n->count);
    return empty_outcome();
  }
  // A ROLLBACK that failed because the manager already ended the
  // transaction ends the object's too.
  if (kind == TxnText::Rollback && (r.ok() || !txn::transaction_is_active(*open))) after_end(self, *open);
  // A failed savepoint statement gets here with the slot untouched, so the transaction stays open
  // on the object.
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return empty_outcome();
}

}  // namespace zarn::python
