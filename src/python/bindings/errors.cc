#include "python/bindings/errors.h"

namespace zarn::python {

void raise_error(const Error& e, ErrorFamily family) {
  PyObject* type = family == ErrorFamily::Io ? PyExc_IOError : PyExc_RuntimeError;
  switch (e.kind) {
    // A write, DDL, blob or count method reports every engine failure,
    // refused input included, as IOError; arguments it checks itself raise
    // ValueError or TypeError before the engine is called.
    case ErrorKind::InvalidInput:
      if (family == ErrorFamily::Runtime) type = PyExc_ValueError;
      break;
    case ErrorKind::OutOfMemory: type = PyExc_MemoryError; break;
    default: break;
  }
  PyErr_SetString(type, e.message.c_str());
  throw nanobind::python_error();
}

}  // namespace zarn::python
