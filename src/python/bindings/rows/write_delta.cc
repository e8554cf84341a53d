// The fast stores of rows that match the table exactly: appended straight to
// the table's pending-row log. Values convert by the rule of every store (a
// value its column cannot hold is a ValueError); a row that does not name
// exactly the table's columns, or names a column of a kind the log does not
// carry, answers None and writes nothing: the general stores accept it.
//
// `store_one_memtable` takes this road too. A row it acknowledged is already
// in the log, never only in this process's memory: such a row would be lost
// when the process ends without a save, and its id, which no file holds yet,
// could be handed out again by another process once the log is folded. In
// the log it is seen by every read, kept by every other write road, DDL and
// fold, and its id is one the table's log and file answer for. So no
// buffered row waits anywhere, and there is nothing for other roads to save
// first; a row with a null, a byte string or a vector answers None, and so
// does a table with secondary indexes; `store` takes this road for such a
// table too, its indexes kept in step as the general stores keep them.
#include <filesystem>
#include <optional>

#include "common/format.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/sql/sql_transactions.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "python/bindings/rows/write_shape.h"
#include "python/bindings/rows/write_delta.h"
#include "storage/table/table_storage.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/file/log/row_log_append.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_stale_marker.h"
#include "storage/table/table_row_log.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using storage::ValueRow;

bool kind_fits(storage::StorageTypeCode code, const data::Value& v) {
  using K = data::ValueKind;
  if (code == 1) return v.kind() == K::Bool;
  if (storage::is_int64_code(code)) return v.kind() == K::Int64;
  if (storage::is_float_code(code)) return v.kind() == K::Int64 || v.kind() == K::Float64;
  if (code == 12) return v.kind() == K::String;
  return false;
}

// The rows name exactly the table's columns, each with a value of a kind
// its column takes. Every log road checks the kinds: the log keeps a value
// its column cannot hold as null, so such a row must go to the general
// stores instead.
bool rows_match(const std::vector<std::pair<std::string, storage::StorageTypeCode>>& columns,
                std::span<const ValueRow> rows) {
  if (columns.empty()) return false;
  for (const auto& row : rows) {
    if (row.size() != columns.size()) return false;
    for (const auto& [name, code] : columns) {
      auto it = row.find(name);
      if (it == row.end() || !kind_fits(code, it->second)) return false;
    }
  }
  return true;
}

}  // namespace

FastPath<std::vector<uint64_t>> append_fitting_rows_held(const fs::path& path, std::string_view name,
                                                         std::span<const ValueRow> rows,
                                                         storage::Durability durability, LogStore mode,
                                                         LogOrder order, LogIndexes indexes) {
  const bool indexed = table_has_secondary_indexes_held(path, name);
  if (indexed && indexes == LogIndexes::Refuse) return not_applicable;
  std::unique_lock write_lock(storage::table_write_lock(path));
  auto opened = storage::open_table_for_write(path, durability);
  if (!opened.ok()) return std::move(opened).error();
  storage::SharedTable table = std::move(opened).value();
  storage::OnDemandStorage& t = table->file_object();
  {
    auto schema = t.read_schema();
    bool constrained = false;
    for (const auto& meta : schema->column_meta) constrained = constrained || meta.has_constraints();
    // Derived quantized columns are computed by the general stores only.
    const bool derives = !schema->vector_derivations.empty();
    if (t.footer_offset() == 0 || constrained || derives || !rows_match(schema->columns, rows))
      return not_applicable;
  }
  if (order == LogOrder::BehindEveryRow) {
    // Rows the file does not hold yet, or rows held in memory, would be
    // read after these, which have later ids.
    if (t.rows_live_in_memory() || t.holds_rows_in_memory()) return not_applicable;
    const storage::SharedFooter footer = t.footer_snapshot();
    uint64_t stored = 0;
    if (footer)
      for (const storage::RowGroupMeta& g : footer->row_groups) stored += g.row_count;
    if (stored == 0) return not_applicable;
  }
  // The indexes take the rows' keys after they landed, as the general
  // stores do; a row a unique index refuses is left to the general stores,
  // which refuse it.
  std::optional<storage::IndexedWrite> upkeep;
  if (indexed) {
    auto begun = storage::IndexedWrite::begin(path, mode == LogStore::Durable ||
                                                        durability == storage::Durability::Max);
    if (!begun.ok()) return std::move(begun).error();
    upkeep.emplace(std::move(begun).value());
    if (!storage::check_unique_index_keys(path, rows).ok()) {
      upkeep->abandon();
      return not_applicable;
    }
  }
  storage::notify_rows_changing(path);
  auto appended = storage::append_delta_rows(*table, rows);
  if (!appended.ok()) return std::move(appended).error();
  std::vector<uint64_t> ids = std::move(appended).value();
  // The rows stand either way: an index that cannot take them is marked stale.
  if (upkeep) (void)upkeep->finish(storage::maintain_indexes_after_store(path, ids, rows));
  if (mode == LogStore::Durable) {
    Status synced = table->flush();
    if (!synced.ok()) return other_error("Failed to durable-insert: {}", synced.error().message);
  }
  // The table's owner appended the rows itself, so it stays current: the
  // next call reuses it instead of opening the table again. A durable store's
  // flush may have saved the rows into the table file.
  if (mode == LogStore::Durable) {
    storage::stamp_kept_writer(path);
  } else {
    storage::restamp_table_owner_after_log_append(path);
  }
  // As after the general stores: the next store of this process converts
  // against this shape without a round of the locks of its own.
  keep_write_shape(path, *table);
  keep_secondary_index_presence(path, indexed);
  storage::notify_rows_changed(path, storage::RowChangeKind::Stored, ids, rows);
  return ids;
}

namespace {

// Appends the rows to the log under the table's exclusive lock; none when
// the table cannot take them on this road.
PyObject* store_in_log(ZarnStorage& self, std::vector<ValueRow> rows, LogStore mode) {
  auto [path, name] = current_table_path_and_name(self);
  // A table whose file was never written answers none: the general stores
  // give it its file, with its declared columns.
  std::error_code no_file;
  if (!storage::is_memory_table_path(path) && !std::filesystem::exists(path, no_file)) Py_RETURN_NONE;
  flush_cached_storages(self, path, name);
  std::optional<std::vector<uint64_t>> ids;
  Status failure;
  {
    nb::gil_scoped_release release;
    failure = [&]() -> Status {
      ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
      FastPath<std::vector<uint64_t>> appended = append_fitting_rows_held(path, name, rows, self.durability, mode, LogOrder::Any);
      if (appended.is_error()) return std::move(appended).error();
      if (appended.ok()) ids = std::move(appended).value();
      return ok_status();
    }();
    storage::invalidate_read_caches(path);
  }
  if (!failure.ok()) raise_io(failure.error());
  invalidate_table_caches(self, name);
  if (!ids) Py_RETURN_NONE;
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(ids->size()))));
  for (size_t i = 0; i < ids->size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong((*ids)[i])));
  return list.release();
}

PyObject* store_one(ZarnStorage& self, PyObject* dict, LogStore mode) {
  if (PyDict_GET_SIZE(dict) == 0) return checked(PyList_New(0));
  auto [path, name] = current_table_path_and_name(self);
  WriteShape shape = write_shape(self, path, name);
  ValueRow row = pydict_to_row(dict, shape, 0);
  if (row.empty()) return checked(PyList_New(0));
  std::vector<ValueRow> rows;
  rows.push_back(std::move(row));
  return store_in_log(self, std::move(rows), mode);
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
  auto [path, name] = current_table_path_and_name(self);
  WriteShape shape = write_shape(self, path, name);
  std::vector<ValueRow> rows;
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) raise_type_error(cannot_convert(item, "PyDict"));
    PyRef hold(Py_NewRef(item));
    ValueRow row = pydict_to_row(item, shape, i);
    if (row.empty()) Py_RETURN_NONE;
    rows.push_back(std::move(row));
  }
  return store_in_log(self, std::move(rows), LogStore::Plain);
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
