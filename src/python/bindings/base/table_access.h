// Turning an instance's selection into a table path and a table handle of
// its storage door, and the instance's open objects of tables. Operations
// raise Python errors.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "python/bindings/base/storage_object.h"
#include "query/session/id_lookups.h"
#include "storage/api/table.h"

namespace zarn::python {

using SharedTable = std::shared_ptr<storage::TableStorage>;

fs::path base_dir(ZarnStorage& self);

using query::strip_name_quotes;

// The selected table's path and name. ValueError "No table selected. Call
// create_table() or use_table() first." or "Table not found: {}"; IOError
// when the catalog cannot be read.
std::pair<fs::path, std::string> current_table_path_and_name(ZarnStorage& self);
// ValueError "No table selected. ..." when no table is selected.
std::string current_table_name(ZarnStorage& self);

// The selected table's handle of the instance's storage door.
storage::Table current_table(ZarnStorage& self);

// Runs `f`, an operation of the storage door, with the interpreter lock
// released.
template <class F>
auto released(F&& f) {
  nanobind::gil_scoped_release release;
  return f();
}

// What a write of the table converts its values against; IOError when the
// table cannot be read.
storage::WriteShape write_shape(storage::Table& table);

// The instance's open object of a table (see storage::Database), for the
// query layer's reads through it; none when it cannot be opened.
SharedTable try_storage_for(ZarnStorage& self, const fs::path& path, const std::string& name);

}  // namespace zarn::python
