// Reads of the rows whose string column equals a literal exactly, with the
// pending rows and cell updates merged in, as projected Arrow batches.
#pragma once

#include <string_view>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"

namespace zarn::storage {

// The rows whose column equals the bytes of `value`, "_id" first when wanted
// (no projection, or one naming "_id"), then the projected columns (every
// column without a projection). Not found "Filter column: {}"; invalid input
// "column '{}' is not a string column".
Result<BatchPtr> read_string_predicate_to_arrow(TableStorage& storage, const ColumnNames& projection,
                                                std::string_view column, std::string_view value);

// The named columns the batch has (exact names; others skipped), in the
// projection's order, fields unchanged; the batch itself without a
// projection. Invalid data when no named column exists.
Result<BatchPtr> project_batch_columns(BatchPtr batch, const ColumnNames& projection);

}  // namespace zarn::storage
