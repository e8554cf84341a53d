// Vector search through the storage front door: the nearest rows of a
// table's vector column (storage/reads/vector_search.h), found through the
// table's open object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/api/table.h"
#include "storage/reads/vector_search.h"

namespace zarn::storage {

// table_vector_topk of the table; the open's error when it cannot be opened.
Result<std::vector<std::vector<VectorMatch>>> vector_topk(Table& table, const std::string& column,
                                                          std::span<const compute::PreparedQuery> queries,
                                                          uint64_t k);
// table_vector_rescore of the table; the open's error as above.
Result<std::vector<VectorMatch>> vector_rescore(Table& table, const std::string& source,
                                                const std::string& accelerator,
                                                const compute::PreparedQuery& query, uint64_t k,
                                                uint64_t candidate_k);

}  // namespace zarn::storage
