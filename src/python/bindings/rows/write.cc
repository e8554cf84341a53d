// Storing, deleting, replacing and updating rows, and changing columns,
// through the session's row methods (query/session/row_methods.h), which hold the
// table's cross-process exclusive lock for the whole engine call. All Python
// values are converted before the call: a conversion error leaves the table
// unchanged.
#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "common/ascii.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "python/bindings/base/registry.h"
#include "python/bindings/sql/sql_transactions.h"
#include "python/bindings/base/storage_object.h"
#include "python/bindings/base/table_access.h"
#include "python/bindings/rows/typed_cells.h"
#include "query/session/row_methods.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// PyList_SET_ITEM takes over the new reference to each number, so nothing is released here on
// success. Slots not yet filled are null, which a list may hold when it is freed, so a failure
// part way needs no special cleanup beyond dropping the list.
PyObject* id_list(const std::vector<uint64_t>& ids) {
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  for (size_t i = 0; i < ids.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong(ids[i])));
  return list.release();
}

// ---- row stores --------------------------------------------------------------

PyObject* store(ZarnStorage& self, PyObject* const* a) {
  // The transaction check comes before the arguments are read, as in the other row and column
  // writers below, so a refused call converts nothing.
  refuse_row_write_in_transaction(self, "store");
  PyObject* dict = arg_dict(a[0], "data");
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  // The dict becomes an engine row here, so the call passed to `released` touches no Python
  // object.
  storage::ValueRow row = pydict_to_row(dict, shape, 0);
  std::vector<uint64_t> ids = io_value(released([&] { return table.store_row(std::move(row), shape); }));
  // The caller gets one plain integer, unlike store_one, which gives a list. An empty answer from
  // the engine is reported as 0.
  return checked(PyLong_FromUnsignedLongLong(ids.empty() ? 0 : ids[0]));
}

using Bytes = std::vector<uint8_t>;

// Where a column's values travel in a column batch, by the column's kind.
enum class Bucket { Bool, Int, Float, String, Bytes, Vector };

// The tests run in order and the first match wins; a code that none of them recognises travels as
// text. A new column kind whose values are not texts therefore needs its own test here, or
// put_column would call take_string on it.
Bucket bucket_of(storage::StorageTypeCode code) {
  namespace tc = storage::type_code;
  if (code == tc::kBool) return Bucket::Bool;
  if (storage::is_int64_code(code)) return Bucket::Int;
  if (storage::is_float_code(code)) return Bucket::Float;
  if (code == tc::kBinary || code == tc::kBlob) return Bucket::Bytes;
  // Float32, float16 and quantized vectors share one bucket, so put_column treats their rows
  // alike, with NULL rows as wide as float32 ones.
  if (code == tc::kFloat32Vector || code == tc::kFloat16Vector || storage::is_quantized_code(code))
    return Bucket::Vector;
  return Bucket::String;
}

// One column of a batch from its converted values (nulls as null Values),
// whose texts and bytes move into the batch.
void put_column(storage::TypedColumnBatch& batch, const std::string& name, Bucket bucket,
                std::vector<data::Value>& values, size_t dim) {
  const size_t n = values.size();
  std::vector<bool> nulls(n, false);
  // The flags are taken before any value is moved out, because the loops below ask them which
  // values to read and must not consult a value that has already given up its contents.
  for (size_t i = 0; i < n; ++i) nulls[i] = values[i].is_null();
  switch (bucket) {
    case Bucket::Bool: {
      std::vector<bool> out(n, false);
      // The flag is tested first, so as_bool is not asked of a null value; a NULL row holds false
      // and is told apart by its flag.
      for (size_t i = 0; i < n; ++i) out[i] = !nulls[i] && values[i].as_bool();
      batch.booleans.emplace_back(name, std::move(out));
      break;
    }
    case Bucket::Int: {
      std::vector<int64_t> out(n, 0);
      // NULL rows hold 0 as a placeholder to keep positions aligned: the values 5, null, 7 become
      // 5, 0, 7 with the flags false, true, false.
      for (size_t i = 0; i < n; ++i) out[i] = nulls[i] ? 0 : values[i].as_int64();
      batch.integers.emplace_back(name, std::move(out));
      break;
    }
    case Bucket::Float: {
      std::vector<double> out(n, 0.0);
      for (size_t i = 0; i < n; ++i) out[i] = nulls[i] ? 0.0 : values[i].as_float64();
      batch.floats.emplace_back(name, std::move(out));
      break;
    }
    case Bucket::String: {
      std::vector<std::string> out(n);
      // A NULL row keeps the empty string it was built with, and the flag alone separates it from
      // a real empty text. The value's string is moved, so `values` must not be read for its texts
      // afterwards.
      for (size_t i = 0; i < n; ++i)
        if (!nulls[i]) out[i] = std::move(values[i]).take_string();
      batch.strings.emplace_back(name, std::move(out));
      break;
    }
    case Bucket::Bytes: {
      std::vector<Bytes> out(n);
      for (size_t i = 0; i < n; ++i)
        if (!nulls[i]) out[i] = std::move(values[i]).take_bytes();
      batch.binaries.emplace_back(name, std::move(out));
      break;
    }
    case Bucket::Vector: {
      // NULL rows keep the row width with zeros.
      storage::VectorRows out;
      // A float32 takes 4 bytes, so a dimension of 3 gives 12 zero bytes for each NULL row. With
      // no known dimension `dim` is 0 and a NULL row is empty.
      const Bytes zeros(dim * 4, 0);
      for (size_t i = 0; i < n; ++i) out.push_back(nulls[i] ? zeros : values[i].as_bytes());
      batch.vectors.emplace_back(name, std::move(out));
      break;
    }
  }
  // Stored last, since the cases above still read the flags; it is keyed by the same name as the
  // typed vector just added.
  batch.nulls[name] = std::move(nulls);
}

// Puts one column of values, each already through the column rule, into
// the batch.
void put_converted(storage::TypedColumnBatch& batch, WriteShape& shape, const std::string& name,
                   std::vector<data::Value>& values) {
  // A column the table does not have takes its first value's kind (one of
  // nulls only is a text column).
  std::optional<storage::StorageTypeCode> code;
  // The table's own kind wins over the values. Only for a name missing from `codes` does the loop
  // below look at them, stopping at the first one that yields a kind.
  if (auto known = shape.codes.find(name); known != shape.codes.end()) code = known->second;
  for (size_t i = 0; !code && i < values.size(); ++i) code = storage::natural_column_code(values[i]);
  const Bucket bucket = code ? bucket_of(*code) : Bucket::String;
  // Values of a derived column skipped the conversion; one batch column
  // still holds one kind.
  if (code && shape.derived.contains(name)) {
    // Each value is converted to the column's kind here, since put_column reads the whole column
    // through one accessor. The index goes along as the row number for the error, and the first
    // value that does not fit ends the call before the batch receives this column.
    for (size_t i = 0; i < values.size(); ++i) {
      auto fits = storage::convert_for_column(std::move(values[i]), *code, name, i);
      if (!fits.ok()) raise_value_error(fits.error().message);
      values[i] = std::move(fits).value();
    }
  }
  // Only the vector bucket uses the dimension, so 0 is harmless for the other kinds. It is looked
  // up after the conversion, when `shape` holds whatever the earlier steps recorded for this
  // column.
  auto dim = shape.dims.find(name);
  put_column(batch, name, bucket, values, dim == shape.dims.end() ? 0 : dim->second);
}

// Converts one column of values (`item(i)` for rows 0..n-1) into the batch.
template <class Item>
void convert_column(storage::TypedColumnBatch& batch, WriteShape& shape, const std::string& name, Py_ssize_t n,
                    Item&& item) {
  // The whole column is converted before put_converted adds it to the batch, so an error in a late
  // row leaves no half-filled column. `item` hands out borrowed references: nothing here releases
  // them, and the callers must keep the objects alive.
  std::vector<data::Value> values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) values.push_back(py_to_column_value(item(i), shape, name, i));
  put_converted(batch, shape, name, values);
}

// Batches this long whose rows name only columns the table has are stored
// column-wise, straight into the table's row groups as store_columnar does,
// instead of as one map per row through the row log. Shorter ones would
// leave many small row groups.
constexpr Py_ssize_t kColumnWiseRows = 1000;

// The cells of each column the rows name (None where a row lacks it), each
// held; none when a row is no dict or names a column the table lacks.
struct RowCells {
  // The two vectors run in parallel: names[c] is the column whose cells are in cells[c]. Columns
  // stand in the order in which the rows first name them.
  std::vector<std::string> names;
  std::vector<std::vector<PyRef>> cells;  // per column, one per row
};
// Resolves each key to a column position once and then recognises it by its address. With 1000
// rows built from the same two key objects, the text is looked up twice and the other 1998 keys
// are matched by pointer. An answer of none sends store_batch down its row-by-row road, which
// raises the errors.
std::optional<RowCells> cells_by_column(PyObject* list, Py_ssize_t n, const WriteShape& shape) {
  RowCells out;
  // Keys are mostly the same string objects row after row.
  std::vector<std::pair<PyObject*, size_t>> seen;
  // `seen` stores borrowed key pointers, so the rows that own those keys must stay alive while
  // this loop runs.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GET_ITEM(list, i);
    // No error is raised here: the row loop of store_batch meets the same item again and raises
    // the type error for it.
    if (!PyDict_Check(row)) return std::nullopt;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(row, &pos, &key, &value)) {
      std::optional<size_t> column;
      for (const auto& [k, c] : seen)
        if (k == key) column = c;
      if (!column) {
        // Reached when this key object is not cached. Equal text in a different object is still
        // possible, so the text decides, not the address.
        auto text = text_view(key);
        if (!text || !shape.codes.contains(std::string(*text))) {
          // The id is skipped rather than stored, and since it is not cached it comes through this
          // test again in every row that has it. Any other unknown name, or a key that is not
          // text, gives up the column-wise road for the whole batch.
          if (text && *text == "_id") continue;
          return std::nullopt;
        }
        // When the name is new, `at` is the end of the list and the distance is the index the
        // column is about to get; otherwise it is the column's existing index.
        const auto at = std::find(out.names.begin(), out.names.end(), *text);
        column = static_cast<size_t>(at - out.names.begin());
        if (at == out.names.end()) {
          out.names.emplace_back(*text);
          // A new column starts with n empty references, so the rows before it already count as
          // lacking it. If row 5 is the first to name a column, its cells 0 to 4 stay empty and
          // are later read as None.
          out.cells.emplace_back(static_cast<size_t>(n));
        }
        // The cache stops growing at 64 entries, which bounds the linear scan made for each key.
        // Keys beyond that still work through the text lookup.
        if (seen.size() < 64) seen.emplace_back(key, *column);
      }
      // A reference is taken because the cells are converted later, after the walk over the rows,
      // and a row dict changed in between must not free them.
      out.cells[*column][static_cast<size_t>(i)] = PyRef(Py_NewRef(value));
    }
  }
  // Rows that are all empty, or name only the id, give no column from which the batch could learn
  // its row count, so the row-by-row road stores them.
  if (out.names.empty()) return std::nullopt;
  return out;
}

// Stores a list of dicts by one of two roads and returns the new ids as a list. Both convert the
// full input before the engine is called, so a bad cell in the last row stores nothing.
PyObject* store_batch(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "store_batch");
  PyObject* list = arg_list(a[0], "data");
  Py_ssize_t n = PyList_GET_SIZE(list);
  // An empty list answers before the current table is looked up.
  if (n == 0) return checked(PyList_New(0));
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  // A batch of 999 rows goes row by row and one of 1000 tries the columns first. When
  // cells_by_column declines, nothing has been put in a batch yet, so falling through to the row
  // loop starts afresh.
  if (n >= kColumnWiseRows) {
    PyRef hold(Py_NewRef(list));
    if (std::optional<RowCells> given = cells_by_column(list, n, shape)) {
      storage::TypedColumnBatch batch;
      for (size_t c = 0; c < given->names.size(); ++c) {
        const std::vector<PyRef>& cells = given->cells[c];
        // An empty reference marks a row that did not name this column, and it is converted as
        // None like an explicit one.
        convert_column(batch, shape, given->names[c], n, [&](Py_ssize_t i) {
          PyObject* cell = cells[static_cast<size_t>(i)].get();
          return cell ? cell : Py_None;
        });
      }
      return id_list(io_value(released([&] { return table.store_columns(std::move(batch), true); })));
    }
  }
  std::vector<storage::ValueRow> rows;
  rows.reserve(static_cast<size_t>(n));
  // The size is read again on each turn because converting a cell can run Python code that
  // shortens the list; PyList_GET_ITEM does no bounds check of its own.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) raise_type_error(cannot_convert(item, "PyDict"));
    // The list only lends the dict. This reference keeps it alive if the conversion of its cells
    // leads to its removal from the list.
    PyRef hold(Py_NewRef(item));
    rows.push_back(pydict_to_row(item, shape, i));
  }
  return id_list(io_value(released([&] { return table.store_rows(std::move(rows)); })));
}

// Stores one dict as a batch of one-row columns, so it shares convert_column with the batch
// methods instead of building a row as `store` does.
PyObject* store_one(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "store_one");
  PyObject* dict = arg_dict(a[0], "row");
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  storage::TypedColumnBatch batch;
  Py_ssize_t pos = 0;
  PyObject *key, *obj;
  size_t values = 0;
  while (PyDict_Next(dict, &pos, &key, &obj)) {
    auto text = text_view(key);
    // The text of a key is needed as a column name, so any other key type is an error and not
    // skipped.
    if (!text) raise_type_error(cannot_convert(key, "PyString"));
    if (*text == "_id") continue;
    PyRef hold(Py_NewRef(obj));
    convert_column(batch, shape, std::string(*text), 1, [&](Py_ssize_t) { return obj; });
    // Counts the columns really added. A dict such as {"_id": 7} leaves 0, and the method returns
    // an empty list without storing a row.
    ++values;
  }
  if (values == 0) return checked(PyList_New(0));
  return id_list(io_value(released([&] { return table.store_columns(std::move(batch), false); })));
}

// ---- columnar store ------------------------------------------------------------

PyObject* store_columnar(ZarnStorage& self, PyObject* const* a) {
  // Works in three passes: collect the columns, compare their lengths, then convert each by the
  // quickest road that accepts it. The engine is called once at the end, so an error in any pass
  // leaves the table as it was.
  refuse_row_write_in_transaction(self, "store_columnar");
  PyObject* dict = arg_dict(a[0], "columns");
  // A column is a list, or a NumPy array whose cells are read straight from
  // its buffer (`cells`; an array of another kind goes by its list).
  struct Given {
    std::string name;
    PyRef list;
    PyRef array;
    std::optional<std::vector<data::Value>> cells;
    std::optional<Py_ssize_t> array_rows;  // an array of numbers (or of float vectors), not yet read
    // The order matters: `array_rows` is set while neither `cells` nor `list` is filled, and
    // `list` is null when `cells` is set, so asking for the list's size first would read a null
    // pointer.
    Py_ssize_t size() const {
      if (array_rows) return *array_rows;
      return cells ? static_cast<Py_ssize_t>(cells->size()) : PyList_GET_SIZE(list.get());
    }
  };
  std::vector<Given> given;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    auto text = text_view(key);
    if (!text) raise_type_error(cannot_convert(key, "PyString"));
    if (*text == "_id") continue;
    Given column{std::string(*text), PyRef(), PyRef(), std::nullopt, std::nullopt};
    if (is_ndarray(value)) {
      // The array is kept even when its cells are read at once, because the second pass hands it
      // to to_column_value.
      column.array = PyRef(Py_NewRef(value));
      // Arrays of numbers are read when their column's kind is known.
      if ((column.array_rows = numeric_array_rows(value)) || (column.array_rows = vector_array_rows(value))) {
        given.push_back(std::move(column));
        continue;
      }
      column.cells = ndarray_column(value, column.name);
      // When ndarray_column cannot read the cells, the array's own `tolist` makes Python objects
      // of them and the column continues as a list.
      if (!column.cells) column.list = PyRef(checked(PyObject_CallMethod(value, "tolist", nullptr)));
    } else {
      column.list = PyRef(Py_NewRef(value));
    }
    // This also covers the result of `tolist`: a zero-dimensional array gives a bare scalar there,
    // not a list, and is refused here.
    if (!column.cells && !PyList_Check(column.list.get()))
      raise_value_error(format("Column '{}' must be a list or a NumPy array of rows", excerpt(*text)));
    given.push_back(std::move(column));
  }
  if (given.empty()) return checked(PyList_New(0));
  // The first column sets the expected length, so a mismatch is reported against it: lengths 3, 3,
  // 2 name the third column, with 2 rows where 3 were expected.
  Py_ssize_t n = given.front().size();
  for (const Given& column : given) {
    Py_ssize_t len = column.size();
    if (len != n)
      raise_value_error(
          format("All columns must have the same length: '{}' has {} rows, expected {}", excerpt(column.name), len, n));
  }
  // Tested after the comparison, so one empty column beside a filled one is still an error, while
  // columns that are all empty return an empty list without looking up a table.
  if (n == 0) return checked(PyList_New(0));
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  storage::TypedColumnBatch batch;
  for (Given& column : given) {
    if (column.array_rows) {
      // Each of these adds the column only when it succeeds, so a refusal can be followed by the
      // next attempt. An array of 64-bit integers for a float64 column, for example, is refused by
      // both and goes through the general conversion below, value by value.
      if (put_array_column(batch, shape, column.name, column.array.get(), n)) continue;
      if (put_vector_column(batch, shape, column.name, column.array.get(), n)) continue;
      column.cells = ndarray_column(column.array.get(), column.name);
      if (!column.cells) column.list = PyRef(checked(PyObject_CallMethod(column.array.get(), "tolist", nullptr)));
    }
    if (column.cells) {
      std::vector<data::Value>& values = *column.cells;
      // Cells read from an array have not met the column's rule yet, so each is converted in place
      // before put_converted, which expects that.
      for (size_t i = 0; i < values.size(); ++i)
        values[i] = to_column_value(std::move(values[i]), column.array.get(), shape, column.name,
                                    static_cast<Py_ssize_t>(i));
      put_converted(batch, shape, column.name, values);
      continue;
    }
    PyObject* list = column.list.get();
    // The length was checked in the first pass, but converting an earlier column may have run
    // Python code that shortened this list, and put_list_column reads n cells without checking.
    if (PyList_GET_SIZE(list) >= n && put_list_column(batch, shape, column.name, list, n)) continue;
    if (put_vector_column(batch, shape, column.name, list, n)) continue;
    convert_column(batch, shape, column.name, n, [&](Py_ssize_t i) {
      // A list that shrinks during the conversion gives NULL for its lost rows, which keeps this
      // column n rows long like the others.
      return i < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, i) : Py_None;
    });
  }
  return id_list(io_value(released([&] { return table.store_columns(std::move(batch), true); })));
}

// ---- deletes -----------------------------------------------------------------

PyObject* delete_ids(ZarnStorage& self, const std::vector<int64_t>& ids) {
  query::TableRows table = current_table(self);
  uint64_t deleted = io_value(released([&] { return table.delete_ids(ids); }));
  // True means at least one row went: three ids of which one is live give True, and none live
  // gives False. The count itself is not passed on.
  return Py_NewRef(deleted > 0 ? Py_True : Py_False);
}

PyObject* delete_one(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "delete");
  int64_t id = arg_i64(a[0], "id");
  // The result is dropped. A negative id returns on the next line without reaching delete_ids, so
  // this call makes the table lookup happen for it too.
  current_table_path_and_name(self);
  if (id < 0) Py_RETURN_FALSE;
  return delete_ids(self, {id});
}

PyObject* delete_batch(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "delete_batch");
  std::vector<int64_t> ids = arg_i64_list(a[0], "ids");
  // An empty list counts as success, although delete_ids answers False when it deletes nothing.
  // The table is not looked up in this case.
  if (ids.empty()) Py_RETURN_TRUE;
  return delete_ids(self, ids);
}

// ---- replace -------------------------------------------------------------------

// True when the row exists and `data` names exactly its columns with the
// values it already holds: nothing needs writing then.
bool row_unchanged(query::TableRows& table, uint64_t id, PyObject* data) {
  // Reads the stored row through `released`; the comparison with Python values happens afterwards,
  // outside that call.
  std::optional<storage::Row> current = released([&] { return table.peek(id); });
  if (!current) return false;
  const storage::Row& row = *current;
  size_t named = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(data, &pos, &key, &value)) {
    auto text = text_view(key);
    if (!text) raise_type_error(cannot_convert(key, "PyString"));
    if (*text == "_id") continue;
    // The search starts after the first entry of the stored row, which the final count adds back
    // as 1. An `_id` key in `data` was skipped above, so it neither matches nor counts.
    auto it = std::find_if(row.begin() + 1, row.end(), [&](const auto& e) { return e.first == *text; });
    if (it == row.end() || !py_value_equals(value, it->second)) return false;
    ++named;
  }
  // Guards against columns that `data` leaves out. A stored row of 3 entries needs 2 named
  // columns: if only one is given and it matches, 1 + 1 is not 3, and the row is written.
  return named + 1 == row.size();
}

PyObject* replace(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "replace");
  int64_t id = arg_i64(a[0], "id");
  PyObject* data = arg_dict(a[1], "data");
  if (id < 0) Py_RETURN_FALSE;
  query::TableRows table = current_table(self);
  WriteShape shape = write_shape(table);
  // Converted before the comparison, so data the columns cannot take raises an error even for a
  // row that would need no write.
  storage::ValueRow row = pydict_to_row(data, shape, 0);
  // An unchanged row answers True like a completed replacement, but without calling the engine's
  // `replace`.
  if (row_unchanged(table, static_cast<uint64_t>(id), data)) Py_RETURN_TRUE;
  bool replaced = io_value(released([&] { return table.replace(static_cast<uint64_t>(id), row); }));
  return Py_NewRef(replaced ? Py_True : Py_False);
}

// ---- numeric updates -------------------------------------------------------------

// The values as given, each checked by the column's conversion rule first:
// integers stay exact, a value the column cannot hold is a ValueError. The
// engine converts them itself (a uint64 value converted twice would be
// read as a negative number the second time).
std::vector<data::Value> numeric_values(const std::vector<PyObject*>& objects, const std::string& column,
                                        storage::StorageTypeCode code) {
  // A shape that knows only this column is enough for the conversion rule, and having no other
  // entries it applies no dimension or derived-column handling.
  WriteShape shape;
  shape.codes.emplace(column, code);
  std::vector<data::Value> out;
  out.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // None would be a NULL, which a numeric update does not write, so it is refused with its row
    // number before anything is updated.
    if (objects[i] == Py_None) raise_value_error(format("Column '{}' row {}: a numeric update needs a number", excerpt(column), i));
    data::Value given = py_to_value(objects[i], column, static_cast<Py_ssize_t>(i));
    (void)to_column_value(given, objects[i], shape, column, static_cast<Py_ssize_t>(i));
    // The value goes on as given; the converted one made above served only to raise an error if
    // the column cannot hold it.
    out.push_back(std::move(given));
  }
  return out;
}

PyObject* update_numeric(ZarnStorage& self, const std::vector<int64_t>& ids, const std::string& column,
                         const std::vector<PyObject*>& objects, bool single) {
  query::TableRows table = current_table(self);
  // A numeric column without constraints or defaults that no index uses.
  auto code = io_value(released([&] { return table.numeric_column(column); }));
  // None tells the caller that this road does not serve the column and nothing was written. It
  // comes before the values are converted, so even unsuitable values raise no error for such a
  // column.
  if (!code) Py_RETURN_NONE;
  std::vector<data::Value> values = numeric_values(objects, column, *code);
  auto answers = io_value(released([&] { return table.update_numeric(ids, column, *code, values); }));
  // The single form passes one id and gets its one answer as a bare integer; the batch form
  // returns a list in the order of the ids.
  if (single) return checked(PyLong_FromLong(answers[0]));
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(answers.size()))));
  for (size_t i = 0; i < answers.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromLong(answers[i])));
  return list.release();
}

// The items of a sequence argument, borrowed from `hold`.
std::vector<PyObject*> sequence_items(PyObject* obj, const char* name, PyRef& hold) {
  // Text and bytes are sequences to Python, so without this test "12" would be taken as two items
  // instead of being refused.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj))
    raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "a sequence of numbers")));
  // PySequence_Fast returns a list or tuple itself and copies any other sequence into a new list.
  // The pointers collected below are valid only while `hold` keeps that object alive, so the
  // caller declares it outside.
  hold = PyRef(checked(PySequence_Fast(obj, name)));
  PyObject** items = PySequence_Fast_ITEMS(hold.get());
  return std::vector<PyObject*>(items, items + PySequence_Fast_GET_SIZE(hold.get()));
}

PyObject* update_numeric_by_id_inplace(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "update_numeric_by_id_inplace");
  int64_t id = arg_i64(a[0], "id");
  std::string column = arg_text(a[1], "column");
  PyObject* value = a[2];
  // The id column and negative ids are turned away with None before the value is looked at or a
  // table is selected.
  if (id < 0 || column == "_id") Py_RETURN_NONE;
  return update_numeric(self, {id}, column, {value}, true);
}

PyObject* update_numeric_by_id_batch(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "update_numeric_by_id_batch");
  std::vector<int64_t> ids = arg_i64_list(a[0], "ids");
  std::string column = arg_text(a[1], "column");
  PyRef hold;
  std::vector<PyObject*> values = sequence_items(a[2], "values", hold);
  // Compared before the empty case, so no ids with one value is an error, while no ids with no
  // values gives an empty list.
  if (ids.size() != values.size()) raise_value_error("ids and values must have the same length");
  if (ids.empty()) return checked(PyList_New(0));
  // One negative id turns the whole batch away: for the ids 4 and -1, row 4 is not updated either.
  // The caller can then fall back without wondering which rows were already done.
  if (column == "_id" || std::any_of(ids.begin(), ids.end(), [](int64_t i) { return i < 0; })) Py_RETURN_NONE;
  return update_numeric(self, ids, column, values, false);
}

// ---- columns -------------------------------------------------------------------------

std::optional<storage::DataType> add_column_type(const std::string& lower) {
  using storage::DataType;
  // Several spellings map to one type, and the comparison is exact, so the caller must pass the
  // text in lower case. A name added here should also go into the error message of add_column,
  // which lists the accepted ones by hand.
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

using Change = query::ColumnChange::Kind;

// Runs a column change of the selected table through the session.
PyObject* change_columns(ZarnStorage& self, const query::ColumnChange& change) {
  query::TableRows table = current_table(self);
  // Failures come back as a Status and are raised only after `released` has returned. Errors found
  // in the arguments were raised by the callers earlier, as ValueErrors.
  Status changed = released([&] { return table.change_columns(change); });
  if (!changed.ok()) raise_io(changed.error());
  Py_RETURN_NONE;
}

PyObject* add_column(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "add_column");
  std::string column = arg_text(a[0], "column_name");
  // The name is checked before the type is read, so a call with both wrong reports the name.
  if (Status valid = storage::check_column_name(column); !valid.ok()) raise_value_error(valid.error().message);
  // Lower case is what add_column_type compares with: "INT64" becomes "int64" and is found.
  std::string type_text = ascii_lower(arg_text(a[1], "column_type"));
  auto type = add_column_type(type_text);
  if (!type) {
    raise_value_error(format(
        "Unknown column type '{}' for column '{}'. Supported: int, int64, i64, integer, float, float64, f64, double, "
        "bool, boolean, str, string, text, bytes, binary, blob, large_binary, float16_vector, float32_vector, "
        "bfloat16_vector, int8_vector, uint8_vector, bit1_vector, turboquant2_vector, turboquant3_vector, "
        "turboquant4_vector, timestamp, datetime, date",
        excerpt(type_text), excerpt(column)));
  }
  return change_columns(self, {Change::Add, column, {}, *type});
}

PyObject* rename_column(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "rename_column");
  std::string old_name = arg_text(a[0], "old_name");
  std::string new_name = arg_text(a[1], "new_name");
  // Only the new name has to satisfy the naming rule here; the old one is passed to the engine as
  // given.
  if (Status valid = storage::check_column_name(new_name); !valid.ok()) raise_value_error(valid.error().message);
  return change_columns(self, {Change::Rename, old_name, new_name});
}

PyObject* drop_column(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "drop_column");
  std::string column = arg_text(a[0], "column_name");
  return change_columns(self, {Change::Drop, column, {}});
}

std::optional<storage::DataType> quantized_codec_type(const std::string& codec) {
  using storage::DataType;
  // Dashes and underscores are dropped and letters lowered before the comparison: "Turbo-Quant_4"
  // becomes "turboquant4" and "1-bit" becomes "1bit". The names in the table must therefore be
  // lower case and free of both signs, or they could not match.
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

PyObject* create_quantized_column(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "create_quantized_column");
  std::string source = arg_text(a[0], "source_column");
  std::string target = arg_text(a[1], "target_column");
  std::string codec = arg_text(a[2], "codec");
  // Only the target is a new name and is checked here; the source goes to the engine unchecked.
  if (Status valid = storage::check_column_name(target); !valid.ok()) raise_value_error(valid.error().message);
  auto type = quantized_codec_type(codec);
  if (!type) {
    raise_value_error(format(
        "Unsupported vector codec '{}'. Expected float16, bfloat16, int8, uint8, 1bit, or turboquant2/3/4", codec));
  }
  // The source takes the first name of the change and the new column the second.
  // drop_quantized_column puts its target first, so the slots do not mean the same in both.
  return change_columns(self, {Change::AddQuantized, source, target, *type});
}

PyObject* drop_quantized_column(ZarnStorage& self, PyObject* const* a) {
  refuse_row_write_in_transaction(self, "drop_quantized_column");
  std::string target = arg_text(a[0], "target_column");
  return change_columns(self, {Change::DropQuantized, target, {}});
}

// Only reads, so it does not ask the transaction check that the row and column writers begin with.
PyObject* has_secondary_indexes(ZarnStorage& self, PyObject* const*) {
  query::TableRows table = current_table(self);
  bool has = released([&] { return table.has_secondary_indexes(); });
  return Py_NewRef(has ? Py_True : Py_False);
}

PyObject* set_auto_flush(ZarnStorage& self, PyObject* const* a) {
  // An omitted argument arrives as a null pointer and counts as 0. Both numbers are read before
  // either is set, so a bad `bytes` leaves the setting for `rows` as it was.
  uint64_t rows = a[0] ? arg_u64(a[0], "rows") : 0;
  uint64_t bytes = a[1] ? arg_u64(a[1], "bytes") : 0;
  // Both settings are written on each call: giving only `rows` as 500 also puts `bytes` back to 0.
  self.auto_flush_rows.set(rows);
  self.auto_flush_bytes.set(bytes);
  Py_RETURN_NONE;
}

// The order of names in these tables is the order in which the methods read their arguments, a[0]
// first. Reordering a table without its method would swap the arguments silently.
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
// The two optional parameters. Their default text must agree with the 0 that set_auto_flush uses
// for a missing argument.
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

// Each entry ties a Python name to its parameter table, the table's length and the function. The
// length is written by hand and must match the table, since a method reads that many slots.
constexpr MethodSpec kStore{"store", kData, 1, store};
constexpr MethodSpec kStoreBatch{"store_batch", kData, 1, store_batch};
constexpr MethodSpec kStoreOne{"store_one", kRow, 1, store_one};
constexpr MethodSpec kStoreColumnar{"store_columnar", kColumns, 1, store_columnar};
// The C++ function has another name because `delete` is a reserved word; Python sees only the
// text.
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
// No parameters, hence a null table with length 0.
constexpr MethodSpec kHasIndexes{"has_secondary_indexes", nullptr, 0, has_secondary_indexes};
constexpr MethodSpec kSetAutoFlush{"set_auto_flush", kAutoFlush, 2, set_auto_flush};

}  // namespace

void install_write_methods(nb::handle cls) {
  // Only the specs added to this group are installed on the class, so a new method needs its
  // function, its spec and an entry here.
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
