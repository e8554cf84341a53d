/*
 * Opens the table's object and hands the search to the storage reads, either as a top-k for a
 * batch of queries or as a rescore of one query with a source and an accelerator. An open that
 * fails returns its error before any search starts.
 */
#include "storage/api/vectors.h"

#include "storage/table/table_storage.h"

namespace zarn::storage {

Result<std::vector<std::vector<VectorMatch>>> vector_topk(Table& table, const std::string& column,
                                                          std::span<const compute::PreparedQuery> queries,
                                                          uint64_t k) {
  ZARN_ASSIGN_OR_RETURN(auto object, table.open());
  return table_vector_topk(*object, column, queries, k);
}

Result<std::vector<VectorMatch>> vector_rescore(Table& table, const std::string& source,
                                                const std::string& accelerator,
                                                const compute::PreparedQuery& query, uint64_t k,
                                                uint64_t candidate_k) {
  ZARN_ASSIGN_OR_RETURN(auto object, table.open());
  return table_vector_rescore(*object, source, accelerator, query, k, candidate_k);
}

}  // namespace zarn::storage
