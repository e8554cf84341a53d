/*
 * Adds each binding group's classes and functions to the one module object it receives.
 */
#include "python/bindings/base/registry.h"

namespace zarn::python {

void register_all(nanobind::module_& m) {
  register_storage_class(m);
  register_scheduler_functions(m);
  register_pg_server(m);
  register_flight_server(m);
  register_testing(m);
}

}  // namespace zarn::python
