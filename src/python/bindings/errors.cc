/*
 * Turns an engine error into a pending Python exception and throws, so it does not return. The
 * family picks the type, but OutOfMemory becomes MemoryError in each family.
 */
#include "python/bindings/errors.h"

namespace zarn::python {

void raise_error(const Error& e, ErrorFamily family) {
  PyObject* type = PyExc_RuntimeError;
  switch (family) {
    case ErrorFamily::Io: type = PyExc_IOError; break;
    case ErrorFamily::Runtime: type = PyExc_RuntimeError; break;
    case ErrorFamily::Argument: type = PyExc_ValueError; break;
  }
  if (e.kind == ErrorKind::OutOfMemory) type = PyExc_MemoryError;
  PyErr_SetString(type, e.message.c_str());
  throw nanobind::python_error();
}

}  // namespace zarn::python
