// The storage object's cache of open tables: consecutive calls of one Python
// storage object name a table by key. The cache hands out the table's one
// object in this process, the owner of the table owner registry: while the
// change counter is the one the owner is stamped with, the owner; once
// another writer moved it, an owner that holds nothing unwritten is dropped
// (the caller opens the table again and sees the other writer's changes),
// while one that still holds unwritten rows or cell updates is kept so that
// they are not lost. Such a kept object no longer matches the file:
// `refresh_kept_table` brings it back in line under the table's exclusive
// lock before it writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

class OpenTableCache {
 public:
  // The table's owner, or null (see above).
  std::shared_ptr<TableStorage> get(const std::string& key);
  // Offers an object just opened for the key's table: it becomes the owner
  // unless a current one (or one holding unwritten changes) is entered.
  // Answers the owner, which the caller uses in place of `table`.
  std::shared_ptr<TableStorage> insert(const std::string& key, std::shared_ptr<TableStorage> table);
  void clear();

 private:
  struct Shard {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> paths;  // key to table path
  };
  Shard& shard_for(const std::string& key);

  std::array<Shard, 16> shards_;
};

// The base key of a table in the cache: the path, a NUL and the table name.
std::string storage_cache_key(const std::string& table_path, const std::string& table_name);

// True while the object holds changes its files do not have: unsaved rows or
// changes, cell updates or soft deletes not yet written to the store's file.
bool holds_unwritten_changes(TableStorage& table);

// For an object kept across another writer's changes, called under the
// table's exclusive file lock before the object appends, saves or flushes.
// When the table file's header no longer is the one the object holds, the
// header and footer are read again and the id counter is raised past every
// id the file and its pending-row log hold; in-memory rows whose ids the
// file now holds get fresh ones. An object that held every row of the old
// file in memory cannot be merged with rows it never saw: invalid data
// "table '{}' was changed by another writer while it held unsaved rows".
Status refresh_kept_table(TableStorage& table);

}  // namespace zarn::storage
