/*
 * Resolves a table name the way a SELECT's FROM does and opens its storage, giving null for names
 * that need the general road.
 */
#include "query/executor/preparse/named_table.h"

#include <algorithm>
#include <optional>
#include <string>

#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/query_signature.h"
#include "query/executor/core/table_names.h"
#include "query/executor/views/view_catalog.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

// A statement holding nothing but the FROM item goes through the SELECT resolver, so both roads
// agree on the path.
fs::path named_table_path(const std::string& name, const fs::path& base_dir, const fs::path& default_table_path) {
  sql::SelectStatement probe;
  probe.from = sql::FromItem(sql::FromItem::Table{name, std::nullopt});
  return select_source_table_path(probe, base_dir, default_table_path);
}

std::shared_ptr<storage::TableStorage> open_named_table(const std::string& name, const fs::path& base_dir,
                                                        const fs::path& default_table_path) {
  return open_named_table_at(named_table_path(name, base_dir, default_table_path), name, base_dir);
}

std::shared_ptr<storage::TableStorage> open_named_table_at(const fs::path& path, const std::string& name,
                                                           const fs::path& base_dir) {
  if (materialized_table(path) || !storage::table_present(path)) return nullptr;
  Result<std::shared_ptr<const ViewCatalog>> loaded = current_view_catalog(base_dir);
  if (!loaded.ok()) return nullptr;
  const ViewCatalog* views = loaded->get();
  // With a broken entry or an unreadable catalog, the name cannot be ruled out as a view.
  if (!views->broken.empty() || views->file_error) return nullptr;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Looked up in lower case, both as written and without its qualifier, since either form may name
  // a view.
  if (views->views.contains(lower) || views->views.contains(std::string(strip_table_qualifier(lower))))
    return nullptr;
  Result<std::shared_ptr<storage::TableStorage>> table = get_or_open_table_storage(path);
  // A failed open also becomes null; its error is not passed on.
  return table.ok() ? std::move(table).value() : nullptr;
}

}  // namespace zarn::query
