// The storage engine: the process-wide caches of open tables and the registry
// of in-memory tables.
//
// Four caches, each a map keyed by table path behind its own read-write lock:
// read-side table objects (at most 64, least recently used evicted), what the
// engine's row write needs to choose its route without opening the table,
// write-side table objects (at most 64), and the in-memory tables ("zarndb_
// memory:" paths), which have no file and live only here. Every cached entry
// carries the table's change counter seen when it was made and is used only
// while the counter is unchanged; read-side entries also compare the table
// file's modification time.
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
  static constexpr size_t kMaxSnapshots = 64;
  static constexpr size_t kMaxWriters = 64;

  // The process-wide engine, created on first use.
  static StorageEngine& get();

  struct SnapshotEntry {
    FileTime mtime;
    uint64_t last_used = 0;  // monotonic tick of the insert or the last hit
    SharedTable storage;
    uint64_t epoch = 0;
  };
  struct WriterEntry {
    SharedTable storage;
    uint64_t epoch = 0;
  };

  template <class Entry>
  struct PathMap {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, Entry> entries;  // by path_key
  };

  PathMap<SnapshotEntry> snapshot_cache;
  PathMap<TableMetadata> metadata_cache;
  PathMap<WriterEntry> writers;
  PathMap<SharedTable> memory_tables;
  // Serialises the cache-miss opens of open_table_for_read and
  // open_table_for_write.
  std::mutex open_mutex;
};

// The read-side object of a table: the in-memory table, or a cached object
// whose counter is unchanged and whose file is not newer; otherwise a fresh
// open (a missing file is re-created from the registry when the catalog
// lists the table, else not found "table '{}' does not exist"), cached.
Result<SharedTable> open_table_cached(const std::filesystem::path& path);

// The read-side object for writes through the shared object: a pending-row
// log is folded into the file first; the rows are brought into memory. An
// in-memory table missing from the registry is created and registered, as a
// missing table file is created.
Result<SharedTable> open_table_for_read(const std::filesystem::path& path, Durability durability);

// The write-side object: cached while the counter is unchanged, else opened
// (the file, or the in-memory table, is created when missing).
Result<SharedTable> open_table_for_write(const std::filesystem::path& path, Durability durability);

// The cached write-side object while its counter is current, else null.
SharedTable current_writer(const std::filesystem::path& path);

// The in-memory table, else a fresh uncached open.
Result<SharedTable> open_table_shared(const std::filesystem::path& path, Durability durability);

// The in-memory table (created and registered when missing); for a file path
// an uncached open through the registry.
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

// Removes the path from the read-side, write-side and metadata caches.
void invalidate_engine_caches(const std::filesystem::path& path);
// Removes the path from the read-side and metadata caches only.
void invalidate_read_caches(const std::filesystem::path& path);
// Removes the path from every cache and the in-memory registry and drops the
// deletes staged for it; true when it was a registered in-memory table.
bool forget_table(const std::filesystem::path& path);
// For a database being dropped: removes every cached entry of a table
// inside the directory and drops the deletes staged for its tables.
void evict_engine_directory(const std::filesystem::path& directory);
// For a database being closed: removes every cached entry of a table inside
// the directory and forgets the directory's in-memory tables.
void engine_close_directory(const std::filesystem::path& directory);

// True when `path` lies inside `directory` (whole leading components).
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace zarn::storage
