// Table rows as index row values: the cell of an Arrow array as a Value, and
// the walk over a batch that hands each row's id and values to a visitor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/index/index_manager.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

// The cell as a Value of the matching kind (text and bytes copied,
// dictionary-encoded cells resolved through their dictionary, timestamps and
// dates as their stored integers); Null for a null slot and for kinds that
// are never indexed (lists, vectors).
data::Value arrow_value_at(const arrow::Array& array, int64_t row);

// Calls `visit` for every row of the batch with its "_id" (a signed id taken
// by its bit pattern) and the values of those `columns` the batch has. A
// batch without a 64-bit integer "_id" column is invalid data; rows whose id
// is null are passed over.
Status visit_batch_rows(const arrow::RecordBatch& batch, const std::vector<std::string>& columns,
                        const IndexRowVisitor& visit);

}  // namespace zarn::storage
