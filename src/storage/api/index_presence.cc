/*
 * Answers whether a table has secondary indexes, from its catalog file or from a process-wide map
 * keyed by path key. A remembered answer counts only while the table's change counter equals the
 * one stored with it, so a moved counter outdates it without any erasing.
 */
#include "storage/api/index_presence.h"

#include <string>
#include <system_error>
#include <unordered_map>

#include "common/registry.h"
#include "common/tasks/rw_locked.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_manager.h"

namespace zarn::storage {

namespace fs = std::filesystem;

bool table_has_secondary_indexes(const fs::path& path, std::string_view name) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::exists(dir / "indexes" / (std::string(name) + ".idxcat"), ec)) return false;
  // A catalog that cannot be read counts as one with indexes: the roads that
  // must avoid indexes then stay off.
  auto manager = load_index_catalog(std::string(name), dir);
  return !manager.ok() || !list_table_indexes(*manager).empty();
}

namespace {

// Whether a table's catalog listed an index, by path key, with the counter
// then.
constexpr size_t kMaxKnownTables = 256;
struct IndexPresence {
  uint64_t epoch = 0;
  bool indexed = false;
};
Lazy<RwLocked<std::unordered_map<std::string, IndexPresence>>> g_index_presence;

void keep_presence(const std::string& key, uint64_t epoch, bool indexed) {
  auto known = g_index_presence->write();
  // At 256 tables a new key empties the whole map, while a known key is replaced in place. Lost
  // answers are simply read from the catalog again.
  if (known->size() >= kMaxKnownTables && !known->contains(key)) known->clear();
  (*known)[key] = IndexPresence{epoch, indexed};
}

}  // namespace

bool table_has_secondary_indexes_held(const fs::path& path, std::string_view name) {
  const std::string key = path_key(path);
  // Taken before the catalog is read: should the counter move in between, the answer lands under
  // the old value and the next call misses it.
  const uint64_t epoch = table_epoch(path, key);
  {
    // The block ends this read lock before keep_presence takes the write lock on the same map.
    auto known = g_index_presence->read();
    auto it = known->find(key);
    if (it != known->end() && it->second.epoch == epoch) return it->second.indexed;
  }
  const bool indexed = table_has_secondary_indexes(path, name);
  keep_presence(key, epoch, indexed);
  return indexed;
}

void keep_secondary_index_presence(const fs::path& path, bool indexed) {
  const std::string key = path_key(path);
  keep_presence(key, table_epoch(path, key), indexed);
}

}  // namespace zarn::storage
