// Reads of the first rows of a table (a row limit with no filter, offset or
// order) touching as little of it as possible: the head of the first row
// group through the page cache, else the mapped reader, else the rows held
// in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

class OnDemandStorage;

// The first `limit` live rows of the named columns (every schema column
// without a list; "_id" and unknown names dropped), "_id" first when asked.
Result<std::shared_ptr<arrow::RecordBatch>> read_columns_limited(OnDemandStorage& t,
                                                                 const std::optional<std::vector<std::string>>& columns,
                                                                 bool include_id, uint64_t limit);

// The head rows of the first row group for the schema positions, read
// through the page cache. Not applicable unless the footer is cached, the
// first group holds rows, none deleted, is uncompressed with encoded chunks
// and a chunk index, covers the limit (or is the only group), and every
// column's chunk has a head reader (plain booleans, numbers, strings and
// dictionary strings; run-length and bit-packed integers). The columns come
// out as the mapped read gives them: the same Arrow types (uint64, dates and
// timestamps included) and nullable fields.
FastPath<std::shared_ptr<arrow::RecordBatch>> read_head_rows(OnDemandStorage& t, std::span<const size_t> positions,
                                                             bool include_id, uint64_t limit);

}  // namespace zarn::storage
