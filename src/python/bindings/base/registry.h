// Each binding group adds its classes and functions to the module here.
#pragma once

#include <nanobind/nanobind.h>

namespace zarn::python {

// Registers every binding group on the module (called once at module creation).
void register_all(nanobind::module_& m);

// Binding groups.
void register_storage_class(nanobind::module_& m);
void register_testing(nanobind::module_& m);
void register_scheduler_functions(nanobind::module_& m);
void register_pg_server(nanobind::module_& m);
void register_flight_server(nanobind::module_& m);

// Method groups of the storage class.
void install_table_methods(nanobind::handle cls);
void install_write_methods(nanobind::handle cls);
void install_log_store_methods(nanobind::handle cls);
void install_read_methods(nanobind::handle cls);
void install_blob_methods(nanobind::handle cls);
void install_sql_methods(nanobind::handle cls);
void install_arrow_methods(nanobind::handle cls);
void install_sql_table_methods(nanobind::handle cls);
void install_fts_methods(nanobind::handle cls);
void install_vector_methods(nanobind::handle cls);
void install_filtered_methods(nanobind::handle cls);

}  // namespace zarn::python
