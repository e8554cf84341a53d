// Tables coming and going, as CREATE TABLE and DROP TABLE ask: the catalog
// entry and registered schema of a file database's table (its file appears
// at the first write), an in-memory table registered with the engine, what
// storage keeps of a table the catalog no longer lists, and a drop. Each
// operation moves the table's change counter once and tells the listeners
// of row changes itself; callers keep their own caches.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/header.h"

namespace zarn::storage {

// Registers a new in-memory table with the schema (columns and their
// constraints); false, with nothing changed, when a table is already there.
Result<bool> create_memory_table_with(const std::filesystem::path& path, const TableSchema& schema);

// Lists a new table in its directory's catalog and registers its schema;
// false when the catalog lists it already (a name the catalog only seeded
// from files it found is taken over). `clear_leftovers` runs while the
// catalog is held, before the table is listed. A schema that cannot be
// registered leaves the table unlisted.
Result<bool> list_new_table(const std::filesystem::path& path, const TableSchema& schema,
                            const std::function<void()>& clear_leftovers);

// Everything storage keeps of a table at the path beyond the catalog: its
// open object, table file, side files and indexes, and cached reads.
void remove_table_leftovers(const std::filesystem::path& path);

// Drops the table: an in-memory one is forgotten; a file database's leaves
// its catalog and schema registry and its files and indexes go. False when
// there is no such table.
Result<bool> drop_table_storage(const std::filesystem::path& path);

// The row API's registration of `name` in the catalog of `dir`: false when
// listed already; else `clear_leftovers` runs while the catalog is held, the
// name is listed and, given columns, its schema registered (a schema that
// cannot be registered leaves the name unlisted).
Result<bool> register_listed_table(
    const std::filesystem::path& dir, const std::string& name,
    const std::optional<std::vector<std::pair<std::string, StorageTypeCode>>>& columns,
    const std::function<void()>& clear_leftovers);

// Takes `name` out of the catalog of `dir` and its schema out of the
// registry, and removes its files and indexes. Answers the table's path;
// none when the catalog did not list it.
Result<std::optional<std::filesystem::path>> unlist_table(const std::filesystem::path& dir, const std::string& name);

}  // namespace zarn::storage
