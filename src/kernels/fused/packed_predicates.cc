#include "kernels/fused/packed_predicates.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>
#include <string_view>
#include <utility>

#include "common/bit_deposit.h"
#include "kernels/aggregates/group_values.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

namespace {

using Form = PackedLeaf::Form;

// The widest code the kernels unpack with one 8-byte load per row.
constexpr unsigned kMaxWidth = 56;
// Codes of widths up to this are looked up in a table of 2^width bytes.
constexpr unsigned kTableWidth = 16;
// The longest list compared code by code.
constexpr size_t kMaxList = 16;

// Unpacks the 64 codes of `W` bits that start at p (least significant bit
// first); p holds at least 8 W + 8 bytes.
template <unsigned W>
void unpack64(const uint8_t* p, uint64_t* out) {
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned bit = i * W;
    out[i] = (load_le<uint64_t>(p + bit / 8) >> (bit % 8)) & mask;
  }
}

using Unpack = void (*)(const uint8_t*, uint64_t*);

template <size_t... W>
constexpr std::array<Unpack, sizeof...(W)> unpackers(std::index_sequence<W...>) {
  return {(W == 0 ? nullptr : &unpack64<(W == 0 ? 1 : W)>)...};
}
constexpr auto kUnpack = unpackers(std::make_index_sequence<kMaxWidth + 1>{});

// The range and table tests of 64 codes straight from the packed bytes,
// each code compared where it is unpacked (no array of codes between).
template <unsigned W>
uint64_t range64(const uint8_t* p, uint64_t lo, uint64_t span) {
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
  uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned bit = i * W;
    const uint64_t code = (load_le<uint64_t>(p + bit / 8) >> (bit % 8)) & mask;
    bits |= uint64_t{code - lo <= span} << i;
  }
  return bits;
}

template <unsigned W>
uint64_t table64(const uint8_t* p, const uint8_t* table) {
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
  uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned bit = i * W;
    bits |= uint64_t{table[(load_le<uint64_t>(p + bit / 8) >> (bit % 8)) & mask]} << i;
  }
  return bits;
}

using RangeTest = uint64_t (*)(const uint8_t*, uint64_t, uint64_t);
using TableTest = uint64_t (*)(const uint8_t*, const uint8_t*);

template <size_t... W>
constexpr std::array<RangeTest, sizeof...(W)> range_tests(std::index_sequence<W...>) {
  return {(W == 0 ? nullptr : &range64<(W == 0 ? 1 : W)>)...};
}
template <size_t... W>
constexpr std::array<TableTest, sizeof...(W)> table_tests(std::index_sequence<W...>) {
  return {(W == 0 ? nullptr : &table64<(W == 0 ? 1 : W)>)...};
}
constexpr auto kRangeTest = range_tests(std::make_index_sequence<kMaxWidth + 1>{});

// Codes of up to 16 bits spread into byte or 16-bit lanes by one bit
// deposit per 8 (or 4) codes and compared 16 (or 8) lanes at a time:
// code - lo wraps past span for codes below lo, as lo + span stays within
// the width. Where the processor lacks the deposit, the loop above.
template <unsigned W>
__attribute__((target("bmi2"))) uint64_t range64_lanes(const uint8_t* p, uint64_t lo, uint64_t span) {
  static_assert(W >= 1 && W <= 16);
  uint64_t bits = 0;
  if constexpr (W <= 8) {
    constexpr uint64_t spread = 0x0101010101010101ull * ((uint64_t{1} << W) - 1);
    const __m128i low = _mm_set1_epi8(static_cast<char>(lo)), most = _mm_set1_epi8(static_cast<char>(span));
    for (unsigned j = 0; j < 4; ++j) {
      // Codes 16 j .. 16 j + 15: two runs of 8 codes, W bytes each.
      const uint64_t a = _pdep_u64(load_le<uint64_t>(p + 2 * j * W), spread);
      const uint64_t b = _pdep_u64(load_le<uint64_t>(p + (2 * j + 1) * W), spread);
      const __m128i d = _mm_sub_epi8(_mm_set_epi64x(static_cast<int64_t>(b), static_cast<int64_t>(a)), low);
      const __m128i in = _mm_cmpeq_epi8(_mm_subs_epu8(d, most), _mm_setzero_si128());
      bits |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(in)) & 0xFFFFu} << (16 * j);
    }
  } else {
    constexpr uint64_t spread = 0x0001000100010001ull * ((uint64_t{1} << W) - 1);
    const __m128i low = _mm_set1_epi16(static_cast<short>(lo)), most = _mm_set1_epi16(static_cast<short>(span));
    // Lanes that pass, 8 codes (two runs of 4) at a time; no lambdas, which
    // would not carry the target.
    __m128i in[8];
    for (unsigned e = 0; e < 8; ++e) {
      uint64_t four[2];
      for (unsigned h = 0; h < 2; ++h) {
        const unsigned bit = 4 * W * (2 * e + h);
        four[h] = _pdep_u64(load_le<uint64_t>(p + bit / 8) >> (bit % 8), spread);
      }
      const __m128i d = _mm_sub_epi16(_mm_set_epi64x(static_cast<int64_t>(four[1]), static_cast<int64_t>(four[0])), low);
      in[e] = _mm_cmpeq_epi16(_mm_subs_epu16(d, most), _mm_setzero_si128());
    }
    for (unsigned j = 0; j < 4; ++j) {
      const __m128i both = _mm_packs_epi16(in[2 * j], in[2 * j + 1]);
      bits |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(both)) & 0xFFFFu} << (16 * j);
    }
  }
  return bits;
}

// The widest code two of which one 8-byte load holds at any bit offset
// (2 W + 7 <= 64).
constexpr unsigned kMostPairWidth = 28;

// Codes of 17 to 28 bits spread two at a time into 32-bit lanes by one bit
// deposit and compared 4 lanes at a time: code - lo lies below 2^28 for
// codes from lo on and wraps to a negative lane below it, so that a signed
// comparison with span tells both ends.
template <unsigned W>
__attribute__((target("bmi2"))) uint64_t range64_pairs(const uint8_t* p, uint64_t lo, uint64_t span) {
  static_assert(W > kTableWidth && W <= kMostPairWidth);
  constexpr uint64_t one = (uint64_t{1} << W) - 1;
  constexpr uint64_t spread = one | one << 32;
  const __m128i low = _mm_set1_epi32(static_cast<int>(lo)), most = _mm_set1_epi32(static_cast<int>(span));
  // Lanes that fail, 4 codes (two pairs) at a time.
  __m128i out[16];
  for (unsigned e = 0; e < 16; ++e) {
    uint64_t two[2];
    for (unsigned h = 0; h < 2; ++h) {
      const unsigned bit = 2 * W * (2 * e + h);
      two[h] = _pdep_u64(load_le<uint64_t>(p + bit / 8) >> (bit % 8), spread);
    }
    const __m128i d = _mm_sub_epi32(_mm_set_epi64x(static_cast<int64_t>(two[1]), static_cast<int64_t>(two[0])), low);
    out[e] = _mm_or_si128(_mm_cmpgt_epi32(d, most), _mm_cmpgt_epi32(_mm_setzero_si128(), d));
  }
  uint64_t fails = 0;
  for (unsigned j = 0; j < 4; ++j) {
    const __m128i both = _mm_packs_epi16(_mm_packs_epi32(out[4 * j], out[4 * j + 1]),
                                         _mm_packs_epi32(out[4 * j + 2], out[4 * j + 3]));
    fails |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(both)) & 0xFFFFu} << (16 * j);
  }
  return ~fails;
}

template <size_t W>
constexpr RangeTest range_test_by_lanes() {
  if constexpr (W == 0) return nullptr;
  else if constexpr (W <= kTableWidth) return &range64_lanes<W>;
  else if constexpr (W <= kMostPairWidth) return &range64_pairs<W>;
  else return kRangeTest[W];
}

template <size_t... W>
std::array<RangeTest, sizeof...(W)> range_tests_by_lanes(std::index_sequence<W...>) {
  return {range_test_by_lanes<W>()...};
}

// The range test of each width, the lane kernels where the processor runs
// their bit deposits fast.
const std::array<RangeTest, kMaxWidth + 1> kRangeTestHere = [] {
  return fast_bit_deposit() ? range_tests_by_lanes(std::make_index_sequence<kMaxWidth + 1>{}) : kRangeTest;
}();

}  // namespace

uint64_t packed_range_word(unsigned width, const uint8_t* p, uint64_t lo, uint64_t span, bool lanes) {
  static const auto by_lanes = range_tests_by_lanes(std::make_index_sequence<kMaxWidth + 1>{});
  return (lanes ? by_lanes : kRangeTest)[width](p, lo, span);
}

namespace {

constexpr auto kTableTest = table_tests(std::make_index_sequence<kTableWidth + 1>{});

// The packed bytes of rows [64 w, 64 w + 64) of a bit-packed leaf, with 8
// bytes to spare for the last load: in place, or copied out (zero padded)
// for the last words, so that no load reaches past the packed bytes.
const uint8_t* leaf_bytes(const PackedLeaf& leaf, uint64_t w, uint8_t* padded) {
  const uint64_t at = 8 * w * leaf.width, need = 8 * uint64_t{leaf.width} + 8;
  if (at + need <= leaf.data_bytes) return leaf.data + at;
  std::memset(padded, 0, 8 * kMaxWidth + 8);
  if (at < leaf.data_bytes) std::memcpy(padded, leaf.data + at, std::min(need, leaf.data_bytes - at));
  return padded;
}

// The codes of rows [64 w, 64 w + 64) of a bit-packed leaf.
void leaf_codes(const PackedLeaf& leaf, uint64_t w, uint64_t* out) {
  uint8_t padded[8 * kMaxWidth + 8];
  kUnpack[leaf.width](leaf_bytes(leaf, w, padded), out);
}

// The table's entries (each 0 or 1) of the 64 codes as a word, built in
// four words side by side so that no row waits on the word the one before
// it set (bytes written one by one and read back sixteen at a time would
// stall on every read instead).
template <class Code>
uint64_t table_word(const PackedLeaf& leaf, uint64_t w, uint64_t count) {
  const uint8_t* codes = leaf.data + sizeof(Code) * 64 * w;
  const uint8_t* table = leaf.table.data();
  const uint64_t size = leaf.table.size();
  uint64_t b0 = 0, b1 = 0, b2 = 0, b3 = 0, i = 0;
  if (sizeof(Code) == 1 && size >= 256) {
    for (; i + 4 <= count; i += 4) {
      b0 |= uint64_t{table[codes[i]]} << i;
      b1 |= uint64_t{table[codes[i + 1]]} << (i + 1);
      b2 |= uint64_t{table[codes[i + 2]]} << (i + 2);
      b3 |= uint64_t{table[codes[i + 3]]} << (i + 3);
    }
    for (; i < count; ++i) b0 |= uint64_t{table[codes[i]]} << i;
    return b0 | b1 | b2 | b3;
  }
  auto hit = [&](uint64_t r) -> uint64_t {
    const uint64_t c = load_le<Code>(codes + sizeof(Code) * r);
    return c < size ? table[c] : 0;
  };
  for (; i + 4 <= count; i += 4) {
    b0 |= hit(i) << i;
    b1 |= hit(i + 1) << (i + 1);
    b2 |= hit(i + 2) << (i + 2);
    b3 |= hit(i + 3) << (i + 3);
  }
  for (; i < count; ++i) b0 |= hit(i) << i;
  return b0 | b1 | b2 | b3;
}

// The leaf's matches among rows [64 w, 64 w + count), NULLs not taken out.
uint64_t match_word(const PackedLeaf& leaf, uint64_t w, uint64_t count) {
  uint64_t bits = 0;
  switch (leaf.form) {
    case Form::Nothing:
    case Form::IsNull:
    case Form::NotNull: return 0;
    case Form::AllValues: return ~uint64_t{0};
    case Form::PackedRange: {
      uint8_t padded[8 * kMaxWidth + 8];
      return kRangeTestHere[leaf.width](leaf_bytes(leaf, w, padded), leaf.lo, leaf.span);
    }
    case Form::PackedTable: {
      uint8_t padded[8 * kMaxWidth + 8];
      return kTableTest[leaf.width](leaf_bytes(leaf, w, padded), leaf.table.data());
    }
    case Form::PackedList: {
      uint64_t codes[64];
      leaf_codes(leaf, w, codes);
      for (unsigned i = 0; i < 64; ++i) {
        bool any = false;
        for (uint64_t c : leaf.list) any |= codes[i] == c;
        bits |= uint64_t{any} << i;
      }
      return bits;
    }
    case Form::IntRange: {
      const uint8_t* values = leaf.data + 8 * 64 * w;
      const uint64_t lo = static_cast<uint64_t>(leaf.int_lo);
      const uint64_t span = static_cast<uint64_t>(leaf.int_hi) - lo;
      for (uint64_t i = 0; i < count; ++i)
        bits |= uint64_t{static_cast<uint64_t>(load_le<int64_t>(values + 8 * i)) - lo <= span} << i;
      return bits;
    }
    case Form::IntList: {
      const uint8_t* values = leaf.data + 8 * 64 * w;
      for (uint64_t i = 0; i < count; ++i) {
        const int64_t v = load_le<int64_t>(values + 8 * i);
        bool any = false;
        for (int64_t x : leaf.ints) any |= v == x;
        bits |= uint64_t{any} << i;
      }
      return bits;
    }
    case Form::FloatRange: {
      const uint8_t* values = leaf.data + 8 * 64 * w;
      const double lo = leaf.float_lo, hi = leaf.float_hi;
      for (uint64_t i = 0; i < count; ++i) {
        const double v = load_le<double>(values + 8 * i);
        bits |= static_cast<uint64_t>((lo <= v) & (v <= hi)) << i;
      }
      return bits;
    }
    case Form::PlainText: {
      const uint8_t* offsets = leaf.data + 4 * 64 * w;
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t start = load_le<uint32_t>(offsets + 4 * i), end = load_le<uint32_t>(offsets + 4 * i + 4);
        const std::string_view text(reinterpret_cast<const char*>(leaf.text_data) + start, end - start);
        bool any = leaf.text_range && leaf.text_range->keeps(text);
        for (const std::string& want : leaf.texts) any |= text == want;
        bits |= uint64_t{any} << i;
      }
      return bits;
    }
    case Form::RowWords: return w < leaf.words.size() ? leaf.words[w] : 0;
    case Form::CodeTable:
      if (leaf.code_bytes == 1) return table_word<uint8_t>(leaf, w, count);
      if (leaf.code_bytes == 2) return table_word<uint16_t>(leaf, w, count);
      return table_word<uint32_t>(leaf, w, count);
  }
  return 0;
}

PackedLeaf leaf_of(Form form, const ColumnGroup& g, bool negated) {
  PackedLeaf leaf;
  leaf.form = form;
  leaf.negated = negated;
  leaf.rows = g.rows;
  leaf.nulls = g.null_bitmap;
  return leaf;
}

// The decoder's error for a chunk whose layout does not hold up, or the
// short-chunk error when it decodes.
Error damaged(const ColumnGroup& g) {
  Result<ColumnData> decoded = g.decode();
  if (!decoded.ok()) return std::move(decoded).error();
  return short_chunk_error();
}

bool is_plain(const ColumnGroup& g) {
  return !g.encoded || (!g.chunk.empty() && g.chunk[0] == static_cast<uint8_t>(ChunkEncoding::Plain));
}

bool is_encoded_as(const ColumnGroup& g, ChunkEncoding e) {
  return g.encoded && !g.chunk.empty() && g.chunk[0] == static_cast<uint8_t>(e);
}

// Whether a value passes the leaf's comparison (its negation aside).
bool int_passes(const RowTest& test, int64_t v) {
  if (test.int_range) return test.int_range->first <= v && v <= test.int_range->second;
  return std::find(test.int_values->begin(), test.int_values->end(), v) != test.int_values->end();
}

// Sets bits [from, to) of the words.
void set_bits(std::vector<uint64_t>& words, uint64_t from, uint64_t to) {
  while (from < to) {
    const uint64_t w = from / 64, bit = from % 64;
    const uint64_t n = std::min<uint64_t>(64 - bit, to - from);
    words[w] |= (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << bit;
    from += n;
  }
}

// A run-length chunk: u64 rows, u64 runs, then per run an i64 value and a
// u32 length, lengths adding up to the rows. Each run's value is tested
// once. A chunk that does not hold up is the decoder's error.
FastPath<PackedLeaf> bind_runs(const RowTest& test, const ColumnGroup& g) {
  const Bytes chunk = g.chunk;
  if (chunk.size() < 17) return damaged(g);
  const uint64_t rows = load_le<uint64_t>(chunk.data() + 1), runs = load_le<uint64_t>(chunk.data() + 9);
  if (runs > (chunk.size() - 17) / 12 || rows < g.rows) return damaged(g);
  PackedLeaf leaf = leaf_of(Form::RowWords, g, test.negated);
  leaf.words.assign((g.rows + 63) / 64, 0);
  uint64_t at = 0;
  for (uint64_t r = 0; r < runs; ++r) {
    const uint8_t* run = chunk.data() + 17 + 12 * r;
    const uint64_t length = load_le<uint32_t>(run + 8);
    if (length > rows - at) return damaged(g);
    if (int_passes(test, load_le<int64_t>(run))) set_bits(leaf.words, std::min(at, g.rows), std::min(at + length, g.rows));
    at += length;
  }
  if (at != rows) return damaged(g);
  return leaf;
}

FastPath<PackedLeaf> bind_integer(const RowTest& test, const ColumnGroup& g) {
  if (!test.int_range && !test.int_values) return not_applicable;
  if (is_plain(g)) {
    const uint8_t* values = plain_eight_byte_values(g);
    if (!values) return damaged(g);
    if (test.int_range) {
      if (test.int_range->first > test.int_range->second) return leaf_of(Form::Nothing, g, test.negated);
      PackedLeaf leaf = leaf_of(Form::IntRange, g, test.negated);
      leaf.int_lo = test.int_range->first, leaf.int_hi = test.int_range->second;
      leaf.data = values;
      return leaf;
    }
    PackedLeaf leaf = leaf_of(Form::IntList, g, test.negated);
    leaf.ints = *test.int_values;
    leaf.data = values;
    return leaf;
  }
  if (is_encoded_as(g, ChunkEncoding::RleInt64)) return bind_runs(test, g);
  if (!is_encoded_as(g, ChunkEncoding::BitPackInt64)) return not_applicable;
  const Bytes payload = g.chunk.subspan(1);
  const std::optional<BitPackHeader> h = complete_bitpack(payload);
  if (!h || h->rows < g.rows) return damaged(g);
  if (h->width == 0) {
    // One value for every row.
    return leaf_of(int_passes(test, h->base) ? Form::AllValues : Form::Nothing, g, test.negated);
  }
  if (h->width > kMaxWidth) return not_applicable;
  const __int128 top = (__int128{1} << h->width) - 1;
  auto bound = [&](PackedLeaf leaf) {
    leaf.width = h->width;
    leaf.data = payload.data() + kBitPackHeader;
    leaf.data_bytes = h->packed_bytes;
    return leaf;
  };
  if (test.int_range) {
    // Values base + code: the range of codes whose values lie in range.
    const __int128 lo = std::max<__int128>(__int128{test.int_range->first} - h->base, 0);
    const __int128 hi = std::min<__int128>(__int128{test.int_range->second} - h->base, top);
    if (lo > hi) return leaf_of(Form::Nothing, g, test.negated);
    if (lo == 0 && hi == top) return leaf_of(Form::AllValues, g, test.negated);
    PackedLeaf leaf = bound(leaf_of(Form::PackedRange, g, test.negated));
    leaf.lo = static_cast<uint64_t>(lo);
    leaf.span = static_cast<uint64_t>(hi - lo);
    return leaf;
  }
  std::vector<uint64_t> codes;
  for (int64_t v : *test.int_values) {
    const __int128 c = __int128{v} - h->base;
    if (c >= 0 && c <= top) codes.push_back(static_cast<uint64_t>(c));
  }
  if (codes.empty()) return leaf_of(Form::Nothing, g, test.negated);
  if (h->width <= kTableWidth) {
    PackedLeaf leaf = bound(leaf_of(Form::PackedTable, g, test.negated));
    leaf.table.assign(size_t{1} << h->width, 0);
    for (uint64_t c : codes) leaf.table[c] = 1;
    return leaf;
  }
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  if (codes.size() > kMaxList) return not_applicable;
  PackedLeaf leaf = bound(leaf_of(Form::PackedList, g, test.negated));
  leaf.list = std::move(codes);
  return leaf;
}

FastPath<PackedLeaf> bind_float(const RowTest& test, const ColumnGroup& g) {
  if (!test.float_range) return not_applicable;
  const double lo = test.float_range->first, hi = test.float_range->second;
  if (is_plain(g)) {
    const uint8_t* values = plain_eight_byte_values(g);
    if (!values) return damaged(g);
    PackedLeaf leaf = leaf_of(Form::FloatRange, g, test.negated);
    leaf.float_lo = lo, leaf.float_hi = hi;
    leaf.data = values;
    return leaf;
  }
  if (!is_encoded_as(g, ChunkEncoding::FloatDict)) return not_applicable;
  Result<FloatDict> view = FloatDict::decode(g.chunk.subspan(1));
  if (!view.ok()) return std::move(view).error();
  if (view->rows < g.rows || (view->width != 1 && view->width != 2)) return damaged(g);
  // Each entry tested once; a code past the dictionary reads as 0.0, as
  // the decoder gives it.
  PackedLeaf leaf = leaf_of(Form::CodeTable, g, test.negated);
  leaf.code_bytes = view->width;
  leaf.table.assign(view->width == 1 ? 256 : 65536, (lo <= 0.0) & (0.0 <= hi));
  for (uint32_t e = 0; e < view->entries && e < leaf.table.size(); ++e) {
    const double v = view->value(e);
    leaf.table[e] = (lo <= v) & (v <= hi);
  }
  leaf.data = view->codes.data();
  leaf.data_bytes = view->codes.size();
  return leaf;
}

// A plain text chunk: u64 count, count + 1 u32 offsets, u64 length, the
// bytes; read in place once its offsets are seen to hold together.
FastPath<PackedLeaf> bind_plain_text(const RowTest& test, const ColumnGroup& g) {
  const auto payload = g.plain_payload();
  if (!payload) return not_applicable;
  const Bytes p = *payload;
  if (p.size() < 8) return damaged(g);
  const uint64_t count = load_le<uint64_t>(p.data());
  if (count < g.rows || count >= (p.size() - 8) / 4) return damaged(g);
  const uint64_t data_at = 8 + 4 * (count + 1);
  if (p.size() - data_at < 8) return damaged(g);
  const uint64_t length = load_le<uint64_t>(p.data() + data_at);
  if (length > p.size() - data_at - 8) return damaged(g);
  const uint8_t* offsets = p.data() + 8;
  uint32_t last = load_le<uint32_t>(offsets);
  for (uint64_t j = 1; j <= g.rows; ++j) {
    const uint32_t next = load_le<uint32_t>(offsets + 4 * j);
    if (next < last) return damaged(g);
    last = next;
  }
  if (last > length) return damaged(g);
  PackedLeaf leaf = leaf_of(Form::PlainText, g, test.negated);
  leaf.data = offsets;
  leaf.text_data = p.data() + data_at + 8;
  if (test.text_values) leaf.texts = *test.text_values;
  leaf.text_range = test.text_range;
  return leaf;
}

// A text's first eight bytes as a big-endian number, zeros past its end:
// a smaller number orders the text first byte for byte.
uint64_t leading_bytes(std::string_view v) {
  uint64_t x = 0;
  if (!v.empty()) std::memcpy(&x, v.data(), std::min<size_t>(8, v.size()));
  return __builtin_bswap64(x);
}

// A text range whose bounds' first eight bytes decide most entries (dates
// against a date range) with one comparison of numbers.
struct LeadingRange {
  const TextRange& range;
  uint64_t low = 0, high = 0;
  explicit LeadingRange(const TextRange& r)
      : range(r), low(r.low ? leading_bytes(*r.low) : 0), high(r.high ? leading_bytes(*r.high) : 0) {}
  bool keeps(std::string_view v) const {
    const uint64_t x = leading_bytes(v);
    if (range.low && x < low) return false;
    if (range.high && x > high) return false;
    if ((range.low && x == low) || (range.high && x == high)) return range.keeps(v);
    return true;
  }
};

FastPath<PackedLeaf> bind_text(const RowTest& test, const ColumnGroup& g) {
  if (!test.text_values && !test.text_range) return not_applicable;
  if (g.code == type_code::kString) return bind_plain_text(test, g);
  if (g.code != type_code::kStringDict) return not_applicable;
  bool compact = false;
  if (is_encoded_as(g, ChunkEncoding::StringDict)) compact = true;
  else if (!is_plain(g)) return not_applicable;
  const Bytes payload = g.encoded ? g.chunk.subspan(1) : g.chunk;
  Result<StringDict> view = StringDict::decode(payload, compact);
  if (!view.ok()) return std::move(view).error();
  if (view->rows < g.rows) return damaged(g);
  // Entry c spans offsets c - 1 to c, the last one to the end of the data;
  // code 0 names no entry.
  const uint64_t m = view->offset_count;
  PackedLeaf leaf = leaf_of(Form::CodeTable, g, test.negated);
  leaf.code_bytes = view->width;
  leaf.table.assign(view->width == 1 ? std::max<uint64_t>(m + 1, 256) : m + 1, 0);
  const std::optional<LeadingRange> range = test.text_range ? std::optional<LeadingRange>(*test.text_range)
                                                            : std::nullopt;
  for (uint64_t c = 1; c <= m; ++c) {
    const uint64_t start = view->offset(c - 1), end = c < m ? view->offset(c) : view->data.size();
    if (start > end || end > view->data.size()) return damaged(g);
    const std::string_view entry(reinterpret_cast<const char*>(view->data.data()) + start, end - start);
    if (range) leaf.table[c] = range->keeps(entry);
    else
      for (const std::string& want : *test.text_values)
        if (entry == want) leaf.table[c] = 1;
  }
  leaf.data = view->codes.data();
  leaf.data_bytes = view->codes.size();
  return leaf;
}

FastPath<PackedLeaf> bind_leaf(const RowTest& test, const OpenGroup& group, const TableSchema& schema) {
  const StorageTypeCode code = schema.columns[test.column].second;
  const std::optional<ColumnGroup> g = group.column_group(test.column, code);
  if (!g) {
    // A group written before the column existed: every row NULL.
    PackedLeaf leaf;
    leaf.rows = group.rows;
    leaf.form = test.kind == RowTest::Kind::IsNull ? Form::AllValues : Form::Nothing;
    return leaf;
  }
  if (test.kind == RowTest::Kind::IsNull) return leaf_of(Form::IsNull, *g, false);
  if (test.kind == RowTest::Kind::NotNull) return leaf_of(Form::NotNull, *g, false);
  if (code == type_code::kInt64) return bind_integer(test, *g);
  if (code == type_code::kFloat64) return bind_float(test, *g);
  if (code == type_code::kString || code == type_code::kStringDict) return bind_text(test, *g);
  return not_applicable;
}

std::optional<size_t> filter_column(const ScanFilter& f, const TableSchema& schema) {
  const std::string* name = nullptr;
  if (const auto* c = f.as<ScanFilter::Compare>()) name = &c->column;
  if (const auto* r = f.as<ScanFilter::Range>()) name = &r->column;
  if (const auto* in = f.as<ScanFilter::In>()) name = &in->column;
  if (const auto* n = f.as<ScanFilter::IsNull>()) name = &n->column;
  if (!name) return std::nullopt;
  return schema.column_index(bare_column_ref(*name));
}

// The rows of a leaf's column that do not pass the leaf's test, NULLs
// never among them. A test that passes no row (an empty OR) negates to the
// column's non-NULL rows.
RowTest negate(RowTest t, size_t column) {
  switch (t.kind) {
    case RowTest::Kind::Match: t.negated = !t.negated; return t;
    case RowTest::Kind::IsNull: t.kind = RowTest::Kind::NotNull; return t;
    case RowTest::Kind::NotNull: t.kind = RowTest::Kind::IsNull; return t;
    case RowTest::Kind::And:
    case RowTest::Kind::Or: {
      const bool was_or = t.kind == RowTest::Kind::Or;
      RowTest out;
      out.kind = was_or ? RowTest::Kind::And : RowTest::Kind::Or;
      for (RowTest& part : t.parts) out.parts.push_back(negate(std::move(part), column));
      if (out.parts.empty()) {
        if (!was_or) return out;  // NOT of every row: none (an empty OR)
        RowTest present;
        present.kind = RowTest::Kind::NotNull;
        present.column = column;
        out.parts.push_back(std::move(present));
      }
      return out;
    }
  }
  return t;
}

// The text ranges an AND holds over one column (a >= x AND a < y) as one
// range, so that a group's dictionary is tested once for them.
void join_text_ranges(RowTest& and_test) {
  std::vector<RowTest>& parts = and_test.parts;
  auto plain_range = [](const RowTest& t) {
    return t.kind == RowTest::Kind::Match && !t.negated && t.text_range.has_value();
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!plain_range(parts[i])) continue;
    TextRange range = *parts[i].text_range;
    bool joined = false;
    for (size_t j = i + 1; j < parts.size();) {
      if (!plain_range(parts[j]) || parts[j].column != parts[i].column) {
        ++j;
        continue;
      }
      const TextRange& other = *parts[j].text_range;
      // The tighter bound of each side: the larger low, the smaller high,
      // the exclusive one of equal bounds.
      if (other.low && (!range.low || *other.low > *range.low ||
                        (*other.low == *range.low && !other.low_inclusive))) {
        range.low = other.low;
        range.low_inclusive = other.low_inclusive;
      }
      if (other.high && (!range.high || *other.high < *range.high ||
                         (*other.high == *range.high && !other.high_inclusive))) {
        range.high = other.high;
        range.high_inclusive = other.high_inclusive;
      }
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(j));
      joined = true;
    }
    if (joined) parts[i] = text_range_test(parts[i].column, std::move(range));
  }
}

std::optional<RowTest> compile_where(const FusedWhere& w, const TableSchema& schema, bool negated) {
  switch (w.kind) {
    case FusedWhere::Kind::Leaf: {
      if (!w.leaf) return std::nullopt;
      std::optional<RowTest> t = compile_row_test(*w.leaf, schema);
      if (!t || !negated) return t;
      const std::optional<size_t> column = filter_column(*w.leaf, schema);
      if (!column) return std::nullopt;
      return negate(std::move(*t), *column);
    }
    case FusedWhere::Kind::Not:
      if (w.parts.size() != 1) return std::nullopt;
      return compile_where(w.parts[0], schema, !negated);
    case FusedWhere::Kind::And:
    case FusedWhere::Kind::Or: {
      RowTest out;
      const bool is_and = (w.kind == FusedWhere::Kind::And) != negated;
      out.kind = is_and ? RowTest::Kind::And : RowTest::Kind::Or;
      for (const FusedWhere& part : w.parts) {
        std::optional<RowTest> t = compile_where(part, schema, negated);
        if (!t) return std::nullopt;
        // Chains flattened: their leaves side by side in one list.
        if (t->kind == out.kind) {
          for (RowTest& inner : t->parts) out.parts.push_back(std::move(inner));
        } else {
          out.parts.push_back(std::move(*t));
        }
      }
      if (is_and) join_text_ranges(out);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RowTest> compile_fused_where(const FusedWhere& where, const TableSchema& schema) {
  return compile_where(where, schema, false);
}

FastPath<PackedTest> bind_packed_test(const RowTest& test, const OpenGroup& group, const TableSchema& schema) {
  PackedTest out;
  if (test.kind == RowTest::Kind::And || test.kind == RowTest::Kind::Or) {
    out.kind = test.kind == RowTest::Kind::And ? PackedTest::Kind::And : PackedTest::Kind::Or;
    for (const RowTest& part : test.parts) {
      FastPath<PackedTest> bound = bind_packed_test(part, group, schema);
      if (!bound.ok()) return bound;
      out.parts.push_back(std::move(bound).value());
    }
    return out;
  }
  if (test.column >= schema.columns.size()) return not_applicable;
  FastPath<PackedLeaf> leaf = bind_leaf(test, group, schema);
  if (!leaf.ok()) return std::move(leaf).without_value<PackedTest>();
  out.kind = PackedTest::Kind::Leaf;
  out.leaf = std::move(leaf).value();
  return out;
}

uint64_t packed_leaf_word(const PackedLeaf& leaf, uint64_t w) {
  const uint64_t from = 64 * w;
  if (from >= leaf.rows) return 0;
  const uint64_t count = std::min<uint64_t>(64, leaf.rows - from);
  const uint64_t nulls = bitmap_word(leaf.nulls, from);
  if (leaf.form == Form::IsNull) return nulls;
  if (leaf.form == Form::NotNull) return ~nulls;
  const uint64_t match = match_word(leaf, w, count);
  // NULL passes neither the comparison nor its negation.
  return (leaf.negated ? ~match : match) & ~nulls;
}

namespace {

// Rows left after the first operands of an AND at or below which the later
// leaves test those rows alone.
constexpr int kFewCandidates = 16;

// The candidate rows among [64 w, 64 w + 64) (bits of rows inside the
// group) that pass the leaf, each tested alone: dictionary codes and plain
// numbers; every other form tests the whole word.
uint64_t leaf_word_of_few(const PackedLeaf& leaf, uint64_t w, uint64_t candidates) {
  uint64_t pass = 0;
  const uint64_t from = 64 * w;
  switch (leaf.form) {
    case Form::CodeTable: {
      const uint8_t* table = leaf.table.data();
      const uint64_t size = leaf.table.size();
      for (uint64_t bits = candidates; bits != 0; bits &= bits - 1) {
        const uint64_t i = static_cast<uint64_t>(std::countr_zero(bits)), r = from + i;
        const uint64_t c = leaf.code_bytes == 1   ? leaf.data[r]
                           : leaf.code_bytes == 2 ? load_le<uint16_t>(leaf.data + 2 * r)
                                                  : load_le<uint32_t>(leaf.data + 4 * r);
        pass |= uint64_t{c < size && table[c] != 0} << i;
      }
      break;
    }
    case Form::FloatRange:
      for (uint64_t bits = candidates; bits != 0; bits &= bits - 1) {
        const uint64_t i = static_cast<uint64_t>(std::countr_zero(bits));
        const double v = load_le<double>(leaf.data + 8 * (from + i));
        pass |= uint64_t{(leaf.float_lo <= v) & (v <= leaf.float_hi)} << i;
      }
      break;
    case Form::IntRange:
      for (uint64_t bits = candidates; bits != 0; bits &= bits - 1) {
        const uint64_t i = static_cast<uint64_t>(std::countr_zero(bits));
        const int64_t v = load_le<int64_t>(leaf.data + 8 * (from + i));
        pass |= uint64_t{leaf.int_lo <= v && v <= leaf.int_hi} << i;
      }
      break;
    default: return packed_leaf_word(leaf, w) & candidates;
  }
  const uint64_t nulls = bitmap_word(leaf.nulls, from);
  return (leaf.negated ? ~pass : pass) & ~nulls & candidates;
}

}  // namespace

uint64_t packed_test_word(const PackedTest& test, uint64_t w) {
  switch (test.kind) {
    case PackedTest::Kind::Leaf: return packed_leaf_word(test.leaf, w);
    case PackedTest::Kind::And: {
      uint64_t bits = ~uint64_t{0};
      for (const PackedTest& part : test.parts) {
        if (bits == 0) break;
        // Rows past the group's end are never candidates.
        if (part.kind == PackedTest::Kind::Leaf && std::popcount(bits) <= kFewCandidates &&
            64 * w < part.leaf.rows) {
          const uint64_t rest = part.leaf.rows - 64 * w;
          bits = leaf_word_of_few(part.leaf, w, rest < 64 ? bits & ((uint64_t{1} << rest) - 1) : bits);
          continue;
        }
        bits &= packed_test_word(part, w);
      }
      return bits;
    }
    case PackedTest::Kind::Or: {
      uint64_t bits = 0;
      for (const PackedTest& part : test.parts) {
        if (bits == ~uint64_t{0}) break;
        bits |= packed_test_word(part, w);
      }
      return bits;
    }
  }
  return 0;
}

}  // namespace zarn::storage
