// The k nearest rows of a table's vector column for one or several queries.
// Rows held in memory, in the pending-row log and in the file are all
// searched, and rows with pending deletes are not. The mapped road scores
// the file's rows where they lie and takes ids from the row groups
// themselves; whatever it cannot read that way goes to the merged read, whose
// ids come from the same read, so a pending delete can never shift them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "compute/vector_topk.h"
#include "storage/file/mmap_scan/vector_scan.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

class TableStorage;

struct VectorMatch {
  int64_t id = 0;
  float distance = 0.0f;
  uint64_t order = 0;  // ascends with the row's place in table order
};

// For each query, in query order, at most k matches nearest first (ties to
// the earlier row in table order). Every query must have the same length.
// Errors: the merged read's; invalid input "column '{}' not found",
// "column '{}' is not a vector column" and "topk_distance: query dimension {}
// does not match column dimension {}".
Result<std::vector<std::vector<VectorMatch>>> table_vector_topk(TableStorage& table, const std::string& column,
                                                                std::span<const compute::PreparedQuery> queries,
                                                                uint64_t k);

// The mapped road alone: stored rows scored in the map (deletion vectors and
// pending deletes passed over), the rows of the pending-row log and the rows
// held in memory. The same answer as merged_vector_topk. Not applicable: a
// pending cell update of the column, queries of several lengths or metrics,
// rows in the log alone, and whatever the mapped scans (vector_scan.h) do
// not read.
FastPath<std::vector<std::vector<VectorMatch>>> mapped_vector_topk(TableStorage& table, const std::string& column,
                                                                   std::span<const compute::PreparedQuery> queries,
                                                                   uint64_t k,
                                                                   CodeRows scoring = CodeRows::FromCodes);

// The merged road alone: every row through the general read.
Result<std::vector<std::vector<VectorMatch>>> merged_vector_topk(TableStorage& table, const std::string& column,
                                                                 std::span<const compute::PreparedQuery> queries,
                                                                 uint64_t k);

// The same search over the rows of a batch holding `column` and "_id" (a
// match's id is its row index when the batch has no Int64 "_id"). Errors as
// merged_vector_topk's.
Result<std::vector<std::vector<VectorMatch>>> batch_vector_topk(const arrow::RecordBatch& batch,
                                                                const std::string& column,
                                                                std::span<const compute::PreparedQuery> queries,
                                                                uint64_t k);

// The k nearest rows found by taking candidate_k candidates from the
// quantized accelerator column derived from `source` and ranking them again
// by their exact `source` vectors. The candidates come from the mapped scan
// (rows decoded, so that they are the merged road's) and only their source
// vectors are read; the merged road answers what the mapped scan declines.
// Errors (invalid input): the accelerator is no registered derivation of
// `source` with codec version 1, the table holds pending writes ("quantized
// rescore requires pending writes to be flushed"), a column is no
// fixed-size vector or has another dimension.
Result<std::vector<VectorMatch>> table_vector_rescore(TableStorage& table, const std::string& source,
                                                      const std::string& accelerator,
                                                      const compute::PreparedQuery& query, uint64_t k,
                                                      uint64_t candidate_k);

// The rescore through the merged read alone (candidates ranked over every
// decoded accelerator row); the checks of table_vector_rescore are the
// caller's.
Result<std::vector<VectorMatch>> merged_vector_rescore(TableStorage& table, const std::string& source,
                                                       const std::string& accelerator,
                                                       const compute::PreparedQuery& query, uint64_t k,
                                                       uint64_t candidate_k);

}  // namespace zarn::storage
