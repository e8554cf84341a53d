// Module entry of zarndb._core. Importing creates no engine state: engines,
// caches, pools and servers all start on first use.
#include <nanobind/nanobind.h>

#include "lib/version.h"
#include "python/bindings/registry.h"

namespace nb = nanobind;

NB_MODULE(_core, m) {
  m.attr("__version__") = zarn::kVersion;
  zarn::python::register_all(m);
}
