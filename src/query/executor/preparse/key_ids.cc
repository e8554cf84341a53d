/*
 * Answers an equality lookup on one column from the table's indexes, holding the index lock from
 * the first check to the lookup, and gives none whenever they cannot answer.
 */
#include "query/executor/preparse/key_ids.h"

#include <mutex>
#include <system_error>

#include "storage/api/index_reads.h"

namespace zarn::query {

namespace fs = std::filesystem;

std::optional<std::vector<uint64_t>> indexed_key_ids(const fs::path& table_path, const std::string& column,
                                                     const data::Value& value) {
  auto [dir, stem] = storage::split_table_path(table_path);
  auto handle = storage::get_or_load_index_manager(dir, stem);
  if (!handle.ok()) return std::nullopt;
  std::lock_guard lock((*handle)->mutex);
  storage::IndexManager& manager = (*handle)->manager;
  if (manager.defs.empty() || !storage::has_usable_index_on_column(manager, column, false) ||
      storage::indexes_behind(manager))
    return std::nullopt;
  for (const std::string& name : manager.column_indexes.at(column)) {
    const storage::IndexDef* def = storage::find_index(manager, name);
    // A loaded index needs no file. One that is not loaded must have its file on disk, or the
    // whole lookup gives none, so missing contents are not mistaken for a key without rows.
    if (!def || manager.loaded.contains(name)) continue;
    std::error_code ec;
    if (manager.in_memory || !fs::exists(storage::index_file_path(manager, name, def->kind), ec)) return std::nullopt;
  }
  FastPath<storage::RowIds> ids = storage::index_range_lookup(manager, column, storage::IndexPredicate::eq(value));
  if (!ids.ok()) return std::nullopt;
  return std::move(ids).value();
}

}  // namespace zarn::query
