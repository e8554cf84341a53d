// SQL from Python: `execute` (result dictionaries) and `_execute_pylist`
// (column lists), both through the executor with the interpreter lock
// released and the storage object's execution context installed.
#include "python/bindings/sql.h"

#include <arrow/record_batch.h>

#include "common/parallel.h"
#include "python/bindings/arrow_ffi.h"
#include "python/bindings/conversions.h"
#include "python/bindings/errors.h"
#include "python/bindings/frame.h"
#include "python/bindings/interrupts.h"
#include "python/bindings/registry.h"
#include "python/bindings/sql_fast_roads.h"
#include "python/bindings/sql_tables.h"
#include "python/bindings/sql_transactions.h"
#include "python/bindings/table_access.h"
#include "query/executor/dml/write_statements.h"
#include "query/executor/entry.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/txn/txn_statements.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/where_clause.h"

namespace nb = nanobind;

namespace zarn::python {

// An empty selection gives the database directory itself, not a file. A selected name is then
// looked up in table_paths, and an unregistered one falls back to the directory: with "users"
// selected and /data as the directory, the answer is /data/users.zarn.
fs::path default_table_path(ZarnStorage& self) {
  std::string name = self.current_table.snapshot();
  fs::path dir = self.database_dir.snapshot();
  if (name.empty()) return dir;
  {
    // The iterator points into the map, so the path is copied out while the read guard is still
    // held.
    auto paths = self.table_paths.read();
    if (auto it = paths->find(name); it != paths->end()) return it->second;
  }
  return dir / (name + ".zarn");
}

// Copies what a statement needs out of the storage object. Callers build it while they hold the
// interpreter lock, then work from the copy once the lock is released.
query::ExecutionContext execution_context(ZarnStorage& self) {
  query::ExecutionContext ctx;
  ctx.base_dir = self.database_dir.snapshot();
  ctx.default_table_path = default_table_path(self);
  ctx.root_dir = self.root_dir;
  ctx.temp_dir = self.temp_dir;
  ctx.durability = static_cast<uint8_t>(self.durability);
  ctx.session = self.session;
  ctx.cancel = interrupt_token();
  return ctx;
}

namespace {

// The table a single CREATE TABLE [AS] or DROP TABLE text made or removed.
std::optional<query::DefinedTable> defined_table_of(const query::ExecutionContext& ctx, const std::string& sql,
                                                    const query::QuerySignature& signature) {
  // The signature already tells whether this is a table definition, so other statements skip the
  // second parse below.
  const auto* ddl = signature.as<query::QuerySignature::Ddl>();
  if (!ddl || ddl->target.kind == query::QuerySignature::DdlTarget::Kind::Other) return std::nullopt;
  // The statement has already succeeded when this runs, so a parse failure here means "nothing to
  // follow" and is not reported as an error.
  Result<sql::SqlStatement> stmt = sql::parse_statement(sql);
  if (!stmt.ok()) return std::nullopt;
  // The guard has to live until defined_table returns, so that the table is resolved under the
  // same context the statement ran in.
  auto guard = query::enter_execution_context(ctx);
  return query::defined_table(*stmt, ctx.base_dir, ctx.default_table_path);
}

// As create_table and drop_table keep them: the new table becomes the
// selected one; a dropped table is selected no longer.
void follow_defined_table(ZarnStorage& self, const query::DefinedTable& table) {
  // Done ahead of the branch, because a created and a dropped table both make what was cached
  // under the name stale.
  invalidate_table_caches(self, table.name);
  if (table.created) {
    (*self.table_paths.write())[table.name] = table.path;
    self.current_table.set(table.name);
    return;
  }
  // Read before the erase below. With "t" registered at /x/t.zarn and /data as the directory, the
  // lookup after the erase would give /data/t.zarn, and the dropped table would wrongly stay
  // selected.
  const fs::path selected = default_table_path(self);
  // The emptiness test is needed because default_table_path answers the directory when nothing is
  // selected, which is not a selected table.
  const bool was_selected = !self.current_table.snapshot().empty() && selected == table.path;
  {
    auto paths = self.table_paths.write();
    // The name may be registered for another file than the dropped one; such an entry stays.
    if (auto it = paths->find(table.name); it != paths->end() && it->second == table.path) paths->erase(it);
  }
  if (was_selected) self.current_table.set("");
}

}  // namespace

query::ExecutionResult run_sql(ZarnStorage& self, const std::string& sql) {
  return run_sql(self, sql, query::compute_query_signature(sql));
}

// A text of several statements leaves for run_statement_batch at once. A single statement runs
// with the interpreter lock released, and its error is raised, or its new or dropped table
// followed, after the lock is back.
query::ExecutionResult run_sql(ZarnStorage& self, const std::string& sql, const query::QuerySignature& signature) {
  if (signature.is<query::QuerySignature::MultiStatement>()) return run_statement_batch(self, sql);
  query::ExecutionContext ctx = execution_context(self);
  // Inside BEGIN, every road that runs a statement carries the transaction,
  // so its reads see the transaction's own buffered writes.
  std::optional<uint64_t> txn_id = own_open_transaction(self);
  // A statement that cannot run inside a transaction takes the ordinary road even while one is
  // open; clearing the id also lets the code below treat it as an ordinary definition.
  if (txn_id && !runs_in_transaction(signature)) txn_id.reset();
  std::optional<query::DefinedTable> defined;
  Result<query::ExecutionResult> r = [&] {
    // The lock comes back when the lambda returns. Raising a Python error needs it, so failures
    // travel out as a Result and not as an exception from in here.
    nb::gil_scoped_release release;
    auto out = txn_id ? query::execute_in_transaction(ctx, *txn_id, sql) : query::execute_with_signature(ctx, sql, signature);
    // Looked up only after success, since a failed CREATE or DROP must leave the selection alone.
    // Statements run under the transaction id are not followed either.
    if (out.ok() && !txn_id) defined = defined_table_of(ctx, sql, signature);
    return out;
  }();
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  if (defined) follow_defined_table(self, *defined);
  return std::move(r).value();
}

std::shared_ptr<arrow::RecordBatch> run_sql_to_batch(ZarnStorage& self, const std::string& sql) {
  return run_sql_to_batch(self, sql, query::compute_query_signature(sql));
}

// Runs through run_sql, so the transaction handling and the change of the selected table apply
// here too. A failed conversion is raised after the statement has taken effect.
std::shared_ptr<arrow::RecordBatch> run_sql_to_batch(ZarnStorage& self, const std::string& sql,
                                                     const query::QuerySignature& signature) {
  query::ExecutionResult result = run_sql(self, sql, signature);
  auto batch = query::execution_result_to_batch(std::move(result));
  if (!batch.ok()) raise_error(batch.error(), ErrorFamily::Runtime);
  return std::move(batch).value();
}

namespace {

// Result columns can share a name, while a dict holds one value per key, so the names pass through
// unique_column_names. Callers index the keys by column position, which requires one key per
// column in the same order.
std::vector<std::string> dict_keys(const arrow::RecordBatch& batch) {
  std::vector<std::string> names;
  for (const auto& field : batch.schema()->fields()) names.push_back(field->name());
  return unique_column_names(names);
}

}  // namespace

// Builds one list per column. The dict stays owned by its PyRef until release, so an exception
// from converting a later column frees the part already filled.
PyObject* batch_to_pydict(const arrow::RecordBatch& batch) {
  const std::vector<std::string> keys = dict_keys(batch);
  PyRef dict(checked(PyDict_New()));
  for (int i = 0; i < batch.num_columns(); ++i)
    dict_set(dict.get(), keys[size_t(i)], arrow_array_to_pylist(*batch.column(i)));
  return dict.release();
}

std::shared_ptr<arrow::RecordBatch> select_current_table(ZarnStorage& self, std::optional<std::string_view> clause,
                                                         std::optional<uint64_t> limit) {
  // Everything the lambda needs from the storage object is copied here, before the interpreter
  // lock is released; inside, it works on these locals alone.
  auto [path, name] = current_table_path_and_name(self);
  auto session = self.session;
  auto cancel = interrupt_token();
  Result<std::shared_ptr<arrow::RecordBatch>> r = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    nb::gil_scoped_release release;
    sql::SelectStatement stmt;
    if (clause) {
      // Parsed as one expression and put into the statement's tree, never
      // spliced into SQL text: it cannot end the condition early or add a
      // statement.
      ZARN_ASSIGN_OR_RETURN(auto where, sql::parse_where_clause(*clause));
      stmt.where_clause = std::move(where);
    }
    // Without a clause this is a plain SELECT * of the table, and an absent limit leaves the row
    // count unbounded.
    stmt.columns.emplace_back(sql::SelectColumn::All{});
    stmt.from = sql::FromItem(sql::FromItem::Table{name, std::nullopt});
    stmt.limit = limit;
    // The base directory is the table's own parent, not database_dir: a table at /x/t.zarn gives
    // /x, wherever the storage object was opened.
    query::ExecutionContext ctx{
        .base_dir = path.parent_path(), .default_table_path = path, .session = session, .cancel = cancel};
    auto guard = query::enter_execution_context(ctx);
    ZARN_ASSIGN_OR_RETURN(auto result, query::execute_select(std::move(stmt), path, ctx.base_dir, path));
    return query::execution_result_to_batch(std::move(result));
  }();
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return std::move(r).value();
}

// The row-wise counterpart of batch_to_pydict. It converts cell by cell, so 1000 rows of 5 columns
// cost 1000 dicts and 5000 single conversions.
PyObject* batch_to_row_dicts(const arrow::RecordBatch& batch) {
  const std::vector<std::string> keys = dict_keys(batch);
  PyRef rows(checked(PyList_New(batch.num_rows())));
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    PyRef dict(checked(PyDict_New()));
    for (int c = 0; c < batch.num_columns(); ++c)
      dict_set(dict.get(), keys[size_t(c)], value_to_py(arrow_cell_to_value(*batch.column(c), row)));
    // PyList_SET_ITEM takes over the reference and does not release an earlier item. That fits
    // here because the list was created at full length with empty slots, and each is filled once.
    PyList_SET_ITEM(rows.get(), row, dict.release());
  }
  return rows.release();
}

// {"columns": [key], "rows": [[n]], "rows_affected": 0}
PyObject* count_table(std::string_view key, int64_t n) {
  // The "s#" format takes pointer and length, so the key needs no terminating zero, which a
  // string_view does not promise.
  PyRef columns(checked(Py_BuildValue("[s#]", key.data(), static_cast<Py_ssize_t>(key.size()))));
  PyRef rows(checked(Py_BuildValue("[[L]]", static_cast<long long>(n))));
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "columns", columns.release());
  dict_set(dict.get(), "rows", rows.release());
  // This entry is a constant 0; the count itself is found in "rows". Three deleted rows give
  // "rows": [[3]] beside "rows_affected": 0.
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

namespace {

// Tries its roads in a fixed order, and the first that answers ends the call: transaction
// statements, statements inside an open transaction, the two fast paths, then run_sql. A null
// answer from a road means the next one is tried.
PyObject* execute(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  const query::QuerySignature signature = query::compute_query_signature(sql);
  // Taken before anything runs, because a CREATE or DROP can change the selection; the
  // invalidation after the statement needs the table selected at the start.
  const std::string current = self.current_table.snapshot();
  if (PyObject* answer = execute_transaction_statement(self, sql, signature)) return answer;
  // Stands ahead of the fast paths. A statement accepted here returns or raises inside the block,
  // so it cannot reach a road that is not given the transaction id.
  if (auto txn_id = own_open_transaction(self); txn_id && runs_in_transaction(signature)) {
    query::ExecutionContext ctx = execution_context(self);
    Result<query::ExecutionResult> r = [&] {
      nb::gil_scoped_release release;
      return query::execute_in_transaction(ctx, *txn_id, sql);
    }();
    if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
    // Inside a transaction a write is so far only buffered, so its count goes out under a key of
    // its own.
    if (auto* n = r->as<query::ExecutionResult::RowsAffected>()) return count_table("rows_buffered", n->count);
    auto batch = query::execution_result_to_batch(std::move(r).value());
    if (!batch.ok()) raise_error(batch.error(), ErrorFamily::Runtime);
    return columns_result(batch_to_pydict(**batch), 0);
  }
  if (PyObject* answer = try_pk_fast_path(self, signature, current, default_table_path(self),
                                          self.database_dir.snapshot(), false))
    return answer;
  if (PyObject* answer = try_execute_fast_roads(self, sql, signature)) return answer;
  // Caches are dropped before the statement, and the selected table's again after a definition or
  // write: run_sql releases the interpreter lock, so other Python threads can run in between.
  invalidate_caches_for_ddl_sql(self, sql);
  query::ExecutionResult result = run_sql(self, sql, signature);
  if ((signature.is<query::QuerySignature::Ddl>() || signature.is<query::QuerySignature::Write>()) && !current.empty())
    invalidate_table_caches(self, current);
  // The pointer looks into result, so the count is used before result is moved into the
  // conversion.
  if (auto* n = result.as<query::ExecutionResult::RowsAffected>()) return count_table("rows_affected", n->count);
  auto batch = query::execution_result_to_batch(std::move(result));
  if (!batch.ok()) raise_error(batch.error(), ErrorFamily::Runtime);
  return columns_result(batch_to_pydict(**batch), 0);
}

// Skips the fast paths that execute tries and returns the bare column dict, without the
// "rows_affected" wrapper.
PyObject* execute_pylist(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  return batch_to_pydict(*run_sql_to_batch(self, sql));
}

// SELECT * of the current table under the caller's condition.
PyObject* query(ZarnStorage& self, PyObject* const* a) {
  std::string clause = arg_text(a[0], "where_clause");
  std::optional<uint64_t> limit;
  // An omitted argument arrives as a null pointer and an explicit None as Py_None; both mean no
  // limit. A limit of 0 is passed on as 0.
  if (a[1] && a[1] != Py_None) limit = arg_u64(a[1], "limit");
  auto batch = select_current_table(self, clause, limit);
  return batch_to_row_dicts(*batch);
}

// Every query runs, in parallel, each in a context of its own; the first
// failure in the order of the queries is raised.
PyObject* execute_batch(ZarnStorage& self, PyObject* const* a) {
  std::vector<std::string> queries = arg_text_list(a[0], "queries");
  // The texts run side by side outside any transaction: inside one they
  // would neither see its writes nor be undone by its ROLLBACK.
  if (auto txn_id = own_open_transaction(self))
    raise_error(invalid_input("execute_batch() cannot run while transaction {} is open on this storage object; "
                              "run its statements through execute(), or COMMIT or ROLLBACK first",
                              *txn_id),
                ErrorFamily::Runtime);
  // Built once while the interpreter lock is held, then shared by reference among the parallel
  // queries, so it must outlive the loop.
  query::ExecutionContext ctx{.base_dir = self.database_dir.snapshot(),
                              .default_table_path = default_table_path(self),
                              .root_dir = self.root_dir,
                              .temp_dir = self.temp_dir,
                              .session = self.session,
                              .cancel = interrupt_token()};
  // One slot per query: a worker writes its own out[i] alone, so no lock is needed, and the
  // results keep the order of the queries whichever finishes first.
  std::vector<Result<std::string>> out(queries.size(), Result<std::string>(std::string()));
  {
    nb::gil_scoped_release release;
    parallel::for_each(queries.size(), [&](size_t i) {
      // The inner lambda gives the macros something to return from, so a failure lands in this
      // query's slot and does not leave the loop body.
      out[i] = [&]() -> Result<std::string> {
        ZARN_ASSIGN_OR_RETURN(auto result, query::execute_in_context(ctx, queries[i]));
        ZARN_ASSIGN_OR_RETURN(auto batch, query::execution_result_to_batch(std::move(result)));
        // Encoded in the worker, still without the interpreter lock; what remains under the lock
        // is the copy into Python bytes.
        auto bytes = batch_to_ipc_stream(batch);
        if (!bytes.ok()) return Error(bytes.error().kind, "IPC write error: " + bytes.error().message);
        return bytes;
      }();
    });
  }
  PyRef list(checked(PyList_New(0)));
  for (auto& r : out) {
    // Raising discards the list built so far. The other queries have run by then, and their writes
    // are not undone.
    if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
    PyRef bytes(checked(PyBytes_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size()))));
    // PyList_Append takes a reference of its own, unlike PyList_SET_ITEM, so the PyRef keeps and
    // drops its own one.
    if (PyList_Append(list.get(), bytes.get()) < 0) throw_pending();
  }
  return list.release();
}

constexpr Param kSql[] = {{"sql"}};
constexpr Param kQuery[] = {{"where_clause"}, {"limit", true}};
constexpr Param kQueries[] = {{"queries"}};

constexpr const char* kExecuteDoc =
    "execute(sql)\n--\n\n"
    "Run one SQL statement and return {\"columns_dict\": {column: [values]}, \"rows_affected\": 0};\n"
    "a statement that reports a count returns {\"columns\": [...], \"rows\": [[n]], \"rows_affected\": 0}.";
constexpr const char* kPylistDoc =
    "_execute_pylist(sql)\n--\n\n"
    "Run one SQL statement and return {column: [values]}; meant for bounded (LIMIT) queries.";

// The number after each parameter array is its length and has to change with it; the functions
// index their arguments by position in that array.
constexpr MethodSpec kExecute{"execute", kSql, 1, execute, kExecuteDoc};
constexpr MethodSpec kExecutePylist{"_execute_pylist", kSql, 1, execute_pylist, kPylistDoc};
constexpr MethodSpec kQueryMethod{"query", kQuery, 2, query,
                                  "query(where_clause, limit=None)\n--\n\n"
                                  "Rows of the current table matching one SQL condition, as a list of dicts."};
constexpr MethodSpec kExecuteBatch{"execute_batch", kQueries, 1, execute_batch,
                                   "execute_batch(queries)\n--\n\n"
                                   "Run the SQL texts in parallel; one Arrow IPC stream (bytes) per text."};

}  // namespace

// The specs are template arguments, which is why they are constexpr objects at namespace scope.
void install_sql_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kExecute>().add<kExecutePylist>().add<kQueryMethod>().add<kExecuteBatch>();
  group.install(cls);
}

}  // namespace zarn::python
