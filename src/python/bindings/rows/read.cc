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
#include "query/session/row_methods.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using storage::Row;

// The merged rows of the ids through the session (TableRows::lookup).
std::vector<std::optional<Row>> live_rows(ZarnStorage& self, const fs::path& path, const std::string& name,
                                          const std::vector<uint64_t>& ids) {
  // The callers index the result by the position of the id asked for, with an empty optional where
  // no live row was found.
  query::TableRows table = self.session.table_rows(path, name);
  return io_value(released([&] { return table.lookup(ids); }));
}

PyObject* retrieve(ZarnStorage& self, PyObject* const* a) {
  int64_t id = arg_i64(a[0], "id");
  // The table is resolved before the id is judged, so a problem with the selected table shows even
  // for a negative id. projected_row_of does it the other way round.
  query::TableRows table = current_table(self);
  if (id < 0) Py_RETURN_NONE;
  // Cast after the sign test: -1 would otherwise ask for id 18446744073709551615.
  const uint64_t wanted = static_cast<uint64_t>(id);
  // The lookup is given a view of the one local id, which stays alive because released runs the
  // read before returning.
  auto rows = io_value(released([&] { return table.lookup({&wanted, 1}); }));
  if (!rows[0]) Py_RETURN_NONE;
  return row_to_pydict(*rows[0]);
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
  // The sort test lets repeated ids through, and the walk below copes with them. Since the stored
  // ids must also ascend, a first one of at least 0 makes them all non-negative, so the unsigned
  // comparisons keep their order.
  bool ascending = std::is_sorted(ids.begin(), ids.end()) && (n == 0 || at[0] >= 0);
  // Equal neighbours end the test as well; the hashed path then settles which of the two rows
  // counts.
  for (int64_t r = 1; ascending && r < n; ++r) ascending = at[r - 1] < at[r];
  if (ascending) {
    // `r` never moves back and does not step past a match, so a repeated id finds the same row
    // again. Stored 2, 5, 9 with ids 5, 5, 6, 9 gives rows 1, 1, 2: the 6 stops at 9, does not
    // match, and the 9 then does.
    int64_t r = 0;
    for (uint64_t id : ids) {
      while (r < n && static_cast<uint64_t>(at[r]) < id) ++r;
      // The remaining ids are no smaller than this one, so none of them can match either.
      if (r == n) break;
      if (static_cast<uint64_t>(at[r]) == id) rows.push_back(r);
    }
    return rows;
  }
  // Maps each id asked for to its row, with -1 until it is seen. Stored 2, 9, 2 with ids 9, 2, 9
  // gives rows 1, 0, 1: the second stored 2 does not replace row 0, and the repeated 9 is answered
  // twice.
  std::unordered_map<uint64_t, int64_t> row_of;
  row_of.reserve(ids.size());
  for (uint64_t id : ids) row_of.emplace(id, -1);
  for (int64_t r = 0; r < n; ++r)
    if (auto it = row_of.find(static_cast<uint64_t>(at[r])); it != row_of.end() && it->second < 0) it->second = r;
  // Walking the ids rather than the map restores the order asked, as an unordered_map has none.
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
  // Filled by the read with the column names to output; the dict below gets its keys in this
  // order.
  std::vector<std::string> order;
  query::TableRows table = self.session.table_rows(path, name);
  FastPath<std::shared_ptr<arrow::RecordBatch>> read =
      released([&] { return table.read_ids_column_wise(ids, names, order); });
  // A read that is not ok is not raised here. The callers take nullopt as the sign to read row by
  // row.
  if (!read.ok()) return std::nullopt;
  // Keeps the batch, and with it the Arrow buffers, alive while the lists are made from them.
  std::shared_ptr<arrow::RecordBatch> held = std::move(read).value();
  const arrow::RecordBatch& batch = *held;
  // The id column is needed to match rows even when the caller's list does not name it.
  std::shared_ptr<arrow::Array> id_column = batch.GetColumnByName("_id");
  if (!id_column || id_column->type_id() != arrow::Type::INT64) return std::nullopt;
  const auto& stored_ids = static_cast<const arrow::Int64Array&>(*id_column);
  std::vector<int64_t> rows = rows_of_ids(stored_ids, ids);
  // Counts matches, not distinct ids: an id asked for twice and found adds 2.
  found = rows.size();
  // Held by a PyRef so that the early return for a missing column drops the dict along with the
  // lists already in it.
  PyRef dict(checked(PyDict_New()));
  // With no match the dict has no column keys at all, rather than keys with empty lists.
  if (rows.empty()) return dict.release();
  for (const std::string& column : order) {
    std::shared_ptr<arrow::Array> values = batch.GetColumnByName(column);
    if (!values) return std::nullopt;
    // The same `rows` serves all columns, which keeps the lists equally long and aligned by
    // position.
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
  // Filled before any return, since the callers go on to use the names when a row comes back.
  columns = arg_text_list(a[1], "columns");
  if (id < 0 || columns.empty()) return std::nullopt;
  auto [path, name] = current_table_path_and_name(self);
  // Exactly one id goes in, so element 0 exists. The row is moved out because the vector is a
  // temporary that dies with this statement.
  return std::move(live_rows(self, path, name, {static_cast<uint64_t>(id)})[0]);
}

PyObject* retrieve_projected(ZarnStorage& self, PyObject* const* a) {
  std::vector<std::string> columns;
  std::optional<Row> row = projected_row_of(self, a, columns);
  if (!row) Py_RETURN_NONE;
  // The pointer refers to the row in the local optional, which has to outlive this call.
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
    // A column the row does not have gets None under its name, so the dict has a key for each
    // column asked for.
    dict_set(dict.get(), c, v ? value_to_py(*v) : Py_NewRef(Py_None));
  }
  return dict.release();
}

PyObject* retrieve_many_projected(ZarnStorage& self, PyObject* const* a) {
  std::vector<int64_t> raw = arg_i64_list(a[0], "ids");
  std::vector<std::string> columns = arg_text_list(a[1], "columns");
  if (raw.empty() || columns.empty()) Py_RETURN_NONE;
  auto [path, name] = current_table_path_and_name(self);
  query::TableRows table = self.session.table_rows(path, name);
  std::vector<uint64_t> ids;
  for (int64_t id : raw)
    if (id >= 0) ids.push_back(static_cast<uint64_t>(id));
  // Sorting and removing repeats fixes the result's order as ascending ids, not the order asked:
  // 7, 3, 7, -1 becomes 3, 7. It also makes the count of distinct ids comparable with the number
  // of rows found.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Reached when all the ids given were negative; a negative id among valid ones is just dropped.
  if (ids.empty()) Py_RETURN_NONE;
  size_t found_rows = 0;
  if (std::optional<PyObject*> picked = rows_column_wise(self, path, name, ids, &columns, found_rows)) {
    // Takes ownership at once, so the None return below releases the dict.
    PyRef inner(*picked);
    // All or nothing: if 2 of 3 ids are found the answer is None, not a shorter result. The
    // row-by-row path below keeps the same rule.
    if (found_rows != ids.size()) Py_RETURN_NONE;
    return columns_result(inner.release(), static_cast<int64_t>(ids.size()));
  }
  // Through the object the column-wise read would use, without the settling
  // second look of the single-row reads.
  std::optional<std::vector<std::optional<Row>>> read = io_value(released([&] { return table.read_opened(ids); }));
  if (!read) Py_RETURN_NONE;
  const auto& rows = *read;
  // These pointers refer into `read`, which must stay unchanged until rows_to_columns is done.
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
  query::TableRows table = current_table(self);
  return count_of(released([&] { return table.row_count(); }));
}

// Finds the file for a table name, trying the cheapest source first: the session's map, then the
// table's usual place in the base directory, then the catalog. A name found in none of them is a
// ValueError.
fs::path table_path_for_count(ZarnStorage& self, const std::string& given) {
  std::string name = strip_name_quotes(given);
  if (auto mapped = self.session.table_path(name)) return *mapped;
  fs::path path = base_dir(self) / (name + ".zarn");
  bool exists = query::Session::table_stored_at(path);
  // The catalog is asked when no table is stored at the path, and not for an in-memory object.
  if (!exists && !self.in_memory) exists = io_value(query::Session::catalog_lists(base_dir(self), name));
  if (!exists) raise_value_error(format("Table not found: {}", name));
  // Mapped after the table is known to exist, so a failed name is not remembered; the next call
  // for this name returns from the map without these checks.
  self.session.map_table(name, path);
  return path;
}

PyObject* fast_count(ZarnStorage& self, const std::string& name) {
  // The path is resolved with the interpreter lock held, file and catalog checks included; the
  // lock is released just for the count itself.
  query::TableRows table = self.session.table_rows(table_path_for_count(self, name), name);
  return count_of(released([&] { return table.open_row_count(); }));
}

// The selected table's name goes through the same lookup as a name given by the caller, so it can
// raise the same ValueError.
PyObject* fast_row_count(ZarnStorage& self, PyObject* const*) { return fast_count(self, current_table_name(self)); }

PyObject* fast_row_count_for(ZarnStorage& self, PyObject* const* a) {
  return fast_count(self, arg_text(a[0], "table_name"));
}

PyObject* resolve_table_path_for_count(ZarnStorage& self, PyObject* const* a) {
  std::string text = table_path_for_count(self, arg_text(a[0], "table_name")).string();
  // Decodes with the file system encoding instead of strict UTF-8, so that on POSIX a path with
  // undecodable bytes still becomes a str that os.fsencode can turn back.
  return checked(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// ---- columns and change counter --------------------------------------------------

query::ColumnTypes column_types(ZarnStorage& self) {
  query::TableRows table = current_table(self);
  return io_value(released([&] { return table.column_types(); }));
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
  // Codes that are not listed, such as 5, give nullopt, and get_column_dtype then reports the
  // backend's type. A new narrow type needs an entry here, or its column would show the wider one.
  static constexpr std::pair<storage::StorageTypeCode, DataType> kDeclared[] = {
      {2, DataType::Int8},    {3, DataType::Int16},   {4, DataType::Int32},   {6, DataType::UInt8},
      {7, DataType::UInt16},  {8, DataType::UInt32},  {9, DataType::UInt64},  {10, DataType::Float32},
      {17, DataType::Float32Vector},
  };
  query::TableRows table = current_table(self);
  std::optional<storage::StorageTypeCode> stored = io_value(released([&] { return table.column_code(column); }));
  if (!stored) return std::nullopt;
  for (const auto& [code, type] : kDeclared)
    if (*stored == code) return type;
  return std::nullopt;
}

PyObject* get_column_dtype(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column_name");
  // The loop keeps the returned column list alive, so the names and types bound here stay valid in
  // its body.
  for (const auto& [name, backend_type] : column_types(self)) {
    if (name != column) continue;
    // The stored code wins over the backend's type: code 4 is reported as Int32 even where the
    // backend reads 64-bit values. This second read is made for the matching column alone.
    const storage::DataType type = declared_type(self, column).value_or(backend_type);
    std::string_view text = storage::data_type_name(type);
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  // An unknown column name answers None and raises nothing.
  Py_RETURN_NONE;
}

PyObject* table_epoch(ZarnStorage& self, PyObject* const*) {
  return checked(PyLong_FromUnsignedLongLong(current_table(self).epoch()));
}

// Selects the question put to holds_pending, which takes a bool: Memtable passes true and Overlay
// false.
enum class PendingTest { Memtable, Overlay };

bool any_pending(query::TableRows& table, PendingTest test) {
  return released([&] { return table.holds_pending(test == PendingTest::Memtable); });
}

PyObject* pending_answer(ZarnStorage& self, PendingTest test) {
  // With no table selected the answer is False, given before current_table is called.
  if (self.session.selected_table().empty()) Py_RETURN_FALSE;
  query::TableRows table = current_table(self);
  return Py_NewRef(any_pending(table, test) ? Py_True : Py_False);
}

PyObject* has_pending_memtable_rows(ZarnStorage& self, PyObject* const*) {
  return pending_answer(self, PendingTest::Memtable);
}

PyObject* has_pending_overlay_writes(ZarnStorage& self, PyObject* const*) {
  return pending_answer(self, PendingTest::Overlay);
}

PyObject* stable_table_epoch(ZarnStorage& self, PyObject* const*) {
  if (self.session.selected_table().empty()) Py_RETURN_NONE;
  query::TableRows table = current_table(self);
  // The epoch is read after this test has come back false. None therefore means either no selected
  // table or pending writes, and a caller cannot use it as a cache key.
  if (any_pending(table, PendingTest::Overlay)) Py_RETURN_NONE;
  return checked(PyLong_FromUnsignedLongLong(table.epoch()));
}

// ---- settings ----------------------------------------------------------------------

PyObject* get_durability(ZarnStorage& self, PyObject* const*) {
  // Indexed by the enum's integer value, so the names must follow the order of its members: 0 is
  // "fast", 1 "safe", 2 "max".
  static const char* kNames[] = {"fast", "safe", "max"};
  return checked(PyUnicode_FromString(kNames[static_cast<int>(self.durability)]));
}

PyObject* get_auto_flush(ZarnStorage& self, PyObject* const*) {
  // Two separate snapshots, so a change made between them can show in one number and not the
  // other.
  uint64_t rows = self.auto_flush_rows.snapshot();
  uint64_t bytes = self.auto_flush_bytes.snapshot();
  // "K" reads an unsigned long long from the variable arguments, where no conversion takes place;
  // on platforms where uint64_t is another type the casts make them match.
  return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes)));
}

PyObject* estimate_memory_bytes(ZarnStorage& self, PyObject* const*) {
  query::TableRows table = current_table(self);
  return checked(PyLong_FromUnsignedLongLong(released([&] { return table.memory_bytes(); })));
}

// The reverse of the choice in set_compression, and the two must agree: 1 is lz4 and 2 zstd. Any
// other code reads as "none".
const char* codec_name(uint8_t codec) { return codec == 1 ? "lz4" : codec == 2 ? "zstd" : "none"; }

PyObject* get_compression(ZarnStorage& self, PyObject* const*) {
  query::TableRows table = current_table(self);
  Result<uint8_t> r = released([&] { return table.compression(); });
  // Failures of the two compression methods are raised in the Runtime family, not through raise_io
  // as the counts do.
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  return checked(PyUnicode_FromString(codec_name(*r)));
}

// Changes the codec of new row groups while the table holds no rows.
PyObject* set_compression(ZarnStorage& self, PyObject* const* a) {
  PyObject* text = a[0];
  std::string given = arg_text(text, "compression");
  // Python's own lower() does the folding, so "ZSTD" and "Zstandard" both end as codec 2. arg_text
  // has run on the object before this call.
  PyRef lowered(checked(PyObject_CallMethod(text, "lower", nullptr)));
  // Copied into a string of its own, so the comparisons do not depend on the Python object's
  // buffer.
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
  query::TableRows table = current_table(self);
  Result<bool> r = released([&] { return table.set_compression(codec); });
  if (!r.ok()) raise_error(r.error(), ErrorFamily::Runtime);
  // The engine's yes or no is passed on, so a caller must look at the result to know whether the
  // codec was accepted; an exception is raised just for a failed call.
  return Py_NewRef(*r ? Py_True : Py_False);
}

// As the methods index `a` by position, the order here must stay the order they read: in
// kIdColumns, a[0] is the id and a[1] the columns.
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

// Methods without arguments pass a null parameter array with a count of 0, and their functions
// leave the argument pointer unnamed and unread.
constexpr MethodSpec kTableEpoch{"_table_epoch", nullptr, 0, table_epoch};
constexpr MethodSpec kStableEpoch{"_stable_table_epoch", nullptr, 0, stable_table_epoch, kStableDoc};
constexpr MethodSpec kRowCount{"row_count", nullptr, 0, row_count};
// A second Python name for the same function, so a change to row_count changes both.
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
  // An empty request is answered before the selected table is looked up.
  if (ids.empty()) return columns_result(checked(PyDict_New()), 0);
  auto [path, name] = current_table_path_and_name(self);
  // Negative ids are dropped, but repeats and order are kept, unlike in retrieve_many_projected:
  // 5, -1, 5 asks for 5, 5 and returns the row twice if it exists.
  std::vector<uint64_t> wanted;
  for (int64_t id : ids)
    if (id >= 0) wanted.push_back(static_cast<uint64_t>(id));
  size_t found_rows = 0;
  // The null name list asks for all columns. Ids without a row shorten the result instead of
  // turning it into None, and found_rows carries the number left.
  if (std::optional<PyObject*> columns = rows_column_wise(self, path, name, wanted, nullptr, found_rows)) {
    return columns_result(*columns, static_cast<int64_t>(found_rows));
  }
  auto rows = live_rows(self, path, name, wanted);
  // Pointers into `rows`, skipping ids without a row, so both paths count the rows actually
  // returned.
  std::vector<const Row*> found;
  for (const auto& r : rows)
    if (r) found.push_back(&*r);
  return columns_result(rows_to_columns(found, nullptr), static_cast<int64_t>(found.size()));
}

void install_read_methods(nb::handle cls) {
  MethodGroup group;
  // The template arguments are the constants above; a spec left out of this chain is not added to
  // the class.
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
