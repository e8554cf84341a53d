// Overlays a table's pending changes on Arrow record batches read from the
// table file: rows pending deletion disappear and cells with a pending update
// show the new value, converted to the column's type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "storage/cell_updates/delta_store.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

// `row_ids` holds the `_id` of each batch row, in row order. Numeric, date,
// timestamp, binary, text and Boolean columns and vector columns (fixed-size
// lists of float32) show pending values; a
// dictionary column of strings for which some pending update anywhere in the
// store names the column (ignoring ASCII case) becomes plain Utf8 and shows
// them too; other columns are only filtered. The batch comes back unchanged when the store is
// empty, the batch has no rows, or the id count differs from the row count.
// Errors (invalid data): "expected dictionary array", "expected string
// dictionary values", Arrow failures with their text.
Result<std::shared_ptr<arrow::RecordBatch>> apply_delta_to_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const DeltaStore& store, std::span<const uint64_t> row_ids);

// The merge of a scanned batch that carries its ids in an Int64 "_id"
// column (a null id counts as 0): merged only when one of its rows is touched
// by the store (which may be absent). The "_id" column is then removed unless
// `keep_row_id`.
Result<std::shared_ptr<arrow::RecordBatch>> merge_scanned_batch(
    const DeltaStore* store, bool keep_row_id, const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace zarn::storage
