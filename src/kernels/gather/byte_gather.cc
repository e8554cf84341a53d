/*
 * Copies the chosen rows of a string or binary array into a new array of the same type. The public
 * overloads go through a switch on the type id that picks 32-bit or 64-bit offsets. Two parallel
 * passes over the same stretches do the work: the first counts bytes, a running sum turns the
 * counts into write positions, and the second fills the buffers. The second pass needs that sum
 * finished, since each stretch writes only from its own start.
 */
#include "kernels/gather/byte_gather.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/util/bit_util.h>

#include "common/memory.h"
#include "common/tasks/parallel.h"

namespace zarn::kernels {

namespace {

constexpr int64_t kGatherStretch = int64_t{1} << 14;  // a multiple of 8: whole validity bytes

template <class ArrayT, class Row>
Result<std::shared_ptr<arrow::Array>> gather_typed(const ArrayT& a, std::span<const Row> rows) {
  using Offset = typename ArrayT::offset_type;
  const auto n = static_cast<int64_t>(rows.size());
  const Row* const pos = rows.data();
  // These offsets already include the array's slice offset, as IsValid does, so row numbers count
  // from the start of the slice.
  const Offset* const off = a.raw_value_offsets();
  const uint8_t* const data = a.raw_data();
  const bool nulls = a.null_count() > 0;
  // Rounds up: 20000 rows make two stretches, 0 to 16384 and 16384 to 20000; no rows make none.
  const auto stretches = static_cast<size_t>((n + kGatherStretch - 1) / kGatherStretch);
  auto rows_of = [&](size_t k) {
    const int64_t from = static_cast<int64_t>(k) * kGatherStretch;
    return std::pair<int64_t, int64_t>(from, std::min(n, from + kGatherStretch));
  };
  // Each stretch's bytes, then where each starts.
  std::vector<int64_t> start(stretches + 1, 0);
  parallel::for_each(stretches, [&](size_t k) {
    const auto [from, to] = rows_of(k);
    int64_t bytes = 0;
    for (int64_t i = from; i < to; ++i)
      if (!nulls || a.IsValid(pos[i])) bytes += off[pos[i] + 1] - off[pos[i]];
    start[k + 1] = bytes;
  });
  // Byte counts of 5 and 3, stored as {0, 5, 3}, become {0, 5, 8}: each stretch's start, then the
  // total.
  for (size_t k = 0; k < stretches; ++k) start[k + 1] += start[k];
  // A null pointer here is a successful result. Past this check every position fits Offset, so the
  // narrowing casts below lose nothing.
  if (start[stretches] > std::numeric_limits<Offset>::max()) return std::shared_ptr<arrow::Array>();
  auto offsets = arrow::AllocateBuffer((n + 1) * static_cast<int64_t>(sizeof(Offset)), memory::arrow_pool());
  auto values = arrow::AllocateBuffer(start[stretches], memory::arrow_pool());
  auto validity = arrow::AllocateBuffer(nulls ? arrow::bit_util::BytesForBits(n) : 0, memory::arrow_pool());
  if (!offsets.ok() || !values.ok() || !validity.ok()) return Error(ErrorKind::OutOfMemory, "no memory for a gathered text column");
  auto* const to_offset = reinterpret_cast<Offset*>((*offsets)->mutable_data());
  uint8_t* const to_data = (*values)->mutable_data();
  uint8_t* const to_valid = nulls ? (*validity)->mutable_data() : nullptr;
  std::vector<int64_t> null_rows(stretches, 0);
  parallel::for_each(stretches, [&](size_t k) {
    const auto [from, to] = rows_of(k);
    auto at = static_cast<Offset>(start[k]);
    // The buffer arrives uninitialised and only valid rows set their bit, so NULL rows rely on
    // this clearing.
    if (nulls) std::memset(to_valid + from / 8, 0, static_cast<size_t>(arrow::bit_util::BytesForBits(to - from)));
    for (int64_t i = from; i < to; ++i) {
      to_offset[i] = at;
      // A NULL row leaves `at` unmoved, giving it zero length.
      if (nulls && !a.IsValid(pos[i])) {
        ++null_rows[k];
        continue;
      }
      if (nulls) arrow::bit_util::SetBit(to_valid, i);
      const Offset length = off[pos[i] + 1] - off[pos[i]];
      std::memcpy(to_data + at, data + off[pos[i]], static_cast<size_t>(length));
      at += length;
    }
  });
  to_offset[n] = static_cast<Offset>(start[stretches]);
  int64_t null_count = 0;
  for (int64_t c : null_rows) null_count += c;
  std::shared_ptr<arrow::Buffer> valid_buffer;
  // If no chosen row was NULL, the bitmap is dropped.
  if (null_count > 0) valid_buffer = std::move(*validity);
  return arrow::MakeArray(arrow::ArrayData::Make(a.type(), n,
                                                 {std::move(valid_buffer), std::move(*offsets), std::move(*values)},
                                                 null_count));
}

template <class Row>
Result<std::shared_ptr<arrow::Array>> gather_any(const arrow::Array& array, std::span<const Row> rows) {
  switch (array.type_id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return gather_typed(static_cast<const arrow::BinaryArray&>(array), rows);
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return gather_typed(static_cast<const arrow::LargeBinaryArray&>(array), rows);
    default:
      return std::shared_ptr<arrow::Array>();
  }
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> gather_bytes(const arrow::Array& array, std::span<const uint32_t> rows) {
  return gather_any(array, rows);
}

Result<std::shared_ptr<arrow::Array>> gather_bytes(const arrow::Array& array, std::span<const int64_t> rows) {
  return gather_any(array, rows);
}

}  // namespace zarn::kernels
