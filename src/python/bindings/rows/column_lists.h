// Python lists of the cells of a read, one column at a time: the column's
// type is looked at once and its cells made straight from the Arrow buffers,
// with the same Python values as a cell at a time through engine values
// gives (None for a null; ints for integers, dates and timestamps; floats;
// str; bytes; float32 vectors as their bytes). Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace arrow {
class Array;
}  // namespace arrow

namespace zarn::python {

// A new list of the cells at `rows` (each within the array), in that order.
PyObject* column_to_pylist(const arrow::Array& values, const std::vector<int64_t>& rows);

}  // namespace zarn::python
