// The storage engine's row writes: rows given as maps from column name to
// value (`store_rows`) and rows given column by column (`store_rows_locked`).
// Each successful call moves the table's change counter exactly once, leaves
// no stale route metadata in the engine, and either retires the table's
// owner (storage/engine/table_owner_registry.h) or, where it keeps it,
// restamps it with the new counter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"

namespace zarn::storage {

// Checks the rows against the table's quantized vector columns and gives
// each row its derived cells (copies of the source vector, encoded on save),
// with the errors of store_rows below. The table's owner or a cached object
// tells its derivations.
Status fill_derived_vectors(const std::filesystem::path& path, std::vector<ValueRow>& rows);

// Appends the rows and answers their ids. Quantized vector columns are kept
// by the engine: a row must give the source vector and must not give the
// derived column (invalid input "quantized vector column '{}' is
// system-maintained and cannot be written directly", "write must include
// source vector column '{}' required by '{}'", "source vector column '{}'
// must be a Float32 vector"). The route follows the table: rows naming
// exactly the columns of a table without a footer go to its pending-row log;
// a table with a footer takes them through the table's owner; anything else
// through the owner with every row in memory (open_table_for_read).
// Holds the path's in-process write lock; the caller holds the table's
// exclusive file lock.
Result<std::vector<uint64_t>> store_rows(const std::filesystem::path& path, std::vector<ValueRow> rows,
                                         Durability durability);

// write_typed_columns under the path's in-process write lock, the derived
// quantized columns added first (columnar_writes.h, with its errors). Every
// column must be named once (invalid input "column '{}' is given twice") and
// hold the rows of the batch's first column ("column '{}' has {} rows,
// expected {}"). The caller holds the table's exclusive file lock, as for
// store_rows.
Result<std::vector<uint64_t>> store_rows_locked(const std::filesystem::path& path, TypedColumnBatch columns,
                                                Durability durability);

// Appends rows given column-wise (values of Blob columns in `binaries` are
// stored as blobs; `blobs` is not used) and answers their ids. When the table
// has stored rows and the batch names exactly its columns, the rows are
// written as one new row group without loading the table; otherwise they go
// through the owner with every row in memory, which adds new columns.
Result<std::vector<uint64_t>> write_typed_columns(const std::filesystem::path& path, TypedColumnBatch columns,
                                                  Durability durability);

// Appends whole columns in stored form (typed_insert.h) and answers the
// rows' ids: one new row group when the table has stored rows and the batch
// names exactly its columns in kinds its row groups hold, else through the
// owner with every row in memory, which adds new columns. Only for tables
// whose rows need nothing else kept or checked (no constraints, derived
// vector columns, secondary or full-text indexes), which the caller has made
// sure of under the table's exclusive file lock.
Result<std::vector<uint64_t>> store_stored_columns_locked(const std::filesystem::path& path, StoredColumns columns,
                                                          Durability durability);

// After a write's single counter increment: the owner the write went through
// stays current for the next write (restamp_table_owner). For writers whose own deferral scope
// encloses write_typed_columns, whose stamp then saw the old counter.
void stamp_kept_writer(const std::filesystem::path& path);

bool column_sets_equal(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b);

// The bitmap becomes ceil(n/8) bytes with exactly bits 0 to n-1 set.
void set_all_null_bits(std::vector<uint8_t>& bitmap, uint64_t n);

}  // namespace zarn::storage
