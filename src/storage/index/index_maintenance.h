// Keeping a table's secondary indexes in step with its new rows. A write
// first asks check_unique_index_keys, so that a row a unique index refuses is
// never stored; after the rows landed, maintain_indexes_after_store adds
// their keys. An index that cannot take them is marked stale (its contents
// dropped, rebuilt from the table on next use), never left missing keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/index/index_manager.h"

namespace zarn::storage {

// Adds the row's keys to every index whose columns the row carries all of
// (a Null value is a key like any other). Refuses, before changing any
// index, a key that a unique index already holds: already exists
// "Duplicate key in unique index '{}'" (or "... unique hash index '{}'"),
// naming the index's first column. Load failures are returned; the indexes
// handled before one keep the row's keys.
Status index_insert_rows(IndexManager& manager, uint64_t row_id, const RowValues& values);

// Refuses rows that would give a unique index a key it already holds, or
// that share such a key among themselves (same errors as above). A unique
// index whose file is damaged is rebuilt from the table first; nothing else
// is changed.
Status check_unique_keys(IndexManager& manager, std::span<const RowValues> rows);

// check_unique_keys on the table's cached manager; a table without indexes
// costs one cache lookup. Called by a write, under the table's exclusive
// lock, before its rows land.
Status check_unique_index_keys(const std::filesystem::path& table_path, std::span<const RowValues> rows);

// Adds the keys of rows just stored (ids[i] holds rows[i]) to the table's
// indexes and saves the index files; no rows given: nothing to do. Runs under the table's exclusive lock,
// held by the caller (as the engine's row writes are). An index that cannot
// take a row's keys, or whose file cannot be written, is marked stale. The
// store itself stands whatever happens here; the error returned is the
// first failure (for the caller to report).
Status maintain_indexes_after_store(const std::filesystem::path& table_path, std::span<const uint64_t> ids,
                                    std::span<const RowValues> rows);

// The same for rows whose values the caller does not have: they are read
// back from the table by id (every row of the indexed columns is read, so
// the cost grows with the table). Rows that cannot be read leave every index
// stale.
Status maintain_indexes_after_store(const std::filesystem::path& table_path, std::span<const uint64_t> ids);

// A row that an update or a delete changed: its indexed values before and,
// unless it was deleted, after the change (every indexed column, assigned or
// not, so that each index gets the row's whole new key).
struct ChangedRow {
  uint64_t id = 0;
  RowValues before;
  std::optional<RowValues> after;
};

// Refuses, before the change is made, new keys that a unique index holds for
// a row outside the change or that two changed rows would share: the
// duplicate-key error of index_insert_rows. Nothing is changed.
Status check_unique_keys_after_change(const std::filesystem::path& table_path, std::span<const ChangedRow> rows);

// After the change landed: every index of the table loses the old keys of
// the rows and gets the new keys of those not deleted, and the index files
// are saved. Runs under the table's exclusive lock, held by the caller. An
// index that cannot be kept in step is marked stale (rebuilt from the table
// on its next use); the first failure is returned for the caller to report.
Status maintain_indexes_after_change(const std::filesystem::path& table_path, std::span<const ChangedRow> rows);

// Writes every index whose change log holds changes whole, with a new empty
// log, so that a flush or a close leaves the index files alone. Under the
// table's exclusive lock, held by the caller. Indexes marked behind are left
// to the rebuild of the next write; a failure leaves the log as it was, still
// valid.
Status fold_index_logs(const std::filesystem::path& table_path);

// Whether the table has any secondary index (one cache lookup); a catalog
// that cannot be read counts as having one, so callers keep it in step.
bool table_has_indexes(const std::filesystem::path& table_path);

// The columns the table's indexes name, sorted, each once.
std::vector<std::string> indexed_columns(const std::filesystem::path& table_path);

// Drops every index of the table whose columns name the column (composite
// ones included) and saves the catalog: once the column is gone, their keys
// would answer for a later column of the same name, and a unique one would
// refuse its values. Runs under the table's exclusive lock, held by the
// caller, right after the column was dropped. A table without such indexes
// is left as it is; a catalog that cannot be loaded or saved is an error.
Status drop_indexes_on_column(const std::filesystem::path& table_path, const std::string& column);

}  // namespace zarn::storage
