// Vector columns as every table read hands them out: a fixed-size list of
// 32-bit floats (item field "item", not nullable; no null bitmap on the
// list), converted from plain floats, stored half floats or any codec's
// payloads; and the small helpers the merging reader shares.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_types.h"

namespace arrow {
class Array;
}

namespace zarn::storage {

// floor(len / d) rows of d values; a trailing partial row is dropped, and
// d = 0 gives no rows.
std::shared_ptr<arrow::Array> vector_values_to_arrow(std::vector<float> values, uint32_t d);

// Little-endian half floats (a trailing odd byte is ignored), converted
// exactly, as rows of d.
std::shared_ptr<arrow::Array> f16_vectors_to_arrow(std::span<const uint8_t> bytes, uint32_t d);

// One row per whole payload of the codec's width for d; a shorter tail is
// ignored. A width the codec cannot give for d, or a payload that does not
// decode, is an invalid-data error (a validated table never has one).
Result<std::shared_ptr<arrow::Array>> decode_vectors_to_arrow(std::span<const uint8_t> bytes, uint32_t d,
                                                              VectorCodec codec);

// The list without entry j (j < min(size, k)) whose bit a + j is set in the
// bitmap; bits past the bitmap are clear.
std::vector<uint64_t> remove_flagged_entries(std::vector<uint64_t> entries, std::span<const uint8_t> bitmap,
                                             uint64_t a, uint64_t k);

}  // namespace zarn::storage
