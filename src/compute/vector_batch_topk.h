// Several queries of one dimension against the same float32 rows in one
// call, one top-k list per query. 2 to 32 queries share one pass over the
// rows (each block of 16 row values is multiplied with every query while it
// is loaded, squared L2 taken from the shared dot product and both norms);
// otherwise each query runs the single-query search, parallel over rows, or
// the queries are spread over the pool when they outnumber its threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compute/vector_topk.h"

namespace zarn::compute {

inline constexpr uint64_t kMaxFusedQueries = 32;

// Requires nq >= 1, d >= 1 and nq * d values in `queries`. nq empty lists
// when n or k is 0. The fused pass sums in another order than the single
// search, so its values may differ in the last bits (never negative for the
// L2 metrics; a NaN row norm gives similarity 0).
std::vector<std::vector<TopkHit>> f32_rows_batch_topk(std::span<const float> data, uint64_t n, uint64_t d,
                                                      std::span<const float> queries, uint64_t nq, uint64_t k,
                                                      DistanceMetric metric);

// Scores n rows of d values (row r at rows + r * d) against every query,
// inserting row r into lists[q] under positions[r]; positions ascend. The
// values are those of the searches above for the same number of queries:
// fused for 2 to kMaxFusedQueries, each query's ranking_value otherwise.
// Queries share one metric and have d values each.
void score_rows(const float* rows, uint64_t n, uint64_t d, std::span<const PreparedQuery> queries,
                std::span<const uint64_t> positions, std::span<HitList> lists,
                const F32Kernels& kernels = active_kernels());

}  // namespace zarn::compute
