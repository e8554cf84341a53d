// Top-k over Arrow vector columns: a fixed-size list of float32 (the vector
// column type every table read gives) or a Binary array of raw little-endian
// float32 blobs. Hit rows are 0-based element positions in the array given.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "compute/vector_topk.h"

namespace arrow {
class Array;
class BinaryArray;
class FixedSizeListArray;
}  // namespace arrow

namespace zarn::compute {

// Null elements and blobs that are not 4 * |query| bytes long are skipped.
std::vector<TopkHit> binary_column_topk(const arrow::BinaryArray& array, const PreparedQuery& query, uint64_t k);

// Rows of |query| values each; the caller checks that the list size equals
// the query's length. Invalid input "FixedSizeList child must be Float32Array"
// for another child type.
Result<std::vector<TopkHit>> fixed_list_topk(const arrow::FixedSizeListArray& array, const PreparedQuery& query,
                                             uint64_t k);

// The column's vector dimension as the searches see it: the list size, or
// the first non-null blob's length / 4; nothing when the column holds no
// vector to tell (all null, or not a vector column).
std::optional<uint64_t> vector_column_dimension(const arrow::Array& column);

}  // namespace zarn::compute
