// The storage engine's write of a column batch: whole columns as ColumnData
// under their names, with optional per-row null flags. The quantized vector
// columns the table derives from a float vector column are computed here from
// the batch's source column, so the caller may not give them. The batch then
// goes the way of the engine's column-wise row write: one row group appended
// straight to the file when it names exactly the table's columns, else the
// general path, which adds new columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

using NamedColumns = std::vector<std::pair<std::string, ColumnData>>;
// Per column name: true marks the row's value NULL. May name any column.
using NullFlags = std::unordered_map<std::string, std::vector<bool>>;

// Appends the batch and answers the ids of its rows. Every column must hold
// the same number of rows (invalid input "column '{}' has {} rows, expected
// {}") and be named once ("column '{}' is given twice"); a batch without rows
// changes nothing. Dictionary-encoded strings are stored as their text (a
// code naming no entry is invalid input "column '{}' has dictionary code {}
// past its {} entries"; code 0 is NULL).
//
// Derived quantized columns, checked before anything is written: invalid
// input "quantized vector column '{}' is system-maintained and cannot be
// written directly", "write must include source vector column '{}' required
// by '{}'", "source vector column '{}' is not a vector"; invalid data
// "quantized vector derivation target '{}' is missing from schema", "column
// '{}' has no vector codec", "source vector column '{}' has invalid row
// width". A NULL source row gives a NULL derived row.
//
// Takes the table's exclusive file lock and the path's in-process write lock
// itself, so the caller holds neither; moves the table's change counter once.
Result<std::vector<uint64_t>> store_columnar_rows(const std::filesystem::path& path, NamedColumns columns,
                                                  NullFlags nulls, Durability durability);

// Checks the quantized columns the table at `path` derives from a float
// vector column against a column-wise batch and adds them to it: the
// source's rows (float32 bytes, encoded with the target's codec when
// written) and its NULL flags. A source given only as NULLs, in any list,
// derives NULLs. Errors as listed for store_columnar_rows; the shape checks
// of a ColumnData source run when `given` holds the batch's columns.
Status derive_quantized_columns(const std::filesystem::path& path, TypedColumnBatch& b, Durability durability,
                                const NamedColumns* given = nullptr);

// n byte strings: row i is data[offsets[i] .. offsets[i + 1]], where an offset
// at a position past the list counts as 0 and the last offset's row ends at
// the end of the data; a row ending before its start or past the data is
// empty.
std::vector<std::vector<uint8_t>> split_offsets_to_rows(std::span<const uint64_t> offsets,
                                                        std::span<const uint8_t> data, uint64_t n);

}  // namespace zarn::storage
