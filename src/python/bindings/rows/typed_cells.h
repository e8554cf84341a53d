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

#include "python/bindings/base/conversions.h"
#include "storage/api/rows.h"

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

// A float32 vector column written from one two-dimensional NumPy array of
// float32 or float64 (one vector per row), or from a list of at least `n`
// cells each None, a one-dimensional array of those kinds or a list or tuple
// of floats and 64-bit integers: every vector is read straight into its
// row's bytes, without an engine value per cell. False, leaving the batch
// and `shape` untouched, for anything the general conversion has to judge
// (another cell kind, an empty or non-finite vector, a dimension other than
// the column's), which then gives its own error.
bool put_vector_column(storage::TypedColumnBatch& batch, WriteShape& shape, const std::string& name,
                       PyObject* column, Py_ssize_t n);

// The rows of a two-dimensional array put_vector_column may read, or none.
std::optional<Py_ssize_t> vector_array_rows(PyObject* array);

}  // namespace zarn::python
