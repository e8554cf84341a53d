// SQL-backed methods of the storage object beside `execute`: the route family
// and `_id` lookups of a text (`_query_route_family`, `execute_pk`), the
// current table read or filtered (`retrieve_all`, `_query_arrow_ffi`) and
// rows deleted by a condition (`delete_where`, `delete_all`).
#include "python/bindings/sql/sql_tables.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "python/bindings/base/arrow_ffi.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/table_access.h"
#include "python/bindings/sql/sql.h"
#include "python/bindings/sql/sql_transactions.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/select/scan_pushdown.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using Sig = query::QuerySignature;

// Takes over the reference to `body`. A null body is passed straight back instead of being
// wrapped, so a failed conversion does not turn into a dictionary.
PyObject* answer(PyObject* body, const char* key) {
  if (!body) return nullptr;
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), key, body);
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLong(0)));
  return dict.release();
}

// ---- methods -----------------------------------------------------------------

PyObject* execute_pk(ZarnStorage& self, PyObject* const* a) {
  // The text is classified by its signature and offered to the session's text road; a text that
  // road does not answer is not executed here, and the caller gets None.
  std::string sql = arg_text(a[0], "sql");
  const Sig sig = query::compute_query_signature(sql);
  // Only C++ values are used inside, so other Python threads can run during the lookup.
  std::optional<query::TextAnswer> found = [&] {
    nb::gil_scoped_release release;
    return self.session.text_road(sql, sig, query::TextCaller::RowMode);
  }();
  // An answer that carries no stored rows counts as no answer, so both conditions are needed
  // before the dereference.
  if (found && found->rows) return stored_rows_answer(*found->rows, true);
  Py_RETURN_NONE;
}

// Works on the text alone: the storage object is unnamed because neither a table nor the session
// is consulted.
PyObject* query_route_family(ZarnStorage&, PyObject* const* a) {
  std::string sql = arg_text(a[0], "sql");
  const std::string_view family = query::route_family(query::compute_query_signature(sql));
  return checked(PyUnicode_FromStringAndSize(family.data(), static_cast<Py_ssize_t>(family.size())));
}

PyObject* retrieve_all(ZarnStorage& self, PyObject* const*) {
  return batch_to_row_dicts(*select_current_table(self, std::nullopt, std::nullopt));
}

PyObject* query_arrow_ffi(ZarnStorage& self, PyObject* const* a) {
  std::string clause = arg_text(a[0], "where_clause");
  std::optional<uint64_t> limit;
  if (a[1] && a[1] != Py_None) limit = arg_u64(a[1], "limit");
  auto batch = select_current_table(self, clause, limit);
  // An empty result returns before the export, so (0, 0) leaves the receiver no structures to
  // release.
  if (batch->num_rows() == 0) return checked(Py_BuildValue("(KK)", 0ULL, 0ULL));
  auto exported = export_batch_ffi(batch);
  if (!exported.ok()) raise_error(Error(exported.error().kind, "FFI export failed: " + exported.error().message), ErrorFamily::Runtime);
  // "K" reads an unsigned long long from the variable arguments, hence the explicit casts.
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(exported->first),
                               static_cast<unsigned long long>(exported->second)));
}

// Deletes the rows of the current table that the condition selects (every
// row without one). The condition is parsed as exactly one expression, and
// the rows are chosen and deleted under the table's write locks, so that no
// write in between changes which rows go.
PyObject* delete_rows_where(ZarnStorage& self, std::optional<std::string> clause) {
  auto [path, name] = current_table_path_and_name(self);
  // `clause` keeps the difference between no condition and a given one right down to the session;
  // the captured references stay valid because the result is awaited here.
  Result<uint64_t> r = released([&] { return self.session.delete_rows_where(name, path, clause); });
  // Delete failures go through raise_io, whereas the reads in these methods raise with the Runtime
  // family; Python callers can tell them apart by type.
  if (!r.ok()) raise_io(r.error());
  return checked(PyLong_FromUnsignedLongLong(*r));
}

// The transaction check comes before the argument is converted, so an open transaction is reported
// even if the argument is unusable. The converted text is always handed over as a condition, even
// when empty, and never as nullopt.
PyObject* delete_where(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "delete_where");
  return delete_rows_where(self, arg_text(a[0], "where_clause"));
}

// nullopt stands for no condition, which selects every row.
PyObject* delete_all(ZarnStorage& self, PyObject* const*) {
  refuse_row_write_in_transaction(self, "delete_all");
  return delete_rows_where(self, std::nullopt);
}

constexpr Param kSql[] = {{"sql"}};
constexpr Param kWhere[] = {{"where_clause"}};
constexpr Param kQuery[] = {{"where_clause"}, {"limit", true}};

constexpr MethodSpec kExecutePk{"execute_pk", kSql, 1, execute_pk,
                                "execute_pk(sql)\n--\n\n"
                                "Answer an _id lookup (WHERE _id = n or _id IN (...)) straight from the table file:\n"
                                "{\"row\": {...}} for one id, {\"columns_dict\": {...}} for several; None when the\n"
                                "text is no such lookup or the file alone cannot answer it."};
constexpr MethodSpec kRouteFamily{"_query_route_family", kSql, 1, query_route_family,
                                  "_query_route_family(sql)\n--\n\n"
                                  "\"write\", \"transaction\", \"multi\", \"session\" or \"read\": the family of a SQL text."};
// A method without parameters has nullptr and 0 in place of the array and its length.
constexpr MethodSpec kRetrieveAll{"retrieve_all", nullptr, 0, retrieve_all,
                                  "retrieve_all()\n--\n\nEvery row of the current table, as a list of dicts."};
constexpr MethodSpec kQueryFfi{"_query_arrow_ffi", kQuery, 2, query_arrow_ffi,
                               "_query_arrow_ffi(where_clause, limit=None)\n--\n\n"
                               "Rows of the current table matching one SQL condition, exported through the Arrow C\n"
                               "data interface as (schema address, array address); (0, 0) when no row matches."};
constexpr MethodSpec kDeleteWhere{"delete_where", kWhere, 1, delete_where,
                                  "delete_where(where_clause)\n--\n\n"
                                  "Delete the rows of the current table matching one SQL condition; returns how many."};
constexpr MethodSpec kDeleteAll{"delete_all", nullptr, 0, delete_all,
                                "delete_all()\n--\n\nDelete every row of the current table; returns how many."};

}  // namespace

// With `single` and `row_mode` set, `rows` must not be empty and its first row must hold each
// named column, since both are dereferenced unchecked. The other path takes any number of rows.
PyObject* stored_rows_answer(const query::StoredIdRows& found, bool row_mode) {
  const std::vector<storage::Row>& rows = found.rows;
  // Null means that every column is shown; otherwise it points into `found`, which outlives its
  // use here.
  const std::vector<std::string>* names = found.columns ? &*found.columns : nullptr;
  if (found.single && row_mode) {
    if (!names) return answer(row_to_pydict(rows.front()), "row");
    storage::Row projected;
    // The projected row follows the order of the names, so columns {b, a} give {"row": {"b": ...,
    // "a": ...}}.
    for (const auto& c : *names) projected.emplace_back(c, *find_value(rows.front(), c));
    return answer(row_to_pydict(projected), "row");
  }
  // Pointers avoid copying the rows; they stay valid because `found` is not changed.
  std::vector<const storage::Row*> pointers;
  for (const auto& r : rows) pointers.push_back(&r);
  return answer(rows_to_columns(pointers, names), "columns_dict");
}

void install_sql_table_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kExecutePk>().add<kRouteFamily>().add<kRetrieveAll>().add<kQueryFfi>().add<kDeleteWhere>().add<kDeleteAll>();
  group.install(cls);
}

}  // namespace zarn::python
