#include "python/bindings/sql_transactions.h"

#include <string_view>

#include "common/ascii.h"
#include "python/bindings/conversions.h"
#include "python/bindings/errors.h"
#include "python/bindings/sql.h"
#include "python/bindings/table_access.h"
#include "query/executor/txn/txn_statements.h"
#include "txn/manager.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

enum class TxnText { Begin, Commit, Rollback, Savepoint, Other };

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

void after_end(ZarnStorage& self) {
  self.open_txn.set(std::nullopt);
  const std::string current = self.current_table.snapshot();
  if (!current.empty()) invalidate_table_caches(self, current);
}

}  // namespace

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
  const std::optional<uint64_t> open = self.open_txn.snapshot();
  if (kind == TxnText::Begin) {
    // A second BEGIN would leave the first transaction without an owner.
    if (open) raise_error(invalid_input("Transaction {} is already open", *open), ErrorFamily::Runtime);
    query::ExecutionResult result = run_sql(self, sql);
    auto* n = result.as<query::ExecutionResult::RowsAffected>();
    if (!n) return empty_outcome();
    self.open_txn.set(uint64_t(n->count));
    return count_table("txn_id", n->count);
  }
  if (!open) {
    if (kind != TxnText::Savepoint) after_end(self);
    return empty_outcome();
  }
  query::ExecutionContext ctx = execution_context(self);
  Result<query::ExecutionResult> r = [&] {
    nb::gil_scoped_release release;
    if (kind == TxnText::Commit) return query::commit_in_context(ctx, *open);
    return query::execute_in_transaction(ctx, *open, sql);
  }();
  if (kind == TxnText::Commit) {
    after_end(self);
    if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
    if (auto* n = r->as<query::ExecutionResult::RowsAffected>()) return count_table("rows_applied", n->count);
    return empty_outcome();
  }
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  if (kind == TxnText::Rollback) after_end(self);
  return empty_outcome();
}

}  // namespace zarn::python
