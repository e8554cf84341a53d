/*
 * Resolves the session's selected table name to a file path and hands both to the session, which
 * answers with its row methods. A path the session has already mapped is used as it is; otherwise
 * the table must be found first, and its path is then mapped for later calls.
 */
#include "python/bindings/base/table_access.h"

#include <system_error>
#include <unordered_map>

#include <nanobind/nanobind.h>

#include "common/format.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

constexpr const char* kNoTable = "No table selected. Call create_table() or use_table() first.";

}  // namespace

fs::path base_dir(ZarnStorage& self) { return self.session.database_dir(); }

std::string current_table_name(ZarnStorage& self) {
  std::string name = self.session.selected_table();
  if (name.empty()) raise_value_error(kNoTable);
  return name;
}

std::pair<fs::path, std::string> current_table_path_and_name(ZarnStorage& self) {
  std::string name = current_table_name(self);
  if (auto mapped = self.session.table_path(name)) return {*mapped, name};
  fs::path dir = base_dir(self);
  fs::path path = dir / (name + ".zarn");
  if (self.in_memory) {
    if (!query::Session::table_stored_at(path)) raise_value_error(format("Table not found: {}", name));
  } else {
    // Reading the catalog is engine work, so it runs unlocked; the errors below are raised after
    // released() has taken the lock back.
    Result<bool> listed = released([&] { return query::Session::catalog_lists(dir, name); });
    if (!listed.ok()) raise_io(listed.error());
    if (!*listed) raise_value_error(format("Table not found: {}", name));
  }
  // Reached only when the table was found, so a failed lookup leaves no mapping behind.
  self.session.map_table(name, path);
  return {path, name};
}

query::TableRows current_table(ZarnStorage& self) {
  auto [path, name] = current_table_path_and_name(self);
  return self.session.table_rows(std::move(path), std::move(name));
}

storage::WriteShape write_shape(query::TableRows& table) {
  return io_value(released([&] { return table.shape(); }));
}

}  // namespace zarn::python
