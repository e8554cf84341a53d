// Conversions between Python objects and engine values, and the dictionary
// shapes in which methods hand rows and columns back. Everything here that
// touches a Python object runs with the interpreter lock held; errors are
// raised (nanobind::python_error with the Python error set).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/value.h"
#include "storage/api/rows.h"

namespace arrow {
class Array;
}  // namespace arrow

namespace zarn::python {

// A text cell holding exactly this stands for a null.
inline constexpr std::string_view kNullTextMarker{"\0__NULL__\0", 10};

// What a write converts its values against (storage/api/write_shape.h).
using storage::WriteShape;

// One Python value as an engine value: None, bool (and NumPy's), int
// exactly (beyond 64 bits only when a float holds it exactly), float, str,
// bytes and bytearray, datetime.datetime (microseconds since the epoch, a
// naive one read as UTC), datetime.date (days since the epoch), and vectors:
// a one-dimensional NumPy array, or a list or tuple of numbers. Anything
// else, and an empty, non-finite or multi-dimensional vector, raises
// ValueError naming the column and the row.
data::Value py_to_value(PyObject* obj, std::string_view column, Py_ssize_t row);

// py_to_value, then the column conversion rule for the column's kind (a new
// column takes the kind of its first value); a vector must have its
// column's dimension. ValueError otherwise, also for a column name that no
// column may have.
data::Value py_to_column_value(PyObject* obj, WriteShape& shape, std::string_view column, Py_ssize_t row);
// The column rule of py_to_column_value for a value already made from `obj`
// (which only names the kind in messages).
data::Value to_column_value(data::Value v, PyObject* obj, WriteShape& shape, std::string_view column, Py_ssize_t row);

// The cells of a NumPy array given as a whole column, read through the
// buffer protocol without a Python object per cell: a one-dimensional array
// of booleans or numbers gives what py_to_value makes of each item, a
// two-dimensional float32 array one vector per row (a non-finite or empty
// one raises ValueError). None for any other array.
std::optional<std::vector<data::Value>> ndarray_column(PyObject* obj, std::string_view column);

// A row dict as engine values, each through py_to_column_value; "_id" is
// left out. TypeError for a key that is not a str.
storage::ValueRow pydict_to_row(PyObject* dict, WriteShape& shape, Py_ssize_t row);
// Without a table: only py_to_value's rule.
storage::ValueRow pydict_to_row(PyObject* dict);

// The float32 bytes of a NumPy array through its own flatten, astype and
// tobytes; none (no Python error left) when one of them raises.
std::optional<std::string> numpy_vector_bytes(PyObject* obj);
bool is_ndarray(PyObject* obj);

// The bytes of a bytes object, or of any other sequence (not a str) whose
// items are integers 0..255; none (no Python error left) otherwise.
std::optional<std::string> byte_sequence(PyObject* obj);

// Whether the Python object equals the stored value, kinds compared as the
// row conversion would produce them. Never raises.
bool py_value_equals(PyObject* obj, const data::Value& value);

// New references.
PyObject* value_to_py(const data::Value& value);
PyObject* arrow_array_to_pylist(const arrow::Array& array);
data::Value arrow_cell_to_value(const arrow::Array& array, int64_t row);

// Result column names as dict keys: a name that repeats an earlier one gets
// the first suffix "_1", "_2", ... that no column of the result has or took
// already, so that a dict keeps every column, in result order.
std::vector<std::string> unique_column_names(const std::vector<std::string>& names);

// {column: value} of one row in row order.
PyObject* row_to_pydict(const storage::Row& row);
// The value of the named column of a row; null when the row lacks it.
const data::Value* find_value(const storage::Row& row, std::string_view name);
// {column: [values]} over the rows, columns in the order of `names` (the
// first row's order without names); null (no Python error set) when a named
// column is missing from a row or named twice.
PyObject* rows_to_columns(const std::vector<const storage::Row*>& rows, const std::vector<std::string>* names);
// {"columns_dict": columns, "rows_affected": n}; steals `columns`.
PyObject* columns_result(PyObject* columns, int64_t rows_affected);

// Steals a new reference: throws the pending Python error when it is null.
PyObject* checked(PyObject* obj);

// Owns one reference.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* p) : p_(p) {}
  PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PyRef& operator=(PyRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Inserts key: value into a dict, stealing `value`.
void dict_set(PyObject* dict, std::string_view key, PyObject* value);

}  // namespace zarn::python
