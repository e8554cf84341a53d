/*
 * Writes a column as a chunk: one encoding byte, then the smallest suitable form found by
 * estimating sizes. write_column_encoded picks a writer by column kind; the Bool, Int64 and
 * Float64 writers compare their compact form with about 70 % of the plain size and otherwise hand
 * the column to write_plain_chunk. That choice is made before the first byte goes to out, so the
 * fallback needs no undoing. bitpack_encode builds a payload apart from out, and the float32
 * functions write a range of vectors straight from a larger column.
 */
#include "storage/file/format/chunk_encoding.h"

#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace zarn::storage {

namespace {

constexpr uint64_t kMaxRun = std::numeric_limits<uint32_t>::max();

// 70 % of a plain layout of `count` 8-byte values (8 + 8 * count bytes): a
// compact form must stay below it.
uint64_t seventy_percent_of_plain(uint64_t count) { return (56 * count + 56) / 10; }

// Calls emit(value, length) for each maximal run of equal values in rows
// [0, n); runs longer than a u32 length are split. Returns the run count.
template <class Get, class Emit>
uint64_t for_each_run(uint64_t n, Get get, Emit emit) {
  uint64_t runs = 0;
  // Rows 5 5 7 give emit(5, 2), then emit(7, 1), and a count of 2. The cap on j - i keeps the
  // length within the u32 it is cast to.
  for (uint64_t i = 0; i < n;) {
    auto v = get(i);
    uint64_t j = i + 1;
    while (j < n && j - i < kMaxRun && get(j) == v) ++j;
    emit(v, static_cast<uint32_t>(j - i));
    ++runs;
    i = j;
  }
  return runs;
}

// A pass that writes nothing: the size estimate needs the run count beforehand, and write_runs
// stores it ahead of the runs.
template <class Get>
uint64_t count_runs(uint64_t n, Get get) {
  return for_each_run(n, get, [](auto, uint32_t) {});
}

// Writes rows, run count and the runs (value as V, then u32 length).
template <class V, class Get>
void write_runs(ByteCursor& out, uint64_t n, uint64_t runs, Get get) {
  // runs must come from count_runs over the same n and get; it is stored as given, and a reader
  // uses it to find the end of the chunk.
  out.write_u64(n);
  out.write_u64(runs);
  for_each_run(n, get, [&](auto v, uint32_t len) {
    out.write_le(static_cast<V>(v));
    out.write_u32(len);
  });
}

bool bit_of(const ColumnData::Bool& b, uint64_t i) { return (b.data[i / 8] >> (i % 8)) & 1; }

Status write_plain_chunk(const ColumnData& column, ByteCursor& out) {
  out.write_u8(static_cast<uint8_t>(ChunkEncoding::Plain));
  return column.write_plain(out);
}

Status write_bool(const ColumnData& column, const ColumnData::Bool& b, ByteCursor& out) {
  // The encoder reads every bit below len; a short bitmap goes out plain,
  // which pads it with zero bytes.
  if (b.len < 16 || b.data.size() < (b.len + 7) / 8) return write_plain_chunk(column, out);
  auto get = [&](uint64_t i) { return bit_of(b, i); };
  uint64_t runs = count_runs(b.len, get);
  // This is 70 % of the plain form's 8 + bitmap bytes. 800 rows take 100 bytes, so the bound is
  // 756 / 10 = 75: 11 runs cost 16 + 55 = 71 and are stored as runs, 12 cost 76 and go out plain.
  uint64_t plain_bound = (7 * ((b.len + 7) / 8) + 56) / 10;
  if (16 + 5 * runs >= plain_bound) return write_plain_chunk(column, out);
  out.write_u8(static_cast<uint8_t>(ChunkEncoding::RleBool));
  write_runs<uint8_t>(out, b.len, runs, get);
  return ok_status();
}

Status write_int64(const ColumnData& column, const std::vector<int64_t>& v, ByteCursor& out) {
  if (v.size() < 16) return write_plain_chunk(column, out);
  auto get = [&](uint64_t i) { return v[i]; };
  uint64_t runs = count_runs(v.size(), get);
  // Computed even when runs look good, as the two compact forms compete on size. It yields nothing
  // for a constant column, which therefore becomes a single run.
  auto packed = bitpack_encode(v);
  if (16 + 12 * runs < seventy_percent_of_plain(v.size())) {
    ByteCursor rle;
    write_runs<int64_t>(rle, v.size(), runs, get);
    // A tie goes to the run-length form. If the packed form is smaller, the rle buffer is dropped
    // and control falls to the packed write below.
    if (!packed || packed->size() >= rle.buffer().size()) {
      out.write_u8(static_cast<uint8_t>(ChunkEncoding::RleInt64));
      out.write(rle.buffer());
      return ok_status();
    }
  }
  if (!packed) return write_plain_chunk(column, out);
  out.write_u8(static_cast<uint8_t>(ChunkEncoding::BitPackInt64));
  out.write(*packed);
  return ok_status();
}

Status write_float64(const ColumnData& column, const std::vector<double>& v, ByteCursor& out) {
  constexpr uint64_t kMinRows = 32768, kSampleRows = 4096, kMaxSampleDistinct = 2048;
  constexpr uint64_t kMaxEntries = 65536;
  if (v.size() < kMinRows) return write_plain_chunk(column, out);
  auto pattern = [&](uint64_t i) { return std::bit_cast<uint64_t>(v[i]); };
  // A sample with many distinct values abandons the dictionary early.
  std::unordered_set<uint64_t> sample;
  // The sample needs no bounds test, since kSampleRows is below kMinRows and shorter columns have
  // already gone out plain.
  for (uint64_t i = 0; i < kSampleRows; ++i) {
    sample.insert(pattern(i));
    if (sample.size() > kMaxSampleDistinct) return write_plain_chunk(column, out);
  }
  // Entries are keyed by bit pattern: 0.0 and -0.0, and each NaN, are distinct.
  std::unordered_map<uint64_t, uint32_t> codes;
  std::vector<uint64_t> entries;
  std::vector<uint32_t> row_codes(v.size());
  for (uint64_t i = 0; i < v.size(); ++i) {
    // The next free code is the current number of entries, so entries[code] is the value's bit
    // pattern. The code is used only if the pattern is new.
    auto [it, added] = codes.try_emplace(pattern(i), uint32_t(entries.size()));
    if (added) {
      // Stops at the 65537th distinct value, so the largest code is 65535 and two bytes are
      // enough.
      if (entries.size() == kMaxEntries) return write_plain_chunk(column, out);
      entries.push_back(pattern(i));
    }
    row_codes[i] = it->second;
  }
  uint64_t d = entries.size();
  uint8_t w = d <= 256 ? 1 : 2;
  // 13 is the 8-byte row count, the 4-byte entry count and the width byte. 32768 rows with 1000
  // entries need 13 + 8000 + 65536 = 73549 bytes against a bound of 183506, so the dictionary is
  // used.
  if (13 + 8 * d + v.size() * w >= seventy_percent_of_plain(v.size())) return write_plain_chunk(column, out);
  out.write_u8(static_cast<uint8_t>(ChunkEncoding::FloatDict));
  out.write_u64(v.size());
  out.write_u32(static_cast<uint32_t>(d));
  out.write_u8(w);
  // Copies the low w bytes of the code, which come first in memory on a little-endian machine.
  for (uint32_t c : row_codes) out.write(&c, w);
  for (uint64_t e : entries) out.write_u64(e);
  return ok_status();
}

Status write_string_dict(const ColumnData& column, const ColumnData::StringDict& s, ByteCursor& out) {
  uint32_t largest = 0;
  for (uint32_t c : s.indices) largest = std::max(largest, c);
  // The code width follows the largest code in use, not the number of entries, so unused entries
  // do not widen it. Without rows, largest stays 0 and the width is 1.
  if (largest > 65535) return write_plain_chunk(column, out);
  // Offsets are narrowed to u32 below, which would silently cut them for larger text. The test
  // precedes the first write, so out is unchanged on error.
  if (s.dict_data.size() > std::numeric_limits<uint32_t>::max())
    return invalid_input("column chunk data of 4 GiB or more cannot be stored");
  uint8_t w = largest <= 255 ? 1 : 2;
  out.write_u8(static_cast<uint8_t>(ChunkEncoding::StringDict));
  out.write_u64(s.indices.size());
  out.write_u64(s.dict_offsets.size());
  out.write_u8(w);
  for (uint32_t c : s.indices) out.write(&c, w);
  for (uint64_t o : s.dict_offsets) out.write_u32(static_cast<uint32_t>(o));
  out.write_u64(s.dict_data.size());
  out.write(s.dict_data.data(), s.dict_data.size());
  return ok_status();
}

}  // namespace

Status write_column_encoded(const ColumnData& column, ByteCursor& out) {
  if (auto* b = column.get_if<ColumnData::Bool>()) return write_bool(column, *b, out);
  if (auto* i = column.get_if<ColumnData::Int64>()) return write_int64(column, i->values, out);
  if (auto* f = column.get_if<ColumnData::Float64>()) return write_float64(column, f->values, out);
  if (auto* s = column.get_if<ColumnData::StringDict>()) return write_string_dict(column, *s, out);
  return write_plain_chunk(column, out);
}

// Writes the chunk up to its vectors and returns their bytes for the caller to write next. The
// span points into the column, which must stay alive and unchanged until then. When it returns
// nothing, out has not been touched.
std::optional<std::span<const uint8_t>> write_float32_rows_head(const ColumnData& column, uint64_t start,
                                                                uint64_t rows, ByteCursor& out) {
  const auto* f = column.get_if<ColumnData::FixedList>();
  if (f == nullptr || f->dim == 0) return std::nullopt;
  const uint64_t width = uint64_t{4} * f->dim;
  const uint64_t held = f->data.size() / width;
  // Comparing rows with held - start avoids start + rows, which could wrap; the first test keeps
  // that subtraction from going below zero.
  if (start > held || rows > held - start) return std::nullopt;
  out.write_u8(static_cast<uint8_t>(ChunkEncoding::Plain));
  out.write_u64(rows);
  out.write_u32(f->dim);
  return std::span<const uint8_t>(f->data).subspan(start * width, rows * width);
}

bool write_float32_rows_encoded(const ColumnData& column, uint64_t start, uint64_t rows, ByteCursor& out) {
  const std::optional<std::span<const uint8_t>> vectors = write_float32_rows_head(column, start, rows, out);
  if (!vectors) return false;
  out.write(vectors->data(), vectors->size());
  return true;
}

std::optional<std::vector<uint8_t>> bitpack_encode(std::span<const int64_t> values) {
  const uint64_t n = values.size();
  if (n < 16) return std::nullopt;
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const int64_t base = *lo;
  if (*lo == *hi) return std::nullopt;
  // Unsigned subtraction gives the true distance even where hi - lo would overflow a signed 64-bit
  // integer.
  const uint64_t range = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  if (range >= (uint64_t{1} << 47)) return std::nullopt;
  // The bits needed for the largest difference: values from 100 to 107 have range 7 and take 3
  // bits. The range is from 1 to below 2^47 here, so the width is 1 to 47.
  const unsigned w = 64 - std::countl_zero(range);
  const uint64_t packed_bytes = (n * w + 7) / 8;
  if (kBitPackHeader + packed_bytes >= seventy_percent_of_plain(n)) return std::nullopt;

  ByteCursor head;
  head.write_u64(n);
  head.write_u8(static_cast<uint8_t>(w));
  head.write_le(base);
  std::vector<uint8_t> out = head.take_buffer();
  const size_t start = out.size();
  // The 8 spare bytes give the whole-word stores room at the end of the area; they are cut off
  // again before returning.
  out.resize(start + packed_bytes + 8);
  // Fields go in least significant bit first, gathered in a register and
  // stored a whole 64-bit word at a time (little-endian, so the bytes are
  // the bit stream's); a field that overflows the word starts the next.
  uint8_t* to = out.data() + start;
  uint64_t word = 0;
  unsigned filled = 0;
  for (int64_t v : values) {
    const uint64_t field = static_cast<uint64_t>(v) - static_cast<uint64_t>(base);
    word |= field << filled;
    filled += w;
    if (filled >= 64) {
      std::memcpy(to, &word, sizeof word);
      to += sizeof word;
      filled -= 64;
      // With w = 10, six fields fill 60 bits. The seventh puts its low 4 bits in the word, filled
      // goes from 70 to 6 after the store, and field >> 4 starts the next word with the other 6.
      word = filled ? field >> (w - filled) : 0;
    }
  }
  // Writes just the bytes that hold leftover bits, and none when the last field ended on a word
  // boundary.
  std::memcpy(to, &word, (filled + 7) / 8);
  out.resize(start + packed_bytes);
  return out;
}

}  // namespace zarn::storage
