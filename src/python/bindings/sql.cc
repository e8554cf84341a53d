// SQL from Python: `execute` (result dictionaries) and `_execute_pylist`
// (column lists), both through the executor with the interpreter lock
// released and the storage object's execution context installed.
#include "python/bindings/sql.h"

#include <arrow/record_batch.h>

#include "python/bindings/conversions.h"
#include "python/bindings/frame.h"
#include "python/bindings/registry.h"
#include "query/executor/entry.h"

namespace nb = nanobind;

namespace zarn::python {

fs::path default_table_path(ZarnStorage& self) {
  std::string name = self.current_table.snapshot();
  fs::path dir = self.database_dir.snapshot();
  if (name.empty()) return dir;
  {
    auto paths = self.table_paths.read();
    if (auto it = paths->find(name); it != paths->end()) return it->second;
  }
  return dir / (name + ".zarn");
}

void raise_runtime(const Error& e) { raise(PyExc_RuntimeError, e.message); }

query::ExecutionResult run_sql(ZarnStorage& self, const std::string& sql) {
  query::ExecutionContext ctx;
  ctx.base_dir = self.database_dir.snapshot();
  ctx.default_table_path = default_table_path(self);
  ctx.root_dir = self.root_dir;
  ctx.temp_dir = self.temp_dir;
  ctx.durability = static_cast<uint8_t>(self.durability);
  ctx.session = self.session;
  Result<query::ExecutionResult> r = [&] {
    nb::gil_scoped_release release;
    return query::execute_in_context(ctx, sql);
  }();
  if (!r.ok()) raise_runtime(r.error());
  return std::move(r).value();
}

std::shared_ptr<arrow::RecordBatch> run_sql_to_batch(ZarnStorage& self, const std::string& sql) {
  query::ExecutionResult result = run_sql(self, sql);
  auto batch = query::execution_result_to_batch(std::move(result));
  if (!batch.ok()) raise_runtime(batch.error());
  return std::move(batch).value();
}

PyObject* batch_to_pydict(const arrow::RecordBatch& batch) {
  PyRef dict(checked(PyDict_New()));
  for (int i = 0; i < batch.num_columns(); ++i)
    dict_set(dict.get(), batch.schema()->field(i)->name(), arrow_array_to_pylist(*batch.column(i)));
  return dict.release();
}

namespace {

// {"columns": [key], "rows": [[n]], "rows_affected": 0}
PyObject* count_table(std::string_view key, int64_t n) {
  PyRef columns(checked(Py_BuildValue("[s#]", key.data(), static_cast<Py_ssize_t>(key.size()))));
  PyRef rows(checked(Py_BuildValue("[[L]]", static_cast<long long>(n))));
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "columns", columns.release());
  dict_set(dict.get(), "rows", rows.release());
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

PyObject* execute(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  query::ExecutionResult result = run_sql(self, sql);
  if (auto* n = result.as<query::ExecutionResult::RowsAffected>()) return count_table("rows_affected", n->count);
  auto batch = query::execution_result_to_batch(std::move(result));
  if (!batch.ok()) raise_runtime(batch.error());
  return columns_result(batch_to_pydict(**batch), 0);
}

PyObject* execute_pylist(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  return batch_to_pydict(*run_sql_to_batch(self, sql));
}

constexpr Param kSql[] = {{"sql"}};

constexpr const char* kExecuteDoc =
    "execute(sql)\n--\n\n"
    "Run one SQL statement and return {\"columns_dict\": {column: [values]}, \"rows_affected\": 0};\n"
    "a statement that reports a count returns {\"columns\": [...], \"rows\": [[n]], \"rows_affected\": 0}.";
constexpr const char* kPylistDoc =
    "_execute_pylist(sql)\n--\n\n"
    "Run one SQL statement and return {column: [values]}; meant for bounded (LIMIT) queries.";

constexpr MethodSpec kExecute{"execute", kSql, 1, execute, kExecuteDoc};
constexpr MethodSpec kExecutePylist{"_execute_pylist", kSql, 1, execute_pylist, kPylistDoc};

}  // namespace

void install_sql_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kExecute>().add<kExecutePylist>();
  group.install(cls);
}

}  // namespace zarn::python
