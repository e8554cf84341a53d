// Query results as Arrow data: exported through the Arrow C data interface
// (`_execute_arrow_ffi`, `_execute_like_ffi`, released by `_free_arrow_ffi`)
// or as one Arrow IPC stream (`_execute_arrow_ipc`).
#include <arrow/record_batch.h>

#include "python/bindings/base/arrow_ffi.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/sql/sql.h"
#include "python/bindings/sql/sql_transactions.h"
#include "query/executor/core/context.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/dispatcher.h"
#include "query/sql_parser/parser.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Runs the text through run_sql_to_batch, so writes and definitions work here too. The exported
// pair stays allocated until _free_arrow_ffi gets it; dropping the returned tuple frees nothing.
PyObject* execute_arrow_ffi(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  auto batch = run_sql_to_batch(self, sql);
  auto exported = export_batch_ffi(batch);
  // The error keeps its kind and gains a prefix, so a failed export can be told from a failed
  // statement.
  if (!exported.ok()) raise_error(Error(exported.error().kind, "FFI export failed: " + exported.error().message), ErrorFamily::Runtime);
  // Each "K" reads an unsigned long long from the variable arguments, where no conversion takes
  // place, so the casts must match the format.
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(exported->first),
                               static_cast<unsigned long long>(exported->second)));
}

// The storage object plays no part: a pair is identified by its two addresses alone, so it can be
// freed through another object than the one that exported it.
PyObject* free_arrow_ffi(ZarnStorage&, PyObject* const* a) {
  uint64_t schema = arg_u64(a[0], "schema_ptr");
  uint64_t array = arg_u64(a[1], "array_ptr");
  Status st = free_ffi_structs(static_cast<uintptr_t>(schema), static_cast<uintptr_t>(array));
  if (!st.ok()) raise_value_error(st.error().message);
  Py_RETURN_NONE;
}

// Unlike the address export, this goes through run_statement with FastRoads::Heads, and the result
// is self-contained bytes that need no later free call.
PyObject* execute_arrow_ipc(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  auto converted = query::execution_result_to_batch(run_statement(self, sql, false, query::FastRoads::Heads).result);
  if (!converted.ok()) raise_error(converted.error(), ErrorFamily::Runtime);
  std::shared_ptr<arrow::RecordBatch> batch = std::move(converted).value();
  // Encoding needs just the Arrow batch, so it runs without the interpreter lock. The lambda ends
  // the release before the error is raised or the bytes object is made.
  auto bytes = [&] {
    nb::gil_scoped_release release;
    return batch_to_ipc_stream(batch);
  }();
  if (!bytes.ok()) raise_error(Error(bytes.error().kind, "IPC write error: " + bytes.error().message), ErrorFamily::Runtime);
  // Copies the stream into a Python object. The explicit size matters because the binary data can
  // contain zero bytes.
  return checked(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
}

// A text that is exactly SELECT * FROM <table> WHERE <column> LIKE '<pattern>'.
bool plain_like_select(const sql::SqlStatement& stmt) {
  // Must come first, as the later tests read through this pointer. One extra clause is enough to
  // refuse: SELECT * FROM t WHERE name LIKE 'a%' passes, the same text with LIMIT 5 does not.
  const auto* select = std::get_if<sql::SelectStatement>(&stmt.kind);
  if (!select || select->distinct || select->distinct_on || !select->joins.empty() || !select->group_by.empty() ||
      !select->group_by_exprs.empty() || select->having || !select->order_by.empty() || select->limit ||
      select->offset || select->window_row_number_limit || select->columns.size() != 1 ||
      !select->columns[0].as<sql::SelectColumn::All>() || !select->from ||
      !select->from->as<sql::FromItem::Table>() || !select->where_clause)
    return false;
  // LIKE has to be the root of the condition, so name LIKE 'a%' AND id = 1 is refused, its root
  // being the AND. NOT LIKE is turned away by the negated flag.
  const auto* like = select->where_clause->as<sql::SqlExpr::Like>();
  return like && !like->negated;
}

// Zero addresses tell the caller that nothing was exported, so there is nothing to free.
PyObject* no_export() { return checked(Py_BuildValue("(KK)", 0ULL, 0ULL)); }

// The rows of a LIKE filter over one table, exported as _execute_arrow_ffi
// exports them; (0, 0) for any other text, no matching row, a transaction
// open on the object, or a statement the executor refuses.
PyObject* execute_like_ffi(ZarnStorage& self, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  // Checked before any parsing: this road calls execute_select directly and passes no transaction
  // id, so it leaves statements inside a transaction to execute.
  if (transaction_open(self)) return no_export();
  query::ExecutionContext ctx = execution_context(self);
  Result<std::shared_ptr<arrow::RecordBatch>> r = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto stmt, sql::parse_statement(sql));
    // A null batch without an error marks an unsuitable text; it ends in the same (0, 0) as a
    // failure.
    if (!plain_like_select(stmt)) return std::shared_ptr<arrow::RecordBatch>();
    auto guard = query::enter_execution_context(ctx);
    sql::SelectStatement select = std::get<sql::SelectStatement>(std::move(stmt.kind));
    // Kept as a statement of its own because the next call moves select away, and the order in
    // which arguments are evaluated is not fixed.
    const fs::path path = query::select_source_table_path(select, ctx.base_dir, ctx.default_table_path);
    ZARN_ASSIGN_OR_RETURN(auto result,
                          query::execute_select(std::move(select), path, ctx.base_dir, ctx.default_table_path));
    return query::execution_result_to_batch(std::move(result));
  }();
  // The order of the tests matters: the batch exists only in an ok result, and its rows can be
  // counted only if it is not null. Statement errors are swallowed here, whereas a failed export
  // below is raised.
  if (!r.ok() || !*r || (*r)->num_rows() == 0) return no_export();
  auto exported = export_batch_ffi(*r);
  if (!exported.ok()) raise_error(Error(exported.error().kind, "FFI export failed: " + exported.error().message), ErrorFamily::Runtime);
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(exported->first),
                               static_cast<unsigned long long>(exported->second)));
}

constexpr Param kSql[] = {{"sql"}};
// The order here fixes the positions free_arrow_ffi reads: schema address first, array address
// second.
constexpr Param kPointers[] = {{"schema_ptr"}, {"array_ptr"}};

constexpr const char* kFfiDoc =
    "_execute_arrow_ffi(sql)\n--\n\n"
    "Run one SQL statement and export its result through the Arrow C data interface as a\n"
    "struct array: returns (schema address, array address). Pass both to _free_arrow_ffi\n"
    "once imported.";
constexpr const char* kFreeDoc =
    "_free_arrow_ffi(schema_ptr, array_ptr)\n--\n\n"
    "Free a pair handed out by an Arrow export of this module (0 skips an address).\n"
    "ValueError for an address not handed out or already freed.";
constexpr const char* kIpcDoc =
    "_execute_arrow_ipc(sql)\n--\n\n"
    "Run one SQL statement and return its result as the bytes of one Arrow IPC stream.";

constexpr MethodSpec kExecuteFfi{"_execute_arrow_ffi", kSql, 1, execute_arrow_ffi, kFfiDoc};
constexpr MethodSpec kFreeFfi{"_free_arrow_ffi", kPointers, 2, free_arrow_ffi, kFreeDoc};
constexpr MethodSpec kExecuteIpc{"_execute_arrow_ipc", kSql, 1, execute_arrow_ipc, kIpcDoc};
constexpr MethodSpec kExecuteLikeFfi{
    "_execute_like_ffi", kSql, 1, execute_like_ffi,
    "_execute_like_ffi(sql)\n--\n\n"
    "For SELECT * FROM t WHERE column LIKE 'pattern': the matching rows exported as\n"
    "_execute_arrow_ffi exports them (schema address, array address); (0, 0) for any\n"
    "other text, no matching row, or a statement that fails (run it through execute)."};

}  // namespace

void install_arrow_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kExecuteFfi>().add<kFreeFfi>().add<kExecuteIpc>().add<kExecuteLikeFfi>();
  group.install(cls);
}

}  // namespace zarn::python
