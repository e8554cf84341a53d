// Each binding group adds its classes and functions to the module here.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn::python {

// Registers every binding group on the module (called once at module creation).
void register_all(nanobind::module_& m);

// Binding groups.
void register_storage_class(nanobind::module_& m);
void register_testing(nanobind::module_& m);

}  // namespace zarn::python
