/*
 * Builds the error that the chunk readers share.
 */
#include "kernels/aggregates/group_values.h"

namespace zarn::storage {

// Also answered when a chunk decodes to an unexpected form.
Error short_chunk_error() { return invalid_data("RG column chunk shorter than its group"); }

}  // namespace zarn::storage
