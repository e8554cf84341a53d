// Reads of one row by its `_id` into a one-row Arrow record batch, with its
// pending cell updates applied. None when the table holds no live row with
// the id: a row soft-deleted or deleted in its row group is not found, and a
// row still waiting in the pending-row log is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace arrow {
class Array;
class DataType;
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

using OneRowBatch = std::optional<std::shared_ptr<arrow::RecordBatch>>;

// "_id" (Int64) and every column of the row.
Result<OneRowBatch> read_rows_by_ids(TableStorage& storage, uint64_t id);

// As read_rows_by_ids for a row held in memory or stored in the table file;
// none for any other (a row of the pending-row log is found only by the
// merged read of the whole table, which the caller does once for all such
// ids). Not guarded against a save moving rows: the caller reads under
// `row_moves.read_stable`.
Result<OneRowBatch> read_held_or_stored_row_by_id(TableStorage& storage, uint64_t id);

// The listed columns of the row ("_id" allowed; names the table lacks are
// left out). The list ["_id"] answers the id only when the row exists; an
// empty list gives an empty batch.
Result<OneRowBatch> read_row_projected_by_id(TableStorage& storage, uint64_t id,
                                             const std::vector<std::string>& names);

// A one-row array holding one NULL of the type's read form: booleans,
// 64-bit integers, 64-bit floats, and UTF-8 text for every other type.
std::pair<std::shared_ptr<arrow::DataType>, std::shared_ptr<arrow::Array>> single_null_array(DataType type);

}  // namespace zarn::storage
