// Module entry of zarndb._core. Importing creates no engine state: engines,
// caches, pools and servers all start on first use.
#include <nanobind/nanobind.h>

#include "lib/version.h"
#include "python/bindings/registry.h"

namespace nb = nanobind;

NB_MODULE(_core, m) {
  zarn::python::register_all(m);
  m.attr("__version__") = zarn::kVersion;
  // The public names; the functions and the handle class join as their
  // subsystems are built.
  nb::list names;
  names.append("ZarnStorage");
  names.append("__version__");
  m.attr("__all__") = names;
}
