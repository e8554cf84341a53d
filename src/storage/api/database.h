// The storage front door of one client (the Python storage object): the
// tables of a data directory reached through `Table` handles, and what the
// client keeps between calls: which open table object answers for which
// table (each the table's one object in this process, from the owner
// registry), the numeric columns a numeric update found eligible, and the
// tables a flush must open again. Every operation of a handle takes the
// table's locks itself, moves its change counter and retires or restamps
// its owner; callers convert values and hold no lock of storage.
//
// Thread safety: any member may be called from several threads at once;
// every cache sits behind its own lock and none is held across engine work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/tasks/rw_locked.h"
#include "storage/file/format/column_types.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

class TableStorage;
class Table;

class Database {
 public:
  Database(std::filesystem::path root, Durability durability, bool in_memory);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Durability durability() const { return durability_; }
  bool in_memory() const { return in_memory_; }

  // Whether a table file, or an in-memory table's registered object, is at
  // `path`.
  static bool table_at(const std::filesystem::path& path);
  // Whether the catalog of the directory `dir` lists the table `name`; the
  // catalog's error when it cannot be read.
  static Result<bool> catalog_lists(const std::filesystem::path& dir, const std::string& name);
  // Asks the system to start reading what a process's first read of the
  // table file at `path` waits for (its lock file's counter page, the
  // file's header page and footer), once per path and process: a caller
  // about to wait for other files first (the catalog) then waits for all of
  // them at once. Only advice: nothing fails, a missing file is passed over.
  static void ask_for_first_read(const std::filesystem::path& path);
  // Creates an in-memory table (with the columns, else with none yet) and
  // registers it with the engine.
  Status create_memory_table(const std::filesystem::path& path,
                             const std::optional<std::vector<std::pair<std::string, StorageTypeCode>>>& columns);
  // Forgets an in-memory table and its indexes; false when there is none.
  static bool drop_memory_table(const std::filesystem::path& path);
  // After a table of a directory left its catalog: nothing of it stays
  // cached in the engine and its change counter moves.
  static void note_dropped(const std::filesystem::path& path);
  // The tables of the directory: the in-memory tables registered directly
  // under it, else those its catalog lists (the catalog's error).
  Result<std::vector<std::string>> table_names(const std::filesystem::path& dir) const;
  // Whether `path` lies inside `directory`.
  static bool path_inside(const std::filesystem::path& path, const std::filesystem::path& directory);
  // Deletes a temporary table's file (and its write-ahead log with
  // `with_log`); nothing of it stays cached in the engine.
  static void remove_temporary_table(const std::filesystem::path& path, bool with_log);

  // drop_if_exists of a directory: its catalog files and table files go;
  // side files, index catalogs, views and named databases stay. The
  // catalog's lock file stays too: another process may hold a lock on it,
  // and a new file under the same name would let two processes change the
  // catalog at once.
  static void drop_contents(const std::filesystem::path& root);
  // The same for an in-memory database: its tables are forgotten.
  static void drop_memory_contents(const std::filesystem::path& root);

  // The handle of the table stored at `path` under `name`. Nothing is
  // opened until an operation needs it.
  Table table(std::filesystem::path path, std::string name);

  // The table's one object in this process while it is current, or while it
  // still holds unwritten rows or changes; none otherwise. Never opens.
  std::shared_ptr<TableStorage> cached(const std::filesystem::path& path, std::string_view name);
  // The object remembered for the table as it stands, current or not; none
  // when none is remembered.
  std::shared_ptr<TableStorage> held(const std::filesystem::path& path, std::string_view name);
  // The cached object, else the table opened (or registered when its file is
  // missing) and remembered; the open's error otherwise.
  Result<std::shared_ptr<TableStorage>> open(const std::filesystem::path& path, std::string_view name);
  // As open, for callers that hold no lock of the table: an open that fails
  // while another thread rewrites the table (its pending row log folded away
  // between two looks at it) is tried once more under the table's shared
  // lock, which waits for the writer. The error when that fails too: the
  // failure is then the table's own.
  Result<std::shared_ptr<TableStorage>> open_settled(const std::filesystem::path& path, std::string_view name);

  // Saves the pending cell updates the cached objects of the table hold.
  Status save_pending_cells(const std::filesystem::path& path, std::string_view name);

  // Forgets everything kept about the table, under any path.
  void forget(std::string_view name);
  // Forgets every open table (and what a flush would open again).
  void forget_open_tables();
  // Forgets everything kept.
  void forget_all();

  // Records that the next flush of the table opens it again.
  void reopen_at_flush(const std::filesystem::path& path, std::string_view name);
  // Opens the table again when a store asked for it (reopen_at_flush).
  void reopen_after_flush(const std::filesystem::path& path, std::string_view name);

  // The numeric column an update found eligible, with the counter then.
  std::optional<StorageTypeCode> eligible_numeric(const std::string& key, uint64_t epoch);
  void keep_eligible_numeric(const std::string& key, StorageTypeCode code, uint64_t epoch);

  // Close, storage's part: every cached object holding unwritten changes is
  // saved under its table's locks; then (outside an in-memory database) the
  // pending-row logs, pending deletes and cells of the `mapped` tables are
  // folded into their files, and their indexes' change logs into the index
  // files. A table that cannot be saved stays cached with its unsaved rows,
  // so that a later close can try again; the first failure is answered
  // after every other table was saved. An in-memory database with nothing
  // left unsaved is closed in the engine.
  Status save_for_close(const std::vector<std::filesystem::path>& mapped);
  // After a close that saved everything: nothing of the directory's tables
  // stays open, mapped or cached in the process.
  void release_after_close(const std::filesystem::path& database_dir);

 private:
  struct CachedTable {
    std::shared_ptr<TableStorage> storage;
    uint64_t epoch = 0;
  };
  static std::vector<std::string> memory_table_names(const std::filesystem::path& dir);
  void remember(const std::string& key, std::shared_ptr<TableStorage> table);
  std::shared_ptr<TableStorage> cached_at(const std::string& key);
  Result<std::shared_ptr<TableStorage>> cached_or_opened(const std::filesystem::path& path, const std::string& key);

  const std::filesystem::path root_;
  const Durability durability_;
  const bool in_memory_;
  // Keys: "<path>\0<name>".
  RwLocked<std::unordered_map<std::string, CachedTable>> open_tables_;
  // Keys: "<path>\0<name>\0<column>".
  struct NumericColumn {
    StorageTypeCode code = 0;
    uint64_t epoch = 0;
  };
  RwLocked<std::unordered_map<std::string, NumericColumn>> numeric_columns_;
  RwLocked<std::unordered_map<std::string, std::filesystem::path>> reopen_on_flush_;
};

// "<path>\0<name>": the key of a table in the caches above.
std::string table_cache_key(const std::filesystem::path& path, std::string_view name);

}  // namespace zarn::storage
