// SQL from Python: `execute` (result dictionaries), `_execute_pylist`
// (column lists), `query` and `execute_batch`, all through the storage
// object's engine session with the interpreter lock released; this file
// only converts arguments and results.
#include "python/bindings/sql/sql.h"

#include <arrow/record_batch.h>

#include "common/tasks/parallel.h"
#include "python/bindings/base/arrow_ffi.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/interrupts.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/table_access.h"
#include "python/bindings/sql/sql_tables.h"
#include "python/bindings/sql/sql_transactions.h"
#include "query/executor/dispatch/entry.h"

namespace nb = nanobind;

namespace zarn::python {

// The path comes from the session's own table selection, so it changes whenever that selection
// does; callers should take it once per call and keep using that value.
fs::path default_table_path(ZarnStorage& self) { return self.session.selected_table_path(); }

query::ExecutionContext execution_context(ZarnStorage& self) { return self.session.context(interrupt_token()); }

// The three SQL methods that run one text meet here, and the arguments only fill the session's
// call options. `signature` is borrowed, not copied: what it points to must live until this
// function returns, as the local in `execute` does.
query::StatementResult run_statement(ZarnStorage& self, const std::string& sql, bool transaction_statements,
                                     query::FastRoads fast_roads, const query::QuerySignature* signature,
                                     bool stored_rows) {
  // Built before the lambda below gives up the interpreter lock, because session_call must run
  // with the lock held.
  query::CallOptions call = session_call();
  call.signature = signature;
  call.transaction_statements = transaction_statements;
  call.fast_roads = fast_roads;
  call.stored_rows = stored_rows;
  // The lambda bounds the life of the lock release. The lock is held again once it returns, which
  // raise_error needs to set a Python exception, so the error travels out as a value instead of
  // being raised inside.
  Result<query::StatementResult> r = [&] {
    nb::gil_scoped_release release;
    return self.session.execute(sql, call);
  }();
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return std::move(r).value();
}

// Keeps just the `result` part. Fast roads are off and stored rows are not asked for, so the
// answer does not have to be looked for in `stored`, as `execute` must do.
query::ExecutionResult run_sql(ZarnStorage& self, const std::string& sql) {
  return run_statement(self, sql, false, query::FastRoads::Off).result;
}

// Two steps can fail, the statement and the conversion to a batch, and both surface as the same
// error family. The conversion runs after run_sql has returned, thus with the interpreter lock
// held.
std::shared_ptr<arrow::RecordBatch> run_sql_to_batch(ZarnStorage& self, const std::string& sql) {
  query::ExecutionResult result = run_sql(self, sql);
  auto batch = query::execution_result_to_batch(std::move(result));
  if (!batch.ok()) raise_error(batch.error(), ErrorFamily::Runtime);
  return std::move(batch).value();
}

namespace {

// A Python dict keeps one value per key, so two columns with the same name would otherwise
// collapse into one. Callers index the result by column position, so it has to hold one name per
// column in schema order.
std::vector<std::string> dict_keys(const arrow::RecordBatch& batch) {
  std::vector<std::string> names;
  for (const auto& field : batch.schema()->fields()) names.push_back(field->name());
  return unique_column_names(names);
}

}  // namespace

// PyRef owns the dict until release(), so an exception thrown while a column is converted frees
// the half-built dict. The caller receives a new reference.
PyObject* batch_to_pydict(const arrow::RecordBatch& batch) {
  const std::vector<std::string> keys = dict_keys(batch);
  PyRef dict(checked(PyDict_New()));
  for (int i = 0; i < batch.num_columns(); ++i)
    dict_set(dict.get(), keys[size_t(i)], arrow_array_to_pylist(*batch.column(i)));
  return dict.release();
}

// `clause` is a view, so the caller's string must outlive the call. Without a clause no condition
// applies, and without a limit the row count is not bounded.
std::shared_ptr<arrow::RecordBatch> select_current_table(ZarnStorage& self, std::optional<std::string_view> clause,
                                                         std::optional<uint64_t> limit) {
  auto [path, name] = current_table_path_and_name(self);
  const query::CallOptions call = session_call();
  // ZARN_ASSIGN_OR_RETURN leaves the lambda, not the function, so a failed read and a failed
  // conversion both end up in `r` and are raised below with the lock held. Nothing inside may
  // touch a Python object.
  Result<std::shared_ptr<arrow::RecordBatch>> r = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto result, self.session.read_table(name, path, clause, limit, call));
    return query::execution_result_to_batch(std::move(result));
  }();
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return std::move(r).value();
}

// Builds the answer cell by cell: a batch of 3 rows and 2 columns makes 3 dicts of 2 entries. The
// keys are computed once, before the loop, and shared by the rows.
PyObject* batch_to_row_dicts(const arrow::RecordBatch& batch) {
  const std::vector<std::string> keys = dict_keys(batch);
  // The list starts with its full length and null slots. Should a later cell throw, PyRef frees
  // it, and CPython accepts null slots when it destroys a list.
  PyRef rows(checked(PyList_New(batch.num_rows())));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    PyRef dict(checked(PyDict_New()));
    for (int c = 0; c < batch.num_columns(); ++c)
      dict_set(dict.get(), keys[size_t(c)], value_to_py(arrow_cell_to_value(*batch.column(c), row)));
    // PyList_SET_ITEM takes over the reference and checks nothing, which fits here because each
    // slot is filled once, in order.
    PyList_SET_ITEM(rows.get(), row, dict.release());
  }
  return rows.release();
}

// {"columns": [key], "rows": [[n]], "rows_affected": 0}
PyObject* count_table(std::string_view key, int64_t n) {
  // "s#" takes a pointer and a length, so the view behind `key` need not end in a null byte.
  PyRef columns(checked(Py_BuildValue("[s#]", key.data(), static_cast<Py_ssize_t>(key.size()))));
  PyRef rows(checked(Py_BuildValue("[[L]]", static_cast<long long>(n))));
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "columns", columns.release());
  dict_set(dict.get(), "rows", rows.release());
  // Stays 0 even when the count is of affected rows; the number itself is read from `rows`. A key
  // "rows_affected" with n = 3 gives columns ["rows_affected"], rows [[3]] and this 0.
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

namespace {

// Has the same three keys as count_table, so Python code can read either answer in the same way.
PyObject* empty_outcome() {
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "columns", checked(PyList_New(0)));
  dict_set(dict.get(), "rows", checked(PyList_New(0)));
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

// The result is looked at in a fixed order: stored rows first, then a count under a name that
// depends on the outcome, and last a batch of columns.
PyObject* execute(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  const query::QuerySignature signature = query::compute_query_signature(sql);
  query::StatementResult r = run_statement(self, sql, true, query::FastRoads::All, &signature, true);
  // Row mode is off, so even a single id comes back as columns, unlike in `execute_pk`.
  if (r.stored) return stored_rows_answer(*r.stored, false);
  // Null when the result is not a count. It points into `r.result`, so it must not be used after
  // the move further down.
  const auto* n = r.result.as<query::ExecutionResult::RowsAffected>();
  // The same count is named by where it arose: 3 rows give "rows_buffered" inside a transaction
  // and "rows_affected" outside one. Those two cases break out of the switch when there is no
  // count, and the result then goes on to the batch conversion.
  switch (r.outcome) {
    case query::Outcome::Begin:
      return n ? count_table("txn_id", n->count) : empty_outcome();
    case query::Outcome::Commit:
      return n ? count_table("rows_applied", n->count) : empty_outcome();
    case query::Outcome::TransactionControl:
      return empty_outcome();
    case query::Outcome::InTransaction:
      if (n) return count_table("rows_buffered", n->count);
      break;
    case query::Outcome::Statement:
      if (n) return count_table("rows_affected", n->count);
      break;
  }
  auto batch = query::execution_result_to_batch(std::move(r.result));
  if (!batch.ok()) raise_error(batch.error(), ErrorFamily::Runtime);
  return columns_result(batch_to_pydict(**batch), 0);
}

// Returns the bare {column: [values]} dict, without the wrapper and the count forms of `execute`.
// It goes through run_sql, so no fast road is tried.
PyObject* execute_pylist(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  return batch_to_pydict(*run_sql_to_batch(self, sql));
}

// SELECT * of the current table under the caller's condition.
PyObject* query(ZarnStorage& self, PyObject* const* a) {
  std::string clause = arg_text(a[0], "where_clause");
  std::optional<uint64_t> limit;
  // An omitted limit (null slot) and an explicit None both leave `limit` unset; 0 is passed on as
  // a real limit.
  if (a[1] && a[1] != Py_None) limit = arg_u64(a[1], "limit");
  auto batch = select_current_table(self, clause, limit);
  return batch_to_row_dicts(*batch);
}

// Every query runs, in parallel, each on its own in the session; the first
// failure in the order of the queries is raised.
PyObject* execute_batch(ZarnStorage& self, PyObject* const* a) {
  std::vector<std::string> queries = arg_text_list(a[0], "queries");
  const query::CallOptions call = session_call();
  // One slot per query, sized in advance: each worker writes only to its own index, so no lock is
  // needed and the answers keep the order of the queries.
  std::vector<Result<std::string>> out(queries.size(), Result<std::string>(std::string()));
  // Holds a failure of the batch as a whole, as opposed to one query's, until the interpreter lock
  // is back and it can be raised.
  Status refused = ok_status();
  {
    nb::gil_scoped_release release;
    auto results = self.session.execute_parallel(queries, call);
    if (!results.ok()) {
      refused = std::move(results).error();
    } else {
      // Encoding to IPC streams uses no Python objects, so it also runs in parallel with the lock
      // released.
      parallel::for_each(queries.size(), [&](size_t i) {
        out[i] = [&]() -> Result<std::string> {
          ZARN_ASSIGN_OR_RETURN(auto result, std::move((*results)[i]));
          ZARN_ASSIGN_OR_RETURN(auto batch, query::execution_result_to_batch(std::move(result)));
          auto bytes = batch_to_ipc_stream(batch);
          if (!bytes.ok()) return Error(bytes.error().kind, "IPC write error: " + bytes.error().message);
          return bytes;
        }();
      });
    }
  }
  if (!refused.ok()) raise_error(refused.error(), ErrorFamily::Runtime);
  PyRef list(checked(PyList_New(0)));
  for (auto& r : out) {
    // Raising at the first failed slot drops the list with the byte strings gathered so far; the
    // caller gets either an answer for every query or an error.
    if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
    PyRef bytes(checked(PyBytes_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size()))));
    // PyList_Append takes a reference of its own, unlike PyList_SET_ITEM, so PyRef still has to
    // drop ours.
    if (PyList_Append(list.get(), bytes.get()) < 0) throw_pending();
  }
  return list.release();
}

constexpr Param kSql[] = {{"sql"}};
constexpr Param kQuery[] = {{"where_clause"}, {"limit", true}};
constexpr Param kQueries[] = {{"queries"}};

// The first line followed by "--" and a blank line is CPython's convention for a text signature,
// which inspect.signature reads; keep that form when editing.
constexpr const char* kExecuteDoc =
    "execute(sql)\n--\n\n"
    "Run one SQL statement and return {\"columns_dict\": {column: [values]}, \"rows_affected\": 0};\n"
    "a statement that reports a count returns {\"columns\": [...], \"rows\": [[n]], \"rows_affected\": 0}.";
constexpr const char* kPylistDoc =
    "_execute_pylist(sql)\n--\n\n"
    "Run one SQL statement and return {column: [values]}; meant for bounded (LIMIT) queries.";

// The specs are template arguments in install_sql_methods, so they must stay constexpr. The number
// after the parameter array is its length.
constexpr MethodSpec kExecute{"execute", kSql, 1, execute, kExecuteDoc};
constexpr MethodSpec kExecutePylist{"_execute_pylist", kSql, 1, execute_pylist, kPylistDoc};
constexpr MethodSpec kQueryMethod{"query", kQuery, 2, query,
                                  "query(where_clause, limit=None)\n--\n\n"
                                  "Rows of the current table matching one SQL condition, as a list of dicts."};
constexpr MethodSpec kExecuteBatch{"execute_batch", kQueries, 1, execute_batch,
                                   "execute_batch(queries)\n--\n\n"
                                   "Run the SQL texts in parallel; one Arrow IPC stream (bytes) per text."};

}  // namespace

void install_sql_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kExecute>().add<kExecutePylist>().add<kQueryMethod>().add<kExecuteBatch>();
  group.install(cls);
}

}  // namespace zarn::python
