// The quantized vector columns a column-wise row write (store_rows_locked)
// derives from a float vector column: the caller never gives them, the
// engine computes them from the batch's source column.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"

namespace zarn::storage {

// Checks the quantized columns the table at `path` derives from a float
// vector column against a column-wise batch and adds them to it: the
// source's rows (float32 bytes, encoded with the target's codec when
// written) and its NULL flags. A source given only as NULLs, in any list,
// derives NULLs; a NULL source row gives a NULL derived row. Checked before
// anything is written: invalid input "quantized vector column '{}' is
// system-maintained and cannot be written directly", "write must include
// source vector column '{}' required by '{}'", "source vector column '{}' is
// not a vector"; invalid data "quantized vector derivation target '{}' is
// missing from schema", "column '{}' has no vector codec".
Status derive_quantized_columns(const std::filesystem::path& path, TypedColumnBatch& b, Durability durability);

}  // namespace zarn::storage
