// Storing, deleting, replacing and updating rows, and changing columns.
//
// Every write holds the table's cross-process exclusive lock for the whole
// engine call, so that two processes writing to one table never interleave
// their appends to the pending-row log or their rewrites of the file. All
// Python values are converted before the lock is taken: a conversion error
// leaves the table unchanged.
#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "common/ascii.h"
#include "python/bindings/conversions.h"
#include "python/bindings/errors.h"
#include "python/bindings/frame.h"
#include "python/bindings/registry.h"
#include "python/bindings/row_reads.h"
#include "python/bindings/storage_object.h"
#include "python/bindings/table_access.h"
#include "storage/table/table_storage.h"
#include "storage/engine/engine_column_drop.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/table_changes.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/schema_resolution.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

using storage::TableStorage;

// Builds a Python list of the new row ids and hands the caller a reference it owns. If making one
// number fails, `checked` raises and `list` frees the half-filled list on the way out.
PyObject* id_list(const std::vector<uint64_t>& ids) {
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  // PyList_SET_ITEM takes over the reference to the new number, so nothing is released here.
  for (size_t i = 0; i < ids.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong(ids[i])));
  return list.release();
}

// Runs an engine row write under the table's exclusive file lock, with the
// interpreter lock released. The engine takes the in-process write lock and
// moves the change counter once itself; a scope of ours around it would
// leave the engine's kept writer stamped with the old counter.
template <class F>
std::vector<uint64_t> store_locked(const fs::path& path, F&& write) {
  Result<std::vector<uint64_t>> r = [&]() -> Result<std::vector<uint64_t>> {
    // The order of these two objects matters. They are destroyed in reverse, so the file lock is
    // dropped before the interpreter lock is taken back, and no thread waits for the interpreter
    // while it keeps other processes out of the table. `write` runs without the interpreter lock
    // and must not touch Python objects.
    nb::gil_scoped_release release;
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
    return write();
  }();
  // Kept outside the lambda because a failure becomes a Python exception here, which needs the
  // interpreter lock held again.
  return io_value(std::move(r));
}

// Runs `f` through the engine's change road (see table_changes.h) with the
// interpreter lock released.
template <class T, class F>
Result<T> with_table_locked(ZarnStorage& self, const fs::path& path, F&& f) {
  // The release covers the whole of `f`, so the callbacks passed in work on C++ values converted
  // beforehand. Callers unwrap the returned Result with `io_value` after this scope has ended.
  nb::gil_scoped_release release;
  return storage::change_table<T>(path, self.durability, std::forward<F>(f));
}

// ---- row stores --------------------------------------------------------------

PyObject* store(ZarnStorage& self, PyObject* const* a) {
  storage::ValueRow row = pydict_to_row(arg_dict(a[0], "data"));
  auto [path, name] = current_table_path_and_name(self);
  // Flushing comes before the exclusive lock is requested, and the cached state is dropped after
  // the write has succeeded. A failed write raises out of `store_locked`, so the two calls after
  // it do not run.
  flush_cached_storages(self, path, name);
  std::vector<storage::ValueRow> rows;
  rows.push_back(std::move(row));
  // `rows` is moved into the engine, so the callback can run once only and `rows` must not be read
  // afterwards.
  auto ids = store_locked(path, [&] { return storage::store_rows(path, std::move(rows), self.durability); });
  invalidate_table_caches(self, name);
  evict_cached_storage(self, path, name);
  // An empty answer from the engine gives 0 instead of reading past the end of `ids`.
  return checked(PyLong_FromUnsignedLongLong(ids.empty() ? 0 : ids[0]));
}

// Converts the whole list before it looks up the table, so one bad item raises with none of the
// batch stored. An empty list answers with an empty list and does no table work.
PyObject* store_batch(ZarnStorage& self, PyObject* const* a) {
  PyObject* list = arg_list(a[0], "data");
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return checked(PyList_New(0));
  std::vector<storage::ValueRow> rows;
  rows.reserve(static_cast<size_t>(n));
  // The list length is read again on each pass: should a conversion run Python code that shortens
  // the list, the loop stops instead of reading beyond its end.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) raise_type_error(cannot_convert(item, "PyDict"));
    rows.push_back(pydict_to_row(item));
  }
  auto [path, name] = current_table_path_and_name(self);
  flush_cached_storages(self, path, name);
  auto ids = store_locked(path, [&] { return storage::store_rows(path, std::move(rows), self.durability); });
  invalidate_table_caches(self, name);
  evict_cached_storage(self, path, name);
  return id_list(ids);
}

// Reads an integer that fits 64 bits and leaves no Python error set on failure. Floats are refused
// first, so 3.0 stays a float. An integer too large, such as 2**63, fails with an overflow error
// that is cleared, and callers then try it as a double.
bool try_i64(PyObject* obj, int64_t& out) {
  if (PyFloat_Check(obj)) return false;
  long long v = PyLong_AsLongLong(obj);
  // -1 is both a valid value and the error mark, so the pending error decides which it is.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

// Accepts whatever Python can turn into a double, integers included, so callers that want integers
// kept exact must call `try_i64` first. As there, -1.0 counts as a failure only when an error is
// pending, and that error is cleared.
bool try_f64(PyObject* obj, double& out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

using Bytes = std::vector<uint8_t>;
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Adds a column that holds one value. The braces build a vector with `v` as its element; with
// parentheses an integer 7 would give seven zeros.
template <class T>
void put_one(storage::NamedValues<T>& values, const std::string& name, T v) {
  values.emplace_back(name, std::vector<T>{std::move(v)});
}

// Stores one row dict as a typed batch in which each column has one value, choosing the column's
// type from the value itself. The answer is a list of ids, as for a batch, and a dict with no key
// besides `_id` gives an empty list without a write.
PyObject* store_one(ZarnStorage& self, PyObject* const* a) {
  PyObject* dict = arg_dict(a[0], "row");
  storage::TypedColumnBatch batch;
  Py_ssize_t pos = 0;
  PyObject *key, *obj;
  size_t values = 0;
  while (PyDict_Next(dict, &pos, &key, &obj)) {
    auto text = text_view(key);
    if (!text) raise_type_error(cannot_convert(key, "PyString"));
    // A caller's `_id` is passed over, so it neither sets the row's id nor counts as a value.
    if (*text == "_id") continue;
    std::string name(*text);
    bool b = false;
    int64_t i = 0;
    double d = 0;
    // The order of the tests decides the type. Python's bool is a kind of int, so booleans must be
    // tested before integers, and integers before floats because `try_f64` takes them too. True
    // goes to `booleans`, 7 to `integers`, 7.5 to `floats`, and 2**63, which overflows `try_i64`,
    // to `floats`.
    bool null = obj == Py_None;
    if (null) {
      // None carries no type, so it travels as an empty string whose null flag, set below, marks
      // it as missing.
      put_one(batch.strings, name, std::string());
    } else if (py_bool_value(obj, b)) {
      put_one(batch.booleans, name, b);
    } else if (try_i64(obj, i)) {
      put_one(batch.integers, name, i);
    } else if (try_f64(obj, d)) {
      put_one(batch.floats, name, d);
    } else if (auto bytes = byte_sequence(obj)) {
      put_one(batch.binaries, name, to_bytes(*bytes));
    } else if (auto vec = is_ndarray(obj) ? numpy_vector_bytes(obj) : std::nullopt) {
      put_one(batch.vectors, name, to_bytes(*vec));
    } else {
      auto s = text_view(obj);
      put_one(batch.strings, name, s ? std::string(*s) : std::string());
    }
    // One flag for the one row. It is written for non-null values too, so each column in the batch
    // has its entry.
    batch.nulls[name] = {null};
    ++values;
  }
  if (values == 0) return checked(PyList_New(0));
  auto [path, name] = current_table_path_and_name(self);
  flush_cached_storages(self, path, name);
  auto ids = store_locked(path, [&] { return storage::store_rows_locked(path, std::move(batch), self.durability); });
  invalidate_table_caches(self, name);
  return id_list(ids);
}

// ---- columnar store ------------------------------------------------------------

enum class ColumnKind { Bool, Bytes, Vector, Int, Float, String };

// Lets the first value that is not None choose the kind for the whole column: [None, 5, "x"] is
// Int. A column of None alone becomes String. The choice is not final for integers, since
// `convert_column` can still widen an Int column to floats.
ColumnKind kind_of_first(PyObject* list, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* v = PyList_GET_ITEM(list, i);
    if (v == Py_None) continue;
    bool b = false;
    int64_t iv = 0;
    double d = 0;
    // Must come before the integer test, because True would pass `try_i64` as 1. The type name is
    // checked as well, so another type that `py_bool_value` accepts does not make the column Bool.
    if (py_bool_value(v, b) && type_name(v) == "bool") return ColumnKind::Bool;
    if (PyBytes_Check(v)) return ColumnKind::Bytes;
    if (is_ndarray(v)) return ColumnKind::Vector;
    // A list counts as a vector when its first element is numeric. An empty list does not, and as
    // the tests below fail for it too, it selects String.
    if (PyList_Check(v) && PyList_GET_SIZE(v) > 0 && try_f64(PyList_GET_ITEM(v, 0), d)) return ColumnKind::Vector;
    if (try_i64(v, iv)) return ColumnKind::Int;
    if (try_f64(v, d)) return ColumnKind::Float;
    return ColumnKind::String;
  }
  return ColumnKind::String;
}

// One row of a vector column as float32 bytes; none for None.
std::optional<std::string> vector_cell(PyObject* v, const std::string& column, Py_ssize_t row) {
  // None is the one value that yields a null cell; whatever else cannot be read as a vector
  // raises, so bad input is never stored as missing.
  if (v == Py_None) return std::nullopt;
  // An array that `numpy_vector_bytes` cannot convert falls through to the list test, which it
  // fails, and so ends in the "is not a vector" error.
  if (auto bytes = is_ndarray(v) ? numpy_vector_bytes(v) : std::nullopt) {
    if (bytes->empty() || !finite_float32s(*bytes))
      raise_value_error(format("Vector column '{}' must contain non-empty finite vectors", column));
    return bytes;
  }
  if (!PyList_Check(v)) {
    // Never store a zero vector for a value that is no vector.
    raise_value_error(format("Vector column '{}' row {} is not a vector", column, row));
  }
  Py_ssize_t n = PyList_GET_SIZE(v);
  if (n == 0) raise_value_error(format("Vector column '{}' must contain non-empty vectors", column));
  // Four bytes for each element: a list of 3 numbers gives 12 bytes. The row's dimension is later
  // worked out from this size.
  std::string out(static_cast<size_t>(n) * 4, '\0');
  for (Py_ssize_t i = 0; i < n; ++i) {
    double d = 0;
    if (!try_f64(PyList_GET_ITEM(v, i), d))
      raise_value_error(format("Vector column '{}' contains a non-numeric value", column));
    // The check for finite values comes after narrowing on purpose. 1e39 is finite as a double but
    // lies beyond the float32 range of about 3.4e38, so it becomes infinite here and is refused.
    float f = static_cast<float>(d);
    if (!std::isfinite(f)) raise_value_error(format("Vector column '{}' must contain only finite values", column));
    std::memcpy(out.data() + i * 4, &f, 4);
  }
  return out;
}

// Turns one Python list into a typed column of exactly `n` values plus `n` null flags. A null row
// still holds a filler value, so positions line up with the other columns. Outside vector columns,
// a value that does not fit the chosen kind becomes null; in a vector column it raises.
void convert_column(storage::TypedColumnBatch& batch, const std::string& name, PyObject* list, Py_ssize_t n) {
  ColumnKind kind = kind_of_first(list, n);
  std::vector<bool> nulls(static_cast<size_t>(n), false);
  // `n` was measured earlier, and converting a value can run Python code that shortens the list.
  // Positions that no longer exist read as None.
  auto item = [&](Py_ssize_t i) { return i < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, i) : Py_None; };
  switch (kind) {
    case ColumnKind::Bool: {
      std::vector<bool> values(static_cast<size_t>(n), false);
      for (Py_ssize_t i = 0; i < n; ++i) {
        bool b = false;
        if (py_bool_value(item(i), b))
          values[i] = b;
        else
          nulls[i] = true;
      }
      batch.booleans.emplace_back(name, std::move(values));
      break;
    }
    case ColumnKind::Int: {
      // Integers are collected exactly until a value turns up that reads only as a double; from
      // then on the column is float. For [1, None, 2.5, 4], `ints` is {1, 0, 0, 0} when 2.5
      // arrives, `floats` starts as a copy of it, and the result is {1.0, 0.0, 2.5, 4.0} with row
      // 1 null.
      std::vector<int64_t> ints(static_cast<size_t>(n), 0);
      std::vector<double> floats;
      bool as_float = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = item(i);
        int64_t iv = 0;
        double d = 0;
        if (v == Py_None) {
          nulls[i] = true;
        } else if (!as_float && try_i64(v, iv)) {
          ints[i] = iv;
        } else if (try_f64(v, d)) {
          if (!as_float) {
            as_float = true;
            // Copies all `n` slots, including those not reached yet, so `floats` has its full size
            // before it is indexed.
            floats.assign(ints.begin(), ints.end());
          }
          floats[i] = d;
        } else {
          nulls[i] = true;
        }
      }
      if (as_float)
        batch.floats.emplace_back(name, std::move(floats));
      else
        batch.integers.emplace_back(name, std::move(ints));
      break;
    }
    case ColumnKind::Float: {
      std::vector<double> values(static_cast<size_t>(n), 0.0);
      for (Py_ssize_t i = 0; i < n; ++i) {
        // A failed conversion leaves the 0.0 already in the slot, with the null flag beside it.
        // None fails `try_f64` as well.
        if (!try_f64(item(i), values[i]) || item(i) == Py_None) nulls[i] = true;
      }
      batch.floats.emplace_back(name, std::move(values));
      break;
    }
    case ColumnKind::String: {
      std::vector<std::string> values(static_cast<size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (auto s = text_view(item(i)))
          values[i] = std::string(*s);
        else
          nulls[i] = true;
      }
      batch.strings.emplace_back(name, std::move(values));
      break;
    }
    case ColumnKind::Bytes: {
      std::vector<Bytes> values(static_cast<size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        // None is set apart before `byte_sequence` is asked, so it becomes null with an empty
        // value.
        auto b = item(i) == Py_None ? std::nullopt : byte_sequence(item(i));
        if (b)
          values[i] = to_bytes(*b);
        else
          nulls[i] = true;
      }
      batch.binaries.emplace_back(name, std::move(values));
      break;
    }
    case ColumnKind::Vector: {
      std::vector<std::optional<std::string>> cells;
      cells.reserve(static_cast<size_t>(n));
      // Cells are converted before the dimension is known, because leading rows may be None and
      // their filler needs the width of a later row.
      for (Py_ssize_t i = 0; i < n; ++i) cells.push_back(vector_cell(item(i), name, i));
      uint32_t dim = 0;
      for (const auto& c : cells)
        if (c) {
          // The first non-null cell sets the dimension for the column. With [None, [1, 2, 3], [4,
          // 5]], that cell has 12 bytes, so the dimension is 3, and row 2 raises with dimension 2,
          // expected 3.
          dim = static_cast<uint32_t>(c->size() / 4);
          break;
        }
      if (dim == 0) raise_value_error(format("Vector column '{}' has no non-null vector dimension", name));
      std::vector<Bytes> values(static_cast<size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!cells[i]) {
          // A null row gets zero bytes of the full width, so that each value in the column has the
          // same size. The null flag tells it apart from a real zero vector.
          values[i].assign(static_cast<size_t>(dim) * 4, 0);
          nulls[i] = true;
        } else if (cells[i]->size() != static_cast<size_t>(dim) * 4) {
          raise_value_error(format("Vector column '{}' row {} has dimension {}, expected {}", name, i,
                                   cells[i]->size() / 4, dim));
        } else {
          values[i] = to_bytes(*cells[i]);
        }
      }
      batch.vectors.emplace_back(name, std::move(values));
      break;
    }
  }
  // Flags are filed under the column name, not its type, so they still apply if
  // `send_vectors_as_stored` moves the column to another group.
  batch.nulls[name] = std::move(nulls);
}

// Rows stored from row dicts keep their vectors in Binary columns: vectors
// for such a column travel as byte strings, or the column write drops them.
void send_vectors_as_stored(ZarnStorage& self, const fs::path& path, const std::string& name,
                            storage::TypedColumnBatch& batch) {
  // Most of the work is skipped for a batch without vectors, and a table that cannot be opened
  // here leaves the batch as it is.
  if (batch.vectors.empty()) return;
  SharedTable table = try_storage_for(self, path, cache_key(path, name));
  if (!table) return;
  auto schema = table->on_demand->schema.read();
  for (auto it = batch.vectors.begin(); it != batch.vectors.end();) {
    auto pos = schema->column_index(it->first);
    // A column the schema does not know yet stays a vector column; the move to `binaries` is for
    // columns that already exist with the Binary type code.
    if (pos && schema->columns[*pos].second == storage::type_code::kBinary) {
      // The name and values move across before the emptied entry is erased. `erase` returns the
      // next position, so the iterator advances by itself in the other branch only.
      batch.binaries.push_back(std::move(*it));
      it = batch.vectors.erase(it);
    } else {
      ++it;
    }
  }
}

// Checks the shape of the input first, then converts column by column, and takes the table lock
// last. `_id` is skipped, and no columns or no rows gives an empty list. Unlike the row dict
// stores, a column is typed as a whole here.
PyObject* store_columnar(ZarnStorage& self, PyObject* const* a) {
  PyObject* dict = arg_dict(a[0], "columns");
  // Names and lengths are copied out so that no conversion happens while PyDict_Next walks the
  // dict; Python code run by a conversion could change the dict under the walk.
  std::vector<std::pair<std::string, Py_ssize_t>> lengths;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto text = text_view(key);
    if (!text) raise_type_error(cannot_convert(key, "PyString"));
    if (*text == "_id") continue;
    if (!PyList_Check(value)) raise_value_error(format("Column '{}' must be a list", *text));
    lengths.emplace_back(std::string(*text), PyList_GET_SIZE(value));
  }
  if (lengths.empty()) return checked(PyList_New(0));
  // The first column in dict order sets the expected length: with a of 3 values and b of 2, the
  // error names b with 2 rows, expected 3.
  Py_ssize_t n = lengths.front().second;
  for (const auto& [name, len] : lengths)
    if (len != n)
      raise_value_error(
          format("All columns must have the same length: '{}' has {} rows, expected {}", name, len, n));
  if (n == 0) return checked(PyList_New(0));
  storage::TypedColumnBatch batch;
  for (const auto& [name, len] : lengths) {
    // Each list is looked up again by name, since converting an earlier column may have replaced
    // or removed it. A column that is gone or no longer a list raises.
    PyObject* list = PyDict_GetItemString(dict, name.c_str());
    if (!list || !PyList_Check(list)) raise_value_error(format("Column '{}' must be a list", name));
    convert_column(batch, name, list, n);
  }
  auto [path, name] = current_table_path_and_name(self);
  // Has to run before the batch is moved into the engine, and after the conversion that fills
  // `batch.vectors`.
  send_vectors_as_stored(self, path, name, batch);
  flush_cached_storages(self, path, name);
  auto ids = store_locked(path, [&] { return storage::store_rows_locked(path, std::move(batch), self.durability); });
  invalidate_table_caches(self, name);
  evict_cached_storage(self, path, name);
  return id_list(ids);
}

// ---- deletes -----------------------------------------------------------------

PyObject* delete_ids(ZarnStorage& self, const std::vector<int64_t>& ids) {
  auto [path, name] = current_table_path_and_name(self);
  flush_cached_storages(self, path, name);
  uint64_t deleted = io_value(with_table_locked<uint64_t>(
      self, path, [&](TableStorage& s) { return storage::delete_table_rows(s, ids); }));
  invalidate_table_caches(self, name);
  return Py_NewRef(deleted > 0 ? Py_True : Py_False);
}

PyObject* delete_one(ZarnStorage& self, PyObject* const* a) {
  int64_t id = arg_i64(a[0], "id");
  // The result is not used; the lookup comes before the id test, so an error from it is raised
  // even when the id is negative.
  current_table_path_and_name(self);
  if (id < 0) Py_RETURN_FALSE;
  return delete_ids(self, {id});
}

PyObject* delete_batch(ZarnStorage& self, PyObject* const* a) {
  std::vector<int64_t> ids = arg_i64_list(a[0], "ids");
  // An empty batch counts as done and answers True, whereas a batch whose ids match no row answers
  // False.
  if (ids.empty()) Py_RETURN_TRUE;
  return delete_ids(self, ids);
}

// ---- replace -------------------------------------------------------------------

// True when the row exists and `data` names exactly its columns with the
// values it already holds: nothing needs writing then.
bool row_unchanged(ZarnStorage& self, const fs::path& path, const std::string& name, uint64_t id, PyObject* data) {
  // The comparison reads the row through the shared table without the exclusive lock. Failing to
  // open the table or read the row answers False, which sends `replace` down the normal write
  // path.
  SharedTable table = try_storage_for(self, path, cache_key(path, name));
  if (!table) return false;
  Result<std::optional<storage::Row>> current = [&] {
    nb::gil_scoped_release release;
    return merged_row(*table, id);
  }();
  if (!current.ok() || !*current) return false;
  const storage::Row& row = **current;
  size_t named = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(data, &pos, &key, &value)) {
    auto text = text_view(key);
    if (!text) raise_type_error(cannot_convert(key, "PyString"));
    if (*text == "_id") continue;
    // The search starts after the row's first entry, which is left out of the comparison and is
    // counted by the + 1 in the final test.
    auto it = std::find_if(row.begin() + 1, row.end(), [&](const auto& e) { return e.first == *text; });
    if (it == row.end() || !py_value_equals(value, it->second)) return false;
    ++named;
  }
  // Matching values are not enough, as a replace that leaves a column out is a change. A row of 3
  // entries with data naming both other columns gives 2 + 1 == 3 and is unchanged; naming one of
  // them gives 2, and the row is written.
  return named + 1 == row.size();
}

// Answers False for a negative id or when the engine replaced nothing. It answers True without
// writing when `row_unchanged` finds the same content.
PyObject* replace(ZarnStorage& self, PyObject* const* a) {
  int64_t id = arg_i64(a[0], "id");
  PyObject* data = arg_dict(a[1], "data");
  // Must precede the casts to unsigned below, where -1 would turn into the largest 64-bit id.
  if (id < 0) Py_RETURN_FALSE;
  auto [path, name] = current_table_path_and_name(self);
  if (row_unchanged(self, path, name, static_cast<uint64_t>(id), data)) Py_RETURN_TRUE;
  storage::ValueRow row = pydict_to_row(data);
  flush_cached_storages(self, path, name);
  bool replaced = io_value(with_table_locked<bool>(
      self, path, [&](TableStorage& s) { return storage::replace_table_row(s, static_cast<uint64_t>(id), row); }));
  invalidate_table_caches(self, name);
  return Py_NewRef(replaced ? Py_True : Py_False);
}

// ---- numeric updates -------------------------------------------------------------

// The column's type code when a numeric update may write it directly: a
// numeric column without constraints or defaults that no index uses.
std::optional<storage::StorageTypeCode> eligible_numeric_column(ZarnStorage& self, const fs::path& path,
                                                                const std::string& name, const std::string& column) {
  // The zero character separates the table's key from the column name, so that different pairs do
  // not run together into the same text.
  std::string key = cache_key(path, name) + '\0' + column;
  // Read before the column is examined. If the table's epoch moves during the examination, the
  // entry is stored under the older epoch, no longer matches, and the next call examines the
  // column again.
  uint64_t epoch = storage::table_epoch(path);
  {
    // The inner block ends the read access before `write()` is called on the same cache further
    // down.
    auto side = self.table_side_cache.read();
    auto it = side->find(key);
    if (it != side->end() && it->second.epoch == epoch) return it->second.code;
  }
  SharedTable table = try_storage_for(self, path, cache_key(path, name));
  if (!table) return std::nullopt;
  std::optional<storage::StorageTypeCode> code = [&] {
    nb::gil_scoped_release release;
    return storage::numeric_update_column(*table, name, column);
  }();
  // Refusals are not cached, so a column that becomes eligible later is noticed on the next call.
  if (!code) return std::nullopt;
  (*self.table_side_cache.write())[key] = {*code, epoch};
  return code;
}

// Common path of both numeric updates. None tells the caller that nothing was written and that it
// must use the ordinary update; a number, or a list of them, is the engine's answer for the ids.
// `single` picks the bare number and expects one id.
PyObject* update_numeric(ZarnStorage& self, const std::vector<int64_t>& ids, const std::string& column,
                         const std::vector<double>& values, bool single) {
  auto [path, name] = current_table_path_and_name(self);
  auto code = eligible_numeric_column(self, path, name, column);
  if (!code) Py_RETURN_NONE;
  flush_cached_storages(self, path, name);
  auto answers = io_value(with_table_locked<std::vector<int>>(self, path, [&](TableStorage& s) {
    return storage::update_numeric_cells(s, ids, column, *code, values);
  }));
  invalidate_table_caches(self, name);
  if (single) return checked(PyLong_FromLong(answers[0]));
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(answers.size()))));
  for (size_t i = 0; i < answers.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromLong(answers[i])));
  return list.release();
}

PyObject* update_numeric_by_id_inplace(ZarnStorage& self, PyObject* const* a) {
  int64_t id = arg_i64(a[0], "id");
  std::string column = arg_text(a[1], "column");
  double value = arg_f64(a[2], "value");
  // These cases answer None, not 0, so the caller falls back to the ordinary update instead of
  // taking the row as absent.
  if (id < 0 || column == "_id") Py_RETURN_NONE;
  return update_numeric(self, {id}, column, {value}, true);
}

PyObject* update_numeric_by_id_batch(ZarnStorage& self, PyObject* const* a) {
  std::vector<int64_t> ids = arg_i64_list(a[0], "ids");
  std::string column = arg_text(a[1], "column");
  std::vector<double> values = arg_f64_list(a[2], "values");
  // Lengths are compared before the test for an empty batch, so no ids with some values is an
  // error and not an empty result.
  if (ids.size() != values.size()) raise_value_error("ids and values must have the same length");
  if (ids.empty()) return checked(PyList_New(0));
  // One negative id turns the whole batch down before anything is written; the batch is never
  // split between this path and the fallback.
  if (column == "_id" || std::any_of(ids.begin(), ids.end(), [](int64_t i) { return i < 0; })) Py_RETURN_NONE;
  return update_numeric(self, ids, column, values, false);
}

// ---- columns -------------------------------------------------------------------------

std::optional<storage::DataType> add_column_type(const std::string& lower) {
  using storage::DataType;
  // Names are compared exactly, so the argument must already be in lower case, which `add_column`
  // sees to. Underscores count here: both "large_binary" and "largebinary" need their own entry,
  // unlike in `quantized_codec_type`.
  static const std::pair<const char*, DataType> kNames[] = {
      {"int", DataType::Int64}, {"i64", DataType::Int64}, {"int64", DataType::Int64}, {"integer", DataType::Int64},
      {"f64", DataType::Float64}, {"float", DataType::Float64}, {"double", DataType::Float64},
      {"float64", DataType::Float64}, {"str", DataType::String}, {"text", DataType::String},
      {"string", DataType::String}, {"bool", DataType::Bool}, {"boolean", DataType::Bool},
      {"bytes", DataType::Binary}, {"binary", DataType::Binary}, {"blob", DataType::Blob},
      {"large_binary", DataType::Blob}, {"largebinary", DataType::Blob}, {"date", DataType::Date},
      {"datetime", DataType::Timestamp}, {"timestamp", DataType::Timestamp},
      {"f16_vector", DataType::Float16Vector}, {"float16_vector", DataType::Float16Vector},
      {"float16vector", DataType::Float16Vector}, {"f32_vector", DataType::Float32Vector},
      {"float32_vector", DataType::Float32Vector}, {"bf16_vector", DataType::BFloat16Vector},
      {"bfloat16_vector", DataType::BFloat16Vector}, {"i8_vector", DataType::Int8Vector},
      {"int8_vector", DataType::Int8Vector}, {"u8_vector", DataType::UInt8Vector},
      {"uint8_vector", DataType::UInt8Vector}, {"bit1_vector", DataType::Bit1Vector},
      {"binary1_vector", DataType::Bit1Vector}, {"tq2_vector", DataType::TurboQuant2Vector},
      {"turboquant2_vector", DataType::TurboQuant2Vector}, {"tq3_vector", DataType::TurboQuant3Vector},
      {"turboquant3_vector", DataType::TurboQuant3Vector}, {"tq4_vector", DataType::TurboQuant4Vector},
      {"turboquant4_vector", DataType::TurboQuant4Vector},
  };
  for (const auto& [n, t] : kNames)
    if (lower == n) return t;
  return std::nullopt;
}

// A table the catalog lists but no write has made a file for yet gets its
// file from the registered schema, so that the change sees its columns.
void make_catalog_table_file(ZarnStorage& self, const fs::path& path) {
  // An in-memory storage needs no file made for its table.
  if (self.in_memory) return;
  Status made = [&]() -> Status {
    nb::gil_scoped_release release;
    // The lock is held for this lambda alone and is free again before `change_columns` starts the
    // change itself.
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
    return storage::open_catalog_table(path, self.durability);
  }();
  if (!made.ok()) raise_io(made.error());
}

// Frame for the column changes: make sure the file exists, drop caches and flush, then run
// `change` on the opened table and drop caches again. `change` runs without the interpreter lock,
// so it must use converted C++ values and report failure through its Status.
template <class F>
PyObject* change_columns(ZarnStorage& self, F&& change) {
  auto [path, name] = current_table_path_and_name(self);
  make_catalog_table_file(self, path);
  // Dropping the caches up front means they are gone even when the change fails and raises before
  // the second call is reached.
  invalidate_table_caches(self, name);
  flush_cached_storages(self, path, name);
  io_value(with_table_locked<bool>(self, path, [&](TableStorage& s) -> Result<bool> {
    // Pending rows are folded in before the columns change, within the same locked call. If
    // folding fails, ZARN_TRY returns at once and `change` is not run.
    ZARN_TRY(storage::fold_pending(s));
    ZARN_TRY(change(s));
    return true;
  }));
  // Other Python threads can run while the change has the interpreter lock released and may fill
  // the caches again from the old columns, so they are dropped a second time.
  invalidate_table_caches(self, name);
  Py_RETURN_NONE;
}

// Resolves the type name before touching the table, so an unknown type raises with nothing
// changed. The schema is saved only if adding the column succeeded.
PyObject* add_column(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column_name");
  // Calls Python's own `lower` on the argument, so "INT64" and "Int64" both match. An object
  // without that method raises here, and the error text further down shows the lowered name.
  PyRef lowered(checked(PyObject_CallMethod(a[1], "lower", nullptr)));
  std::string type_text = arg_text(lowered.get(), "column_type");
  auto type = add_column_type(type_text);
  if (!type) {
    raise_value_error(format(
        "Unknown column type '{}' for column '{}'. Supported: int, int64, i64, integer, float, float64, f64, double, "
        "bool, boolean, str, string, text, bytes, binary, blob, large_binary, float16_vector, float32_vector, "
        "bfloat16_vector, int8_vector, uint8_vector, bit1_vector, turboquant2_vector, turboquant3_vector, "
        "turboquant4_vector, timestamp, datetime, date",
        type_text, column));
  }
  return change_columns(self, [&](TableStorage& s) -> Status {
    ZARN_TRY(s.add_column(column, *type));
    return storage::save_changed_schema(s);
  });
}

// The rename and the saving of the schema happen in one locked change; a rename that fails returns
// before the save.
PyObject* rename_column(ZarnStorage& self, PyObject* const* a) {
  std::string old_name = arg_text(a[0], "old_name");
  std::string new_name = arg_text(a[1], "new_name");
  return change_columns(self, [&](TableStorage& s) -> Status {
    ZARN_TRY(storage::rename_table_column(s, old_name, new_name));
    return storage::save_changed_schema(s);
  });
}

PyObject* drop_column(ZarnStorage& self, PyObject* const* a) {
  std::string column = arg_text(a[0], "column_name");
  return change_columns(self, [&](TableStorage& s) { return storage::drop_column_and_save(s, column); });
}

// Drops hyphens and underscores and lowers the case before matching, so "Turbo-Quant_4" becomes
// "turboquant4" and "1-bit" becomes "1bit". Table entries must therefore be written without
// separators, or they could never match.
std::optional<storage::DataType> quantized_codec_type(const std::string& codec) {
  using storage::DataType;
  std::string key;
  for (char c : codec) {
    if (c == '-' || c == '_') continue;
    key.push_back(ascii_lower(c));
  }
  static const std::pair<const char*, DataType> kNames[] = {
      {"f16", DataType::Float16Vector}, {"float16", DataType::Float16Vector},
      {"bf16", DataType::BFloat16Vector}, {"bfloat16", DataType::BFloat16Vector},
      {"i8", DataType::Int8Vector}, {"int8", DataType::Int8Vector},
      {"u8", DataType::UInt8Vector}, {"uint8", DataType::UInt8Vector},
      {"1bit", DataType::Bit1Vector}, {"bit1", DataType::Bit1Vector}, {"binary1", DataType::Bit1Vector},
      {"tq2", DataType::TurboQuant2Vector}, {"turboquant2", DataType::TurboQuant2Vector},
      {"tq3", DataType::TurboQuant3Vector}, {"turboquant3", DataType::TurboQuant3Vector},
      {"tq4", DataType::TurboQuant4Vector}, {"turboquant4", DataType::TurboQuant4Vector},
  };
  for (const auto& [n, t] : kNames)
    if (key == n) return t;
  return std::nullopt;
}

// The codec is resolved before the table is touched, so an unsupported one raises without making a
// file or dropping caches.
PyObject* create_quantized_column(ZarnStorage& self, PyObject* const* a) {
  std::string source = arg_text(a[0], "source_column");
  std::string target = arg_text(a[1], "target_column");
  std::string codec = arg_text(a[2], "codec");
  auto type = quantized_codec_type(codec);
  if (!type) {
    raise_value_error(format(
        "Unsupported vector codec '{}'. Expected float16, bfloat16, int8, uint8, 1bit, or turboquant2/3/4", codec));
  }
  return change_columns(self, [&](TableStorage& s) { return storage::add_quantized_column(s, source, target, *type); });
}

PyObject* drop_quantized_column(ZarnStorage& self, PyObject* const* a) {
  std::string target = arg_text(a[0], "target_column");
  return change_columns(self, [&](TableStorage& s) { return storage::drop_quantized_column(s, target); });
}

PyObject* has_secondary_indexes(ZarnStorage& self, PyObject* const*) {
  auto [path, name] = current_table_path_and_name(self);
  bool has = false;
  {
    // The check runs without the interpreter lock; the Python answer is built after this block,
    // when the lock is held again.
    nb::gil_scoped_release release;
    has = table_has_secondary_indexes(path, name);
  }
  return Py_NewRef(has ? Py_True : Py_False);
}

// Both limits are set on each call, and an omitted one becomes 0: passing rows=1000 alone sets
// bytes to 0, whatever it was before.
PyObject* set_auto_flush(ZarnStorage& self, PyObject* const* a) {
  uint64_t rows = a[0] ? arg_u64(a[0], "rows") : 0;
  uint64_t bytes = a[1] ? arg_u64(a[1], "bytes") : 0;
  self.auto_flush_rows.set(rows);
  self.auto_flush_bytes.set(bytes);
  auto [path, name] = current_table_path_and_name(self);
  // A table that is already cached holds its own copy of the limits, so it is updated here as
  // well. If none is cached, there is nothing more to do.
  if (auto table = cached_table_get(self, cache_key(path, name))) {
    table->on_demand->auto_flush_rows = rows;
    table->on_demand->auto_flush_bytes = bytes;
  }
  Py_RETURN_NONE;
}

// The position in each table is the index the function uses: `kInplace` lists id, column, value,
// which arrive as a[0], a[1], a[2]. Reordering a table without its function would mix up the
// arguments.
constexpr Param kData[] = {{"data"}};
constexpr Param kRow[] = {{"row"}};
constexpr Param kColumns[] = {{"columns"}};
constexpr Param kId[] = {{"id"}};
constexpr Param kIds[] = {{"ids"}};
constexpr Param kReplace[] = {{"id"}, {"data"}};
constexpr Param kInplace[] = {{"id"}, {"column"}, {"value"}};
constexpr Param kBatch[] = {{"ids"}, {"column"}, {"values"}};
constexpr Param kAddColumn[] = {{"column_name"}, {"column_type"}};
constexpr Param kColumnName[] = {{"column_name"}};
constexpr Param kRename[] = {{"old_name"}, {"new_name"}};
constexpr Param kQuantized[] = {{"source_column"}, {"target_column"}, {"codec"}};
constexpr Param kTarget[] = {{"target_column"}};
// Both parameters are optional with a shown default of 0. An omitted one arrives as a null
// pointer, which `set_auto_flush` tests for before reading.
constexpr Param kAutoFlush[] = {{"rows", true, "0"}, {"bytes", true, "0"}};

constexpr const char* kBatchDoc =
    "Batch numeric update for many `_id` rows in a single pass.\n"
    "\n"
    "Records every row's new value as a pending cell update under the table's\n"
    "exclusive lock and persists them with one write, avoiding the\n"
    "per-statement SQL executor cost for bulk backfills.\n"
    "\n"
    "Returns `None` when the fast path cannot serve the batch as a whole\n"
    "(for example constraints, indexes, or a non-numeric column); callers\n"
    "must then fall back to per-statement execution.\n"
    "Otherwise returns one entry per input id, in order: 1 when the row was\n"
    "updated, 0 when no live row has that id.";

// Ties a Python method name to its parameter table, the number of entries in that table and its
// function. The count must be kept equal to the table's length by hand. The specs are constants
// because they are passed as template arguments to `MethodGroup::add`.
constexpr MethodSpec kStore{"store", kData, 1, store};
constexpr MethodSpec kStoreBatch{"store_batch", kData, 1, store_batch};
constexpr MethodSpec kStoreOne{"store_one", kRow, 1, store_one};
constexpr MethodSpec kStoreColumnar{"store_columnar", kColumns, 1, store_columnar};
constexpr MethodSpec kDelete{"delete", kId, 1, delete_one};
constexpr MethodSpec kDeleteBatch{"delete_batch", kIds, 1, delete_batch};
constexpr MethodSpec kReplaceSpec{"replace", kReplace, 2, replace};
constexpr MethodSpec kInplaceSpec{"update_numeric_by_id_inplace", kInplace, 3, update_numeric_by_id_inplace};
constexpr MethodSpec kBatchSpec{"update_numeric_by_id_batch", kBatch, 3, update_numeric_by_id_batch, kBatchDoc};
constexpr MethodSpec kAddColumnSpec{"add_column", kAddColumn, 2, add_column};
constexpr MethodSpec kCreateQuantized{"create_quantized_column", kQuantized, 3, create_quantized_column};
constexpr MethodSpec kDropQuantized{"drop_quantized_column", kTarget, 1, drop_quantized_column};
constexpr MethodSpec kDropColumn{"drop_column", kColumnName, 1, drop_column};
constexpr MethodSpec kRenameColumn{"rename_column", kRename, 2, rename_column};
constexpr MethodSpec kHasIndexes{"has_secondary_indexes", nullptr, 0, has_secondary_indexes};
constexpr MethodSpec kSetAutoFlush{"set_auto_flush", kAutoFlush, 2, set_auto_flush};

}  // namespace

// The one function here that other source files can call. A spec defined above reaches the Python
// class only if it is also added to this group.
void install_write_methods(nb::handle cls) {
  MethodGroup group;
  group.add<kHasIndexes>()
      .add<kStore>()
      .add<kStoreBatch>()
      .add<kStoreOne>()
      .add<kStoreColumnar>()
      .add<kDelete>()
      .add<kDeleteBatch>()
      .add<kInplaceSpec>()
      .add<kBatchSpec>()
      .add<kReplaceSpec>()
      .add<kAddColumnSpec>()
      .add<kCreateQuantized>()
      .add<kDropQuantized>()
      .add<kDropColumn>()
      .add<kRenameColumn>()
      .add<kSetAutoFlush>();
  group.install(cls);
}

}  // namespace zarn::python
