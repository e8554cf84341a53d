#include "storage/file/mmap_scan/mapped_text.h"

#include <emmintrin.h>

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "storage/file/format/utf8_text.h"
#include "storage/file/io/file_access.h"

namespace zarn::storage {

namespace {

constexpr uint8_t kPlainEncoding = 0;
// Data at or past this length reads as large text, a type of its own.
constexpr uint64_t kInt32Offsets = uint64_t{1} << 31;

// Bytes of the mapping, keeping it mapped while Arrow holds them.
class MappedBuffer final : public arrow::Buffer {
 public:
  MappedBuffer(const uint8_t* data, uint64_t size, std::shared_ptr<const MappedFile> map)
      : arrow::Buffer(data, static_cast<int64_t>(size)), map_(std::move(map)) {}

 private:
  std::shared_ptr<const MappedFile> map_;
};

// Whether the `count` stored offsets at `at` never decrease, four at a time
// against their neighbours: the one pass over the offsets a chunk gets.
// With `out`, each is also written there less `base`.
bool offsets_rise(const uint8_t* at, uint64_t count, uint32_t base, int32_t* out) {
  const __m128i flip = _mm_set1_epi32(INT32_MIN);  // unsigned order as signed
  const __m128i minus = _mm_set1_epi32(static_cast<int32_t>(base));
  __m128i fall = _mm_setzero_si128();
  uint64_t i = 0;
  for (; i + 5 <= count; i += 4) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * i + 4));
    fall = _mm_or_si128(fall, _mm_cmplt_epi32(_mm_xor_si128(next, flip), _mm_xor_si128(here, flip)));
    if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi32(here, minus));
  }
  bool rising = _mm_movemask_epi8(fall) == 0;
  for (; i < count; ++i) {
    const uint32_t here = load_le<uint32_t>(at + 4 * i);
    if (i + 1 < count) rising &= here <= load_le<uint32_t>(at + 4 * i + 4);
    if (out) out[i] = static_cast<int32_t>(here - base);
  }
  return rising;
}

// Every text of rows [0, rows) is valid UTF-8: the bytes as a whole are,
// and no row starts inside a character (so none ends inside one either).
bool texts_valid_utf8(const uint8_t* offsets, uint64_t rows, const uint8_t* data, uint64_t begin, uint64_t end) {
  if (!is_valid_utf8(data + begin, end - begin)) return false;
  for (uint64_t r = 1; r < rows; ++r) {
    const uint32_t start = load_le<uint32_t>(offsets + 4 * r);
    if (start < end && (data[start] & 0xC0) == 0x80) return false;
  }
  return true;
}

// The validity of rows [0, rows) from a stored NULL bitmap (a set bit is
// NULL; bits past its end are clear), and the NULL count.
Result<std::pair<std::shared_ptr<arrow::Buffer>, int64_t>> validity_of(Bytes null_bitmap, uint64_t rows) {
  const uint64_t bytes = (rows + 7) / 8;
  const uint64_t held = std::min<uint64_t>(bytes, null_bitmap.size());
  auto bits_at = [&](uint64_t b) -> uint8_t {  // the rows' bits of byte b
    if (b >= held) return 0;
    if (b == bytes - 1 && rows % 8) return null_bitmap[b] & static_cast<uint8_t>((1u << (rows % 8)) - 1);
    return null_bitmap[b];
  };
  // Every byte but the last holds eight rows' bits.
  const uint64_t whole = std::min(held, bytes - 1);
  // Most columns hold no NULL: one pass that only looks for a set bit.
  uint8_t any = bits_at(bytes - 1);
  for (uint64_t b = 0; b < whole; ++b) any |= null_bitmap[b];
  uint64_t nulls = 0;
  if (any) {
    uint64_t b = 0;
    for (; b + 8 <= whole; b += 8) nulls += static_cast<uint64_t>(std::popcount(load_le<uint64_t>(&null_bitmap[b])));
    for (; b < bytes; ++b) nulls += static_cast<uint64_t>(std::popcount(bits_at(b)));
  }
  if (nulls == 0) return std::pair<std::shared_ptr<arrow::Buffer>, int64_t>{nullptr, 0};
  ZARN_ASSIGN_OR_RETURN_ARROW(std::shared_ptr<arrow::Buffer> valid,
                              arrow::AllocateBuffer(static_cast<int64_t>(bytes), memory::arrow_pool()));
  uint8_t* out = valid->mutable_data();
  for (uint64_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(~bits_at(b));
  return std::pair<std::shared_ptr<arrow::Buffer>, int64_t>{std::move(valid), static_cast<int64_t>(nulls)};
}

}  // namespace

FastPath<std::shared_ptr<arrow::Array>> mapped_text_array(Bytes chunk, Bytes null_bitmap, uint64_t rows,
                                                          const std::shared_ptr<const MappedFile>& map) {
  // Layout after the encoding byte: u64 n; (n + 1) u32 offsets; u64 L; L bytes.
  if (rows == 0 || chunk.size() < 9 || chunk[0] != kPlainEncoding) return not_applicable;
  const Bytes p = chunk.subspan(1);
  const uint64_t stored = load_le<uint64_t>(p.data());
  if (stored < rows || stored >= (p.size() - 8) / 4) return not_applicable;
  const uint64_t data_at = 8 + 4 * (stored + 1) + 8;
  if (data_at > p.size()) return not_applicable;
  const uint64_t length = load_le<uint64_t>(p.data() + data_at - 8);
  if (length > p.size() - data_at || length >= kInt32Offsets) return not_applicable;
  const uint8_t* offsets = p.data() + 8;
  const uint8_t* data = p.data() + data_at;
  const uint32_t first = load_le<uint32_t>(offsets);
  const uint32_t last = load_le<uint32_t>(offsets + 4 * rows);
  // All stored offsets, as the copying decoder checks a whole chunk.
  if (load_le<uint32_t>(offsets + 4 * stored) > length) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto validity, validity_of(null_bitmap, rows));
  auto& [valid, nulls] = validity;

  const bool in_place = first == 0 && reinterpret_cast<uintptr_t>(offsets) % alignof(int32_t) == 0;
  std::shared_ptr<arrow::Buffer> rebased;
  if (in_place) {
    if (!offsets_rise(offsets, stored + 1, 0, nullptr)) return not_applicable;
  } else {
    const uint64_t bytes = 4 * (rows + 1);
    ZARN_ASSIGN_OR_RETURN_ARROW(rebased, arrow::AllocateBuffer(static_cast<int64_t>(bytes), memory::arrow_pool()));
    auto* out = reinterpret_cast<int32_t*>(rebased->mutable_data());
    if (!offsets_rise(offsets, rows + 1, first, out)) return not_applicable;
    if (stored > rows && !offsets_rise(offsets + 4 * rows, stored - rows + 1, 0, nullptr)) return not_applicable;
  }
  if (nulls > 0 && !texts_valid_utf8(offsets, rows, data, first, last)) return not_applicable;

  std::shared_ptr<arrow::Buffer> offsets_buffer =
      in_place ? std::make_shared<MappedBuffer>(offsets, 4 * (rows + 1), map) : std::move(rebased);
  auto values = std::make_shared<MappedBuffer>(data + first, last - first, map);
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), static_cast<int64_t>(rows),
                                                 {std::move(valid), std::move(offsets_buffer), std::move(values)},
                                                 nulls));
}

}  // namespace zarn::storage
