/*
 * Converts between Python objects, the engine's data::Value and Arrow cells. On the way in,
 * py_to_value picks a kind from the Python type and to_column_value fits the result to the column,
 * using a WriteShape that the first non-null value of an unknown column extends. On the way out,
 * Arrow arrays become Python lists, directly for a few common types and otherwise cell by cell
 * through arrow_cell_to_value and value_to_py. Python failures travel as C++ exceptions, while the
 * helpers that merely try a conversion clear the error and answer none or false. Code that touches
 * Python objects needs the GIL held.
 */
#include "python/bindings/base/conversions.h"

#include <arrow/api.h>
#include <arrow/util/float16.h>
#include <datetime.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/format.h"
#include "python/bindings/base/frame.h"
#include "storage/api/rows.h"

namespace zarn::python {

namespace {

// A failed probe of an object leaves no Python error behind.
template <class T>
bool probe(T value, T failure) {
  // The failure value is also a legal result: -1 with no error pending is a real -1, so both
  // conditions are needed.
  if (value == failure && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Floats are turned away first, so 1.0 does not pass as the integer 1. An integer outside the
// 64-bit range fails the probe and leaves `out` untouched.
bool as_i64(PyObject* obj, int64_t& out) {
  if (PyFloat_Check(obj)) return false;
  long long v = PyLong_AsLongLong(obj);
  if (!probe(v, -1LL)) return false;
  out = v;
  return true;
}

// Exact floats are read without a call that can fail; other objects go through Python's float
// conversion, which also accepts integers.
bool as_f64(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double v = PyFloat_AsDouble(obj);
  if (!probe(v, -1.0)) return false;
  out = v;
  return true;
}

PyObject* bytes_to_py(const std::vector<uint8_t>& b) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

PyObject* text_to_py(std::string_view s) {
  // The marker is how a NULL text is stored, so it must come back as None and not as its own
  // characters.
  if (s == kNullTextMarker) Py_RETURN_NONE;
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Builds a list of n cells; long columns with few distinct values reuse one
// object per value, so equal cells are the same Python object.
template <class Key, class KeyOf, class Make>
PyObject* deduplicated_list(int64_t n, int64_t below, int64_t sample_cap, int64_t ratio, bool strict, KeyOf key_of,
                            Make make) {
  PyRef list(checked(PyList_New(n)));
  bool reuse = false;
  // Callers pass INT64_MAX as `below` to turn sharing off. The sample cap of 0 they pass with it
  // is then not reached as a divisor.
  if (n >= below) {
    // Estimates the distinct values from evenly spaced cells. With n = 10000, a cap of 512 and a
    // ratio of 4, s is 512 and the step 19, so up to 527 cells are looked at, and objects are
    // shared when at most 128 distinct values turn up. The loop stops early once more than s / 2
    // are found, which for the ratios in use already rules sharing out.
    int64_t s = std::min<int64_t>(n, sample_cap);
    int64_t step = std::max<int64_t>(1, n / s);
    std::unordered_set<Key> distinct;
    for (int64_t i = 0; i < n && static_cast<int64_t>(distinct.size()) <= s / 2; i += step) distinct.insert(key_of(i));
    int64_t d = static_cast<int64_t>(distinct.size());
    reuse = strict ? !(ratio * d > s) : ratio * d <= s;
  }
  if (!reuse) {
    // PyList_SET_ITEM takes over the new reference. If `make` throws midway, the PyRef frees the
    // list, whose unfilled slots are still NULL, which list deallocation accepts.
    for (int64_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, make(i));
    return list.release();
  }
  // The cache owns one reference per distinct value. Each cell adds its own before PyList_SET_ITEM
  // takes it over, and the loop at the end drops the cache's share; without that increment a
  // repeated value would be freed while cells still point to it.
  std::unordered_map<Key, PyObject*> cache;
  for (int64_t i = 0; i < n; ++i) {
    auto [it, fresh] = cache.try_emplace(key_of(i), nullptr);
    if (fresh) it->second = make(i);
    Py_INCREF(it->second);
    PyList_SET_ITEM(list.get(), i, it->second);
  }
  for (auto& [k, obj] : cache) Py_DECREF(obj);
  return list.release();
}

}  // namespace

// Passes a new reference through unchanged, or turns a NULL result into a C++ exception, so that
// calls can be nested without a test after each.
PyObject* checked(PyObject* obj) {
  if (!obj) throw_pending();
  return obj;
}

// Takes over the caller's reference to `value`, and wraps it before anything can throw so that it
// is released on failure too. PyDict_SetItem adds references of its own.
void dict_set(PyObject* dict, std::string_view key, PyObject* value) {
  PyRef v(value);
  PyRef k(checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))));
  if (PyDict_SetItem(dict, k.get(), v.get()) != 0) throw_pending();
}

bool is_ndarray(PyObject* obj) {
  // The array type once found by name is known by address: bulk stores ask
  // once per cell, and the name compare measured a few percent of them.
  static std::atomic<PyTypeObject*> known{nullptr};
  // The exact type name is compared, so an array subclass with another name does not count.
  // Relaxed ordering is enough because only the address is compared and no other data is read on
  // the strength of it.
  PyTypeObject* type = Py_TYPE(obj);
  if (type == known.load(std::memory_order_relaxed)) return true;
  const char* name = type->tp_name;
  if (!name || std::string_view(name) != "numpy.ndarray") return false;
  known.store(type, std::memory_order_relaxed);
  return true;
}

// Each step runs only if the one before gave an object, so a single test at the end covers a
// failure anywhere in the chain. Flattening hides the array's shape: a 2x3 matrix gives the same
// 24 bytes as a vector of six, so a caller that cares about dimensions must check them itself.
std::optional<std::string> numpy_vector_bytes(PyObject* obj) {
  PyRef flat(PyObject_CallMethod(obj, "flatten", nullptr));
  PyRef f32(flat ? PyObject_CallMethod(flat.get(), "astype", "s", "float32") : nullptr);
  PyRef raw(f32 ? PyObject_CallMethod(f32.get(), "tobytes", nullptr) : nullptr);
  if (!raw || !PyBytes_Check(raw.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(raw.get()), static_cast<size_t>(PyBytes_GET_SIZE(raw.get())));
}

std::optional<std::string> byte_sequence(PyObject* obj) {
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  // A str is a sequence as well, so it has to be refused by type before the sequence test can let
  // it through.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  PyRef seq(PySequence_Fast(obj, ""));
  if (!seq) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    int64_t v = 0;
    // One item outside 0 to 255 refuses the whole sequence: [1, 255] gives two bytes, [1, 256]
    // gives none. An empty list gives an empty string, which is different from none.
    if (!as_i64(items[i], v) || v < 0 || v > 255) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

namespace {

[[noreturn]] void refuse_value(PyObject* obj, std::string_view column, Py_ssize_t row, std::string_view reason) {
  raise_value_error(format("Cannot store a value of type '{}' in column '{}' at row {}: {}", type_name(obj),
                           excerpt(column), row, reason));
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 is 719468, and the result is day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

PyDateTime_CAPI* datetime_api() {
  // Imported on the first call and then kept, a failure included, as null. py_to_value tests for
  // null before it calls datetime_value, which is why that function can use the pointer untested.
  static PyDateTime_CAPI* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  return api;
}

// A datetime as microseconds since the epoch: aware ones by their UTC
// offset, naive ones as UTC.
data::Value datetime_value(PyObject* obj, std::string_view column, Py_ssize_t row) {
  int64_t days = days_from_civil(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj));
  int64_t micros = ((days * 24 + PyDateTime_DATE_GET_HOUR(obj)) * 60 + PyDateTime_DATE_GET_MINUTE(obj)) * 60;
  micros = (micros + PyDateTime_DATE_GET_SECOND(obj)) * 1000000 + PyDateTime_DATE_GET_MICROSECOND(obj);
  PyRef offset(PyObject_CallMethod(obj, "utcoffset", nullptr));
  if (!offset) throw_pending();
  if (offset.get() != Py_None) {
    if (!PyObject_TypeCheck(offset.get(), datetime_api()->DeltaType)) refuse_value(obj, column, row, "its UTC offset is not a timedelta");
    PyObject* o = offset.get();
    // Local time minus the offset is UTC: 01:00 on 1970-01-01 at +01:00 gives 0. A timedelta keeps
    // its seconds positive, so -5 hours arrives as -1 day and 68400 seconds, and the sum is -18000
    // seconds as needed.
    micros -= (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 + PyDateTime_DELTA_GET_SECONDS(o)) * 1000000 +
              PyDateTime_DELTA_GET_MICROSECONDS(o);
  }
  return data::Value::timestamp(micros);
}

// An int of any size: Int64, UInt64 above that, Float64 only when the float
// is exactly the integer.
data::Value integer_value(PyObject* obj, std::string_view column, Py_ssize_t row) {
  // Turns a NumPy integer, or another object with __index__, into a Python int, so the steps below
  // deal with one type.
  PyRef index(PyNumber_Index(obj));
  if (!index) throw_pending();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // An overflow also returns -1 but sets no Python error, so only a real failure throws here.
  if (v == -1 && PyErr_Occurred()) throw_pending();
  if (overflow == 0) return data::Value::int64(v);
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    // The largest uint64 looks the same as the failure value, so the pending error decides. Above
    // 2^64 - 1 the error is cleared and the float road is tried.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return data::Value::uint64(u);
    PyErr_Clear();
  }
  double d = PyLong_AsDouble(index.get());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse_value(obj, column, row, "the integer is too large");
  }
  // Converting back and comparing proves that nothing was rounded: 2^64 survives and is stored as
  // Float64, while 2^64 + 1 comes back as 2^64 and is refused.
  PyRef back(PyLong_FromDouble(d));
  if (!back) throw_pending();
  int same = PyObject_RichCompareBool(back.get(), index.get(), Py_EQ);
  if (same < 0) throw_pending();
  if (!same) refuse_value(obj, column, row, "the integer is too large to be stored exactly");
  return data::Value::float64(d);
}

// Serves the NumPy floats that do not derive from Python's float, such as float32; float64 does
// derive from it and is caught by PyFloat_Check.
bool is_numpy_float(PyObject* obj) {
  std::string_view tn = Py_TYPE(obj)->tp_name ? Py_TYPE(obj)->tp_name : "";
  return tn.starts_with("numpy.float");
}

// An ndarray fills the nb_index slot too, so it must be excluded by type or a vector would be
// taken for one integer. A bool passes this test, which is why callers ask py_bool_value first.
bool is_integer_like(PyObject* obj) {
  return PyLong_Check(obj) || (!PyFloat_Check(obj) && !is_ndarray(obj) && Py_TYPE(obj)->tp_as_number &&
                               Py_TYPE(obj)->tp_as_number->nb_index);
}

// The bytes of a contiguous one-dimensional float32 array in this
// machine's byte order, read through the buffer protocol without calling
// into Python; none (no Python error left) for any other array, which takes
// NumPy's own conversion.
std::optional<data::Value::Bytes> float32_row_bytes(PyObject* obj) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The buffer protocol reads a missing format as unsigned bytes, which then fails the float32
  // test.
  const std::string_view format = view.format ? view.format : "B";
  std::optional<data::Value::Bytes> out;
  if (view.ndim == 1 && view.itemsize == 4 && (format == "f" || format == "=f" || (format == "<f" && std::endian::native == std::endian::little))) {
    const auto* p = static_cast<const uint8_t*>(view.buf);
    // Copied while the buffer is still held. view.len counts bytes, so three floats give 12.
    out.emplace(p, p + view.len);
  }
  PyBuffer_Release(&view);
  return out;
}

// Vectors from lists, single arrays and matrix rows all end here, so the rule on empty and
// non-finite vectors is kept in one place. A list item such as 1e39 has become infinity as a
// float32 by now and is refused as well.
data::Value vector_value(data::Value::Bytes bytes, PyObject* obj, std::string_view column, Py_ssize_t row) {
  if (bytes.empty() || !storage::float32_all_finite(bytes))
    refuse_value(obj, column, row, "vector must be non-empty and contain only finite values");
  return data::Value::fixed_list(std::move(bytes));
}

data::Value vector_value(std::string_view bytes, PyObject* obj, std::string_view column, Py_ssize_t row) {
  return vector_value(data::Value::Bytes(bytes.begin(), bytes.end()), obj, column, row);
}

// A list or tuple of numbers as float32 bytes; ValueError for another item.
std::string number_list_bytes(PyObject* obj, std::string_view column, Py_ssize_t row) {
  PyRef seq(checked(PySequence_Fast(obj, "")));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::string out(static_cast<size_t>(n) * 4, '\0');
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    double d = 0;
    bool b = false;
    // Python's bool is an int, so it is asked about first; otherwise [True, 2.0] would be stored
    // as numbers.
    if (py_bool_value(item, b) || !(PyFloat_Check(item) || is_integer_like(item) || is_numpy_float(item)))
      refuse_value(obj, column, row, format("a vector holds numbers only, item {} is a '{}'", i, type_name(item)));
    d = PyFloat_AsDouble(item);
    // An integer too big for a double raises here; its error is replaced by one that names the
    // column, the row and the item.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      refuse_value(obj, column, row, format("vector item {} is not a float32", i));
    }
    float f = static_cast<float>(d);
    // The buffer holds chars, so the float is copied in bytewise rather than written through a
    // cast pointer. Item 2 lands at bytes 8 to 11.
    std::memcpy(out.data() + i * 4, &f, 4);
  }
  return out;
}

}  // namespace

// The order of the tests decides the kind, because Python types overlap: a bool is an int, NumPy's
// float64 is a float, a datetime is a date. Moving a test can change what is stored. None gives a
// null value, and an object that no test claims is refused with its column and row.
data::Value py_to_value(PyObject* obj, std::string_view column, Py_ssize_t row) {
  bool b = false;
  if (obj == Py_None) return {};
  // The common exact kinds first, before the checks that read type names.
  if (PyFloat_CheckExact(obj)) return data::Value::float64(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_CheckExact(obj)) {
    if (auto text = text_view(obj)) return data::Value::string(std::string(*text));
  }
  if (py_bool_value(obj, b)) return data::Value::boolean(b);
  if (PyFloat_Check(obj)) return data::Value::float64(PyFloat_AS_DOUBLE(obj));
  if (is_integer_like(obj)) return integer_value(obj, column, row);
  if (is_numpy_float(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) throw_pending();
    return data::Value::float64(d);
  }
  if (auto text = text_view(obj)) return data::Value::string(std::string(*text));
  if (PyBytes_Check(obj))
    return data::Value::binary(data::Value::Bytes(PyBytes_AS_STRING(obj), PyBytes_AS_STRING(obj) + PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj)) {
    const char* p = PyByteArray_AS_STRING(obj);
    return data::Value::binary(data::Value::Bytes(p, p + PyByteArray_GET_SIZE(obj)));
  }
  if (is_ndarray(obj)) {
    // Contiguous float32 arrays are copied straight from memory; other arrays pay for three NumPy
    // method calls further down.
    if (auto bytes = float32_row_bytes(obj)) return vector_value(std::move(*bytes), obj, column, row);
    // The dimensions are asked for here because numpy_vector_bytes flattens, and a matrix would
    // otherwise be stored as one long vector.
    PyRef ndim(checked(PyObject_GetAttrString(obj, "ndim")));
    long dims = PyLong_AsLong(ndim.get());
    if (dims == -1 && PyErr_Occurred()) throw_pending();
    if (dims != 1) refuse_value(obj, column, row, format("a vector must be one-dimensional, this array has {} dimensions", dims));
    auto bytes = numpy_vector_bytes(obj);
    if (!bytes || bytes->size() % 4 != 0) refuse_value(obj, column, row, "the array does not convert to float32");
    return vector_value(std::move(*bytes), obj, column, row);
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) return vector_value(number_list_bytes(obj, column, row), obj, column, row);
  if (PyDateTime_CAPI* api = datetime_api()) {
    // A datetime also passes the date test, so it must be tried first or its time of day would be
    // lost.
    if (PyObject_TypeCheck(obj, api->DateTimeType)) return datetime_value(obj, column, row);
    if (PyObject_TypeCheck(obj, api->DateType))
      return data::Value::date(static_cast<int32_t>(
          days_from_civil(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj))));
  } else {
    // Drops the error of the failed datetime import, so that the refusal below raises its own.
    PyErr_Clear();
  }
  refuse_value(obj, column, row, "no column kind holds it");
}

data::Value py_to_column_value(PyObject* obj, WriteShape& shape, std::string_view column, Py_ssize_t row) {
  return to_column_value(py_to_value(obj, column, row), obj, shape, column, row);
}

// Derived columns pass through unchanged. Otherwise the first non-null value of an unknown column
// fixes its code for later calls with the same shape: after None, 5 and "x", the None leaves the
// column open, the 5 settles the code, and "x" is converted to it or refused. `obj` serves only
// the error message.
data::Value to_column_value(data::Value v, PyObject* obj, WriteShape& shape, std::string_view column, Py_ssize_t row) {
  if (shape.derived.contains(std::string(column))) return v;
  auto known = shape.codes.find(std::string(column));
  if (known == shape.codes.end()) {
    // The name is checked before a null returns, so a bad column name is refused even when no
    // value comes with it.
    if (Status name = storage::check_column_name(column); !name.ok()) raise_value_error(name.error().message);
    if (v.is_null()) return v;
    auto code = storage::natural_column_code(v);
    if (!code) refuse_value(obj, column, row, "no column kind holds it");
    known = shape.codes.emplace(std::string(column), *code).first;
  }
  if (v.is_null()) return v;
  // Noted now because `v` is moved from on the next line and can no longer be asked.
  const bool vector = v.kind() == data::ValueKind::FixedList;
  Result<data::Value> converted = storage::convert_for_column(std::move(v), known->second, column, static_cast<uint64_t>(row));
  if (!converted.ok()) raise_value_error(converted.error().message);
  if (vector) {
    const size_t dim = converted->as_bytes().size() / 4;
    // The first vector fixes the column's dimension and later ones must match it: 12 bytes set it
    // to 3, and a 16-byte vector is then refused as 4.
    auto [it, fresh] = shape.dims.try_emplace(std::string(column), dim);
    if (!fresh && it->second != dim)
      raise_value_error(format("Vector column '{}' dimension mismatch: expected {}, got {} at row {}", excerpt(column),
                               it->second, dim, row));
  }
  return std::move(converted).value();
}

namespace {

// An element format of the buffer protocol in this machine's byte order.
std::string_view native_format(const char* format) {
  // "<f" becomes "f" on a little-endian machine, whereas ">f" keeps its prefix there and is then
  // refused by the length test in buffer_item. The result points into the buffer's format string,
  // so the buffer must stay held while it is used.
  std::string_view f = format ? format : "B";
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little)))
    f.remove_prefix(1);
  return f;
}

// Steps by the stride, so sliced and reversed arrays read correctly. The copy through memcpy also
// allows for items that are not aligned for T.
template <class T>
T element(const Py_buffer& view, Py_ssize_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(view.buf) + i * view.strides[0], sizeof v);
  return v;
}

// Item i of a one-dimensional buffer of numbers or booleans, as
// py_to_value makes the Python scalar of the same item; none for another
// element format.
std::optional<data::Value> buffer_item(const Py_buffer& view, std::string_view format, Py_ssize_t i) {
  if (format.size() != 1) return std::nullopt;
  // The width of codes such as 'l' depends on the platform and the format prefix. Comparing the
  // item size with the type read below keeps element() from reading past an item or only part of
  // one.
  const bool sized = [&] {
    switch (format[0]) {
      case '?': case 'b': case 'B': return view.itemsize == 1;
      case 'h': case 'H': return view.itemsize == 2;
      case 'i': case 'I': case 'f': return view.itemsize == 4;
      case 'l': case 'L': case 'q': case 'Q': case 'd': case 'n': case 'N': return view.itemsize == 8;
      default: return false;
    }
  }();
  if (!sized) return std::nullopt;
  switch (format[0]) {
    case '?': return data::Value::boolean(element<uint8_t>(view, i) != 0);
    case 'b': return data::Value::int64(element<int8_t>(view, i));
    case 'B': return data::Value::int64(element<uint8_t>(view, i));
    case 'h': return data::Value::int64(element<int16_t>(view, i));
    case 'H': return data::Value::int64(element<uint16_t>(view, i));
    case 'i': return data::Value::int64(element<int32_t>(view, i));
    case 'I': return data::Value::int64(element<uint32_t>(view, i));
    case 'f': return data::Value::float64(element<float>(view, i));
    case 'd': return data::Value::float64(element<double>(view, i));
    case 'l': case 'q': case 'n': return data::Value::int64(element<int64_t>(view, i));
    default: {
      const uint64_t u = element<uint64_t>(view, i);
      // Follows integer_value: unsigned numbers that fit are Int64, and only those from 2^63 up
      // become UInt64. The same number thus gets the same kind from an array as from a Python int.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return data::Value::int64(static_cast<int64_t>(u));
      return data::Value::uint64(u);
    }
  }
}

// Releases a buffer view on every way out.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

}  // namespace

// Reads a whole column without making a Python object per item. None, with no Python error
// pending, means that this shape or element format is not handled here; a matrix row that is empty
// or not finite is refused by an exception instead.
std::optional<std::vector<data::Value>> ndarray_column(PyObject* obj, std::string_view column) {
  BufferView b;
  if (PyObject_GetBuffer(obj, &b.view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Set only after the request succeeded, so the destructor releases nothing that was not
  // acquired.
  b.held = true;
  const Py_buffer& view = b.view;
  const std::string_view format = native_format(view.format);
  std::vector<data::Value> out;
  if (view.ndim == 1) {
    out.reserve(static_cast<size_t>(view.shape[0]));
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
      // The format is judged per item, so an empty one-dimensional array gives an empty column
      // whatever its format is.
      std::optional<data::Value> v = buffer_item(view, format, i);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }
  // A 2-D float32 array: one vector per row, each row's floats side by side.
  if (view.ndim != 2 || format != "f" || view.itemsize != 4 || view.strides[1] != 4) return std::nullopt;
  // The test above made the floats of a row adjacent, so a row of 3 is one run of 12 bytes. The
  // distance between rows may still be anything, which is why the loop steps by strides[0].
  const size_t width = static_cast<size_t>(view.shape[1]) * 4;
  out.reserve(static_cast<size_t>(view.shape[0]));
  for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
    const char* row = static_cast<const char*>(view.buf) + i * view.strides[0];
    out.push_back(vector_value(std::string_view(row, width), obj, column, i));
  }
  return out;
}

// Converts each value to its column's kind and lets new columns extend `shape`, so rows of one
// write should share the same shape. The "_id" key is skipped, and a key that is not text raises a
// TypeError.
storage::ValueRow pydict_to_row(PyObject* dict, WriteShape& shape, Py_ssize_t row_index) {
  storage::ValueRow row;
  row.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *key, *obj;
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  while (PyDict_Next(dict, &pos, &key, &obj)) {
    auto name = text_view(key);
    if (!name) raise_type_error(cannot_convert(key, "PyString"));
    if (*name == "_id") continue;
    // The value may run Python code (NumPy methods); keep both alive.
    PyRef hold_key(Py_NewRef(key)), hold_obj(Py_NewRef(obj));
    data::Value v = py_to_column_value(obj, shape, *name, row_index);
    // PyDict_Next is valid only while the dict keeps its size, and converting a value can run
    // Python code that adds or removes keys. The check comes before the next step of the
    // iteration.
    if (PyDict_GET_SIZE(dict) != size) throw std::runtime_error("dictionary changed size during iteration");
    row.insert_or_assign(std::string(*name), std::move(v));
  }
  return row;
}

// Without a shape the values keep the kind py_to_value gives them: no column code is applied, no
// name or dimension is checked, and errors report row 0.
storage::ValueRow pydict_to_row(PyObject* dict) {
  storage::ValueRow row;
  Py_ssize_t pos = 0;
  PyObject *key, *obj;
  while (PyDict_Next(dict, &pos, &key, &obj)) {
    auto name = text_view(key);
    if (!name) raise_type_error(cannot_convert(key, "PyString"));
    if (*name == "_id") continue;
    PyRef hold_key(Py_NewRef(key)), hold_obj(Py_NewRef(obj));
    row.insert_or_assign(std::string(*name), py_to_value(obj, *name, 0));
  }
  return row;
}

// Kinds have to match as well as values: the Python int 1 does not equal a stored Float64 1.0. As
// in py_to_value, the order matters: arrays come before the integer probe, which a
// zero-dimensional integer array would pass, and bools come before integers.
bool py_value_equals(PyObject* obj, const data::Value& value) {
  using K = data::ValueKind;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  auto same_bytes = [&](std::string_view bytes, K kind) {
    if (value.kind() != kind) return false;
    const auto& stored = value.as_bytes();
    return stored.size() == bytes.size() && std::memcmp(stored.data(), bytes.data(), bytes.size()) == 0;
  };
  if (obj == Py_None) return value.is_null();
  if (is_ndarray(obj)) {
    auto vec = numpy_vector_bytes(obj);
    // The array is cast to float32 before the bytes are compared, so a float64 array matches the
    // vector that was stored from it. The comparison is bitwise, hence 0.0 and -0.0 differ here.
    return vec && vec->size() % 4 == 0 && same_bytes(*vec, K::FixedList);
  }
  if (py_bool_value(obj, b)) return value.kind() == K::Bool && value.as_bool() == b;
  if (as_i64(obj, i)) return value.kind() == K::Int64 && value.as_int64() == i;
  if (as_f64(obj, d)) return value.kind() == K::Float64 && value.as_float64() == d;
  if (PyBytes_Check(obj)) return same_bytes(*byte_sequence(obj), K::Binary);
  if (PyUnicode_Check(obj)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!p) {
      PyErr_Clear();
      return false;
    }
    return value.kind() == K::String && value.as_string() == std::string_view(p, static_cast<size_t>(n));
  }
  if (auto bytes = byte_sequence(obj)) return same_bytes(*bytes, K::Binary);
  return value.is_null();
}

// Returns a new reference. The result is not always the type that was written: vectors come back
// as raw float32 bytes, timestamps as microseconds and dates as day numbers.
PyObject* value_to_py(const data::Value& v) {
  using K = data::ValueKind;
  switch (v.kind()) {
    case K::Null: Py_RETURN_NONE;
    case K::Bool: return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    case K::Int8: return checked(PyLong_FromLong(v.as_int8()));
    case K::Int16: return checked(PyLong_FromLong(v.as_int16()));
    case K::Int32: return checked(PyLong_FromLong(v.as_int32()));
    case K::Int64: return checked(PyLong_FromLongLong(v.as_int64()));
    case K::UInt8: return checked(PyLong_FromLong(v.as_uint8()));
    case K::UInt16: return checked(PyLong_FromLong(v.as_uint16()));
    case K::UInt32: return checked(PyLong_FromUnsignedLong(v.as_uint32()));
    case K::UInt64: return checked(PyLong_FromUnsignedLongLong(v.as_uint64()));
    case K::Float32: return checked(PyFloat_FromDouble(v.as_float32()));
    case K::Float64: return checked(PyFloat_FromDouble(v.as_float64()));
    case K::String: return checked(PyUnicode_FromStringAndSize(v.as_string().data(), static_cast<Py_ssize_t>(v.as_string().size())));
    case K::Binary:
    case K::Blob:
    case K::FixedList: return bytes_to_py(v.as_bytes());
    case K::Json: {
      std::string text = data::json_text(v.as_json());
      return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case K::Timestamp: return checked(PyLong_FromLongLong(v.as_timestamp()));
    case K::Date: return checked(PyLong_FromLong(v.as_date()));
    case K::Array: {
      const auto& items = v.as_array();
      PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
      // Nested arrays recurse. If an item throws, the PyRef frees the list along with the items
      // already placed.
      for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_py(items[i]));
      return list.release();
    }
  }
  Py_RETURN_NONE;
}

namespace {

// Reads the child cells from `begin` up to but not including `end`. It and arrow_cell_to_value
// call each other, so lists nest to any depth and a null child becomes a null item.
data::Value list_cell(const arrow::Array& values, int64_t begin, int64_t end) {
  data::Value::List items;
  items.reserve(static_cast<size_t>(end - begin));
  for (int64_t i = begin; i < end; ++i) items.push_back(arrow_cell_to_value(values, i));
  return data::Value::array(std::move(items));
}

}  // namespace

// Every kind has its Python value (the one the row API gives for the kind);
// only a NULL cell, or the null text marker, is Null.
data::Value arrow_cell_to_value(const arrow::Array& array, int64_t row) {
  // Tested before any read, because Arrow leaves the value beneath a null cell undefined.
  if (array.IsNull(row)) return {};
  using data::Value;
  auto text = [](std::string_view s) { return s == kNullTextMarker ? Value() : Value::string(std::string(s)); };
  auto bytes = [](std::string_view s) { return Value::Bytes(s.begin(), s.end()); };
  // The cast is unchecked, so each case must name the array class that belongs to its type id.
  auto cell = [&]<class A>() -> const A& { return static_cast<const A&>(array); };
  switch (array.type_id()) {
    case arrow::Type::BOOL: return Value::boolean(cell.operator()<arrow::BooleanArray>().Value(row));
    case arrow::Type::INT8: return Value::int8(cell.operator()<arrow::Int8Array>().Value(row));
    case arrow::Type::INT16: return Value::int16(cell.operator()<arrow::Int16Array>().Value(row));
    case arrow::Type::INT32: return Value::int64(cell.operator()<arrow::Int32Array>().Value(row));
    case arrow::Type::INT64: return Value::int64(cell.operator()<arrow::Int64Array>().Value(row));
    case arrow::Type::UINT8: return Value::uint8(cell.operator()<arrow::UInt8Array>().Value(row));
    case arrow::Type::UINT16: return Value::uint16(cell.operator()<arrow::UInt16Array>().Value(row));
    case arrow::Type::UINT32: return Value::uint32(cell.operator()<arrow::UInt32Array>().Value(row));
    case arrow::Type::UINT64: return Value::uint64(cell.operator()<arrow::UInt64Array>().Value(row));
    case arrow::Type::HALF_FLOAT: return Value::float32(arrow::util::Float16::FromBits(cell.operator()<arrow::HalfFloatArray>().Value(row)).ToFloat());
    case arrow::Type::FLOAT: return Value::float32(cell.operator()<arrow::FloatArray>().Value(row));
    case arrow::Type::DOUBLE: return Value::float64(cell.operator()<arrow::DoubleArray>().Value(row));
    case arrow::Type::STRING: return text(cell.operator()<arrow::StringArray>().GetView(row));
    case arrow::Type::LARGE_STRING: return text(cell.operator()<arrow::LargeStringArray>().GetView(row));
    case arrow::Type::STRING_VIEW: return text(cell.operator()<arrow::StringViewArray>().GetView(row));
    case arrow::Type::BINARY: return Value::binary(bytes(cell.operator()<arrow::BinaryArray>().GetView(row)));
    case arrow::Type::BINARY_VIEW: return Value::binary(bytes(cell.operator()<arrow::BinaryViewArray>().GetView(row)));
    case arrow::Type::FIXED_SIZE_BINARY:
      return Value::binary(bytes(cell.operator()<arrow::FixedSizeBinaryArray>().GetView(row)));
    case arrow::Type::LARGE_BINARY: return Value::blob(bytes(cell.operator()<arrow::LargeBinaryArray>().GetView(row)));
    case arrow::Type::DATE32: return Value::date(cell.operator()<arrow::Date32Array>().Value(row));
    case arrow::Type::DATE64:
      // Date64 counts milliseconds, so 172800000 becomes day 2.
      return Value::date(static_cast<int32_t>(cell.operator()<arrow::Date64Array>().Value(row) / 86400000));
    case arrow::Type::TIMESTAMP: return Value::timestamp(cell.operator()<arrow::TimestampArray>().Value(row));
    case arrow::Type::TIME32: return Value::int64(cell.operator()<arrow::Time32Array>().Value(row));
    case arrow::Type::TIME64: return Value::int64(cell.operator()<arrow::Time64Array>().Value(row));
    case arrow::Type::DURATION: return Value::int64(cell.operator()<arrow::DurationArray>().Value(row));
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256: {
      // The decimal's text read as a float, like the numbers of a result.
      auto scalar = array.GetScalar(row);
      if (!scalar.ok()) return {};
      return Value::float64(std::strtod((*scalar)->ToString().c_str(), nullptr));
    }
    case arrow::Type::LIST: {
      const auto& a = cell.operator()<arrow::ListArray>();
      // Offsets index the whole child array and already include any slicing of the parent: offset
      // 4 with length 3 reads children 4, 5 and 6.
      return list_cell(*a.values(), a.value_offset(row), a.value_offset(row) + a.value_length(row));
    }
    case arrow::Type::LARGE_LIST: {
      const auto& a = cell.operator()<arrow::LargeListArray>();
      return list_cell(*a.values(), a.value_offset(row), a.value_offset(row) + a.value_length(row));
    }
    case arrow::Type::MAP: {
      const auto& a = cell.operator()<arrow::MapArray>();
      // The child of a map is a struct of key and item, so each entry becomes a two-item array
      // through the struct case.
      return list_cell(*a.values(), a.value_offset(row), a.value_offset(row) + a.value_length(row));
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& a = cell.operator()<arrow::FixedSizeListArray>();
      return list_cell(*a.values(), a.value_offset(row), a.value_offset(row) + a.value_length(row));
    }
    case arrow::Type::STRUCT: {
      const auto& a = cell.operator()<arrow::StructArray>();
      Value::List items;
      // field(i) is already sliced to match the struct array, so the same row number applies.
      // Field names are not kept, only the values in field order.
      for (int i = 0; i < a.num_fields(); ++i) items.push_back(arrow_cell_to_value(*a.field(i), row));
      return Value::array(std::move(items));
    }
    case arrow::Type::DICTIONARY: {
      const auto& dict = cell.operator()<arrow::DictionaryArray>();
      int64_t key = dict.GetValueIndex(row);
      // An index outside the dictionary reads as null instead of reaching past its end. A null
      // held in the dictionary itself is caught by the recursive call.
      if (key < 0 || key >= dict.dictionary()->length()) return {};
      return arrow_cell_to_value(*dict.dictionary(), key);
    }
    default: return {};
  }
}

// Bools, int64s, doubles and strings are read from the typed array directly; other types go
// through a data::Value for each cell, which costs more but covers them all.
PyObject* arrow_array_to_pylist(const arrow::Array& array) {
  const int64_t n = array.length();
  const bool has_nulls = array.null_count() != 0;
  switch (array.type_id()) {
    case arrow::Type::BOOL: {
      const auto& a = static_cast<const arrow::BooleanArray&>(array);
      PyRef list(checked(PyList_New(n)));
      for (int64_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.get(), i, Py_NewRef(a.IsNull(i) ? Py_None : (a.Value(i) ? Py_True : Py_False)));
      return list.release();
    }
    case arrow::Type::INT64: {
      const auto& a = static_cast<const arrow::Int64Array&>(array);
      const int64_t* const values = a.raw_values();
      auto value = [&](int64_t i) { return values[i]; };
      // Columns with nulls do not share objects. The cache is keyed by the stored value, and a
      // null cell may hold any value beneath it, so a null over a 0 could hand its None to the
      // real zeros.
      if (has_nulls) {
        auto make = [&](int64_t i) { return a.IsNull(i) ? Py_NewRef(Py_None) : checked(PyLong_FromLongLong(values[i])); };
        return deduplicated_list<int64_t>(n, INT64_MAX, 0, 0, true, value, make);
      }
      // No cell to ask about NULL (a call into the library per cell).
      auto make = [&](int64_t i) { return checked(PyLong_FromLongLong(values[i])); };
      return deduplicated_list<int64_t>(n, 64, 512, 4, true, value, make);
    }
    case arrow::Type::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(array);
      const double* const values = a.raw_values();
      // The bit pattern is the key because NaN does not equal itself, so NaN cells would each add
      // a new entry. It also keeps 0.0 and -0.0 as separate objects.
      auto key = [&](int64_t i) { return std::bit_cast<uint64_t>(values[i]); };
      if (has_nulls) {
        auto make = [&](int64_t i) { return a.IsNull(i) ? Py_NewRef(Py_None) : checked(PyFloat_FromDouble(values[i])); };
        return deduplicated_list<uint64_t>(n, INT64_MAX, 0, 0, true, key, make);
      }
      auto make = [&](int64_t i) { return checked(PyFloat_FromDouble(values[i])); };
      return deduplicated_list<uint64_t>(n, 64, 512, 4, true, key, make);
    }
    case arrow::Type::STRING: {
      const auto& a = static_cast<const arrow::StringArray&>(array);
      auto make = [&](int64_t i) { return a.IsNull(i) ? Py_NewRef(Py_None) : text_to_py(a.GetView(i)); };
      // The keys are views into the array's memory, which outlives the cache, so no text is copied
      // for the lookup.
      auto key = [&](int64_t i) { return a.GetView(i); };
      if (has_nulls) return deduplicated_list<std::string_view>(n, INT64_MAX, 0, 0, true, key, make);
      // Strings may share from 32 cells up. With a full sample of 256 that takes at most 85
      // distinct texts, as 3 * 85 is 255.
      return deduplicated_list<std::string_view>(n, 32, 256, 3, false, key, make);
    }
    default: {
      PyRef list(checked(PyList_New(n)));
      for (int64_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, value_to_py(arrow_cell_to_value(array, i)));
      return list.release();
    }
  }
}

// The first use of a name keeps it and repeats get the lowest free suffix. For a, a, a_1 the
// result is a, a_2, a_1.
std::vector<std::string> unique_column_names(const std::vector<std::string>& names) {
  // Starts with the whole input, so a made-up name cannot collide with a real one that comes later
  // in the list.
  std::unordered_set<std::string> taken(names.begin(), names.end());
  if (taken.size() == names.size()) return names;
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) {
      out.push_back(name);
      continue;
    }
    for (uint64_t k = 1;; ++k) {
      std::string candidate = name + "_" + std::to_string(k);
      if (taken.count(candidate)) continue;
      taken.insert(candidate);
      seen.insert(candidate);
      out.push_back(std::move(candidate));
      break;
    }
  }
  return out;
}

PyObject* row_to_pydict(const storage::Row& row) {
  PyRef dict(checked(PyDict_New()));
  for (const auto& [name, value] : row) dict_set(dict.get(), name, value_to_py(value));
  return dict.release();
}

// Takes over the reference to `columns`, and wraps it before the dict is made so that a failure
// there still releases it.
PyObject* columns_result(PyObject* columns, int64_t rows_affected) {
  PyRef cols(columns);
  PyRef dict(checked(PyDict_New()));
  dict_set(dict.get(), "columns_dict", cols.release());
  dict_set(dict.get(), "rows_affected", checked(PyLong_FromLongLong(rows_affected)));
  return dict.release();
}

// Scans in order and answers the first match. The pointer refers into `row`, so it is good only
// while the row lives unchanged.
const data::Value* find_value(const storage::Row& row, std::string_view name) {
  for (const auto& [n, v] : row)
    if (n == name) return &v;
  return nullptr;
}

// {column: [values]} over the found rows, columns in the order of `names`
// (the first row's order without names); none when a named column is
// missing from a row.
PyObject* rows_to_columns(const std::vector<const storage::Row*>& rows, const std::vector<std::string>* names) {
  PyRef dict(checked(PyDict_New()));
  // No rows give an empty dict, even when names were asked for.
  if (rows.empty()) return dict.release();
  std::vector<std::string> order;
  if (names) {
    order = *names;
  } else {
    for (const auto& [n, v] : *rows.front()) order.push_back(n);
  }
  for (const std::string& column : order) {
    PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (size_t i = 0; i < rows.size(); ++i) {
      const data::Value* v = find_value(*rows[i], column);
      // None is a null return with no Python error set, which the caller must tell apart from a
      // failure, since failures throw. The partly filled list and the dict are freed on the way
      // out.
      if (!v) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_py(*v));
    }
    // A dict cannot hold two columns of one name, so a repeated name also answers none instead of
    // overwriting the first.
    if (PyDict_GetItemString(dict.get(), column.c_str())) return nullptr;
    dict_set(dict.get(), column, list.release());
  }
  return dict.release();
}

}  // namespace zarn::python
