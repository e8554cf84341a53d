/*
 * Hands out a table's shared object by way of the owner registry, and supplies the opening of the
 * table file. An acquire passes that opening as a callback, which wraps the opened file in a
 * storage object. The other calls go straight to the registries.
 */
#include "storage/api/owners.h"

#include "storage/catalog/table_catalog.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/schema_resolution.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// Opens the table file read-only, creating it first from the registry when it
// is missing and the catalog lists the table.
Result<OpenFile> open_table_file(const fs::path& path) {
  // Keeps the error's kind, so a caller can still tell a missing file from other failures.
  auto failed = [&](const Error& e) {
    return Error::make(e.kind, "failed to open table '{}': {}", path.string(), e.message);
  };
  auto file = OpenFile::open_read_only(path.string());
  if (file.ok()) return file;
  // Only a missing file leads on to the catalog; a permission error, for example, returns here and
  // nothing is created.
  if (file.error().kind != ErrorKind::NotFound) return failed(file.error());
  ZARN_ASSIGN_OR_RETURN(bool listed, table_in_catalog(path));
  // An unlisted table answers with the first open's error, so it stays a not-found failure.
  if (!listed) return failed(file.error());
  ZARN_TRY(open_catalog_table(path, Durability::Fast));
  auto reopened = OpenFile::open_read_only(path.string());
  if (!reopened.ok()) return failed(reopened.error());
  return reopened;
}

}  // namespace

std::shared_ptr<TableStorage> memory_table_at(const fs::path& path) { return in_memory_table_get(path); }

Result<std::shared_ptr<TableStorage>> acquire_file_table(const fs::path& path) {
  OwnerNeeds needs;
  needs.check_file_time = true;
  return acquire_table_owner(path, needs, [&]() -> Result<std::shared_ptr<TableStorage>> {
    ZARN_ASSIGN_OR_RETURN(OpenFile file, open_table_file(path));
    return open_table_storage_from_fd(path.string(), std::move(file));
  });
}

std::shared_ptr<TableStorage> owner_with_unwritten_changes(const fs::path& path) {
  auto table = entered_table_owner(path);
  // Null has two meanings here: no owner is entered, or the entered one has nothing unwritten.
  return table && holds_unwritten_changes(*table) ? table : nullptr;
}

std::shared_ptr<TableStorage> entered_owner(const fs::path& path) { return entered_table_owner(path); }

void offer_table_object(const fs::path& path, std::shared_ptr<TableStorage> table) {
  offer_table_owner(path, std::move(table));
}

void retire_table_object(const fs::path& path) { retire_table_owner(path); }

std::string table_path_key(const fs::path& path) { return path_key(path); }

}  // namespace zarn::storage
