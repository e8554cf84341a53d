/*
 * Turns stored column chunks back into rows: the whole column, its first k rows or a chosen
 * ascending set of rows; it can also measure a chunk without building a column. The entry points
 * look at the leading encoding byte and hand over to a reader for that encoding; where the
 * encoding does not suit the column's type code, the bytes after it are taken as the plain layout.
 * Run-length and bit-packed headers are checked against the chunk's size first, because the loops
 * behind them index the bytes directly. Bit-packed values come from unpack_bits, which falls back
 * to field_at near the end of the area.
 */
#include "storage/file/format/chunk_decoding.h"

#include <algorithm>
#include <array>
#include <utility>

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/dict_views.h"

namespace zarn::storage {

namespace {

// Divides before rounding up, because bits + 7 could wrap for a count near 2^64. 17 bits give 2 +
// 1 = 3 bytes.
uint64_t ceil_div8(uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

// ---- Run-length chunks ----------------------------------------------------

struct RunsHeader {
  uint64_t rows = 0;
  uint64_t runs = 0;
  uint64_t length = 0;  // of the chunk, encoding byte included
};

// Header of a run-length chunk (rows, run count, runs of run_size bytes).
Result<RunsHeader> parse_runs(Bytes chunk, uint64_t run_size, std::string_view header_msg,
                              std::string_view runs_msg) {
  // The encoding byte, 8 bytes of row count and 8 of run count make 17. The size - 17 below relies
  // on this test, as a shorter chunk would wrap it to a huge number.
  if (chunk.size() < 17) return invalid_data(header_msg);
  RunsHeader h{load_le<uint64_t>(chunk.data() + 1), load_le<uint64_t>(chunk.data() + 9), 0};
  uint64_t run_bytes;
  // The product is tested for overflow first: a damaged run count could otherwise wrap to a small
  // byte size and pass the bounds test. Bytes after the last run are accepted, so the slice may
  // extend past the chunk.
  if (!mul_fits(h.runs, run_size, run_bytes) || run_bytes > chunk.size() - 17) return invalid_data(runs_msg);
  h.length = 17 + run_bytes;
  return h;
}

// Run lengths must add up to the stored count; the writer never does
// otherwise, and a mismatch would let damaged counts size the result.
Status check_run_total(Bytes chunk, const RunsHeader& h, uint64_t value_size, std::string_view name,
                       uint64_t max_rows) {
  // Callers size their output from h.rows once this returns ok, so the cap here bounds that
  // allocation to max_rows rows.
  if (h.rows > max_rows) return invalid_data("{}: row count too large", name);
  uint64_t total = 0;
  for (uint64_t r = 0; r < h.runs; ++r)
    total += load_le<uint32_t>(chunk.data() + 17 + r * (value_size + 4) + value_size);
  if (total != h.rows) return invalid_data("{}: run lengths do not match row count", name);
  return ok_status();
}

// A run is 12 bytes, an 8-byte value and its u32 length. Runs (7, 3) and (9, 2) under a row count
// of 5 expand to 7 7 7 9 9.
Result<ColumnData::Decoded> read_rle_int64(Bytes chunk, uint64_t max_rows) {
  ZARN_ASSIGN_OR_RETURN(RunsHeader h, parse_runs(chunk, 12, "RLE Int64: truncated header", "RLE Int64: truncated runs"));
  ZARN_TRY(check_run_total(chunk, h, 8, "RLE Int64", max_rows));
  ColumnData::Int64 out;
  out.values.reserve(h.rows);
  for (uint64_t r = 0; r < h.runs; ++r) {
    const uint8_t* run = chunk.data() + 17 + 12 * r;
    out.values.insert(out.values.end(), load_le<uint32_t>(run + 8), load_le<int64_t>(run));
  }
  return ColumnData::Decoded{std::move(out), h.length};
}

Result<ColumnData::Decoded> read_rle_bool(Bytes chunk, uint64_t max_rows) {
  ZARN_ASSIGN_OR_RETURN(RunsHeader h, parse_runs(chunk, 5, "RLE Bool: truncated header", "RLE Bool: truncated runs"));
  ZARN_TRY(check_run_total(chunk, h, 1, "RLE Bool", max_rows));
  // The bitmap starts zeroed, so runs of false need no writes and just move the bit position
  // forward.
  ColumnData::Bool out{std::vector<uint8_t>(ceil_div8(h.rows)), h.rows};
  uint64_t bit = 0;
  for (uint64_t r = 0; r < h.runs; ++r) {
    const uint8_t* run = chunk.data() + 17 + 5 * r;
    uint32_t len = load_le<uint32_t>(run + 1);
    // A value byte other than 1 counts as false. Runs (1, 3), (0, 2), (1, 1) set bits 0 to 2 and
    // bit 5, giving the byte 0x27.
    if (run[0] == 1)
      for (uint64_t i = bit; i < bit + len; ++i) out.data[i / 8] |= uint8_t(1u << (i % 8));
    bit += len;
  }
  return ColumnData::Decoded{std::move(out), h.length};
}

// ---- Bit-packed chunks ----------------------------------------------------


// A checked BitPack chunk header with the messages of the chunk readers.
Result<BitPackHeader> checked_bitpack(Bytes chunk, std::string_view header_msg,
                                      uint64_t max_rows = kMaxExpandedRows) {
  if (chunk.size() < 1 + kBitPackHeader) return invalid_data(header_msg);
  Bytes payload = chunk.subspan(1);
  // parse_bitpack would refuse this width as well, but without saying why; testing it here keeps
  // the message apart from the truncation one. The size test above makes payload[8] readable.
  if (payload[8] > 64) return invalid_data("BitPack Int64: invalid bit width");
  auto h = parse_bitpack(payload);
  if (!h || !packed_complete(payload, *h)) return invalid_data("BitPack Int64: truncated packed data");
  // With a width of 1 or more the rows are already bounded by the packed bytes present, at most 8
  // per byte. Width 0 takes no packed bytes, so its row count needs a cap of its own.
  if (h->width == 0 && h->rows > max_rows) return invalid_data("BitPack Int64: row count too large");
  return *h;
}

// The first `count` values of a checked BitPack chunk.
ColumnData::Decoded unpack_chunk(Bytes chunk, const BitPackHeader& h, uint64_t count) {
  // count must not exceed h.rows, or the surplus would be read from padding bits and zeros. The
  // length returned covers the full packed area even when fewer rows are unpacked, so a partial
  // read still leads to the next chunk.
  ColumnData::Int64 out{std::vector<int64_t>(count)};
  unpack_bits(chunk.subspan(1 + kBitPackHeader, h.packed_bytes), count, h.width, h.base, out.values.data());
  return {std::move(out), 1 + kBitPackHeader + h.packed_bytes};
}

// Gathers a field byte by byte, low bits first, and takes zero for bytes past the end. With bit =
// 6 and w = 5, it takes 2 bits from the top of byte 0, then 3 from the bottom of byte 1, placed
// above the first two. It works for widths up to 64, where a single 64-bit load could miss the top
// bits.
uint64_t field_at(Bytes p, uint64_t bit, unsigned w) {
  uint64_t v = 0;
  for (unsigned got = 0; got < w;) {
    uint64_t pos = bit + got;
    unsigned shift = pos % 8;
    unsigned take = std::min(8 - shift, w - got);
    uint8_t byte = pos / 8 < p.size() ? p[pos / 8] : 0;
    v |= uint64_t((byte >> shift) & ((1u << take) - 1)) << got;
    got += take;
  }
  return v;
}

// ---- Plain chunks decoded in part ------------------------------------------

// First k' fixed 8-byte values of a plain Int64 or Float64 layout.
template <class T>
Result<ColumnData> partial_fixed(Bytes p, uint64_t k, std::string_view name) {
  if (p.size() < 8) return invalid_data("partial {}: truncated", name);
  // The stored count is used only through the minimum, and the next test holds it to the bytes
  // present before the output is sized.
  uint64_t take = std::min(k, load_le<uint64_t>(p.data()));
  // Dividing the space left by 8 avoids computing 8 * take, which could wrap for a damaged count
  // combined with a large k.
  if (take > (p.size() - 8) / 8) return invalid_data("partial {}: data truncated", name);
  T out;
  out.values.resize(take);
  copy_bytes(out.values.data(), p.data() + 8, 8 * take);
  return ColumnData(std::move(out));
}

Result<ColumnData> partial_bool(Bytes p, uint64_t k) {
  if (p.size() < 8) return invalid_data("partial Bool: truncated");
  uint64_t take = std::min(k, load_le<uint64_t>(p.data()));
  uint64_t nb = ceil_div8(take);
  if (nb > p.size() - 8) return invalid_data("partial Bool: data truncated");
  ColumnData::Bool out{{p.begin() + 8, p.begin() + 8 + nb}, take};
  // For take = 11 two bytes are copied and the last is masked with 0x07, which keeps rows 8 to 10.
  if (take % 8) out.data.back() &= uint8_t((1u << (take % 8)) - 1);  // rows past k are not ours
  return ColumnData(std::move(out));
}

// The layout is a u64 row count n, n + 1 u32 offsets, a u64 text length and the text. The first k
// rows need k + 1 offsets, but the text can be located only from the full n.
Result<ColumnData> partial_string(Bytes p, uint64_t k) {
  if (p.size() < 8) return invalid_data("partial String: truncated");
  uint64_t n = load_le<uint64_t>(p.data());
  // The >= leaves room for the extra offset: n below the number of u32 slots means that n + 1 of
  // them fit. It also keeps 4 * n + 20 from wrapping.
  if (n >= (p.size() - 8) / 4) return invalid_data("partial String: offsets truncated");
  uint64_t take = std::min(k, n);
  auto offsets = widen_offsets(p.data() + 8, take + 1);
  // 8 bytes of count, 4 * (n + 1) of offsets and 8 of text length: for n = 3 the offsets end at
  // byte 24 and the text starts at 32.
  uint64_t data_start = 4 * n + 20;
  if (p.size() < data_start) return invalid_data("partial String: data_len truncated");
  uint64_t data_len = load_le<uint64_t>(p.data() + data_start - 8);
  // Once the offsets are known not to decrease, offsets[take] is the largest of them, so the
  // single bounds test after the loop covers every row taken, and the subtraction of offsets[0]
  // further down cannot wrap.
  for (uint64_t i = 1; i <= take; ++i)
    if (offsets[i] < offsets[i - 1]) return invalid_data("partial String: offsets out of order");
  if (offsets[take] > data_len || offsets[take] > p.size() - data_start)
    return invalid_data("partial String: data truncated");
  ColumnData::String out{{}, {p.begin() + data_start + offsets[0], p.begin() + data_start + offsets[take]}};
  out.offsets.reserve(take + 1);
  // The copied text begins at offsets[0], so the offsets are shifted to start at 0: 5, 8, 12
  // become 0, 3, 7.
  for (uint64_t o : offsets) out.offsets.push_back(o - offsets[0]);
  return ColumnData(std::move(out));
}

// Walks the layout with pos: row count n, offset count m, n u32 codes, m u32 offsets, a u64 length
// and the dictionary text. Each size is tested against the bytes left after pos before pos moves
// over it, so p.size() - pos cannot wrap.
Result<ColumnData> partial_string_dict(Bytes p, uint64_t k) {
  if (p.size() < 16) return invalid_data("partial StringDict: truncated");
  uint64_t n = load_le<uint64_t>(p.data()), m = load_le<uint64_t>(p.data() + 8);
  uint64_t pos = 16;
  if (n > (p.size() - pos) / 4) return invalid_data("partial StringDict: indices truncated");
  const uint8_t* codes = p.data() + pos;
  pos += 4 * n;
  if (m > (p.size() - pos) / 4) return invalid_data("partial StringDict: dict_offsets truncated");
  const uint8_t* offsets = p.data() + pos;
  pos += 4 * m;
  if (p.size() - pos < 8) return invalid_data("partial StringDict: dict_data_len truncated");
  uint64_t len = load_le<uint64_t>(p.data() + pos);
  pos += 8;
  if (len > p.size() - pos) return invalid_data("partial StringDict: dict_data truncated");
  uint64_t take = std::min(k, n);
  // Only the codes are cut to k rows. The dictionary is kept whole, because a kept code may refer
  // to an entry anywhere in it.
  ColumnData::StringDict out{std::vector<uint32_t>(take), widen_offsets(offsets, m),
                             {p.begin() + pos, p.begin() + pos + len}};
  copy_bytes(out.indices.data(), codes, 4 * take);
  return ColumnData(std::move(out));
}

Result<ColumnData::Decoded> read_plain_partial(Bytes chunk, StorageTypeCode code, uint64_t k) {
  Bytes p = chunk.subspan(1);
  // Measured over the whole layout before k matters, because consumed must reach the end of the
  // chunk and not the end of the rows taken.
  ZARN_ASSIGN_OR_RETURN(uint64_t length, skip_bytes_typed(p, code));
  // The lambda gives the cases and the macro inside it one place to return a bare column or an
  // error; the chunk length is attached once afterwards.
  Result<ColumnData> column = [&]() -> Result<ColumnData> {
    switch (code) {
      case 1: return partial_bool(p, k);
      case 10: case 11: return partial_fixed<ColumnData::Float64>(p, k, "Float64");
      case 12: return partial_string(p, k);
      case 14: return partial_string_dict(p, k);
      default: break;
    }
    // These codes have no reader for a prefix, so they are decoded whole and sliced. What is left
    // for the line after the block is 2 to 9, 15 and 16, which are read as 8-byte integers.
    if (code == 0 || code == 13 || code >= 17) {
      ZARN_ASSIGN_OR_RETURN(auto whole, ColumnData::from_bytes_typed(p, code));
      return whole.column.slice(0, k);
    }
    return partial_fixed<ColumnData::Int64>(p, k, "Int64");
  }();
  if (!column.ok()) return std::move(column).error();
  return ColumnData::Decoded{std::move(column).value(), 1 + length};
}

}  // namespace

std::optional<BitPackHeader> parse_bitpack(Bytes payload) {
  if (payload.size() < kBitPackHeader) return std::nullopt;
  // The braces follow the field order of BitPackHeader: rows, then the width byte at 8, then the
  // base at 9. packed_bytes stays 0 until the product is known to fit.
  BitPackHeader h{load_le<uint64_t>(payload.data()), payload[8], load_le<int64_t>(payload.data() + 9), 0};
  uint64_t bits;
  if (h.width > 64 || !mul_fits(h.rows, h.width, bits)) return std::nullopt;
  h.packed_bytes = ceil_div8(bits);
  return h;
}

// Needs a payload at least as long as the header, or the subtraction wraps and the answer is a
// false yes. A header obtained from parse_bitpack on the same payload ensures that.
bool packed_complete(Bytes payload, const BitPackHeader& h) {
  return h.packed_bytes <= payload.size() - kBitPackHeader;
}

std::optional<BitPackHeader> complete_bitpack(Bytes payload) {
  auto h = parse_bitpack(payload);
  if (!h || !packed_complete(payload, *h)) return std::nullopt;
  return h;
}

Result<ColumnData::Decoded> read_column_encoded(Bytes chunk, StorageTypeCode code, uint64_t max_rows) {
  if (chunk.empty()) return invalid_data("read_column_encoded: empty input");
  Bytes rest = chunk.subspan(1);
  // A case whose encoding does not fit the type code breaks out to the plain reader at the bottom
  // instead of failing. read_column_rows and skip_column_encoded make the same choices, and the
  // three must stay in step, or a chunk would be measured by one layout and read by another.
  switch (static_cast<ChunkEncoding>(chunk[0])) {
    case ChunkEncoding::RleInt64:
      if (is_int64_code(code)) return read_rle_int64(chunk, max_rows);
      break;
    case ChunkEncoding::BitPackInt64:
      if (is_int64_code(code)) {
        ZARN_ASSIGN_OR_RETURN(BitPackHeader h, checked_bitpack(chunk, "BitPack Int64: truncated header", max_rows));
        return unpack_chunk(chunk, h, h.rows);
      }
      break;
    // The type code is not consulted here, unlike in the other cases: this encoding byte yields a
    // Bool column whatever the code.
    case ChunkEncoding::RleBool:
      return read_rle_bool(chunk, max_rows);
    case ChunkEncoding::StringDict:
      if (code == 14) {
        ZARN_ASSIGN_OR_RETURN(StringDict view, StringDict::decode(rest, true));
        return ColumnData::Decoded{view.to_column_data(), 1 + view.length};
      }
      break;
    case ChunkEncoding::FloatDict:
      if (is_float_code(code)) {
        ZARN_ASSIGN_OR_RETURN(FloatDict view, FloatDict::decode(rest));
        return ColumnData::Decoded{view.to_column_data(), 1 + view.length};
      }
      break;
    default:
      break;
  }
  ZARN_ASSIGN_OR_RETURN(auto plain, ColumnData::from_bytes_typed(rest, code));
  // The plain reader was given the bytes after the encoding byte, so its count is one short of the
  // chunk's length.
  plain.consumed += 1;
  return plain;
}

Result<uint64_t> skip_column_encoded(Bytes chunk, StorageTypeCode code) {
  if (chunk.empty()) return invalid_data("skip_column_encoded: empty input");
  Bytes rest = chunk.subspan(1);
  switch (static_cast<ChunkEncoding>(chunk[0])) {
    // A length past the slice is an error here too, so that callers stepping
    // from chunk to chunk never leave the body.
    case ChunkEncoding::RleInt64: {
      // Run lengths are not summed here. The header and the run count settle the chunk's length,
      // so a chunk can be stepped over although read_rle_int64 would refuse its totals.
      ZARN_ASSIGN_OR_RETURN(RunsHeader h, parse_runs(chunk, 12, "skip RLE: truncated header", "RLE Int64: truncated runs"));
      return h.length;
    }
    case ChunkEncoding::BitPackInt64: {
      ZARN_ASSIGN_OR_RETURN(BitPackHeader h, checked_bitpack(chunk, "skip BitPack: truncated header"));
      return 1 + kBitPackHeader + h.packed_bytes;
    }
    case ChunkEncoding::RleBool: {
      ZARN_ASSIGN_OR_RETURN(RunsHeader h, parse_runs(chunk, 5, "skip RLE Bool: truncated header", "RLE Bool: truncated runs"));
      return h.length;
    }
    case ChunkEncoding::StringDict:
      if (code == 14) {
        ZARN_ASSIGN_OR_RETURN(StringDict view, StringDict::decode(rest, true));
        return 1 + view.length;
      }
      break;
    case ChunkEncoding::FloatDict:
      if (is_float_code(code)) {
        ZARN_ASSIGN_OR_RETURN(FloatDict view, FloatDict::decode(rest));
        return 1 + view.length;
      }
      break;
    default:
      break;
  }
  ZARN_ASSIGN_OR_RETURN(uint64_t length, skip_bytes_typed(rest, code));
  return 1 + length;
}

Result<ColumnData::Decoded> read_column_encoded_partial(Bytes chunk, StorageTypeCode code, uint64_t k,
                                                        uint64_t max_rows) {
  if (chunk.empty()) return invalid_data("read_column_encoded_partial: empty input");
  auto enc = static_cast<ChunkEncoding>(chunk[0]);
  // A chunk too short for the header skips this branch and reaches the whole decode below, which
  // reports it. For the rest, the output is sized by min(k, rows), so unpacking stops after the
  // rows wanted.
  if (enc == ChunkEncoding::BitPackInt64 && is_int64_code(code) && chunk.size() >= 1 + kBitPackHeader) {
    ZARN_ASSIGN_OR_RETURN(BitPackHeader h, checked_bitpack(chunk, "BitPack Int64: truncated header"));
    return unpack_chunk(chunk, h, std::min(k, h.rows));
  }
  if (enc == ChunkEncoding::Plain) return read_plain_partial(chunk, code, k);
  ZARN_ASSIGN_OR_RETURN(auto whole, read_column_encoded(chunk, code, max_rows));
  // Replacing just the column leaves whole.consumed at the chunk's full length. The test avoids a
  // slice when the chunk has k rows or fewer.
  if (whole.column.len() > k) whole.column = whole.column.slice(0, k);
  return whole;
}

namespace {

// Eight fields of width W take exactly W bytes: with W fixed, every field's
// byte and shift within a run of eight are constants.
template <unsigned W>
void unpack_eights(const uint8_t* packed, uint64_t eights, uint64_t ubase, int64_t* out) {
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
  for (uint64_t g = 0; g < eights; ++g) {
    // Group g starts on a byte boundary, since 8 * W bits are W bytes. With W = 5, field 3 starts
    // at bit 15 of its group: the load is at byte 1 and is shifted by 7. The shift is at most 7,
    // so fields up to 57 bits fit in the 64 loaded.
    const uint8_t* at = packed + g * W;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j)
      out[8 * g + j] = static_cast<int64_t>(ubase + ((load_le<uint64_t>(at + j * W / 8) >> (j * W % 8)) & mask));
  }
}

using UnpackEights = void (*)(const uint8_t*, uint64_t, uint64_t, int64_t*);

// Builds the table of unpack_eights instances with the width as its index, so one indirect call
// selects the loop for a width known only at run time.
template <size_t... W>
constexpr std::array<UnpackEights, sizeof...(W)> unpackers_of(std::index_sequence<W...>) {
  return {unpack_eights<unsigned(W)>...};
}

// Widths 1 to 57 (a field plus its shift fits one 64-bit load); index 0
// unused.
constexpr size_t kMaxEightsWidth = 57;
constexpr auto kUnpackers = unpackers_of(std::make_index_sequence<kMaxEightsWidth + 1>{});

}  // namespace

void unpack_bits(Bytes packed, uint64_t count, unsigned width, int64_t base, int64_t* out) {
  // This must come before the divisions by width and the table lookup below.
  if (width == 0 || width > 64) {
    std::fill(out, out + count, base);
    return;
  }
  // The addition is done unsigned because a damaged base or field may overflow, which is undefined
  // for signed integers but wraps here.
  const uint64_t ubase = static_cast<uint64_t>(base);
  uint64_t fast = 0;
  // Three stages share the work. 16 fields of width 57 take 114 bytes: (114 - 8) / 57 = 1 run of
  // eight gives fields 0 to 7, the word loop reaches (896 - 128) / 57 = 13 and so adds 8 to 12,
  // and field_at reads 13 to 15.
  if (width <= kMaxEightsWidth && packed.size() >= 8 + width) {
    // Runs of eight whose last load (8 bytes from byte g*W + 7W/8) stays
    // inside the area.
    const uint64_t eights = std::min(count / 8, (packed.size() - 8) / width);
    kUnpackers[width](packed.data(), eights, ubase, out);
    fast = 8 * eights;
  }
  // Unaligned 64-bit loads while a whole word stays inside the area; a field
  // plus its bit shift must fit in one word.
  if (packed.size() >= 16 && width <= 57) {
    // The area is rounded down to whole 64-bit words and two of them are held back, so a load that
    // starts before that limit ends inside the area. At least 16 bytes are needed, or the
    // subtraction of 128 would wrap.
    const uint64_t words = std::min(count, ((8 * packed.size() / 64) * 64 - 128) / width);
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    for (uint64_t i = fast; i < words; ++i) {
      uint64_t bit = i * width;
      uint64_t word = load_le<uint64_t>(packed.data() + bit / 8);
      out[i] = static_cast<int64_t>(ubase + ((word >> (bit % 8)) & mask));
    }
    // words can be smaller than the count the eights already reached; taking the larger keeps the
    // tail from redoing those fields.
    fast = std::max(fast, words);
  }
  // Covers the fields near the end of the area, and the whole count for widths 58 to 64, where
  // both faster stages are skipped.
  for (uint64_t i = fast; i < count; ++i)
    out[i] = static_cast<int64_t>(ubase + field_at(packed, i * width, width));
}

std::optional<int64_t> bitpack_value_at(Bytes payload, uint64_t row) {
  auto h = parse_bitpack(payload);
  if (!h || row >= h->rows) return std::nullopt;
  // Width 0 stores no fields, so every row equals the base.
  if (h->width == 0) return h->base;
  if (!packed_complete(payload, *h)) return std::nullopt;
  // row * width cannot overflow: row is below h->rows, and parse_bitpack has checked that rows *
  // width fits in 64 bits.
  return static_cast<int64_t>(static_cast<uint64_t>(h->base) +
                              field_at(payload.subspan(kBitPackHeader), row * h->width, h->width));
}

std::optional<int64_t> rle_int64_value_at(Bytes chunk, uint64_t row, uint64_t max_rows) {
  // The messages are empty because an error here is turned into nothing and not passed on.
  auto h = parse_runs(chunk, 12, "", "");
  // A chunk the whole decode would refuse is left to it, to report.
  if (!h.ok() || !check_run_total(chunk, *h, 8, "", max_rows).ok() || row >= h->rows) return std::nullopt;
  uint64_t covered = 0;
  for (uint64_t r = 0; r < h->runs; ++r) {
    const uint8_t* run = chunk.data() + 17 + 12 * r;
    covered += load_le<uint32_t>(run + 8);
    // covered is the first row after run r. For runs (7, 3) and (9, 2), row 3 is not below 3 but
    // is below 5, so the answer is 9. A run of length 0 adds nothing and is passed over.
    if (covered > row) return load_le<int64_t>(run);
  }
  return std::nullopt;
}

namespace {

// ---- Chosen rows of a chunk ------------------------------------------------

constexpr std::string_view kFewerRows = "RG column chunk holds fewer rows than the group";
constexpr std::string_view kEofCount = "ColumnData::from_bytes_typed: unexpected EOF reading u64";

// A chunk holding `held` rows answers for a group of `group_rows` and for
// the last row asked for.
Status check_rows_held(uint64_t held, uint64_t group_rows, std::span<const uint32_t> rows) {
  // rows.back() stands for the largest row, which holds only while the rows ascend. The readers
  // call this before indexing by row, as their loops do not test the rows again.
  if (held < group_rows || (!rows.empty() && rows.back() >= held)) return invalid_data(kFewerRows);
  return ok_status();
}

ColumnData bitpack_rows(Bytes packed, const BitPackHeader& h, std::span<const uint32_t> rows) {
  // Filling with the base already gives the full answer for width 0, so the next line can return
  // at once.
  ColumnData::Int64 out{std::vector<int64_t>(rows.size(), h.base)};
  if (h.width == 0 || h.width > 64 || rows.empty()) return ColumnData(std::move(out));
  int64_t* o = out.values.data();
  if (4 * rows.size() >= h.rows) {
    // A quarter of the rows or more: the whole unpack runs eight fields a
    // step, faster than a load per row; the rows are then picked.
    thread_local std::vector<int64_t> unpacked;
    // The buffer belongs to the thread and keeps its capacity between calls, which saves an
    // allocation per chunk. Values left from an earlier call do no harm, since unpack_bits writes
    // all h.rows entries.
    unpacked.resize(h.rows);
    unpack_bits(packed, h.rows, h.width, h.base, unpacked.data());
    for (size_t i = 0; i < rows.size(); ++i) o[i] = unpacked[rows[i]];
    return ColumnData(std::move(out));
  }
  const unsigned w = h.width;
  const uint64_t ubase = static_cast<uint64_t>(h.base);
  const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  const uint8_t* p = packed.data();
  // One unaligned load per row while its word stays inside the area and a
  // word holds a field with its shift: the rows ascend, so those are a
  // prefix of them (a row near the area's end leaves the others so read).
  size_t in_words = 0;
  if (w <= 57 && packed.size() >= 8)
    in_words = static_cast<size_t>(std::partition_point(rows.begin(), rows.end(), [&](uint32_t r) {
                                     // With w = 10 and 100 bytes, row 74 starts in byte 92 and its
                                     // load ends exactly at 100, while row 75 would end at 101 and
                                     // goes to field_at.
                                     return (uint64_t{r} * w) / 8 + 8 <= packed.size();
                                   }) - rows.begin());
  for (size_t i = 0; i < in_words; ++i) {
    const uint64_t bit = uint64_t{rows[i]} * w;
    o[i] = static_cast<int64_t>(ubase + ((load_le<uint64_t>(p + bit / 8) >> (bit % 8)) & mask));
  }
  for (size_t i = in_words; i < rows.size(); ++i)
    o[i] = static_cast<int64_t>(ubase + field_at(packed, uint64_t{rows[i]} * w, w));
  return ColumnData(std::move(out));
}

// Walks the runs of a checked run-length chunk alongside the ascending rows:
// each(i, run) with the run holding rows[i].
template <class Each>
void walk_runs(Bytes chunk, const RunsHeader& h, uint64_t value_size, std::span<const uint32_t> rows, Each each) {
  const uint64_t run_size = value_size + 4;
  uint64_t run = 0;
  // end is the first row after the current run. Without runs the row count is 0, and
  // check_rows_held has by then refused a non-empty list of rows, so no run is handed out.
  uint64_t end = h.runs > 0 ? load_le<uint32_t>(chunk.data() + 17 + value_size) : 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The run index moves forward only, so the walk costs one pass over runs and rows together;
    // rows out of order would be given the wrong run.
    while (rows[i] >= end && run + 1 < h.runs) {
      ++run;
      end += load_le<uint32_t>(chunk.data() + 17 + run * run_size + value_size);
    }
    each(i, chunk.data() + 17 + run * run_size);
  }
}

Result<ColumnData> rle_int64_rows(Bytes chunk, uint64_t group_rows, std::span<const uint32_t> rows) {
  ZARN_ASSIGN_OR_RETURN(RunsHeader h, parse_runs(chunk, 12, "RLE Int64: truncated header", "RLE Int64: truncated runs"));
  // group_rows is the upper cap here and the lower bound in the next check, so the chunk must hold
  // exactly the group's row count.
  ZARN_TRY(check_run_total(chunk, h, 8, "RLE Int64", group_rows));
  ZARN_TRY(check_rows_held(h.rows, group_rows, rows));
  ColumnData::Int64 out{std::vector<int64_t>(rows.size())};
  walk_runs(chunk, h, 8, rows, [&](size_t i, const uint8_t* run) { out.values[i] = load_le<int64_t>(run); });
  return ColumnData(std::move(out));
}

Result<ColumnData> rle_bool_rows(Bytes chunk, uint64_t group_rows, std::span<const uint32_t> rows) {
  ZARN_ASSIGN_OR_RETURN(RunsHeader h, parse_runs(chunk, 5, "RLE Bool: truncated header", "RLE Bool: truncated runs"));
  ZARN_TRY(check_run_total(chunk, h, 1, "RLE Bool", group_rows));
  ZARN_TRY(check_rows_held(h.rows, group_rows, rows));
  ColumnData::Bool out{std::vector<uint8_t>(ceil_div8(rows.size())), rows.size()};
  // The output bit is placed by i, the position in the list, and not by the row's number in the
  // chunk.
  walk_runs(chunk, h, 1, rows, [&](size_t i, const uint8_t* run) {
    if (run[0] == 1) out.data[i / 8] |= uint8_t(1u << (i % 8));
  });
  return ColumnData(std::move(out));
}

template <class Code>
void gather_codes(const uint8_t* codes, std::span<const uint32_t> rows, uint32_t* out) {
  // Row numbers are widened to 64 bits before scaling, since 4 * row can exceed 32 bits. The rows
  // must have been checked against the chunk already.
  for (size_t i = 0; i < rows.size(); ++i)
    out[i] = static_cast<uint32_t>(load_le<Code>(codes + sizeof(Code) * uint64_t{rows[i]}));
}

Result<ColumnData> string_dict_rows(Bytes payload, uint64_t group_rows, std::span<const uint32_t> rows) {
  ZARN_ASSIGN_OR_RETURN(StringDict view, StringDict::decode(payload, true));
  ZARN_TRY(check_rows_held(view.rows, group_rows, rows));
  // Codes are picked per row and widened to u32, while the dictionary is copied whole so that they
  // keep their meaning.
  ColumnData::StringDict out{std::vector<uint32_t>(rows.size()), widen_offsets(view.offsets.data(), view.offset_count),
                             {view.data.begin(), view.data.end()}};
  if (view.width == 1) {
    gather_codes<uint8_t>(view.codes.data(), rows, out.indices.data());
  } else if (view.width == 2) {
    gather_codes<uint16_t>(view.codes.data(), rows, out.indices.data());
  } else {
    gather_codes<uint32_t>(view.codes.data(), rows, out.indices.data());
  }
  return ColumnData(std::move(out));
}

Result<ColumnData> float_dict_rows(Bytes payload, uint64_t group_rows, std::span<const uint32_t> rows) {
  ZARN_ASSIGN_OR_RETURN(FloatDict view, FloatDict::decode(payload));
  ZARN_TRY(check_rows_held(view.rows, group_rows, rows));
  ColumnData::Float64 out{std::vector<double>(rows.size())};
  // A code past the entries reads 0.0, as in the whole decode.
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t c = view.code_at(rows[i]);
    out.values[i] = c < view.entries ? view.value(c) : 0.0;
  }
  return ColumnData(std::move(out));
}

bool is_vector_kind(const ColumnData& c) {
  return c.is<ColumnData::FixedList>() || c.is<ColumnData::Float16List>() || c.is<ColumnData::QuantizedList>();
}

// Plain layouts (the row count first): 8-byte numbers, bits and texts read
// in place, the other kinds decoded whole and taken.
Result<ColumnData> plain_rows(Bytes p, StorageTypeCode code, uint64_t group_rows, std::span<const uint32_t> rows) {
  if (p.size() < 8) return invalid_data(kEofCount);
  const uint64_t n = load_le<uint64_t>(p.data());
  const uint64_t rest = p.size() - 8;
  if (is_eight_byte_code(code)) {
    const bool floats = is_float_code(code);
    // n is compared with the space divided by 8, because 8 * n could wrap for a damaged count.
    if (n > rest / 8) return invalid_data(floats ? "Float64 column data truncated" : "Int64 column data truncated");
    ZARN_TRY(check_rows_held(n, group_rows, rows));
    const uint8_t* values = p.data() + 8;
    if (floats) {
      ColumnData::Float64 out{std::vector<double>(rows.size())};
      for (size_t i = 0; i < rows.size(); ++i) out.values[i] = load_le<double>(values + 8 * uint64_t{rows[i]});
      return ColumnData(std::move(out));
    }
    ColumnData::Int64 out{std::vector<int64_t>(rows.size())};
    for (size_t i = 0; i < rows.size(); ++i) out.values[i] = load_le<int64_t>(values + 8 * uint64_t{rows[i]});
    return ColumnData(std::move(out));
  }
  if (code == type_code::kBool) {
    if (ceil_div8(n) > rest) return invalid_data("Bool column data truncated");
    ZARN_TRY(check_rows_held(n, group_rows, rows));
    ColumnData::Bool out{std::vector<uint8_t>(ceil_div8(rows.size())), rows.size()};
    // Moves bit rows[i] of the chunk to bit i of the result: for rows 3 and 9, bit 3 of byte 0
    // goes to bit 0 and bit 1 of byte 1 to bit 1.
    for (size_t i = 0; i < rows.size(); ++i)
      if ((p[8 + rows[i] / 8] >> (rows[i] % 8)) & 1) out.data[i / 8] |= uint8_t(1u << (i % 8));
    return ColumnData(std::move(out));
  }
  if (code == type_code::kString) {
    // As in partial_string, >= reserves the slot of the extra offset, so data_len_at stays within
    // p and the subtraction on the next lines cannot wrap.
    if (n >= rest / 4) return invalid_data("String offsets truncated");
    const uint64_t data_len_at = 8 + 4 * (n + 1);
    if (p.size() - data_len_at < 8) return invalid_data(kEofCount);
    const uint64_t len = load_le<uint64_t>(p.data() + data_len_at);
    const uint64_t data_at = data_len_at + 8;
    if (len > p.size() - data_at) return invalid_data("String data truncated");
    ZARN_TRY(check_rows_held(n, group_rows, rows));
    ColumnData::String out;
    out.offsets.reserve(rows.size() + 1);
    out.offsets.push_back(0);
    for (uint32_t r : rows) {
      const uint64_t start = load_le<uint32_t>(p.data() + 8 + 4 * uint64_t{r});
      const uint64_t end = load_le<uint32_t>(p.data() + 8 + 4 * (uint64_t{r} + 1));
      // Offsets are tested per chosen row and against len, which was itself tested against the
      // payload, so the copy below stays inside the text. A bad offset of a row not asked for goes
      // unnoticed.
      if (start > end || end > len) return invalid_data("String offsets out of order");
      out.data.insert(out.data.end(), p.begin() + static_cast<ptrdiff_t>(data_at + start),
                      p.begin() + static_cast<ptrdiff_t>(data_at + end));
      // The text gathered so far ends this row and starts the next, which rebases the offsets to 0
      // without a second pass.
      out.offsets.push_back(out.data.size());
    }
    return ColumnData(std::move(out));
  }
  ZARN_ASSIGN_OR_RETURN(auto whole, ColumnData::from_bytes_typed(p, code));
  // Vectors without a dimension hold no rows: the reader makes them defaults.
  if (is_vector_kind(whole.column) && whole.column.vector_dim() == 0) return std::move(whole.column);
  ZARN_TRY(check_rows_held(whole.column.len(), group_rows, rows));
  const std::vector<uint64_t> at(rows.begin(), rows.end());
  return whole.column.take(at);
}

}  // namespace

Result<ColumnData> read_column_rows(Bytes chunk, StorageTypeCode code, bool encoded, uint64_t group_rows,
                                    std::span<const uint32_t> rows) {
  // Without an encoding byte the row count is the first thing in the chunk, so the chunk is passed
  // on uncut.
  if (!encoded) return plain_rows(chunk, code, group_rows, rows);
  if (chunk.empty()) return invalid_data("read_column_encoded: empty input");
  const Bytes rest = chunk.subspan(1);
  // The encodings the whole decode reads as such; after any other byte the
  // plain layout follows, as there.
  switch (static_cast<ChunkEncoding>(chunk[0])) {
    case ChunkEncoding::RleInt64:
      if (is_int64_code(code)) return rle_int64_rows(chunk, group_rows, rows);
      break;
    case ChunkEncoding::BitPackInt64:
      if (is_int64_code(code)) {
        // The cap affects width 0 alone; a wider chunk may hold more rows than the group, and the
        // next check refuses only fewer.
        ZARN_ASSIGN_OR_RETURN(BitPackHeader h, checked_bitpack(chunk, "BitPack Int64: truncated header", group_rows));
        ZARN_TRY(check_rows_held(h.rows, group_rows, rows));
        return bitpack_rows(chunk.subspan(1 + kBitPackHeader, h.packed_bytes), h, rows);
      }
      break;
    case ChunkEncoding::RleBool:
      return rle_bool_rows(chunk, group_rows, rows);
    case ChunkEncoding::StringDict:
      if (code == type_code::kStringDict) return string_dict_rows(rest, group_rows, rows);
      break;
    case ChunkEncoding::FloatDict:
      if (is_float_code(code)) return float_dict_rows(rest, group_rows, rows);
      break;
    default:
      break;
  }
  return plain_rows(rest, code, group_rows, rows);
}

}  // namespace zarn::storage
