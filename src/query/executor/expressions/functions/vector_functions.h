// Vector functions over vectors stored as packed float32 bytes (Binary),
// fixed-size lists of float32 or vector text: VECTOR_DIM, VECTOR_NORM,
// VECTOR_TO_STRING and the distance functions. An unusable row gives NULL.
#pragma once

#include "compute/vector_ops.h"
#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

using compute::DistanceMetric;

Result<ArrayPtr> fn_vector_dim(const FunctionCall& call);
Result<ArrayPtr> fn_vector_norm(const FunctionCall& call);
Result<ArrayPtr> fn_vector_to_string(const FunctionCall& call);
Result<ArrayPtr> fn_vector_distance(const FunctionCall& call);

// The float32 values of vector text "[1, 2.5]" as the distance functions
// read a text query; none when they would refuse it.
std::optional<std::vector<float>> vector_text_floats(std::string_view text);

// The metric of a distance function name (upper case); nothing for others.
std::optional<DistanceMetric> distance_metric_of(std::string_view name);
// The metric's plain value with the searches' kernels, so that SQL ranks
// rows as the vector searches do.
float vector_distance(DistanceMetric m, const float* a, const float* q, size_t n);

}  // namespace zarn::query
