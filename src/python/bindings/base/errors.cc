/*
 * Picks the Python exception type for an engine error from the method family and throws it. An
 * Interrupted error with no pending interrupt to take is mapped like any other.
 */
#include "python/bindings/base/errors.h"

#include "python/bindings/base/interrupts.h"

namespace zarn::python {

void raise_error(const Error& e, ErrorFamily family) {
  // Stopped by Ctrl-C: the KeyboardInterrupt Python holds is the answer.
  if (e.kind == ErrorKind::Interrupted && take_pending_interrupt()) throw nanobind::python_error();
  PyObject* type = PyExc_RuntimeError;
  switch (family) {
    case ErrorFamily::Io: type = PyExc_IOError; break;
    case ErrorFamily::Runtime: type = PyExc_RuntimeError; break;
    case ErrorFamily::Argument: type = PyExc_ValueError; break;
  }
  // Comes after the switch so that it overrides the family's choice.
  if (e.kind == ErrorKind::OutOfMemory) type = PyExc_MemoryError;
  PyErr_SetString(type, e.message.c_str());
  throw nanobind::python_error();
}

}  // namespace zarn::python
