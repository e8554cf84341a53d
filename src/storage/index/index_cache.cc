/*
 * Keeps a process-wide map of loaded index managers, one per table path, so that lookups and
 * writes on a table share one manager instead of reading its catalog each time. A cached manager
 * of an on-disk table is handed out while a write holds it or while its stamped epoch equals the
 * table's present one; otherwise it is loaded again and replaced. A write that maintains the
 * manager itself moves the stamp forward, and dropping tables or directories evicts entries. The
 * cache mutex guards only the map, while each handle has a mutex of its own for the manager's
 * contents.
 */
#include "storage/index/index_cache.h"

#include <string_view>

#include "common/ascii.h"
#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_rows.h"
#include "storage/index/index_stale_marker.h"
#include "storage/durability/path_registry.h"

namespace zarn::storage {

namespace {

// Entries are shared pointers, so evicting or replacing one leaves it alive for callers that still
// hold it.
struct ManagerCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<IndexManagerHandle>> entries;
};

Lazy<ManagerCache> g_managers;

// A stamp no counter reaches.
constexpr uint64_t kUnsettledEpoch = ~uint64_t{0};

}  // namespace

Result<std::shared_ptr<IndexManagerHandle>> get_or_load_index_manager(const std::filesystem::path& database_dir,
                                                                      const std::string& table) {
  const std::filesystem::path table_path = database_dir / (table + ".zarn");
  const std::string key = path_key(table_path);
  const bool in_memory = is_memory_table_path(table_path);
  // Read before the catalog is loaded: if the counter moves during the load, the handle carries
  // the older stamp and the next call loads again. Read afterwards, it could pass old contents off
  // as current.
  const uint64_t epoch = table_epoch(table_path);
  ManagerCache& cache = g_managers.get();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && (in_memory || it->second->writing.load() || it->second->epoch.load() == epoch))
      return it->second;
  }
  // Loaded outside the cache lock: catalog reads touch the disk.
  ZARN_ASSIGN_OR_RETURN(IndexManager manager, load_index_catalog(table, database_dir));
  manager.row_reader = table_row_reader(table_path);
  auto handle = std::make_shared<IndexManagerHandle>();
  // Loaded while another process's write is open, the contents may lag its
  // rows once it finishes under the counter seen now: the next use loads
  // again.
  const bool unsettled = !manager.defs.empty() && write_mark_set(manager);
  handle->manager = std::move(manager);
  handle->epoch.store(unsettled ? kUnsettledEpoch : epoch);
  std::lock_guard lock(cache.mutex);
  // A new key yields a null slot, hence the null test before the handle is used.
  auto& slot = cache.entries[key];
  // Another thread may have stored a current entry meanwhile; keep that one.
  if (slot && (in_memory || slot->writing.load() || slot->epoch.load() == epoch)) return slot;
  slot = handle;
  return handle;
}

// A catalog that cannot be loaded answers true, so false means that every definition was compared,
// ignoring ASCII case, and none matched.
bool column_leads_an_index(const std::filesystem::path& table_path, std::string_view column) {
  auto [dir, table] = split_table_path(table_path);
  Result<std::shared_ptr<IndexManagerHandle>> handle = get_or_load_index_manager(dir, table);
  if (!handle.ok()) return true;
  std::lock_guard lock((*handle)->mutex);
  for (const auto& [name, def] : (*handle)->manager.defs)
    if (iequals_ascii(def.column, column)) return true;
  return false;
}

// Counts the row ids the index holds for the value. No result means the index could not answer,
// which differs from a count of 0.
std::optional<size_t> rows_under_string_key(const std::filesystem::path& table_path, const std::string& column,
                                            const std::string& value) {
  auto [dir, table] = split_table_path(table_path);
  Result<std::shared_ptr<IndexManagerHandle>> handle = get_or_load_index_manager(dir, table);
  if (!handle.ok()) return std::nullopt;
  std::lock_guard lock((*handle)->mutex);
  FastPath<RowIds> ids =
      index_range_lookup((*handle)->manager, column, IndexPredicate::eq(data::Value::string(value)));
  if (!ids.ok()) return std::nullopt;
  return ids.value().size();
}

// With the counter at 7, the answer is 8 when the deferred write gets marked here and 7 when it
// does not.
uint64_t table_epoch_after_write(const std::filesystem::path& table_path) {
  const uint64_t now = table_epoch(table_path);
  return mark_deferred_write(table_path) ? now + 1 : now;
}

void keep_index_manager_through_write(const std::filesystem::path& table_path) {
  if (is_memory_table_path(table_path)) return;  // kept across writes anyway
  auto [dir, table] = split_table_path(table_path);
  const std::string key = path_key(dir / (table + ".zarn"));
  ManagerCache& cache = g_managers.get();
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return;
  const uint64_t current = table_epoch(table_path);
  // Only a manager that is current now may be restamped. One stamped 6 under a counter of 7
  // already lags, and a new stamp would hide that, so it is left to be reloaded.
  if (it->second->epoch.load() == current) it->second->epoch.store(table_epoch_after_write(table_path));
}

void evict_index_manager(const std::filesystem::path& table_path) {
  ManagerCache& cache = g_managers.get();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(path_key(table_path));
}

void evict_index_managers_under(const std::filesystem::path& directory) {
  std::string prefix = path_key(directory);
  // The closing slash keeps siblings apart: evicting /data/a must not take entries under /data/ab.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  ManagerCache& cache = g_managers.get();
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void remove_table_indexes(const std::filesystem::path& table_path) {
  auto [dir, table] = split_table_path(table_path);
  // Managers are cached under the stem plus ".zarn", which can differ from the path given, so both
  // keys are evicted.
  evict_index_manager(dir / (table + ".zarn"));
  evict_index_manager(table_path);
  if (is_memory_table_path(table_path)) return;
  std::error_code ignored;
  Result<IndexManager> manager = load_index_catalog(table, dir);
  if (!manager.ok()) {
    // Unreadable, it still goes; the files it named are then named by none.
    Result<IndexManager> bare = IndexManager::make_new(table, dir);
    if (bare.ok()) std::filesystem::remove(index_catalog_path(*bare), ignored);
    return;
  }
  for (const auto& [name, def] : manager->defs) {
    const std::filesystem::path file = index_file_path(*manager, name, def.kind);
    std::filesystem::remove(file, ignored);
    std::filesystem::remove(index_log_path(file), ignored);
  }
  // The catalog goes after the index files because it is what names them.
  std::filesystem::remove(index_catalog_path(*manager), ignored);
  std::filesystem::remove(index_write_mark_path(manager->index_dir, table), ignored);
}

// "/data/orders.zarn" gives "/data" and "orders"; "orders.zarn" gives "." and "orders"; "/data/"
// gives "/data" and "default".
std::pair<std::filesystem::path, std::string> split_table_path(const std::filesystem::path& table_path) {
  // As parent_path and stem say, from the text: every write asks (through
  // its full-text hook), and each path made on the way splits the text again.
  const std::string_view text = table_path.native();
  const size_t last = text.find_last_not_of('/');
  std::string_view dir;
  std::string_view name;
  if (last == std::string_view::npos) {
    dir = text;  // empty, or the root alone
  } else if (last + 1 < text.size()) {
    dir = text.substr(0, last + 1);  // a trailing separator: no name
  } else {
    const size_t slash = text.rfind('/');
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    name = text.substr(start);
    if (start > 0) {
      // Steps back over a run of slashes, so "a//b.zarn" gives "a"; when nothing but slashes
      // precedes the name, the directory is the root.
      const size_t before = text.find_last_not_of('/', start - 1);
      dir = before == std::string_view::npos ? text.substr(0, 1) : text.substr(0, before + 1);
    }
  }
  std::string stem(name.substr(0, extension_start(name)));
  if (stem.empty()) stem = "default";
  return {dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir), std::move(stem)};
}

}  // namespace zarn::storage
