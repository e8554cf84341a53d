// The storage engine: the process-wide entry points to open tables, what the
// row write needs to choose its route, and the registry of in-memory tables.
//
// Every entry point below answers the table's one object in this process, the
// owner held by the table owner registry (storage/engine/table_owner_registry.h);
// they differ only in how they open a table that has none and in what they
// require of it. Beside it the engine keeps two maps keyed by table path, each
// behind its own read-write lock: what the engine's row write needs to choose
// its route without opening the table (used while the table's change counter
// and file time are the ones stored), and the in-memory tables ("zarndb_
// memory:" paths), which have no file and live only here.
//
// The engine neither reads nor writes table files itself: the table object's
// open family does. No operation holds two of the engine's map locks at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

using SharedTable = std::shared_ptr<TableStorage>;

// A file's modification time; (0, 0) when it cannot be read.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  // Not older: later seconds, or equal seconds and nanoseconds not smaller.
  bool not_older_than(const FileTime& other) const {
    return seconds > other.seconds || (seconds == other.seconds && nanoseconds >= other.nanoseconds);
  }
  bool operator==(const FileTime&) const = default;
};

FileTime file_modification_time(const std::filesystem::path& path);

// What the engine's row write needs to know of a table to choose its route.
struct TableMetadata {
  FileTime mtime;
  std::unordered_set<std::string> columns;  // without "_id"
  uint64_t row_count = 0;
  uint64_t epoch = 0;
  bool has_footer = false;  // the table file has a footer
};

class StorageEngine {
 public:
  // The process-wide engine, created on first use.
  static StorageEngine& get();

  template <class Entry>
  struct PathMap {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, Entry> entries;  // by path_key
  };

  PathMap<TableMetadata> metadata_cache;
  PathMap<SharedTable> memory_tables;
};

// The table's object for reads: the in-memory table, or the owner while its
// counter is unchanged and its file not newer; otherwise a fresh open (a
// missing file is re-created from the registry when the catalog lists the
// table, else not found "table '{}' does not exist") becomes the owner.
Result<SharedTable> open_table_cached(const std::filesystem::path& path);

// The owner with every row in memory, for writes that rebuild the table from
// memory: a pending-row log is folded into the file by the owner first, and
// an owner not holding the rows is replaced by one opened with them. An
// in-memory table missing from the registry is created and registered, as a
// missing table file is created. The caller holds the path's write lock.
Result<SharedTable> open_table_for_read(const std::filesystem::path& path, Durability durability);

// The owner for a write with this durability (the file, or the in-memory
// table, is created when missing). The caller holds the path's write lock.
Result<SharedTable> open_table_for_write(const std::filesystem::path& path, Durability durability);

// The owner while its counter is current, else null; never opens.
SharedTable current_writer(const std::filesystem::path& path);

// The in-memory table, else the owner (opened by path when there is none).
Result<SharedTable> open_table_shared(const std::filesystem::path& path, Durability durability);

// The in-memory table (created and registered when missing); for a file path
// the owner, opened through the schema registry when there is none.
Result<SharedTable> open_or_register_table(const std::filesystem::path& path, Durability durability);

// Creates an empty table (no columns); an in-memory one is registered,
// replacing one there before. Moves the table's counter once.
Status create_table_storage_registered(const std::filesystem::path& path, Durability durability);

// Live rows of the table: stored rows plus pending-row-log rows minus pending
// soft deletes, never below 0.
Result<uint64_t> table_row_count(const std::filesystem::path& path);

SharedTable in_memory_table_get(const std::filesystem::path& path);

// The path exists (any kind of file) or is a registered in-memory table.
bool table_exists(const std::filesystem::path& path);
bool pending_delta_file_exists(const std::filesystem::path& path);
// The table file's format version (u32 at byte 8) is above 3; false for
// in-memory paths and unreadable or short files.
bool is_current_format_file(const std::filesystem::path& path);

// Forgets the route metadata of the path and retires its owner (dropped
// unless it holds unwritten changes): for writers that left it unlike the
// files.
void invalidate_engine_caches(const std::filesystem::path& path);
// Forgets the route metadata of the path only: the owner wrote the change.
void invalidate_read_caches(const std::filesystem::path& path);
// Forgets the path's metadata and owner, removes it from the in-memory registry and drops the
// deletes staged for it; true when it was a registered in-memory table.
bool forget_table(const std::filesystem::path& path);
// For a database being dropped: forgets the metadata and owner of every
// table inside the directory and drops the deletes staged for its tables.
void evict_engine_directory(const std::filesystem::path& directory);
// For a database being closed: forgets the metadata and owner of every table
// inside the directory and forgets the directory's in-memory tables.
void engine_close_directory(const std::filesystem::path& directory);

// For a file database whose storage object closed, its tables saved:
// forgets the metadata of every table inside the directory and drops each
// owner that holds nothing unwritten, unmapping its file. Another object of
// the process that uses one of the tables opens it again.
void release_closed_directory(const std::filesystem::path& directory);

// True when `path` lies inside `directory` (whole leading components).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace zarn::storage
