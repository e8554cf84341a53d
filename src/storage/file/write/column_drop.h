// Rewriting a table file so that its columns match the table object's
// schema: columns dropped from the schema are left out, and quantized vector
// columns that the schema derives from a float vector column are computed
// from the stored source vectors. Only the row groups are read: rows their
// deletion vectors mark are left out, while the pending-row log, the pending
// cell updates and the in-memory deleted-row bitmap are not consulted.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Rewrites the file when its column list or vector derivations differ from
// the schema's; does nothing otherwise. Errors (invalid data): "rewrite_v4_
// drop_columns requires a V4 base file", "V4 footer missing", "stored vector
// source '{}' is missing from the original schema", "new physical column
// '{}' is not a stored vector derivation", the derived-cell errors of
// derive_vector_cell; not connected "File not open"; and those of reading,
// writing and renaming. Until the rename the table file is unchanged.
Status rewrite_drop_columns(OnDemandStorage& t);

// Computes the derived column `target` from its float vector column `source`
// for every row held in memory (the rows of an in-memory table, or of a
// table object that holds its rows): a NULL source row gives a NULL row.
// Errors: invalid data when either column is not in the schema, and those
// of derive_vector_cell.
Status derive_held_rows(OnDemandStorage& t, const std::string& source, const std::string& target);

// Appends row `row` of the float vector column `source` to the Float16List
// or QuantizedList `target`, converted (half precision by truncation toward
// zero, or the target's codec); a null source cell appends a default row
// (none while neither column knows its dimension).
// Errors (invalid data): "derived vector source has zero dimension" (for a
// non-NULL row),
// "derived vector target has an invalid storage type", "derived Float32 /
// Float16 / BFloat16 source row is truncated", and those of the codecs.
Status derive_vector_cell(ColumnData& target, const ColumnData& source, uint64_t row, bool is_null);

}  // namespace zarn::storage
