// The schema registry of a database directory: the file ".zarn_schemas",
// beside the table catalog, holding every registered table's encoded
// TableSchema, so that a missing table file can be re-created and registered
// column metadata re-applied.
//
// Layout (little-endian): a 24-byte header
//   0 magic "ZRNSCM01" | 8 version (1) | 12 entry count | 16 end offset |
//   20 generation (+1 per rewrite)
// then entries back to back: name length n, schema length d, the name, the
// schema bytes, CRC-32 of the entry's first 8 + n + d bytes. The file is
// 262,168 bytes; bytes after the end offset are zero.
//
// Changes happen only under the directory's catalog guard. Each change writes
// a whole new file and renames it into place, so a crash leaves either the old
// or the new registry, never an emptied one; readers map the file read-only
// and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/header.h"
#include "storage/catalog/table_catalog.h"

namespace zarn::storage {

inline constexpr std::string_view kSchemaRegistryFileName = ".zarn_schemas";
inline constexpr size_t kSchemaHeaderBytes = 24;
inline constexpr size_t kSchemaFileBytes = kSchemaHeaderBytes + 262'144;

struct SchemaEntry {
  std::string name;
  std::vector<uint8_t> schema;  // TableSchema encoding
  bool operator==(const SchemaEntry&) const = default;
};

class TableSchemaRegistry;

// The directory's registry, mapped once and reused while the file keeps its
// identity, size and modification time; created empty when missing. Invalid
// data: "table schema {} is truncated", "... has an invalid magic header",
// "... has an unsupported version".
Result<std::shared_ptr<const TableSchemaRegistry>> open_schema_registry(const std::filesystem::path& directory);

// The entries in file order. Invalid data: "table schema {} is truncated",
// "table schema {} failed its checksum (corrupt or tampered)", "table schema
// name is not UTF-8".
Result<std::vector<SchemaEntry>> read_schema_entries(const TableSchemaRegistry& registry);

// Replaces all entries of the guarded directory's registry. Kind other
// "table schema registry {} is full" when they do not fit; nothing changes then.
Status write_schema_entries(TableCatalogGuard& guard, const std::vector<SchemaEntry>& entries);

// Adds the table's entry or replaces its schema bytes.
Status register_table_schema(TableCatalogGuard& guard, std::string_view table, std::span<const uint8_t> schema);

// Removes the table's entries; nothing happens without a registry file.
Status unregister_table_schema(TableCatalogGuard& guard, std::string_view table);

// Records a column added to the table ("Column '{}' already exists" when the
// registered schema has it); a table without an entry gets one holding only
// that column.
Status update_registered_schema(TableCatalogGuard& guard, std::string_view table, std::string_view column,
                                DataType type);

// Records a column just added to the table file's table (ALTER TABLE ADD
// COLUMN, add_column) under the directory's catalog guard, taken here:
// update_registered_schema by the file's stem. A registry that already
// lists the column keeps its entry (a dropped column added again: dropping
// leaves the registry as it was). Nothing for an in-memory table.
Status record_added_column(const std::filesystem::path& table_path, std::string_view column, DataType type);

// The registered schema of the table file's table (its directory's registry,
// the file stem as name); none when the directory has no registry or the table
// no entry.
Result<std::optional<TableSchema>> registered_table_schema(const std::filesystem::path& table_path);

// Drops the process's cached registry of the directory.
void forget_schema_registry(const std::filesystem::path& directory);

}  // namespace zarn::storage
