/*
 * Converts vector data to Arrow fixed-size lists and filters entry lists by a bitmap. Both byte
 * decoders widen their input into one flat float vector and pass it to vector_values_to_arrow,
 * which alone builds the array, so the Arrow type does not depend on the stored form.
 */
#include "storage/table/vector_output.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>

#include "common/memory.h"
#include "compute/vector_quantization.h"
#include "storage/file/write/typed_insert.h"

namespace zarn::storage {

std::shared_ptr<arrow::Array> vector_values_to_arrow(std::vector<float> values, uint32_t d) {
  const uint64_t rows = d == 0 ? 0 : values.size() / d;
  // The child must hold exactly rows * d values: 10 floats with d = 4 make 2 rows and are cut to
  // 8.
  values.resize(rows * d);
  auto child_data = arrow::Buffer::FromVector(std::move(values));
  auto child = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::float32(), static_cast<int64_t>(rows * d), {nullptr, std::move(child_data)}, 0));
  auto type = arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), static_cast<int32_t>(d));
  return std::make_shared<arrow::FixedSizeListArray>(type, static_cast<int64_t>(rows), std::move(child));
}

std::shared_ptr<arrow::Array> f16_vectors_to_arrow(std::span<const uint8_t> bytes, uint32_t d) {
  std::vector<float> values(bytes.size() / 2);
  for (size_t i = 0; i < values.size(); ++i) {
    uint16_t h;
    // Copied bytewise because the span need not be aligned for a uint16_t.
    std::memcpy(&h, bytes.data() + 2 * i, 2);
    values[i] = compute::f16_to_f32(h);
  }
  return vector_values_to_arrow(std::move(values), d);
}

Result<std::shared_ptr<arrow::Array>> decode_vectors_to_arrow(std::span<const uint8_t> bytes, uint32_t d,
                                                              VectorCodec codec) {
  if (d == 0) return vector_values_to_arrow({}, 0);
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(static_cast<uint8_t>(codec), d));
  // Guards the division below.
  if (width == 0) return invalid_data("vector payload width is zero");
  const uint64_t rows = bytes.size() / width;
  std::vector<float> values(rows * d);
  // Row r decodes into its own d floats starting at r * d; the first payload that fails ends the
  // whole call.
  for (uint64_t r = 0; r < rows; ++r)
    ZARN_TRY(compute::decode_vector_payload(codec, bytes.subspan(r * width, width), d,
                                            std::span<float>(values.data() + r * d, d)));
  return vector_values_to_arrow(std::move(values), d);
}

std::vector<uint64_t> remove_flagged_entries(std::vector<uint64_t> entries, std::span<const uint8_t> bitmap,
                                             uint64_t a, uint64_t k) {
  auto flagged = [&](uint64_t j) {
    // Bits count from the lowest of each byte: a = 5, j = 4 gives bit 9, which is bit 1 of byte 1.
    const uint64_t bit = a + j;
    return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
  };
  // Entries at position k or later are kept without consulting the bitmap.
  const uint64_t n = std::min<uint64_t>(entries.size(), k);
  std::vector<uint64_t> kept;
  bool any = false;
  for (uint64_t j = 0; j < entries.size(); ++j) {
    if (j < n && flagged(j)) {
      any = true;
      continue;
    }
    kept.push_back(entries[j]);
  }
  return any ? kept : entries;
}

}  // namespace zarn::storage
