// Reading rows back by `_id`, counting rows, the table's columns, change
// counter and pending state, and the table settings.
#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "common/format.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/rows/column_lists.h"
#include "python/bindings/rows/row_reads.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "storage/engine/open_table_cache.h"
#include "storage/table/table_storage.h"
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/file/format/column_types.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/table_lock.h"
#include "storage/index/index_rows.h"
#include "storage/table/merging_reader.h"
#include "storage/reads/direct_reads.h"
#include "storage/reads/late_materialization.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using storage::Row;

// The read handle of the selected table; none when it cannot be opened.
SharedTable read_handle(ZarnStorage& self, const fs::path& path, const std::string& name) {
  return try_storage_for(self, path, cache_key(path, name));
}

// Merged rows of the ids, read with the interpreter lock released; a missing
// id gives no row.
Result<std::vector<std::optional<Row>>> read_rows(storage::TableStorage& table, const std::vector<uint64_t>& ids) {
  nb::gil_scoped_release release;
  std::vector<std::optional<Row>> rows;
  rows.reserve(ids.size());
  for (uint64_t id : ids) {
    ZARN_ASSIGN_OR_RETURN(auto row, merged_row(table, id));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::optional<Row>> rows_of(storage::TableStorage& table, const std::vector<uint64_t>& ids) {
  Result<std::vector<std::optional<Row>>> r = read_rows(table, ids);
  if (!r.ok()) raise_io(r.error());
  return std::move(*r);
}

// The merged rows of the ids through the instance's read handle. A handle
// read while a writer was changing the table can miss a row that is there
// (its view is the file before the change, which the change may have marked
// or replaced) or fail (its row log folded away under it), and its open can
// fail the same way: ids it misses, or all after a failure, are read once
// more under the table's shared lock, which waits for the writer, through
// the handle of the table as it then is; a failure there is the table's own.
// The handle's id counter is no guide to which ids may exist: a handle from
// before a fold of the row log knows none of the log's ids.
std::vector<std::optional<Row>> live_rows(ZarnStorage& self, const fs::path& path, const std::string& name,
                                          const std::vector<uint64_t>& ids) {
  SharedTable table = read_handle(self, path, name);
  std::vector<std::optional<Row>> rows(ids.size());
  std::optional<Error> failure;
  if (table) {
    Result<std::vector<std::optional<Row>>> first = read_rows(*table, ids);
    if (first.ok()) {
      rows = std::move(*first);
    } else {
      failure = first.error();
    }
  }
  std::vector<size_t> missing;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!rows[i]) missing.push_back(i);
  }
  if (missing.empty()) return rows;
  Result<storage::TableFileLock> shared = [&] {
    nb::gil_scoped_release release;
    return storage::lock_table_file(path, /*exclusive=*/false, storage::kWriterWaitLimit);
  }();
  if (!shared.ok() && failure) raise_io(*failure);
  if (!shared.ok() && table) return rows;
  SharedTable settled = storage_for_table_path(self, path, name);
  std::vector<uint64_t> again;
  for (size_t i : missing) again.push_back(ids[i]);
  std::vector<std::optional<Row>> found = rows_of(*settled, again);
  for (size_t k = 0; k < missing.size(); ++k) rows[missing[k]] = std::move(found[k]);
  return rows;
}

PyObject* retrieve(ZarnStorage& self, PyObject* const* a) {
  int64_t id = arg_i64(a[0], "id");
  auto [path, name] = current_table_path_and_name(self);
  if (id < 0) Py_RETURN_NONE;
  auto rows = live_rows(self, path, name, {static_cast<uint64_t>(id)});
  if (!rows[0]) Py_RETURN_NONE;
  return row_to_pydict(*rows[0]);
}

// Asked for this many ids, a table whose columns are all booleans, numbers,
// dates, timestamps, text, bytes or float32 vectors is read column-wise and
// its rows picked by id, instead of one read per id; both give the same
// values. Ids for at least half of the table's rows are picked from one read
// of the whole table; fewer are read from the row groups that hold them.
constexpr size_t kColumnWiseIds = 32;
constexpr uint64_t kWholeTableShare = 2;

bool plain_column(storage::StorageTypeCode code) {
  namespace tc = storage::type_code;
  return code == tc::kBool || storage::is_eight_byte_code(code) || code == tc::kString || code == tc::kStringDict ||
         code == tc::kBinary || code == tc::kFloat32Vector;
}

// The row of the read holding each id (its first when it holds one twice),
// in the ids' order; ids it lacks are passed over. Ascending ids against
// strictly ascending stored ids (the whole table, read in id order) are
// matched in one walk of both; otherwise the ids asked for are hashed, not
// the table's: the read may hold every row of a long table.
std::vector<int64_t> rows_of_ids(const arrow::Int64Array& stored, const std::vector<uint64_t>& ids) {
  std::vector<int64_t> rows;
  rows.reserve(ids.size());
  const int64_t n = stored.length();
  const int64_t* at = stored.raw_values();
  bool ascending = std::is_sorted(ids.begin(), ids.end()) && (n == 0 || at[0] >= 0);
  for (int64_t r = 1; ascending && r < n; ++r) ascending = at[r - 1] < at[r];
  if (ascending) {
    int64_t r = 0;
    for (uint64_t id : ids) {
      while (r < n && static_cast<uint64_t>(at[r]) < id) ++r;
      if (r == n) break;
      if (static_cast<uint64_t>(at[r]) == id) rows.push_back(r);
    }
    return rows;
  }
  std::unordered_map<uint64_t, int64_t> row_of;
  row_of.reserve(ids.size());
  for (uint64_t id : ids) row_of.emplace(id, -1);
  for (int64_t r = 0; r < n; ++r)
    if (auto it = row_of.find(static_cast<uint64_t>(at[r])); it != row_of.end() && it->second < 0) it->second = r;
  for (uint64_t id : ids)
    if (auto it = row_of.find(id); it != row_of.end() && it->second >= 0) rows.push_back(it->second);
  return rows;
}

// The columns (every one, "_id" first, without a list) of the live rows with
// the ids, in the order asked, as the per-row reads answer them; rows of
// ids not found are left out (`found` counts the rest). None when the table
// is not one such table.
std::optional<PyObject*> rows_column_wise(ZarnStorage& self, const fs::path& path, const std::string& name,
                                          const std::vector<uint64_t>& ids, const std::vector<std::string>* names,
                                          size_t& found) {
  if (ids.size() < kColumnWiseIds) return std::nullopt;
  SharedTable table = read_handle(self, path, name);
  if (!table) return std::nullopt;
  const bool whole_table = static_cast<uint64_t>(ids.size()) * kWholeTableShare >= table->active_row_count();
  std::vector<std::string> order{"_id"};
  {
    auto schema = table->file_object().read_schema();
    for (const auto& [column, code] : schema->columns) {
      if (!plain_column(code)) return std::nullopt;
      order.push_back(column);
    }
  }
  if (names) {
    for (size_t i = 0; i < names->size(); ++i) {
      const std::string& n = (*names)[i];
      if (std::find(order.begin(), order.end(), n) == order.end()) return std::nullopt;
      if (std::find(names->begin(), names->begin() + i, n) != names->begin() + i) return std::nullopt;
    }
    order = *names;
  }
  std::vector<std::string> read_names = order;
  if (std::find(read_names.begin(), read_names.end(), "_id") == read_names.end()) read_names.push_back("_id");
  Result<std::shared_ptr<arrow::RecordBatch>> read = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    nb::gil_scoped_release release;
    if (!whole_table) return storage::take_rows_by_ids(*table, ids);
    // A settled table's texts of few values come as dictionaries: one
    // Python string per value, shared by its rows.
    FastPath<std::shared_ptr<arrow::RecordBatch>> coded = storage::read_columns_direct(*table, read_names);
    if (coded.is_error()) return std::move(coded).error();
    if (coded.ok()) return std::move(coded).value();
    return storage::read_rows_to_arrow(*table, read_names, 0, std::nullopt);
  }();
  if (!read.ok()) return std::nullopt;
  const arrow::RecordBatch& batch = **read;
  std::shared_ptr<arrow::Array> id_column = batch.GetColumnByName("_id");
  if (!id_column || id_column->type_id() != arrow::Type::INT64) return std::nullopt;
  const auto& stored_ids = static_cast<const arrow::Int64Array&>(*id_column);
  std::vector<int64_t> rows = rows_of_ids(stored_ids, ids);
  found = rows.size();
  PyRef dict(checked(PyDict_New()));
  if (rows.empty()) return dict.release();
  for (const std::string& column : order) {
    std::shared_ptr<arrow::Array> values = batch.GetColumnByName(column);
    if (!values) return std::nullopt;
    dict_set(dict.get(), column, column_to_pylist(*values, rows));
  }
  return dict.release();
}

PyObject* retrieve_many(ZarnStorage& self, PyObject* const* a) {
  return retrieve_many_to_dict(self, arg_i64_list(a[0], "ids"));
}

// The projected reads answer from the merged row as well, so that rows in
// memory, in the pending-row log or with pending cell updates are seen.
// The merged row of the (id, columns) arguments of a projected read; none
// for a negative id, no columns, no table or no such row.
std::optional<Row> projected_row_of(ZarnStorage& self, PyObject* const* a, std::vector<std::string>& columns) {
  int64_t id = arg_i64(a[0], "id");
  columns = arg_text_list(a[1], "columns");
  if (id < 0 || columns.empty()) return std::nullopt;
  auto [path, name] = current_table_path_and_name(self);
  return std::move(live_rows(self, path, name, {static_cast<uint64_t>(id)})[0]);
}

PyObject* retrieve_projected(ZarnStorage& self, PyObject* const* a) {
  std::vector<std::string> columns;
  std::optional<Row> row = projected_row_of(self, a, columns);
  if (!row) Py_RETURN_NONE;
  PyObject* inner = rows_to_columns({&*row}, &columns);
  if (!inner) Py_RETURN_NONE;
  return columns_result(inner, 0);
}

PyObject* retrieve_projected_row(ZarnStorage& self, PyObject* const* a) {
  std::vector<std::string> columns;
  std::optional<Row> row = projected_row_of(self, a, columns);
  if (!row) Py_RETURN_NONE;
  PyRef dict(checked(PyDict_New()));
  for (const std::string& c : columns) {
    const data::Value* v = find_value(*row, c);
    dict_set(dict.get(), c, v ? value_to_py(*v) : Py_NewRef(Py_None));
  }
  return dict.release();
}

PyObject* retrieve_many_projected(ZarnStorage& self, PyObject* const* a) {
  std::vector<int64_t> raw = arg_i64_list(a[0], "ids");
  std::vector<std::string> columns = arg_text_list(a[1], "columns");
  if (raw.empty() || columns.empty()) Py_RETURN_NONE;
  auto [path, name] = current_table_path_and_name(self);
  SharedTable table = read_handle(self, path, name);
  if (!table) Py_RETURN_NONE;
  std::vector<uint64_t> ids;
  for (int64_t id : raw)
    if (id >= 0) ids.push_back(static_cast<uint64_t>(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) Py_RETURN_NONE;
  size_t found_rows = 0;
  if (std::optional<PyObject*> picked = rows_column_wise(self, path, name, ids, &columns, found_rows)) {
    PyRef inner(*picked);
    if (found_rows != ids.size()) Py_RETURN_NONE;
    return columns_result(inner.release(), static_cast<int64_t>(ids.size()));
  }
  auto rows = rows_of(*table, ids);
  std::vector<const Row*> found;
  for (const auto& r : rows) {
    if (!r) Py_RETURN_NONE;
    found.push_back(&*r);
  }
  PyObject* inner = rows_to_columns(found, &columns);
  if (!inner) Py_RETURN_NONE;
  return columns_result(inner, static_cast<int64_t>(ids.size()));
}

// ---- counts ------------------------------------------------------------------

PyObject* count_of(const Result<uint64_t>& r) {
  if (!r.ok()) raise_io(r.error());
  return checked(PyLong_FromUnsignedLongLong(*r));
}

PyObject* row_count(ZarnStorage& self, PyObject* const*) {
  auto [path, name] = current_table_path_and_name(self);
  if (!storage::is_memory_table_path(path)) {
    bool exists = false;
    {
      nb::gil_scoped_release release;
      std::error_code ec;
      exists = fs::exists(path, ec);
    }
    if (!exists) return checked(PyLong_FromLong(0));
  }
  if (auto table = cached_table_get(self, cache_key(path, name)))
    return checked(PyLong_FromUnsignedLongLong(table->active_row_count()));
  Result<uint64_t> r = [&] {
    nb::gil_scoped_release release;
    return storage::table_row_count(path);
  }();
  return count_of(r);
}

fs::path table_path_for_count(ZarnStorage& self, const std::string& given) {
  std::string name = strip_name_quotes(given);
  if (auto mapped = self.session.table_path(name)) return *mapped;
  fs::path path = base_dir(self) / (name + ".zarn");
  std::error_code ec;
  bool exists = storage::table_exists(path);
  if (!exists && !self.in_memory) {
    auto listed = storage::catalog_contains_table(base_dir(self), name);
    if (!listed.ok()) raise_io(listed.error());
    exists = listed->has_value();
  }
  if (!exists) raise_value_error(format("Table not found: {}", name));
  self.session.map_table(name, path);
  return path;
}

PyObject* fast_count(ZarnStorage& self, const std::string& name) {
  fs::path path = table_path_for_count(self, name);
  std::string key = cache_key(path, name);
  SharedTable table = try_storage_for(self, path, key);
  if (table) return checked(PyLong_FromUnsignedLongLong(table->active_row_count()));
  Result<uint64_t> r = [&] {
    nb::gil_scoped_release release;
    return storage::table_row_count(path);
  }();
  return count_of(r);
}

PyObject* fast_row_count(ZarnStorage& self, PyObject* const*) { return fast_count(self, current_table_name(self)); }

PyObject* fast_row_count_for(ZarnStorage& self, PyObject* const* a) {
  return fast_count(self, arg_text(a[0], "table_name"));
}

PyObject* resolve_table_path_for_count(ZarnStorage& self, PyObject* const* a) {
  std::string text = table_path_for_count(self, arg_text(a[0], "table_name")).string();
  return checked(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// ---- columns and change counter --------------------------------------------------

storage::ColumnTypes column_types(ZarnStorage& self) {
  auto [path, name] = current_table_path_and_name(self);
  Result<storage::ColumnTypes> r = [&]() -> Result<storage::ColumnTypes> {
    nb::gil_scoped_release release;
    // Opened first: a table without rows may have no file yet, and its open
    // writes one from the schema registry under the table's exclusive lock,
    // which the shared lock below would make it wait on until it gave up.
    ZARN_TRY(storage::open_table_cached(path));
    ZARN_ASSIGN_OR_RETURN(auto lock, storage::lock_table_file(path, false));
    ZARN_ASSIGN_OR_RETURN(auto table, storage::open_table_cached(path));
    return table->column_schema();
  }();
  if (!r.ok()) raise_io(r.error());
  return std::move(*r);
}

PyObject* list_fields(ZarnStorage& self, PyObject* const*) {
  auto columns = column_types(self);
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(columns.size()))));
  for (size_t i = 0; i < columns.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyUnicode_FromString(columns[i].first.c_str())));
  return list.release();
}

// The type a column was declared with, where the backend's view of it is
// wider: narrow integers and float32 are read as 64-bit values and float32
// vectors as byte strings, but a column keeps its declared code.
std::optional<storage::DataType> declared_type(ZarnStorage& self, const std::string& column) {
  using storage::DataType;
  static constexpr std::pair<storage::StorageTypeCode, DataType> kDeclared[] = {
      {2, DataType::Int8},    {3, DataType::Int16},   {4, DataType::Int32},   {6, DataType::UInt8},
      {7, DataType::UInt16},  {8, DataType::UInt32},  {9, DataType::UInt64},  {10, DataType::Float32},
      {17, DataType::Float32Vector},
  };
  SharedTable table = storage_for_current_table(self);
  auto schema = table->file_object().read_schema();
  auto pos = schema->column_index(column);
  if (!pos) return std::nullopt;
  for (const auto& [code, type] : kDeclared)
    if (schema->columns[*pos].second == code) return type;
  return std::nullopt;
}

PyObject* get_column_dtype(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column_name");
  for (const auto& [name, backend_type] : column_types(self)) {
    if (name != column) continue;
    const storage::DataType type = declared_type(self, column).value_or(backend_type);
    std::string_view text = storage::data_type_name(type);
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  Py_RETURN_NONE;
}

PyObject* table_epoch(ZarnStorage& self, PyObject* const*) {
  auto [path, name] = current_table_path_and_name(self);
  return checked(PyLong_FromUnsignedLongLong(storage::table_epoch(path)));
}

// The instance's cached objects of the selected table (read and write side).
std::vector<SharedTable> cached_objects(ZarnStorage& self, const fs::path& path, const std::string& name) {
  std::vector<SharedTable> out;
  for (const std::string& key : {cache_key(path, name), insert_cache_key(path, name)}) {
    auto cache = self.table_cache.read();
    auto it = cache->find(key);
    if (it != cache->end() && (out.empty() || out.front() != it->second.storage)) out.push_back(it->second.storage);
  }
  return out;
}

enum class PendingTest { Memtable, Overlay };

bool any_pending(std::vector<SharedTable>& objects, PendingTest test) {
  nb::gil_scoped_release release;
  for (auto& t : objects) {
    bool memory_rows = storage::pending_row_count(t->file_object()) > 0;
    if (test == PendingTest::Memtable ? memory_rows : storage::holds_unwritten_changes(*t)) return true;
  }
  return false;
}

PyObject* pending_answer(ZarnStorage& self, PendingTest test) {
  if (self.session.selected_table().empty()) Py_RETURN_FALSE;
  auto [path, name] = current_table_path_and_name(self);
  auto objects = cached_objects(self, path, name);
  return Py_NewRef(any_pending(objects, test) ? Py_True : Py_False);
}

PyObject* has_pending_memtable_rows(ZarnStorage& self, PyObject* const*) {
  return pending_answer(self, PendingTest::Memtable);
}

PyObject* has_pending_overlay_writes(ZarnStorage& self, PyObject* const*) {
  return pending_answer(self, PendingTest::Overlay);
}

PyObject* stable_table_epoch(ZarnStorage& self, PyObject* const*) {
  if (self.session.selected_table().empty()) Py_RETURN_NONE;
  auto [path, name] = current_table_path_and_name(self);
  auto objects = cached_objects(self, path, name);
  if (any_pending(objects, PendingTest::Overlay)) Py_RETURN_NONE;
  return checked(PyLong_FromUnsignedLongLong(storage::table_epoch(path)));
}

// ---- settings ----------------------------------------------------------------------

PyObject* get_durability(ZarnStorage& self, PyObject* const*) {
  static const char* kNames[] = {"fast", "safe", "max"};
  return checked(PyUnicode_FromString(kNames[static_cast<int>(self.durability)]));
}

PyObject* get_auto_flush(ZarnStorage& self, PyObject* const*) {
  uint64_t rows = self.auto_flush_rows.snapshot();
  uint64_t bytes = self.auto_flush_bytes.snapshot();
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes)));
}

PyObject* estimate_memory_bytes(ZarnStorage& self, PyObject* const*) {
  auto [path, name] = current_table_path_and_name(self);
  if (auto table = cached_table_get(self, cache_key(path, name))) {
    uint64_t bytes = table->file_object().estimate_memory_bytes();
    if (bytes != 0) return checked(PyLong_FromUnsignedLongLong(bytes));
  }
  uint64_t size = 0;
  {
    nb::gil_scoped_release release;
    std::error_code ec;
    auto s = fs::file_size(path, ec);
    size = ec ? 0 : s;
  }
  return checked(PyLong_FromUnsignedLongLong(size));
}

const char* codec_name(uint8_t codec) { return codec == 1 ? "lz4" : codec == 2 ? "zstd" : "none"; }

PyObject* get_compression(ZarnStorage& self, PyObject* const*) {
  auto [path, name] = current_table_path_and_name(self);
  Result<uint8_t> r = [&]() -> Result<uint8_t> {
    nb::gil_scoped_release release;
    std::error_code ec;
    if (storage::is_memory_table_path(path) || !fs::exists(path, ec)) return uint8_t{0};
    ZARN_ASSIGN_OR_RETURN(auto t, storage::OnDemandStorage::open(path.string(), self.durability));
    return t->compression();
  }();
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return checked(PyUnicode_FromString(codec_name(*r)));
}

// Changes the codec of new row groups while the table holds no rows, under
// the table's exclusive lock so that no row arrives in between.
PyObject* set_compression(ZarnStorage& self, PyObject* const* a) {
  PyObject* text = a[0];
  std::string given = arg_text(text, "compression");
  PyRef lowered(checked(PyObject_CallMethod(text, "lower", nullptr)));
  std::string lower(*text_view(lowered.get()));
  uint8_t codec = 0;
  if (lower == "none")
    codec = 0;
  else if (lower == "lz4")
    codec = 1;
  else if (lower == "zstd" || lower == "zstandard")
    codec = 2;
  else
    raise_value_error(format("Invalid compression type '{}'. Use 'none', 'lz4', or 'zstd'.", given));
  auto [path, name] = current_table_path_and_name(self);
  Result<bool> r = [&]() -> Result<bool> {
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
    std::unique_lock write_lock(storage::table_write_lock(path));
    ZARN_ASSIGN_OR_RETURN(auto table, storage::open_table_for_write(path, self.durability));
    storage::OnDemandStorage& t = table->file_object();
    if (table->active_row_count() > 0 || storage::pending_row_count(t) > 0) return false;
    t.set_compression(codec);
    {
      auto header = t.edit_header();
      header->flags = (header->flags & ~3u) | codec;
    }
    ZARN_TRY(storage::persist(t));
    storage::invalidate_engine_caches(path);
    storage::note_table_write(path);
    return true;
  }();
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return Py_NewRef(*r ? Py_True : Py_False);
}

constexpr Param kId[] = {{"id"}};
constexpr Param kIds[] = {{"ids"}};
constexpr Param kIdColumns[] = {{"id"}, {"columns"}};
constexpr Param kIdsColumns[] = {{"ids"}, {"columns"}};
constexpr Param kTableName[] = {{"table_name"}};
constexpr Param kColumnName[] = {{"column_name"}};
constexpr Param kCompression[] = {{"compression"}};

constexpr const char* kStableDoc =
    "Return the current table epoch only when this client has no buffered\n"
    "write state that could make a cached analytical result incomplete.\n"
    "Combining both checks keeps the Python result-cache hit path to one FFI\n"
    "call while retaining the same visibility contract.";

constexpr MethodSpec kTableEpoch{"_table_epoch", nullptr, 0, table_epoch};
constexpr MethodSpec kStableEpoch{"_stable_table_epoch", nullptr, 0, stable_table_epoch, kStableDoc};
constexpr MethodSpec kRowCount{"row_count", nullptr, 0, row_count};
constexpr MethodSpec kCountRows{"count_rows", nullptr, 0, row_count};
constexpr MethodSpec kMemtable{"has_pending_memtable_rows", nullptr, 0, has_pending_memtable_rows};
constexpr MethodSpec kOverlay{"has_pending_overlay_writes", nullptr, 0, has_pending_overlay_writes};
constexpr MethodSpec kResolve{"resolve_table_path_for_count", kTableName, 1, resolve_table_path_for_count};
constexpr MethodSpec kFastFor{"fast_row_count_for", kTableName, 1, fast_row_count_for};
constexpr MethodSpec kFast{"fast_row_count", nullptr, 0, fast_row_count};
constexpr MethodSpec kDurability{"get_durability", nullptr, 0, get_durability};
constexpr MethodSpec kGetAutoFlush{"get_auto_flush", nullptr, 0, get_auto_flush};
constexpr MethodSpec kMemory{"estimate_memory_bytes", nullptr, 0, estimate_memory_bytes};
constexpr MethodSpec kGetCompression{"get_compression", nullptr, 0, get_compression};
constexpr MethodSpec kSetCompression{"set_compression", kCompression, 1, set_compression};
constexpr MethodSpec kRetrieve{"retrieve", kId, 1, retrieve};
constexpr MethodSpec kRetrieveProjected{"retrieve_projected", kIdColumns, 2, retrieve_projected};
constexpr MethodSpec kRetrieveProjectedRow{"retrieve_projected_row", kIdColumns, 2, retrieve_projected_row};
constexpr MethodSpec kRetrieveManyProjected{"retrieve_many_projected", kIdsColumns, 2, retrieve_many_projected};
constexpr MethodSpec kRetrieveMany{"retrieve_many", kIds, 1, retrieve_many};
constexpr MethodSpec kListFields{"list_fields", nullptr, 0, list_fields};
constexpr MethodSpec kColumnDtype{"get_column_dtype", kColumnName, 1, get_column_dtype};

}  // namespace

PyObject* retrieve_many_to_dict(ZarnStorage& self, const std::vector<int64_t>& ids) {
  if (ids.empty()) return columns_result(checked(PyDict_New()), 0);
  auto [path, name] = current_table_path_and_name(self);
  std::vector<uint64_t> wanted;
  for (int64_t id : ids)
    if (id >= 0) wanted.push_back(static_cast<uint64_t>(id));
  size_t found_rows = 0;
  if (std::optional<PyObject*> columns = rows_column_wise(self, path, name, wanted, nullptr, found_rows)) {
    return columns_result(*columns, static_cast<int64_t>(found_rows));
  }
  auto rows = live_rows(self, path, name, wanted);
  std::vector<const Row*> found;
  for (const auto& r : rows)
    if (r) found.push_back(&*r);
  return columns_result(rows_to_columns(found, nullptr), static_cast<int64_t>(found.size()));
}

void install_read_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kTableEpoch>()
      .add<kStableEpoch>()
      .add<kRowCount>()
      .add<kCountRows>()
      .add<kMemtable>()
      .add<kOverlay>()
      .add<kResolve>()
      .add<kFastFor>()
      .add<kFast>()
      .add<kDurability>()
      .add<kGetAutoFlush>()
      .add<kMemory>()
      .add<kGetCompression>()
      .add<kSetCompression>()
      .add<kRetrieve>()
      .add<kRetrieveProjected>()
      .add<kRetrieveProjectedRow>()
      .add<kRetrieveManyProjected>()
      .add<kRetrieveMany>()
      .add<kListFields>()
      .add<kColumnDtype>();
  group.install(cls);
}

}  // namespace zarn::python
