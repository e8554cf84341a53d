// Nearest-vector search over the rows stored in a table file, scored straight
// from the mapped row groups (or over the rows held in memory, from their
// column buffers, or the rows of the pending-row log, which hold no vector):
// float32 rows where they lie, float16 and quantized rows scored from their
// codes or decoded a block at a time into a scratch buffer, Binary rows of
// raw float32 blobs copied out (NULL rows and blobs of another length passed
// over, as the merged read's search does), blocks spread over the
// data-parallel pool. No column is materialised and no Arrow
// array is built. Rows that the groups' deletion vectors or a given id set
// delete are passed over; every other stored row is scored from its stored
// payload (a NULL row holds the zero vector's), as the merged read gives it.
// One exception when rows are scored from their codes: Bit1 rows under L2
// and L2Squared from dimension 64 are ranked exactly only among the rows of
// smallest Hamming distance to the query (compute/code_scoring.h), each
// scan task keeping max(64, 8k) of them per query; the distances reported
// are exact, the rows found may miss a nearer row the prefilter passed over.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "compute/vector_topk.h"
#include "storage/cell_updates/row_id_set.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// How rows of a half-float or quantized column are scored: from their codes
// (the decoded rows' values up to rounding), or decoded to float32 first,
// exactly as the merged read's search scores them.
enum class CodeRows : uint8_t { FromCodes, Decoded };

// One hit list per query, each hit's row being its row position in the
// file (deleted rows counted), and the `_id` of every hit's row.
struct StoredVectorHits {
  std::vector<std::vector<compute::TopkHit>> lists;  // ranking values, not yet finished
  std::vector<std::pair<uint64_t, uint64_t>> ids;    // (row position, _id), ascending positions
  uint64_t positions = 0;                            // rows stored, deleted ones included
};

// The k best stored rows per query (queries share one metric and length),
// unfinished: hit lists hold ranking values, in (key, position) order.
// Not applicable: no version-4 footer or open file; a column the footer
// lacks or of another kind than float32, float16 and quantized vectors and
// Binary; a Binary column whose first live non-NULL blob is not a vector of
// the query's length (the merged read's dimension error); a
// group that lacks the column, whose chunk is not plain, holds another
// number of rows or another dimension than the query's, or whose deletion
// vector disagrees with its deleted count; a payload that does not decode.
// Errors: the footer's, the map's and the groups' ("RG extends past EOF",
// ...); invalid data "vector block length overflow".
FastPath<StoredVectorHits> mmap_vector_topk(OnDemandStorage& t, const std::string& column,
                                            std::span<const compute::PreparedQuery> queries, uint64_t k,
                                            const RowIdSet& skip_ids, CodeRows scoring = CodeRows::FromCodes);

// The same search over the rows held in memory (`ids` order, the deleted-row
// bitmap honoured, rows past a column's stored vectors read as zero
// vectors), positions counted from `first_position`; the result's
// `positions` is the number of rows in memory. Not applicable: a column the
// object's schema lacks, of another kind or another dimension; a payload
// that does not decode.
FastPath<StoredVectorHits> memory_vector_topk(OnDemandStorage& t, const std::string& column,
                                              std::span<const compute::PreparedQuery> queries, uint64_t k,
                                              const RowIdSet& skip_ids, uint64_t first_position,
                                              CodeRows scoring = CodeRows::FromCodes);

// The same search over the rows of the pending-row log with these ids (log
// order), positions counted from `first_position`. The log holds no vector
// value, so each row reads as the merged read gives it: a zero vector, or a
// NULL Binary row that is passed over. Not applicable: a column the
// object's schema lacks or that holds no vectors.
FastPath<StoredVectorHits> logged_vector_topk(OnDemandStorage& t, const std::string& column,
                                              std::span<const compute::PreparedQuery> queries, uint64_t k,
                                              const RowIdSet& skip_ids, uint64_t first_position,
                                              const std::vector<uint64_t>& ids, CodeRows scoring = CodeRows::FromCodes);

}  // namespace zarn::storage
