// Turning an instance's selection into a table path and the session's row
// methods over it. Operations raise Python errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "python/bindings/base/storage_object.h"
#include "query/session/id_lookups.h"
#include "query/session/row_methods.h"

namespace zarn::python {

fs::path base_dir(ZarnStorage& self);

using query::strip_name_quotes;

// The selected table's path and name. ValueError "No table selected. Call
// create_table() or use_table() first." or "Table not found: {}"; IOError
// when the catalog cannot be read.
std::pair<fs::path, std::string> current_table_path_and_name(ZarnStorage& self);
// ValueError "No table selected. ..." when no table is selected.
std::string current_table_name(ZarnStorage& self);

// The session's row methods over the selected table.
query::TableRows current_table(ZarnStorage& self);

// Runs `f`, engine work such as a row method of the session, with the
// interpreter lock released.
template <class F>
auto released(F&& f) {
  nanobind::gil_scoped_release release;
  return f();
}

// What a write of the table converts its values against; IOError when the
// table cannot be read.
storage::WriteShape write_shape(query::TableRows& table);

}  // namespace zarn::python
