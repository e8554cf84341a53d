// The log stores: rows that match the table exactly, appended straight to
// the table's pending-row log (storage/api/log_append.h). Values convert by
// the rule of every store (a value its column cannot hold is a ValueError);
// a row that does not name exactly the table's columns, or names a column of
// a kind the log does not carry, answers None and writes nothing: the
// general stores accept it.
//
// `store_one_memtable` takes this road too: no buffered row waits anywhere.
// A row with a null, a byte string or a vector answers None, and so does a
// table with secondary indexes; `store` takes the log for such a table too,
// its indexes kept in step as the general stores keep them.
#include <optional>

#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "python/bindings/sql/sql_transactions.h"
#include "query/session/row_methods.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using storage::LogStore;
using storage::ValueRow;

// Appends the rows to the log under the table's exclusive lock; none when
// the table cannot take them on this road.
PyObject* store_in_log(query::TableRows& table, const std::vector<ValueRow>& rows, LogStore mode) {
  std::optional<std::vector<uint64_t>> ids = io_value(released([&] { return table.append_to_log(rows, mode); }));
  if (!ids) Py_RETURN_NONE;
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(ids->size()))));
  for (size_t i = 0; i < ids->size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong((*ids)[i])));
  return list.release();
}

PyObject* store_one(ZarnStorage& self, PyObject* dict, LogStore mode) {
  if (PyDict_GET_SIZE(dict) == 0) return checked(PyList_New(0));
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  ValueRow row = pydict_to_row(dict, shape, 0);
  if (row.empty()) return checked(PyList_New(0));
  std::vector<ValueRow> rows;
  rows.push_back(std::move(row));
  return store_in_log(table, rows, mode);
}

PyObject* store_one_delta(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "store_one_delta");
  return store_one(self, arg_dict(a[0], "row"), LogStore::Plain);
}

PyObject* store_one_delta_durable(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "store_one_delta_durable");
  return store_one(self, arg_dict(a[0], "row"), LogStore::Durable);
}

PyObject* store_one_memtable(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "store_one_memtable");
  return store_one(self, arg_dict(a[0], "row"), LogStore::Plain);
}

PyObject* store_rows_delta(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "store_rows_delta");
  PyObject* list = arg_list(a[0], "rows");
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return checked(PyList_New(0));
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  std::vector<ValueRow> rows;
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) raise_type_error(cannot_convert(item, "PyDict"));
    PyRef hold(Py_NewRef(item));
    ValueRow row = pydict_to_row(item, shape, i);
    if (row.empty()) Py_RETURN_NONE;
    rows.push_back(std::move(row));
  }
  return store_in_log(table, rows, LogStore::Plain);
}

constexpr Param kRow[] = {{"row"}};
constexpr Param kRows[] = {{"rows"}};
constexpr MethodSpec kStoreOneDelta{"store_one_delta", kRow, 1, store_one_delta};
constexpr MethodSpec kStoreRowsDelta{"store_rows_delta", kRows, 1, store_rows_delta};
constexpr MethodSpec kStoreOneDeltaDurable{"store_one_delta_durable", kRow, 1, store_one_delta_durable};
constexpr MethodSpec kStoreOneMemtable{"store_one_memtable", kRow, 1, store_one_memtable};

}  // namespace

void install_log_store_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kStoreOneDelta>().add<kStoreRowsDelta>().add<kStoreOneDeltaDurable>().add<kStoreOneMemtable>();
  group.install(cls);
}

}  // namespace zarn::python
