// Vector functions over vectors stored as packed float32 bytes (Binary),
// fixed-size lists of float32 or vector text: VECTOR_DIM, VECTOR_NORM,
// VECTOR_TO_STRING and the distance functions. An unusable row gives NULL.
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

enum class DistanceMetric : uint8_t {
  L2, L2Squared, L1, LInf, InnerProduct, NegInnerProduct, CosineSimilarity, CosineDistance,
};

Result<ArrayPtr> fn_vector_dim(const FunctionCall& call);
Result<ArrayPtr> fn_vector_norm(const FunctionCall& call);
Result<ArrayPtr> fn_vector_to_string(const FunctionCall& call);
Result<ArrayPtr> fn_vector_distance(const FunctionCall& call);

// The metric of a distance function name (upper case); nothing for others.
std::optional<DistanceMetric> distance_metric_of(std::string_view name);
float vector_distance(DistanceMetric m, const float* a, const float* q, size_t n);

}  // namespace zarn::query
