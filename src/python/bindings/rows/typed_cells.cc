#include "python/bindings/rows/typed_cells.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/api/rows.h"

namespace zarn::python {

namespace tc = storage::type_code;

namespace {

// The column's kind when it is one these roads fill, else none.
std::optional<storage::StorageTypeCode> plain_kind(const WriteShape& shape, const std::string& name) {
  if (shape.derived.contains(name)) return std::nullopt;
  auto known = shape.codes.find(name);
  if (known == shape.codes.end()) return std::nullopt;
  const storage::StorageTypeCode code = known->second;
  if (code == tc::kInt64 || code == tc::kFloat64 || code == tc::kString || code == tc::kStringDict) return code;
  return std::nullopt;
}

// plain_kind, and booleans.
std::optional<storage::StorageTypeCode> bool_or_plain_kind(const WriteShape& shape, const std::string& name) {
  if (shape.derived.contains(name)) return std::nullopt;
  auto known = shape.codes.find(name);
  if (known != shape.codes.end() && known->second == tc::kBool) return known->second;
  return plain_kind(shape, name);
}

// Integers a float64 holds exactly whatever their neighbours: the general
// rule refuses the others only when rounding would change them, so those
// go the general way.
constexpr int64_t kExactFloatInteger = int64_t{1} << 53;

template <class T>
bool fill_list(PyObject* list, Py_ssize_t n, std::vector<T>& out, std::vector<bool>& nulls, auto&& cell) {
  out.resize(static_cast<size_t>(n));
  nulls.assign(static_cast<size_t>(n), false);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* obj = PyList_GET_ITEM(list, i);
    if (obj == Py_None) {
      nulls[static_cast<size_t>(i)] = true;
      continue;
    }
    if (!cell(obj, out[static_cast<size_t>(i)])) return false;
  }
  return true;
}

bool int_cell(PyObject* obj, int64_t& out) {
  if (!PyLong_CheckExact(obj)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

bool float_cell(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  int64_t i = 0;
  if (!int_cell(obj, i) || i > kExactFloatInteger || i < -kExactFloatInteger) return false;
  out = static_cast<double>(i);
  return true;
}

bool text_cell(PyObject* obj, std::string& out) {
  if (!PyUnicode_CheckExact(obj)) return false;
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<size_t>(size));
  return true;
}

// Releases a buffer view on every way out.
struct HeldBuffer {
  Py_buffer view{};
  bool held = false;
  ~HeldBuffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool get(PyObject* obj, int ndim = 1) {
    if (PyObject_GetBuffer(obj, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    held = true;
    return view.ndim == ndim;
  }
  // The element format in this machine's byte order, one letter.
  char format() const {
    std::string_view f = view.format ? view.format : "B";
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little)))
      f.remove_prefix(1);
    return f.size() == 1 ? f[0] : '\0';
  }
  // Whether the elements are T's of one of `formats`, laid end to end.
  template <class T>
  bool contiguous_as(char f, std::string_view formats) const {
    return formats.find(f) != std::string_view::npos && view.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
           view.strides[0] == view.itemsize;
  }
  template <class T>
  T at(Py_ssize_t i) const {
    T v;
    std::memcpy(&v, static_cast<const char*>(view.buf) + i * view.strides[0], sizeof v);
    return v;
  }
};

// Signed integer formats of 1, 2, 4 and 8 bytes, and unsigned ones below 8.
template <class Out>
bool copy_integers(const HeldBuffer& b, Py_ssize_t n, std::vector<Out>& out) {
  const char f = b.format();
  const Py_ssize_t size = b.view.itemsize;
  auto copy = [&](auto tag) {
    using T = decltype(tag);
    if (size != static_cast<Py_ssize_t>(sizeof(T))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<Out>(b.at<T>(i));
    return true;
  };
  switch (f) {
    case 'b': return copy(int8_t{});
    case 'B': return copy(uint8_t{});
    case 'h': return copy(int16_t{});
    case 'H': return copy(uint16_t{});
    case 'i': return copy(int32_t{});
    case 'I': return copy(uint32_t{});
    case 'l': case 'q': case 'n': return copy(int64_t{});
    default: return false;
  }
}

// Vector elements as float32 bytes, from the rows of a buffer ('f' or 'd'
// elements) or from Python numbers; false where the general conversion must
// judge. Non-finite values are left for it too.
bool finite_float(float f) { return std::isfinite(f); }

// Element j of row `row` of a buffer of 'f' or 'd' elements, whose last
// axis is `axis`.
bool buffer_vector(const HeldBuffer& b, const char* row, int axis, size_t dim, uint8_t* out) {
  const char f = b.format();
  const Py_ssize_t stride = b.view.strides[axis];
  if (f == 'f' && b.view.itemsize == 4) {
    if (stride == 4) {
      std::memcpy(out, row, dim * 4);
    } else {
      for (size_t j = 0; j < dim; ++j) std::memcpy(out + j * 4, row + static_cast<Py_ssize_t>(j) * stride, 4);
    }
  } else if (f == 'd' && b.view.itemsize == 8) {
    for (size_t j = 0; j < dim; ++j) {
      double d;
      std::memcpy(&d, row + static_cast<Py_ssize_t>(j) * stride, 8);
      const float v = static_cast<float>(d);
      std::memcpy(out + j * 4, &v, 4);
    }
  } else {
    return false;
  }
  return storage::float32_all_finite({out, dim * 4});
}

// A row of contiguous float32 elements appended where it lies, without a
// staging copy; false (nothing appended) where buffer_vector must convert
// it or a value is not finite. The finiteness pass runs in the engine
// library, whose loops are built for speed (this module is built for size).
bool append_float32_row(const HeldBuffer& b, const char* row, int axis, size_t dim, storage::VectorRows& rows) {
  if (b.format() != 'f' || b.view.itemsize != 4 || b.view.strides[axis] != 4) return false;
  return rows.push_back_finite({reinterpret_cast<const uint8_t*>(row), dim * 4});
}

bool number_vector(PyObject* seq, size_t dim, uint8_t* out) {
  if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
  if (static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)) != dim) return false;
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (size_t j = 0; j < dim; ++j) {
    PyObject* item = items[j];
    double d = 0;
    if (PyFloat_CheckExact(item)) {
      d = PyFloat_AS_DOUBLE(item);
    } else {
      int64_t i = 0;
      if (!int_cell(item, i)) return false;
      d = static_cast<double>(i);
    }
    const float v = static_cast<float>(d);
    if (!finite_float(v)) return false;
    std::memcpy(out + j * 4, &v, 4);
  }
  return true;
}

// The element count of a vector cell, or none when it is no cell these
// roads read.
std::optional<size_t> cell_dimension(PyObject* cell) {
  if (PyList_CheckExact(cell) || PyTuple_CheckExact(cell)) return static_cast<size_t>(PySequence_Fast_GET_SIZE(cell));
  if (!is_ndarray(cell)) return std::nullopt;
  HeldBuffer b;
  if (!b.get(cell)) return std::nullopt;
  return static_cast<size_t>(b.view.shape[0]);
}

// Whether the column is a float32 vector column these roads fill.
bool plain_vector_column(const WriteShape& shape, const std::string& name) {
  if (shape.derived.contains(name)) return false;
  auto known = shape.codes.find(name);
  return known != shape.codes.end() && known->second == tc::kFloat32Vector;
}

}  // namespace

bool put_list_column(storage::TypedColumnBatch& batch, const WriteShape& shape, const std::string& name,
                     PyObject* list, Py_ssize_t n) {
  const std::optional<storage::StorageTypeCode> code = plain_kind(shape, name);
  if (!code) return false;
  std::vector<bool> nulls;
  if (*code == tc::kInt64) {
    std::vector<int64_t> out;
    if (!fill_list(list, n, out, nulls, int_cell)) return false;
    batch.integers.emplace_back(name, std::move(out));
  } else if (*code == tc::kFloat64) {
    std::vector<double> out;
    if (!fill_list(list, n, out, nulls, float_cell)) return false;
    batch.floats.emplace_back(name, std::move(out));
  } else {
    std::vector<std::string> out;
    if (!fill_list(list, n, out, nulls, text_cell)) return false;
    batch.strings.emplace_back(name, std::move(out));
  }
  batch.nulls[name] = std::move(nulls);
  return true;
}

std::optional<Py_ssize_t> numeric_array_rows(PyObject* array) {
  HeldBuffer b;
  if (!b.get(array)) return std::nullopt;
  const char f = b.format();
  if (std::string_view("bBhHiIlqndf?").find(f) == std::string_view::npos || f == '\0') return std::nullopt;
  return b.view.shape[0];
}

std::optional<Py_ssize_t> vector_array_rows(PyObject* array) {
  HeldBuffer b;
  if (!b.get(array, 2)) return std::nullopt;
  const char f = b.format();
  if (f != 'f' && f != 'd') return std::nullopt;
  return b.view.shape[0];
}

bool put_vector_column(storage::TypedColumnBatch& batch, WriteShape& shape, const std::string& name,
                       PyObject* column, Py_ssize_t n) {
  if (!plain_vector_column(shape, name)) return false;
  std::optional<size_t> dim;
  if (auto known = shape.dims.find(name); known != shape.dims.end()) dim = known->second;
  std::vector<bool> nulls(static_cast<size_t>(n), false);
  // One buffer for the whole column, rows of dim floats; NULL rows keep the
  // row width with zeros. Rows are appended into reserved room (no zero
  // fill first); a row that needs converting is staged in `scratch`.
  storage::VectorRows rows;
  std::vector<uint8_t> scratch;
  // Appends one row of a buffer, converted where it must be.
  auto append_buffer_row = [&](const HeldBuffer& b, const char* row, int axis, size_t width) {
    if (append_float32_row(b, row, axis, width, rows)) return true;
    if (!buffer_vector(b, row, axis, width, scratch.data())) return false;
    rows.push_back(scratch);
    return true;
  };
  if (is_ndarray(column)) {
    HeldBuffer b;
    if (!b.get(column, 2) || b.view.shape[0] != n) return false;
    const size_t width = static_cast<size_t>(b.view.shape[1]);
    if (width == 0 || (dim && *dim != width)) return false;
    dim = width;
    scratch.resize(width * 4);
    rows.reserve(static_cast<size_t>(n), width * 4);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!append_buffer_row(b, static_cast<const char*>(b.view.buf) + i * b.view.strides[0], 1, width)) return false;
    }
  } else {
    if (!PyList_Check(column) || PyList_GET_SIZE(column) < n) return false;
    // The width comes from the first vector when no row fixed it yet.
    for (Py_ssize_t i = 0; i < n && !dim; ++i) {
      PyObject* cell = PyList_GET_ITEM(column, i);
      if (cell == Py_None) continue;
      const std::optional<size_t> width = cell_dimension(cell);
      if (!width || *width == 0) return false;
      dim = *width;
    }
    // A column of NULLs only fixes no dimension: the general road decides.
    if (!dim) return false;
    const size_t width = *dim;
    scratch.resize(width * 4);
    const std::vector<uint8_t> zeros(width * 4, 0);
    rows.reserve(static_cast<size_t>(n), width * 4);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* cell = PyList_GET_ITEM(column, i);
      if (cell == Py_None) {
        nulls[static_cast<size_t>(i)] = true;
        rows.push_back(zeros);
        continue;
      }
      if (PyList_CheckExact(cell) || PyTuple_CheckExact(cell)) {
        if (!number_vector(cell, width, scratch.data())) return false;
        rows.push_back(scratch);
        continue;
      }
      HeldBuffer b;
      if (!is_ndarray(cell) || !b.get(cell) || static_cast<size_t>(b.view.shape[0]) != width ||
          !append_buffer_row(b, static_cast<const char*>(b.view.buf), 0, width))
        return false;
    }
  }
  shape.dims.try_emplace(name, *dim);
  batch.vectors.emplace_back(name, std::move(rows));
  batch.nulls[name] = std::move(nulls);
  return true;
}

bool put_array_column(storage::TypedColumnBatch& batch, const WriteShape& shape, const std::string& name,
                      PyObject* array, Py_ssize_t n) {
  const std::optional<storage::StorageTypeCode> code = bool_or_plain_kind(shape, name);
  if (!code || *code == tc::kString || *code == tc::kStringDict) return false;
  HeldBuffer b;
  if (!b.get(array) || b.view.shape[0] != n) return false;
  const char f = b.format();
  // A column of arrays holds no NULL: no flags are needed.
  if (*code == tc::kBool) {
    if (f != '?' || b.view.itemsize != 1) return false;
    std::vector<bool> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = b.at<uint8_t>(i) != 0;
    batch.booleans.emplace_back(name, std::move(out));
  } else if (*code == tc::kInt64) {
    std::vector<int64_t> out(static_cast<size_t>(n));
    if (b.contiguous_as<int64_t>(f, "lqn")) {
      std::memcpy(out.data(), b.view.buf, static_cast<size_t>(n) * sizeof(int64_t));
    } else if (!copy_integers(b, n, out)) {
      return false;
    }
    batch.integers.emplace_back(name, std::move(out));
  } else {
    std::vector<double> out(static_cast<size_t>(n));
    if (b.contiguous_as<double>(f, "d")) {
      std::memcpy(out.data(), b.view.buf, static_cast<size_t>(n) * sizeof(double));
    } else if (f == 'd' && b.view.itemsize == 8) {
      for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = b.at<double>(i);
    } else if (f == 'f' && b.view.itemsize == 4) {
      for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = b.at<float>(i);
    } else if (f != 'l' && f != 'q' && f != 'n') {
      // Integers of 32 bits or fewer are all exact in a float64.
      if (!copy_integers(b, n, out)) return false;
    } else {
      return false;
    }
    batch.floats.emplace_back(name, std::move(out));
  }
  return true;
}

}  // namespace zarn::python
