// The table catalog of a database directory: the file ".zarn_tables", a
// fixed table of up to 1024 table names, guarded by ".zarn_tables.lock".
//
// Layout (little-endian): a 32-byte header
//   0 magic "ZRNTBL02" | 8 version (2) | 12 slot count (1024) |
//   16 generation (+1 per change) | 24 table count | 28 used mark (highest
//   slot in use, 0 when none)
// then 1024 slots of 136 bytes: name length (0 = free), 128 name bytes
// zero-padded, CRC-32 of the slot's first 132 bytes.
//
// Every operation, reads included, runs under a `TableCatalogGuard`, which
// holds the exclusive flock of the lock file (other processes) and the
// catalog's in-process mutex (other threads, which share the lock file's
// descriptor and the mapping). The file is changed in place through a shared
// mapping; it is created once, already seeded with the directory's table
// files, and never seeded again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

inline constexpr std::string_view kCatalogFileName = ".zarn_tables";
inline constexpr std::string_view kCatalogLockFileName = ".zarn_tables.lock";
inline constexpr uint32_t kCatalogSlotCount = 1024;
inline constexpr size_t kCatalogHeaderBytes = 32;
inline constexpr size_t kCatalogSlotBytes = 136;
inline constexpr size_t kCatalogNameBytes = kMaxCatalogTableNameBytes;
inline constexpr size_t kCatalogFileBytes = kCatalogHeaderBytes + kCatalogSlotBytes * kCatalogSlotCount;

// Table name -> table file path (directory / "<name>.zarn"), sorted by name.
using TableNameMap = std::map<std::string, std::filesystem::path>;

class TableCatalog;
struct CatalogHold;

// One caller's hold of a directory's catalog. While it lives, no other
// process or thread reads or changes the catalog or the schema registry
// beside it. A thread may open a second guard of the same directory while it
// holds one; the locks are released when the outermost guard is dropped.
class [[nodiscard]] TableCatalogGuard {
 public:
  TableCatalogGuard(std::shared_ptr<TableCatalog> catalog, CatalogHold* hold, TableNameMap seeded);
  TableCatalogGuard(TableCatalogGuard&& other) noexcept;
  TableCatalogGuard(const TableCatalogGuard&) = delete;
  TableCatalogGuard& operator=(const TableCatalogGuard&) = delete;
  TableCatalogGuard& operator=(TableCatalogGuard&&) = delete;
  ~TableCatalogGuard();

  TableCatalog& catalog() const { return *catalog_; }
  const std::filesystem::path& directory() const;
  // True (once) for a name this guard's open registered from the directory
  // listing when it created the catalog file.
  bool take_seeded(std::string_view name) { return seeded_.erase(std::string(name)) > 0; }

 private:
  std::shared_ptr<TableCatalog> catalog_;
  CatalogHold* hold_;
  TableNameMap seeded_;
};

// Opens (creating the directory and, when missing, the catalog file) and
// locks the directory's catalog. The mapping is cached per directory and
// reused while the file keeps its identity and size.
Result<TableCatalogGuard> open_table_catalog(const std::filesystem::path& directory);

// The registered names. Invalid data: "table catalog {} failed its checksum
// (corrupt or tampered)", "table catalog name is not UTF-8", or a name that is
// not a single file name.
Result<TableNameMap> read_catalog_tables(TableCatalogGuard& guard);

// Registers a name. Invalid input for a name that is not a single file name
// or does not fit the 128-byte slot; "Table '{}' already exists"; kind other
// "table catalog {} is full ({} tables)" before anything is written.
Status catalog_add_table(TableCatalogGuard& guard, std::string_view name);

// Registers every name of the map that is not registered yet, all or none.
Status catalog_add_tables(TableCatalogGuard& guard, const TableNameMap& names);

// Unregisters a name: its table file path, or none when it was not registered.
Result<std::optional<std::filesystem::path>> catalog_remove_table(TableCatalogGuard& guard,
                                                                  std::string_view name);

// The registered names; without a catalog file, the directory's table files
// (nothing is created or locked).
Result<TableNameMap> catalog_table_names(const std::filesystem::path& directory);

Result<std::optional<std::filesystem::path>> catalog_contains_table(const std::filesystem::path& directory,
                                                                    std::string_view name);

// True when the table file exists or its name is registered in the catalog of
// its directory.
Result<bool> table_in_catalog(const std::filesystem::path& table_path);

// Forgets the process's cached catalog and schema registry of the directory.
void release_catalogs(const std::filesystem::path& directory);

// The directory's "<name>.zarn" entries whose name is a valid table name; an
// unreadable directory gives an empty map.
TableNameMap scan_table_files(const std::filesystem::path& directory);

}  // namespace zarn::storage
