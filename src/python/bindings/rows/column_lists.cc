/*
 * Builds the Python list for one Arrow column by picking a cell maker from the column's type id
 * and running it over the requested rows. The entry point tries typed_list first; its helpers end
 * in filled, which deals with nulls and the list itself, so a maker sees non-null cells. Where
 * typed_list answers nullptr, the entry point makes the list one cell at a time through
 * cell_to_py. Dictionary columns join both ways: their codes run through filled, their entries
 * through cell_to_py. Row numbers index the arrays directly, so the caller must keep them within
 * the column.
 */
#include "python/bindings/rows/column_lists.h"

#include <arrow/api.h>

#include "python/bindings/base/conversions.h"
#include "storage/api/cells.h"

namespace zarn::python {

namespace {

PyObject* cell_to_py(const arrow::Array& values, int64_t row);

// Fills the list with make(row) for each row, None where the cell is null.
// `make` answers null with a Python error set; the list made so far goes.
// The validity bits are read in place: a read of a whole table asks for
// millions of cells.
template <class Make>
PyObject* filled(const arrow::Array& values, const std::vector<int64_t>& rows, Make make) {
  // The new list has null slots until the loop fills them, and Python can free such a half-filled
  // list, so leaving early is allowed.
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  // Without nulls the pointer stays null and the bit test is skipped for the whole read.
  const uint8_t* valid = values.null_count() != 0 ? values.null_bitmap_data() : nullptr;
  // The bitmap pointer ignores slicing, so the array's offset is added by hand: in a slice
  // starting at 8, row 3 tests bit 11. The makers get the plain row, since Arrow's Value and
  // GetView add the offset themselves.
  const int64_t offset = values.offset();
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t r = rows[i];
    PyObject* cell = valid && !arrow::bit_util::GetBit(valid, offset + r) ? Py_NewRef(Py_None) : make(r);
    if (!cell) return checked(nullptr);
    // PyList_SET_ITEM takes over the reference, which is why the None above needs Py_NewRef.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), cell);
  }
  return list.release();
}

template <class A, class Make>
PyObject* typed(const arrow::Array& values, const std::vector<int64_t>& rows, Make make) {
  // The cast is unchecked: A must be the array class of the type id the caller switched on.
  const auto& a = static_cast<const A&>(values);
  return filled(values, rows, [&](int64_t r) { return make(a, r); });
}

// A dictionary column: each entry becomes a Python value once, when a row
// first uses it, and the rows share it.
template <class Codes>
PyObject* coded(const arrow::DictionaryArray& dict, const std::vector<int64_t>& rows) {
  const auto& codes = static_cast<const Codes&>(*dict.indices());
  const arrow::Array& entries = *dict.dictionary();
  // One slot per dictionary entry, empty until used. The slots hold their own references and drop
  // them on return, while the list keeps the ones it was given.
  std::vector<PyRef> made(static_cast<size_t>(entries.length()));
  // The validity tested by filled is that of the codes; a null entry inside the dictionary is left
  // to cell_to_py.
  return filled(codes, rows, [&](int64_t r) -> PyObject* {
    const auto code = static_cast<int64_t>(codes.Value(r));
    // This bound also guards the index into `made`: with 3 entries, codes 0 to 2 are looked up and
    // a code of 3 gives None.
    if (code < 0 || code >= entries.length()) return Py_NewRef(Py_None);
    PyRef& slot = made[static_cast<size_t>(code)];
    if (!slot.get()) slot = PyRef(cell_to_py(entries, code));
    return Py_NewRef(slot.get());
  });
}

PyObject* dictionary_list(const arrow::DictionaryArray& dict, const std::vector<int64_t>& rows) {
  switch (dict.indices()->type_id()) {
    case arrow::Type::INT8: return coded<arrow::Int8Array>(dict, rows);
    case arrow::Type::INT16: return coded<arrow::Int16Array>(dict, rows);
    case arrow::Type::INT32: return coded<arrow::Int32Array>(dict, rows);
    case arrow::Type::INT64: return coded<arrow::Int64Array>(dict, rows);
    case arrow::Type::UINT8: return coded<arrow::UInt8Array>(dict, rows);
    case arrow::Type::UINT16: return coded<arrow::UInt16Array>(dict, rows);
    case arrow::Type::UINT32: return coded<arrow::UInt32Array>(dict, rows);
    // Other code types, UINT64 among them, send the column to the cell-by-cell path.
    default: return nullptr;
  }
}

PyObject* long_of(int64_t v) { return PyLong_FromLongLong(v); }

template <class A>
PyObject* texts(const arrow::Array& values, const std::vector<int64_t>& rows) {
  return typed<A>(values, rows, [](const A& a, int64_t r) {
    // The length is passed along, so text with embedded zero bytes stays whole. Python decodes it
    // as strict UTF-8 and answers null with an error set for bytes that are not.
    std::string_view s = a.GetView(r);
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

template <class A>
PyObject* byte_strings(const arrow::Array& values, const std::vector<int64_t>& rows) {
  return typed<A>(values, rows, [](const A& a, int64_t r) {
    std::string_view s = a.GetView(r);
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

template <class A>
PyObject* integers(const arrow::Array& values, const std::vector<int64_t>& rows) {
  return typed<A>(values, rows, [](const A& a, int64_t r) { return long_of(static_cast<int64_t>(a.Value(r))); });
}

// Float32 vectors as their bytes, the list's type looked at once.
PyObject* float_vectors(const arrow::FixedSizeListArray& list, const std::vector<int64_t>& rows) {
  const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
  const float* first = floats.raw_values();
  // Bytes per vector, 4 for each float32: a list size of 3 gives 12.
  const auto width = 4 * static_cast<Py_ssize_t>(list.list_type()->list_size());
  return filled(list, rows, [&](int64_t r) {
    // value_offset counts floats, not bytes, and includes the list array's own offset. With size 3
    // and no offset, row 2 starts at float 6, which is byte 24.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(first + list.value_offset(r)), width);
  });
}

// The types a column read gives, or nullptr for any other.
PyObject* typed_list(const arrow::Array& values, const std::vector<int64_t>& rows) {
  switch (values.type_id()) {
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(values);
      // Lists of other element types must not reach float_vectors, which casts the child array to
      // FloatArray unchecked.
      if (list.value_type()->id() != arrow::Type::FLOAT) return nullptr;
      return float_vectors(list, rows);
    }
    case arrow::Type::BOOL:
      return typed<arrow::BooleanArray>(values, rows,
                                        [](const auto& a, int64_t r) { return Py_NewRef(a.Value(r) ? Py_True : Py_False); });
    case arrow::Type::INT8: return integers<arrow::Int8Array>(values, rows);
    case arrow::Type::INT16: return integers<arrow::Int16Array>(values, rows);
    case arrow::Type::INT32: return integers<arrow::Int32Array>(values, rows);
    case arrow::Type::INT64: return integers<arrow::Int64Array>(values, rows);
    case arrow::Type::UINT8: return integers<arrow::UInt8Array>(values, rows);
    case arrow::Type::UINT16: return integers<arrow::UInt16Array>(values, rows);
    case arrow::Type::UINT32: return integers<arrow::UInt32Array>(values, rows);
    // Kept apart from integers(), whose cast to int64_t would turn 9223372036854775808 into a
    // negative number.
    case arrow::Type::UINT64:
      return typed<arrow::UInt64Array>(values, rows,
                                       [](const auto& a, int64_t r) { return PyLong_FromUnsignedLongLong(a.Value(r)); });
    // Timestamps and dates come out as the stored integer, with no unit conversion.
    case arrow::Type::TIMESTAMP: return integers<arrow::TimestampArray>(values, rows);
    case arrow::Type::DATE32: return integers<arrow::Date32Array>(values, rows);
    // Float32 widens to Python's double, so a stored 0.1 reads as 0.10000000149011612.
    case arrow::Type::FLOAT:
      return typed<arrow::FloatArray>(values, rows,
                                      [](const auto& a, int64_t r) { return PyFloat_FromDouble(a.Value(r)); });
    case arrow::Type::DOUBLE:
      return typed<arrow::DoubleArray>(values, rows,
                                       [](const auto& a, int64_t r) { return PyFloat_FromDouble(a.Value(r)); });
    case arrow::Type::STRING: return texts<arrow::StringArray>(values, rows);
    case arrow::Type::LARGE_STRING: return texts<arrow::LargeStringArray>(values, rows);
    case arrow::Type::BINARY: return byte_strings<arrow::BinaryArray>(values, rows);
    case arrow::Type::LARGE_BINARY: return byte_strings<arrow::LargeBinaryArray>(values, rows);
    case arrow::Type::DICTIONARY: return dictionary_list(static_cast<const arrow::DictionaryArray&>(values), rows);
    default: return nullptr;
  }
}

// One cell as the per-row reads give it: float32 vectors as their bytes.
PyObject* cell_to_py(const arrow::Array& values, int64_t row) {
  // The null test comes first because a null vector still has a place in the child array, whose
  // bytes would otherwise be returned as a value.
  if (values.type_id() == arrow::Type::FIXED_SIZE_LIST && !values.IsNull(row)) {
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(values);
    if (list.value_type()->id() == arrow::Type::FLOAT) {
      const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
      const char* first = reinterpret_cast<const char*>(floats.raw_values() + list.value_offset(row));
      return checked(PyBytes_FromStringAndSize(first, 4 * static_cast<Py_ssize_t>(list.value_length(row))));
    }
  }
  return value_to_py(storage::arrow_value_at(values, row));
}

}  // namespace

PyObject* column_to_pylist(const arrow::Array& values, const std::vector<int64_t>& rows) {
  // A nullptr here means the type has no fast path, so the same rows are read again below.
  if (PyObject* list = typed_list(values, rows)) return list;
  PyRef list(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (size_t i = 0; i < rows.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), cell_to_py(values, rows[i]));
  return list.release();
}

}  // namespace zarn::python
