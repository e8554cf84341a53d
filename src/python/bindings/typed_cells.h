// Columns of Python cells put straight into the typed vectors of a write
// batch, for the kinds most columns hold (64-bit integers and floats, texts)
// of a column the table already has: no engine value per cell, the column
// found once. Each answers false, leaving the batch untouched, as soon as a
// cell or the column needs more than that (another column kind, another
// Python type, an integer beyond 64 bits or beyond what a float holds
// exactly, text that is not valid UTF-8); the caller then takes the general
// per-cell conversion, which gives every error and every other conversion.
#pragma once

#include <Python.h>

#include <string>

#include "python/bindings/conversions.h"
#include "storage/file/write/typed_insert.h"

namespace zarn::python {

// `list` holds at least `n` cells.
bool put_list_column(storage::TypedColumnBatch& batch, const WriteShape& shape, const std::string& name,
                     PyObject* list, Py_ssize_t n);

// A one-dimensional NumPy array of numbers read through the buffer protocol
// (whole when it is laid end to end in the column's own type), or of
// booleans for a Bool column. No NULL flags: an array holds none.
bool put_array_column(storage::TypedColumnBatch& batch, const WriteShape& shape, const std::string& name,
                      PyObject* array, Py_ssize_t n);

// The rows of a one-dimensional array whose buffer put_array_column reads,
// or none for any other object.
std::optional<Py_ssize_t> numeric_array_rows(PyObject* array);

}  // namespace zarn::python
