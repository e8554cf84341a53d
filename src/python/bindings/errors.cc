#include "python/bindings/errors.h"

namespace zarn::python {

void raise_error(const Error& e, ErrorFamily family) {
  PyObject* type = family == ErrorFamily::Io ? PyExc_IOError : PyExc_RuntimeError;
  switch (e.kind) {
    case ErrorKind::InvalidInput: type = PyExc_ValueError; break;
    case ErrorKind::OutOfMemory: type = PyExc_MemoryError; break;
    default: break;
  }
  PyErr_SetString(type, e.message.c_str());
  throw nanobind::python_error();
}

}  // namespace zarn::python
