// The only place engine errors become Python exceptions.
#pragma once

#include <nanobind/nanobind.h>

#include "common/result.h"

namespace zarn::python {

// Which Python exception an engine failure becomes depends on the method
// family: write, DDL, blob and count methods raise IOError, refused input
// included; execute, queries, Arrow export, full-text and scheduler calls
// raise RuntimeError; a failure caused by the call's own argument (a pattern
// that does not compile) raises ValueError. Out of memory is MemoryError in
// every family. Arguments the bindings check themselves raise ValueError or
// TypeError before the engine is called.
enum class ErrorFamily { Io, Runtime, Argument };

[[noreturn]] void raise_error(const Error& e, ErrorFamily family);

// The Io family, for write, DDL, blob and count methods.
[[noreturn]] inline void raise_io(const Error& e) { raise_error(e, ErrorFamily::Io); }

template <class T>
T unwrap(Result<T>&& r, ErrorFamily family) {
  if (!r.ok()) raise_error(r.error(), family);
  return std::move(r).value();
}

inline void unwrap(Status&& s, ErrorFamily family) {
  if (!s.ok()) raise_error(s.error(), family);
}

template <class T>
T io_value(Result<T>&& r) {
  return unwrap(std::move(r), ErrorFamily::Io);
}

}  // namespace zarn::python
