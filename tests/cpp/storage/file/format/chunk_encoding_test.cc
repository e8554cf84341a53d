/*
 * Exercises the chunk codec from both ends: columns built in memory are encoded to bytes whose
 * first byte names the encoding, then read back whole, in part, by chosen rows, or through
 * dictionary and bit-packing views. One random generator feeds the round-trip, chosen-row and
 * damage tests, so a new column kind must be added there and to its count. Results are compared
 * through the plain layout or against slow bit-by-bit readings written here. Hand-built chunks pin
 * the byte layout, the error messages and the overflow checks. The random engines start from
 * constant seeds, so a failing round repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/code_scan.h"
#include "storage/file/format/dict_views.h"

namespace zarn::storage {
namespace {

using CD = ColumnData;

// Gives the chunk as the writer stores it, encoding byte first and payload after. ASSERT needs a
// void function, so a failed write is reported with EXPECT and the caller goes on with whatever
// bytes were produced.
std::vector<uint8_t> encode(const CD& c) {
  ByteCursor out;
  EXPECT_TRUE(write_column_encoded(c, out).ok());
  return out.take_buffer();
}

// Columns compare by their plain bytes, so that NaN and -0.0 compare by pattern.
std::vector<uint8_t> plain(const CD& c) {
  ByteCursor out;
  EXPECT_TRUE(c.write_plain(out).ok());
  return out.take_buffer();
}

// Appends the value's own bytes in host order, which matches the chunk layout on a little-endian
// machine. The type of T fixes the field's width, so literals need it spelled out: put(b, 20)
// would write a 4-byte int where a count takes 8 bytes.
template <class T>
void put(std::vector<uint8_t>& b, T v) {
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof v);
}

CD ints(uint64_t n, auto f) {
  CD::Int64 c;
  for (uint64_t i = 0; i < n; ++i) c.values.push_back(f(i));
  return c;
}

CD floats(uint64_t n, auto f) {
  CD::Float64 c;
  for (uint64_t i = 0; i < n; ++i) c.values.push_back(f(i));
  return c;
}

CD bools(uint64_t n, auto f) {
  // The bit bytes start at zero and rows fill them from the lowest bit up, so bits past n stay
  // clear and two equal columns have equal bytes. Nine rows take two bytes, and row 8 is bit 0 of
  // the second.
  CD::Bool b{std::vector<uint8_t>((n + 7) / 8), n};
  for (uint64_t i = 0; i < n; ++i)
    if (f(i)) b.data[i / 8] |= uint8_t(1u << (i % 8));
  return b;
}

// Codes are one-based and 0 names no entry: code 1 is "v0" and code 300 is "v299". The codes are
// stored as given, without a check against the number of entries. The offsets start with 0 and
// gain one end per entry, so there is one more offset than there are entries.
CD dict_with_codes(uint32_t entries, std::vector<uint32_t> codes) {
  CD::StringDict d{std::move(codes), {0}, {}};
  for (uint32_t e = 0; e < entries; ++e) {
    std::string s = "v" + std::to_string(e);
    d.dict_data.insert(d.dict_data.end(), s.begin(), s.end());
    d.dict_offsets.push_back(d.dict_data.size());
  }
  return d;
}

TEST(ChunkEncoding, ChoosesEncodingBySize) {
  const int64_t two47 = int64_t{1} << 47;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A size of 0 means that the total length is not checked for that case. The others spell it as
  // the encoding byte plus the payload.
  struct Case { const char* name; CD column; ChunkEncoding want; uint64_t size; };
  // The sizes follow from the layouts. RLE Int64 takes 16 bytes and 12 per run, so one run is 28;
  // RLE Bool takes 16 and 5 per run. Values 0..99 need 7 bits each, 700 bits or 88 bytes after a
  // 17-byte header. A range of 2^47 needs 48 bits, and its 17 + 240 bytes exceed the bound of 229.
  // The float dictionary takes 13 + 3 * 8 + 40000 bytes, which holds only if all NaN rows share
  // one entry.
  const Case cases[] = {
      {"20 sevens", ints(20, [](auto) { return 7; }), ChunkEncoding::RleInt64, 1 + 28},
      {"0..99", ints(100, [](auto i) { return int64_t(i); }), ChunkEncoding::BitPackInt64, 1 + 105},
      {"15 values", ints(15, [](auto) { return 1; }), ChunkEncoding::Plain, 1 + 8 + 120},
      {"range 2^47", ints(40, [&](auto i) { return i % 2 ? two47 : 0; }), ChunkEncoding::Plain, 1 + 8 + 320},
      // Width 41: 17 + 205 bytes, below the bound of 229.
      {"range 2^40", ints(40, [&](auto i) { return i % 2 ? int64_t{1} << 40 : 0; }), ChunkEncoding::BitPackInt64, 1 + 17 + 205},
      // Few runs of wide values: RLE wins over bit packing.
      {"runs", ints(64, [](auto i) { return i < 32 ? -(int64_t{1} << 40) : 5; }), ChunkEncoding::RleInt64, 1 + 40},
      {"16 trues", bools(16, [](auto) { return true; }), ChunkEncoding::Plain, 1 + 8 + 2},
      {"4000 bools in 2 runs", bools(4000, [](auto i) { return i < 1000; }), ChunkEncoding::RleBool, 1 + 26},
      {"40000 of 3 floats", floats(40000, [&](auto i) { return i % 3 == 0 ? 1.5 : i % 3 == 1 ? -0.0 : nan; }),
       ChunkEncoding::FloatDict, 1 + 40037},
      {"32767 equal floats", floats(32767, [](auto) { return 2.0; }), ChunkEncoding::Plain, 1 + 8 + 8 * 32767},
      {"distinct sample", floats(40000, [](auto i) { return double(i); }), ChunkEncoding::Plain, 1 + 8 + 8 * 40000},
      {"dict code 300", dict_with_codes(300, {300, 0, 1}), ChunkEncoding::StringDict, 0},
      {"dict code 70000", dict_with_codes(70000, {70000}), ChunkEncoding::Plain, 0},
      {"dict no rows", dict_with_codes(0, {}), ChunkEncoding::StringDict, 1 + 17 + 4 + 8},
      {"string", CD::String{{0, 1}, {'a'}}, ChunkEncoding::Plain, 1 + 8 + 8 + 8 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode(c.column);
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(c.want));
    if (c.size) {
      EXPECT_EQ(bytes.size(), c.size);
    }
  }
  // Code width of a dictionary chunk: 2 bytes for code 300.
  EXPECT_EQ(encode(dict_with_codes(300, {300, 0, 1}))[17], 2);
  // Index 17 is past the encoding byte and two 8-byte counts. Code 3 fits in one byte, where code
  // 300 above does not.
  EXPECT_EQ(encode(dict_with_codes(3, {3}))[17], 1);
  // 0..99: width 7 and base 0.
  auto packed = bitpack_encode(std::get<CD::Int64>(ints(100, [](auto i) { return int64_t(i); }).variant()).values);
  ASSERT_TRUE(packed.has_value());
  // bitpack_encode returns the payload without an encoding byte: rows in bytes 0 to 7, width in
  // byte 8, base in bytes 9 to 16, then the fields. The range 99 lies between 64 and 127, hence 7
  // bits.
  EXPECT_EQ((*packed)[8], 7);
  EXPECT_FALSE(bitpack_encode(std::vector<int64_t>(15, 1)).has_value());
  // Equal values are refused too, although there are enough of them. In the table above, such a
  // column goes to RLE instead.
  EXPECT_FALSE(bitpack_encode(std::vector<int64_t>(30, 4)).has_value());
}

// ---- Random columns of every kind ---------------------------------------------

struct Sample {
  CD column;
  // The readers need the type code beside the bytes, since one column kind serves several codes:
  // kind 1, for example, draws from five of them.
  StorageTypeCode code;
};

// Builds one column of the given kind, 0 to 8, together with a type code that fits it. Values are
// drawn in a fixed order from the caller's engine, so adding or removing a draw changes every
// later column of the run.
Sample random_column(std::mt19937_64& rng, int kind) {
  // The guard keeps below(0) from dividing by zero.
  auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
  // Sizes sit around the encoders' thresholds.
  const uint64_t n = std::vector<uint64_t>{0, 1, 15, 16, 17, 100, 1000}[below(7)];
  const int mode = int(below(3));  // 0 long runs, 1 narrow range, 2 anything
  switch (kind) {
    case 0:
      // Eight times as many rows as the other kinds, up to 8000, so that runs of 300 can pay off:
      // 8000 rows make 27 runs, 16 + 135 bytes against 1008 in plain form.
      return {bools(n * 8, [&](uint64_t i) { return mode == 0 ? (i / 300) % 2 == 0 : bool(rng() & 1); }), 1};
    case 1: {
      const StorageTypeCode codes[] = {2, 5, 9, 15, 16};
      return {ints(n, [&](uint64_t i) -> int64_t {
                // Runs of 50 equal values favour RLE, the range -500..499 of the next mode needs
                // at most 10 bits and favours bit packing, and full 64-bit values leave plain.
                if (mode == 0) return int64_t(i / 50) * -1000003;
                if (mode == 1) return int64_t(below(1000)) - 500;
                return int64_t(rng());
              }),
              codes[below(5)]};
    }
    case 2: {
      const double pool[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1e300, -2.5};
      // Modes 0 and 1 need at least 32768 rows for the float dictionary to be chosen; the size
      // table shows 32767 equal floats staying plain. The pool holds both zeros and a NaN, which
      // must keep their bit patterns through the dictionary.
      uint64_t rows = mode == 2 ? n : 32768 + below(4000);
      return {floats(rows, [&](uint64_t) { return mode == 2 ? double(int64_t(rng())) : pool[below(5)]; }),
              StorageTypeCode(10 + below(2))};
    }
    case 3:
    case 4: {
      CD::Binary b{{0}, {}};
      for (uint64_t i = 0; i < n; ++i) {
        // Rows have 0 to 5 bytes, so empty ones occur. Kind 3 uses only the letters a to c and
        // stays valid UTF-8, while kind 4 takes any byte.
        for (uint64_t k = below(6); k > 0; --k) b.data.push_back(kind == 3 ? 'a' + below(3) : uint8_t(rng()));
        b.offsets.push_back(b.data.size());
      }
      if (kind == 4) return {b, StorageTypeCode(below(2) ? 13 : 19)};
      return {CD::String{b.offsets, b.data}, 12};
    }
    case 5: {
      uint32_t entries = std::vector<uint32_t>{0, 3, 300, 70000}[below(4)];
      std::vector<uint32_t> codes;
      // The range includes both ends: 0 for rows without an entry and the highest code, which
      // names the last one.
      for (uint64_t i = 0; i < n; ++i) codes.push_back(uint32_t(below(uint64_t{entries} + 1)));
      // Forces a code that two bytes cannot hold, so this column takes the plain form even when
      // the few random codes happen to be small.
      if (entries == 70000 && n) codes[0] = 70000;
      return {dict_with_codes(entries, codes), 14};
    }
    case 6:
    case 7: {
      // Dimension 0 is drawn on purpose: such a column has no data and a length of 0, whatever n
      // was.
      uint32_t dim = uint32_t(below(4));
      std::vector<uint8_t> data(n * dim * (kind == 6 ? 4 : 2));
      for (auto& b : data) b = uint8_t(rng());
      if (kind == 6) return {CD::FixedList{data, dim}, 17};
      return {CD::Float16List{data, dim}, 18};
    }
    default: {
      StorageTypeCode code = StorageTypeCode(20 + below(7));
      CD q = CD::new_empty(code);
      // One dimension serves all rows, because quantize_vector_value refuses a vector whose
      // dimension differs from the first one's. With n = 0 nothing is added and the column keeps
      // dimension 0.
      uint64_t dim = 1 + below(9);
      for (uint64_t i = 0; i < n; ++i) {
        std::vector<float> v(dim);
        for (auto& x : v) x = float(int(below(2000)) - 1000) / 100.0f;
        std::vector<uint8_t> bytes(dim * 4);
        std::memcpy(bytes.data(), v.data(), bytes.size());
        EXPECT_TRUE(quantize_vector_value(q, bytes).ok());
      }
      return {q, code};
    }
  }
}

// Must match the switch in random_column: cases 0 to 7 plus the default. A kind left out here is
// not tested by any of the loops.
constexpr int kKinds = 9;

TEST(ChunkEncoding, RandomColumnsRoundTrip) {
  std::mt19937_64 rng(20240611);
  // Counts chunks by encoding byte, with a slot for every byte value, so that the last check can
  // show that each encoding was reached.
  std::vector<int> seen(256, 0);
  for (int round = 0; round < 40; ++round) {
    for (int kind = 0; kind < kKinds; ++kind) {
      Sample s = random_column(rng, kind);
      SCOPED_TRACE(testing::Message() << "round " << round << " kind " << kind << " code " << int(s.code));
      auto chunk = encode(s.column);
      seen[chunk[0]]++;
      auto read = read_column_encoded(chunk, s.code);
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read->consumed, chunk.size());
      EXPECT_EQ(plain(read->column), plain(s.column));
      auto skip = skip_column_encoded(chunk, s.code);
      ASSERT_TRUE(skip.ok());
      EXPECT_EQ(*skip, chunk.size());
      // Trailing bytes of a following chunk change nothing.
      auto padded = chunk;
      padded.insert(padded.end(), 5, 0xAB);
      EXPECT_EQ(*skip_column_encoded(padded, s.code), chunk.size());
      EXPECT_EQ(read_column_encoded(padded, s.code)->consumed, chunk.size());

      // Partial reads take the padded chunk and must still report its full length as consumed,
      // since a caller moves on to the next column by that number. A k past the end, rows + 3,
      // gives all rows, as slice does.
      const uint64_t rows = s.column.len();
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, rows / 2, rows, rows + 3}) {
        auto part = read_column_encoded_partial(padded, s.code, k);
        ASSERT_TRUE(part.ok()) << part.error().message;
        EXPECT_EQ(part->consumed, chunk.size());
        EXPECT_EQ(plain(part->column), plain(s.column.slice(0, k))) << "k " << k;
      }
    }
  }
  // Without this check, a change of thresholds could leave an encoding unused while the round
  // trips still pass.
  for (uint8_t e = 0; e <= 5; ++e) EXPECT_GT(seen[e], 0) << "encoding " << int(e) << " never chosen";
}

// Chosen rows of a chunk are the whole decode's rows at those positions, for
// sets sparse enough to be read one by one and dense enough to be unpacked
// whole; a group of more rows than the chunk holds, or a row past them, is
// refused.
TEST(ChunkDecoding, ChosenRowsAreTheWholeDecodesRows) {
  std::mt19937_64 rng(6464);
  for (int round = 0; round < 30; ++round) {
    for (int kind = 0; kind < kKinds; ++kind) {
      Sample s = random_column(rng, kind);
      SCOPED_TRACE(testing::Message() << "round " << round << " kind " << kind << " code " << int(s.code));
      const auto chunk = encode(s.column);
      const uint64_t n = s.column.len();
      auto whole = read_column_encoded(chunk, s.code);
      ASSERT_TRUE(whole.ok()) << whole.error().message;
      if (s.column.vector_dim() == 0 && n == 0 && kind >= 6) {
        // Vectors without a dimension hold no rows: the reader makes defaults.
        auto got = read_column_rows(chunk, s.code, true, 0, {});
        ASSERT_TRUE(got.ok()) << got.error().message;
        continue;
      }
      // The first set is empty and is the only one for a column without rows. The last share of
      // 100 percent takes every row, so sets.back() is the full set whenever n is above 0.
      std::vector<std::vector<uint32_t>> sets = {{}};
      if (n > 0) {
        sets.push_back({0});
        sets.push_back({uint32_t(n - 1)});
        for (uint64_t share : {uint64_t{2}, uint64_t{10}, uint64_t{100}}) {
          std::vector<uint32_t> rows;
          for (uint64_t r = 0; r < n; ++r)
            if (rng() % 100 < share) rows.push_back(uint32_t(r));
          sets.push_back(std::move(rows));
        }
      }
      for (const auto& rows : sets) {
        auto got = read_column_rows(chunk, s.code, true, n, rows);
        ASSERT_TRUE(got.ok()) << got.error().message;
        // The sets are strictly ascending row numbers, held as 32-bit values for the reader and
        // widened here for take.
        const std::vector<uint64_t> at(rows.begin(), rows.end());
        EXPECT_EQ(plain(*got), plain(whole->column.take(at))) << rows.size() << " of " << n << " rows";
      }
      // The chunk's plain layout, as a block written without encodings holds it.
      auto bare = read_column_rows(std::vector<uint8_t>(plain(s.column)), s.code, false, n, sets.back());
      ASSERT_TRUE(bare.ok()) << bare.error().message;
      const std::vector<uint64_t> at(sets.back().begin(), sets.back().end());
      // The flag false tells the reader that there is no encoding byte, so the first byte already
      // belongs to the row count.
      EXPECT_EQ(plain(*bare), plain(s.column.take(at)));
      // Vector kinds are left out of these refusals. For the others, asking for n + 1 rows fails
      // even with an empty selection, so the count itself is checked and not just the chosen rows.
      if (kind < 6) {
        auto short_chunk = read_column_rows(chunk, s.code, true, n + 1, {});
        ASSERT_FALSE(short_chunk.ok());
        EXPECT_EQ(short_chunk.error().kind, ErrorKind::InvalidData);
        const std::vector<uint32_t> past = {uint32_t(n)};
        EXPECT_FALSE(read_column_rows(chunk, s.code, true, n, past).ok());
      }
    }
  }
}

// ---- Decoder rules and messages ------------------------------------------------

std::vector<uint8_t> rle_int64(uint64_t rows, std::vector<std::pair<int64_t, uint32_t>> runs) {
  // Builds a whole chunk by hand: encoding byte 1, row count, run count, then 12 bytes per run, an
  // 8-byte value and a 4-byte length. The row count is not derived from the runs, which lets a
  // test make the two disagree.
  std::vector<uint8_t> b = {1};
  put(b, rows);
  put<uint64_t>(b, runs.size());
  for (auto [v, n] : runs) put(b, v), put(b, n);
  return b;
}

TEST(ChunkDecoding, EncodingBytesAndEdgeRules) {
  // Zero runs: an empty column of 17 bytes.
  auto empty = read_column_encoded(rle_int64(0, {}), 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->column, CD(CD::Int64{}));
  EXPECT_EQ(empty->consumed, 17u);

  // RLE Bool: only value byte 1 sets bits.
  std::vector<uint8_t> rb = {3};
  put<uint64_t>(rb, 6), put<uint64_t>(rb, 3);
  // A run is one value byte and a 4-byte length. The runs cover rows 0-1, 2-4 and 5, and only the
  // middle one has value 1, which gives bits 2 to 4, or 0b011100.
  for (auto [v, n] : std::vector<std::pair<uint8_t, uint32_t>>{{2, 2}, {1, 3}, {0, 1}}) put(rb, v), put(rb, n);
  auto bools_read = read_column_encoded(rb, 1);
  ASSERT_TRUE(bools_read.ok());
  EXPECT_EQ(bools_read->column, CD(CD::Bool{{0b011100}, 6}));

  // Byte 4 on a String column, byte 1 on a String column and byte 9 read as plain.
  ByteCursor s;
  ASSERT_TRUE(CD(CD::String{{0, 2}, {'h', 'i'}}).write_plain(s));
  for (uint8_t byte : {4, 1, 9}) {
    auto chunk = s.buffer();
    chunk.insert(chunk.begin(), byte);
    auto r = read_column_encoded(chunk, 12);
    ASSERT_TRUE(r.ok()) << int(byte);
    EXPECT_EQ(r->column.str_at(0), "hi");
  }

  // FloatDict: a code equal to d decodes to 0.0.
  std::vector<uint8_t> fd = {5};
  // The order is rows, entry count d, code width, codes, entries. Here d is 1 and the codes are 0
  // and 1. Float codes are zero-based, so code 0 is 4.5 and code 1 lies just past the single
  // entry.
  put<uint64_t>(fd, 2), put<uint32_t>(fd, 1), put<uint8_t>(fd, 1), put<uint8_t>(fd, 0), put<uint8_t>(fd, 1),
      put(fd, 4.5);
  auto f = read_column_encoded(fd, 11);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->column, CD(CD::Float64{{4.5, 0.0}}));

  // Partial decoding of a String with k = 0: empty, whole length consumed.
  auto chunk = s.buffer();
  chunk.insert(chunk.begin(), 0);
  auto part = read_column_encoded_partial(chunk, 12, 0);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->column, CD::new_empty(12));
  EXPECT_EQ(part->consumed, chunk.size());
}

TEST(ChunkDecoding, DamagedChunksGiveTheirMessages) {
  auto msg = [](const Result<CD::Decoded>& r) { return r.ok() ? std::string("ok") : r.error().message; };
  auto skip_msg = [](const Result<uint64_t>& r) { return r.ok() ? std::string("ok") : r.error().message; };
  EXPECT_EQ(msg(read_column_encoded({}, 5)), "read_column_encoded: empty input");
  EXPECT_EQ(skip_msg(skip_column_encoded({}, 5)), "skip_column_encoded: empty input");
  EXPECT_EQ(msg(read_column_encoded_partial({}, 5, 1)), "read_column_encoded_partial: empty input");

  // One run makes 1 + 16 + 12 = 29 bytes, so 16 is one byte short of the header's end and 28 one
  // byte short of the run's.
  auto rle = rle_int64(3, {{7, 3}});
  EXPECT_EQ(msg(read_column_encoded(Bytes(rle).first(16), 5)), "RLE Int64: truncated header");
  EXPECT_EQ(msg(read_column_encoded(Bytes(rle).first(28), 5)), "RLE Int64: truncated runs");
  EXPECT_EQ(skip_msg(skip_column_encoded(Bytes(rle).first(16), 5)), "skip RLE: truncated header");
  // Skipping never reports a length past the slice.
  EXPECT_EQ(skip_msg(skip_column_encoded(Bytes(rle).first(28), 5)), "RLE Int64: truncated runs");
  EXPECT_EQ(msg(read_column_encoded(rle_int64(4, {{7, 3}}), 5)), "RLE Int64: run lengths do not match row count");
  // A caller that knows the group's row count bounds the expansion.
  EXPECT_EQ(msg(read_column_encoded(rle, 5, 2)), "RLE Int64: row count too large");
  EXPECT_EQ(msg(read_column_encoded_partial(rle, 5, 1, 2)), "RLE Int64: row count too large");
  // A run count whose byte size wraps is truncation.
  auto wrap = rle_int64(0, {});
  // Bytes 9 to 16 hold the run count, set here to 2^62. Times 12 that is 3 * 2^64, which wraps to
  // 0, and with 0 rows an unchecked product would pass for an empty column.
  std::memcpy(wrap.data() + 9, "\x00\x00\x00\x00\x00\x00\x00\x40", 8);
  EXPECT_EQ(msg(read_column_encoded(wrap, 5)), "RLE Int64: truncated runs");
  EXPECT_FALSE(skip_column_encoded(wrap, 5).ok());

  std::vector<uint8_t> bp = {2};
  // The header is 18 bytes with the encoding byte. Twenty fields of 3 bits are 60 bits and take 8
  // bytes, so 17 cuts the header and 25 the packed data.
  put<uint64_t>(bp, 20), put<uint8_t>(bp, 3), put<int64_t>(bp, -4);
  bp.resize(18 + 8);
  EXPECT_EQ(msg(read_column_encoded(Bytes(bp).first(17), 5)), "BitPack Int64: truncated header");
  EXPECT_EQ(skip_msg(skip_column_encoded(Bytes(bp).first(17), 5)), "skip BitPack: truncated header");
  EXPECT_EQ(msg(read_column_encoded(Bytes(bp).first(25), 5)), "BitPack Int64: truncated packed data");
  EXPECT_EQ(msg(read_column_encoded_partial(Bytes(bp).first(25), 5, 1)), "BitPack Int64: truncated packed data");
  EXPECT_EQ(skip_msg(skip_column_encoded(Bytes(bp).first(25), 5)), "BitPack Int64: truncated packed data");
  auto wide = bp;
  // Index 9 is the width, after the encoding byte and the row count. A field can have at most 64
  // bits.
  wide[9] = 65;
  EXPECT_EQ(msg(read_column_encoded(wide, 5)), "BitPack Int64: invalid bit width");
  EXPECT_EQ(msg(read_column_encoded(bp, 5)), "ok");
  auto zero_width = bp;
  // With width 0 the rows take no packed bytes, so the length of the chunk cannot bound the count
  // and the decoder needs a limit of its own. Index 8 is the highest byte of the row count.
  zero_width[9] = 0;
  zero_width[8] = 1;  // 2^56 + 20 rows of the base
  EXPECT_EQ(msg(read_column_encoded(zero_width, 5)), "BitPack Int64: row count too large");

  EXPECT_EQ(msg(read_column_encoded(Bytes(rle).first(16), 1)), "ok");  // byte 1 on Bool: plain
  // Promises one run and ends right after the 17-byte header.
  std::vector<uint8_t> rb = {3};
  put<uint64_t>(rb, 1), put<uint64_t>(rb, 1);
  EXPECT_EQ(msg(read_column_encoded(Bytes(rb).first(10), 1)), "RLE Bool: truncated header");
  EXPECT_EQ(msg(read_column_encoded(rb, 1)), "RLE Bool: truncated runs");
  EXPECT_EQ(skip_msg(skip_column_encoded(Bytes(rb).first(10), 1)), "skip RLE Bool: truncated header");

  // Partial reads of plain chunks take the whole length first, so a short
  // chunk fails with the length reader's message.
  struct Case { StorageTypeCode code; CD column; size_t cut; const char* message; };
  // The cut counts payload bytes after the encoding byte. The String has its data length at bytes
  // 16 to 23: a cut at 15 falls inside the offsets, yet the message names the u64, because the
  // length reader steps over the offsets and first fails at the next count. Three integers need 8
  // + 24 = 32 bytes, the number in the last message.
  const Case cases[] = {
      {1, bools(20, [](auto) { return true; }), 5, "skip_bytes_typed: unexpected EOF reading u64"},
      {12, CD::String{{0, 1}, {'a'}}, 15, "skip_bytes_typed: unexpected EOF reading u64"},
      {14, dict_with_codes(1, {1}), 12, "skip_bytes_typed: unexpected EOF reading u64"},
      {5, ints(3, [](auto) { return 1; }), 16, "skip_bytes_typed: would skip past EOF (32 > 16)"},
  };
  for (const auto& c : cases) {
    ByteCursor out;
    out.write_u8(0);
    ASSERT_TRUE(c.column.write_plain(out));
    EXPECT_EQ(msg(read_column_encoded_partial(Bytes(out.buffer()).first(1 + c.cut), c.code, 1)), c.message);
  }
}

TEST(ChunkDecoding, DictionaryViews) {
  auto msg = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message; };
  auto chunk = encode(dict_with_codes(2, {1, 2, 0}));
  // The payload has 44 bytes: a 17-byte header, 3 one-byte codes, 3 offsets of 4 bytes, an 8-byte
  // data length and the 4 bytes of "v0v1". A cut at 30 falls inside the offsets, and dropping one
  // byte falls inside the data.
  Bytes payload = Bytes(chunk).subspan(1);
  EXPECT_EQ(msg(StringDict::decode(payload.first(16), true)), "StringDict: truncated header");
  EXPECT_EQ(msg(StringDict::decode(payload.first(payload.size() - 1), true)), "StringDict: data truncated");
  EXPECT_EQ(msg(StringDict::decode(payload.first(30), true)), "StringDict: indices or offsets truncated");
  auto bad_width = std::vector<uint8_t>(payload.begin(), payload.end());
  bad_width[16] = 3;
  EXPECT_EQ(msg(StringDict::decode(bad_width, true)), "StringDict: invalid compact index width");
  auto overflow = bad_width;
  // Width 4 is valid and makes the size wrap: 2^62 codes of 4 bytes are 2^64, which is 0 in 64
  // bits. The second count, at byte 8, is then tried the same way with the rows back at 1.
  overflow[16] = 4;
  std::memcpy(overflow.data(), "\x00\x00\x00\x00\x00\x00\x00\x40", 8);
  EXPECT_EQ(msg(StringDict::decode(overflow, true)), "StringDict: index size overflow");
  std::memcpy(overflow.data(), "\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  std::memcpy(overflow.data() + 8, "\x00\x00\x00\x00\x00\x00\x00\x40", 8);
  EXPECT_EQ(msg(StringDict::decode(overflow, true)), "StringDict: offset size overflow");

  std::vector<uint8_t> fd;
  // One row with d = 0 is refused. With d = 1 the payload needs 1 code byte and 8 entry bytes,
  // which are absent.
  put<uint64_t>(fd, 1), put<uint32_t>(fd, 0), put<uint8_t>(fd, 1);
  EXPECT_EQ(msg(FloatDict::decode(Bytes(fd).first(12))), "FloatDict: truncated header");
  EXPECT_EQ(msg(FloatDict::decode(fd)), "FloatDict: invalid dictionary");
  fd[8] = 1;
  EXPECT_EQ(msg(FloatDict::decode(fd)), "FloatDict: truncated payload");
  // With 2^64 - 1 rows of width 1 the code size still fits, and adding the 8 entry bytes
  // overflows. With width 2, set below, the product itself overflows, hence the other message.
  std::memcpy(fd.data(), "\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  EXPECT_EQ(msg(FloatDict::decode(fd)), "FloatDict: payload size overflow");
  fd[12] = 2;
  EXPECT_EQ(msg(FloatDict::decode(fd)), "FloatDict: index size overflow");

  // Entry lookups: only whole entries count, and empty entries may share a start.
  CD d = CD::StringDict{{1, 2, 3, 4}, {0, 3, 4, 4, 5}, {'a', 'b', 'c', 'b', 'x'}};
  ByteCursor plain_dict;
  ASSERT_TRUE(d.write_plain(plain_dict));
  auto view = StringDict::decode(plain_dict.buffer(), false);
  ASSERT_TRUE(view.ok());
  // The entries are "abc", "b", "" and "x". The bytes "bc" occur only inside the first, and "abcb"
  // spans two entries. The first "b" in the data is also inside "abc", so a byte search has to go
  // on to the one that starts and ends on entry offsets.
  EXPECT_FALSE(view->find_code("bc").has_value());
  EXPECT_EQ(view->find_code("b"), 2u);
  EXPECT_EQ(view->find_code(""), 3u);
  EXPECT_EQ(view->find_code("x"), 4u);
  EXPECT_FALSE(view->find_code("abcb").has_value());
  CD empty_first = CD::StringDict{{}, {0, 0, 1}, {'b'}};
  ByteCursor ef;
  ASSERT_TRUE(empty_first.write_plain(ef));
  // Entries 1 and 2 both start at byte 0, so the start alone does not name the entry; the length
  // must match too.
  EXPECT_EQ(StringDict::decode(ef.buffer(), false)->find_code("b"), 2u);

  // Code 0, an entry whose offsets run backwards and codes past the offsets
  // name nothing; the bytes of an entry come as stored.
  std::vector<std::pair<uint32_t, std::string>> entries;
  CD odd = CD::StringDict{{}, {0, 2, 1, 4}, {'o', 'k', 0xff, 'z'}};
  ByteCursor oc;
  ASSERT_TRUE(odd.write_plain(oc));
  auto odd_view = *StringDict::decode(oc.buffer(), false);
  // Entry 1 spans bytes 0 to 2 and entry 3 bytes 1 to 4, while entry 2 would run from 2 back to 1.
  // Going up to code 9 also covers codes past the offsets.
  for (uint32_t code = 0; code < 10; ++code)
    if (auto e = odd_view.entry(code)) entries.emplace_back(code, std::string(*e));
  EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, std::string>>{{1, "ok"}, {3, "k\xffz"}}));
}

// ---- Scans agree with a naive reading -----------------------------------------

TEST(CodeScan, MatchesNaiveScan) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    // Up to 200 entries fit one-byte codes, and 1000 allow codes that need two. Cycling by 3 here
    // and by 4 for the plain form lets every size meet both layouts within 12 rounds.
    const uint32_t entries = std::vector<uint32_t>{2, 200, 1000}[round % 3];
    const uint64_t rows = rng() % 400;
    std::vector<uint32_t> codes(rows);
    for (auto& c : codes) c = uint32_t(rng() % (entries + 1));
    CD column = dict_with_codes(entries, codes);
    // Compact chunks (widths 1 and 2) and the plain form (width 4).
    ByteCursor plain_form;
    ASSERT_TRUE(column.write_plain(plain_form));
    auto chunk = encode(column);
    bool use_plain = round % 4 == 3;
    auto view = use_plain ? *StringDict::decode(plain_form.buffer(), false)
                          : *StringDict::decode(Bytes(chunk).subspan(1), true);
    EXPECT_EQ(view.to_column_data(), column) << "codes of width " << int(view.width);
    // The extra byte keeps the masks non-empty for 0 rows and puts random bits past the last row,
    // which must not affect a scan.
    std::vector<uint8_t> deleted((rows + 7) / 8 + 1), other((rows + 7) / 8 + 1);
    for (auto& b : deleted) b = uint8_t(rng());
    for (auto& b : other) b = uint8_t(rng());
    auto bit = [](const std::vector<uint8_t>& m, uint64_t r) { return (m[r / 8] >> (r % 8)) & 1; };
    // The limit can be up to 4 above the row count, so the scans must stop at whichever ends
    // first.
    const uint64_t limit = rng() % (rows + 5);
    const uint64_t base = 1000;
    // The cap applies to the whole output vector, ids already in it included. got_limited starts
    // with two ids, so a cap of 5 lets three more in, and a cap of 2 or less lets in none.
    const uint64_t max_ids = rng() % 20;
    // The targets are a code that occurs, the code for no entry, the last entry and 65537. Cut to
    // one or two bytes, 65537 becomes 1, so a scan that narrowed the target to the code width
    // would report false matches.
    for (uint32_t target : {codes.empty() ? 0u : codes[rng() % codes.size()], 0u, entries, 65536u + 1}) {
      std::vector<uint64_t> want_all, want_live;
      uint64_t want_agg = 0;
      for (uint64_t r = 0; r < std::min(limit, rows); ++r) {
        if (codes[r] != target) continue;
        want_all.push_back(r + base);
        if (!bit(deleted, r)) want_live.push_back(r + base);
        // The count leaves out a row marked in either mask. Passing no masks, as one call below
        // does, must count every match.
        want_agg += !bit(deleted, r) && !bit(other, r);
      }
      std::vector<uint64_t> got_all, got_live, got_limited = {1, 2};
      for_each_code_match(view, target, limit, base, got_all);
      for_each_code_match_collect_offset(view, target, limit, base, deleted, got_live);
      for_each_code_match_predicate(view, target, limit, base, Bytes(deleted), max_ids, got_limited);
      EXPECT_EQ(got_all, want_all);
      EXPECT_EQ(got_live, want_live);
      EXPECT_EQ(for_each_code_match_agg(view, target, limit, Bytes(deleted), Bytes(other)), want_agg);
      EXPECT_EQ(for_each_code_match_agg(view, target, limit, std::nullopt, std::nullopt), want_all.size());
      std::vector<uint64_t> want_limited = {1, 2};
      for (uint64_t id : want_live)
        if (want_limited.size() < max_ids) want_limited.push_back(id);
      EXPECT_EQ(got_limited, want_limited);
    }
    // Runs one step past the end, where code_at must give nothing.
    for (uint64_t r = 0; r <= rows; ++r)
      EXPECT_EQ(view.code_at(r), r < rows ? std::optional<uint32_t>(codes[r]) : std::nullopt);
  }
}

// Reads field i one bit at a time: bit b of the value is bit i * w + b of the area, counted from
// the lowest bit of byte 0. It is slow but plain enough to judge the fast readers. In 0b011100
// with w = 2, field 1 is bits 2 and 3, which gives 3. Width 0 gives 0.
uint64_t naive_field(const std::vector<uint8_t>& packed, uint64_t i, unsigned w) {
  uint64_t v = 0;
  for (unsigned b = 0; b < w; ++b) {
    uint64_t bit = i * w + b;
    v |= uint64_t((packed[bit / 8] >> (bit % 8)) & 1) << b;
  }
  return v;
}

TEST(BitPack, EveryWidthPacksEachFieldWhereTheNaiveReadingFindsIt) {
  // Lengths around whole 64-bit words of fields, every width the encoder
  // takes, values spread over the whole width (its top bit set somewhere).
  std::mt19937_64 rng(7);
  for (unsigned w = 1; w <= 47; ++w) {
    for (uint64_t n : {uint64_t{64}, uint64_t{64} * 3 + 1, uint64_t{1000}, uint64_t{4097}}) {
      SCOPED_TRACE(testing::Message() << "w=" << w << " n=" << n);
      const int64_t base = int64_t(rng() % 2000) - 1000;
      const uint64_t top = (uint64_t{1} << w) - 1;
      std::vector<int64_t> values(n);
      // Row 1 takes the largest value and row 0, set below, the base itself. This fixes the
      // minimum and the range, so the encoder must choose exactly w bits whatever the random rows
      // hold.
      for (uint64_t i = 0; i < n; ++i) values[i] = base + int64_t(i == 1 ? top : rng() & top);
      values[0] = base;
      auto packed = bitpack_encode(values);
      if (!packed) continue;  // not smaller than plain for wide fields
      ASSERT_EQ((*packed)[8], w);
      // The fields start after the 17 header bytes, and their area is rounded up to whole bytes.
      const std::vector<uint8_t> fields(packed->begin() + 17, packed->end());
      ASSERT_EQ(fields.size(), (n * w + 7) / 8);
      for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(naive_field(fields, i, w), uint64_t(values[i] - base)) << i;
      }
      // Bits after the last field must be zero. With w = 3 and n = 193 there are 579 bits, so the
      // last of 73 bytes uses 3 bits and the upper 5 are checked.
      if ((n * w) % 8) {
        EXPECT_EQ(fields.back() >> ((n * w) % 8), 0);
      }
    }
  }
}

TEST(BitPack, ReadersAgreeWithNaiveUnpacking) {
  // The worked example: n = 3, w = 2, base 10, fields 0, 3, 1.
  std::vector<uint8_t> example;
  put<uint64_t>(example, 3), put<uint8_t>(example, 2), put<int64_t>(example, 10), put<uint8_t>(example, 0b011100);
  EXPECT_EQ(bitpack_value_at(example, 0), 10);
  EXPECT_EQ(bitpack_value_at(example, 1), 13);
  EXPECT_EQ(bitpack_value_at(example, 2), 11);
  auto header = complete_bitpack(example);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->packed_bytes, 1u);
  // 17 bytes are the whole header without its one packed byte, and 16 cut the header itself. Both
  // are incomplete.
  EXPECT_FALSE(complete_bitpack(Bytes(example).first(17)).has_value());
  EXPECT_FALSE(complete_bitpack(Bytes(example).first(16)).has_value());
  EXPECT_FALSE(bitpack_value_at(Bytes(example).first(17), 0).has_value());

  std::mt19937_64 rng(99);
  // Readers are tried on widths 0 and up to 64, beyond the 47 tried on the encoder, because the
  // width comes from the stored header.
  for (unsigned w = 0; w <= 64; ++w) {
    const uint64_t n = 1 + rng() % 3000;
    const int64_t base = int64_t(rng());
    std::vector<uint8_t> payload;
    put(payload, n), put<uint8_t>(payload, uint8_t(w)), put(payload, base);
    std::vector<uint8_t> packed((n * w + 7) / 8);
    for (auto& b : packed) b = uint8_t(rng());
    payload.insert(payload.end(), packed.begin(), packed.end());
    SCOPED_TRACE(w);

    std::vector<int64_t> got(n);
    unpack_bits(packed, n, w, base, got.data());
    // The base is any 64-bit value, so the sum can wrap. It is formed in unsigned arithmetic,
    // where wrapping is defined.
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(got[i], int64_t(uint64_t(base) + naive_field(packed, i, w))) << i;
    // Short runs and runs that end right at the area's last byte.
    for (uint64_t m : {uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{9}, uint64_t{17}, uint64_t{67}}) {
      if (m > n) continue;
      // The buffer holds just the bytes m fields need, so a reader that loads whole words has to
      // handle the tail on its own. With m = 7 and w = 3 that is 21 bits, or 3 bytes.
      const std::vector<uint8_t> exact(packed.begin(), packed.begin() + (m * w + 7) / 8);
      std::vector<int64_t> few(m);
      unpack_bits(exact, m, w, base, few.data());
      for (uint64_t i = 0; i < m; ++i)
        ASSERT_EQ(few[i], int64_t(uint64_t(base) + naive_field(packed, i, w))) << m << " " << i;
    }
    for (uint64_t i : {uint64_t{0}, n / 2, n - 1}) EXPECT_EQ(bitpack_value_at(payload, i), got[i]);
    EXPECT_FALSE(bitpack_value_at(payload, n).has_value());
    auto h = complete_bitpack(payload);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->rows, n);
    EXPECT_EQ(17 + h->packed_bytes, payload.size());
    // With width 0 the payload is the header alone, and there is no packed byte to take away.
    if (w) {
      EXPECT_FALSE(complete_bitpack(Bytes(payload).first(payload.size() - 1)).has_value());
    }
  }
}

// The packed bytes of every width the writer uses are the fields laid
// down bit by bit, least significant first: what every stored file holds.
TEST(BitPack, EncoderWritesFieldsBitByBit) {
  std::mt19937_64 rng(7);
  for (unsigned w = 1; w <= 40; ++w) {
    SCOPED_TRACE(w);
    const uint64_t n = 16 + rng() % 2000;
    const int64_t base = int64_t(rng() % 1000) - 500;
    std::vector<int64_t> values(n);
    for (auto& v : values) v = base + int64_t(rng() & ((uint64_t{1} << w) - 1));
    // Both ends of the range are set by hand so that the encoder finds this base and width; random
    // rows alone might miss them. A refusal to pack fails this test, where the one by widths above
    // skips it.
    values[0] = base, values[1] = base + int64_t((uint64_t{1} << w) - 1);
    auto encoded = bitpack_encode(values);
    ASSERT_TRUE(encoded.has_value());
    // The expected payload is built in full, header and fields, so the comparison covers each
    // stored byte and its order.
    std::vector<uint8_t> want;
    put<uint64_t>(want, n), put<uint8_t>(want, uint8_t(w)), put<int64_t>(want, base);
    std::vector<uint8_t> packed((n * w + 7) / 8, 0);
    for (uint64_t i = 0; i < n; ++i)
      for (unsigned b = 0; b < w; ++b)
        if ((uint64_t(values[i] - base) >> b) & 1) packed[(i * w + b) / 8] |= uint8_t(1u << ((i * w + b) % 8));
    want.insert(want.end(), packed.begin(), packed.end());
    EXPECT_EQ(*encoded, want);
  }
}

// ---- Damaged chunks fail cleanly ---------------------------------------------

// Every truncation and random bit flips of valid chunks: each reader answers
// a result inside the slice or an invalid-data error, never a crash.
TEST(ChunkDecoding, FuzzedChunksFailCleanly) {
  std::mt19937_64 rng(4242);
  // Stands for the row count a caller knows beforehand. The columns are cut to 200 rows below, so
  // undamaged chunks stay well within it.
  constexpr uint64_t kGroupRows = 1000;
  int errors = 0;
  for (int round = 0; round < 6; ++round) {
    for (int kind = 0; kind < kKinds; ++kind) {
      Sample s = random_column(rng, kind);
      if (s.column.len() > 200) s.column = s.column.slice(0, 200);
      const auto chunk = encode(s.column);
      std::vector<std::vector<uint8_t>> variants;
      // Chunks shorter than 64 bytes are cut at every length. Longer ones are sampled with at most
      // 64 cuts, 640 bytes for instance in steps of 11. The first cut is the empty input.
      for (size_t cut = 0; cut < chunk.size(); cut += 1 + chunk.size() / 64)
        variants.emplace_back(chunk.begin(), chunk.begin() + cut);
      for (int k = 0; k < 60; ++k) {
        auto v = chunk;
        for (int flips = 1 + int(rng() % 3); flips > 0; --flips) {
          // Favour the headers, where counts and widths live.
          size_t pos = rng() % 2 ? rng() % std::min<size_t>(v.size(), 40) : rng() % v.size();
          v[pos] ^= uint8_t(1u << (rng() % 8));
        }
        variants.push_back(std::move(v));
      }
      for (const auto& v : variants) {
        // Both error kinds are allowed, since a damaged dimension is reported as invalid input by
        // the vector width computation and not as invalid data.
        auto check = [&](const auto& r) {
          if (r.ok()) return;
          ++errors;
          EXPECT_TRUE(r.error().kind == ErrorKind::InvalidData || r.error().kind == ErrorKind::InvalidInput)
              << r.error().message;
        };
        // As a row-group reader does, bound expansions by the group's rows.
        auto read = read_column_encoded(v, s.code, kGroupRows);
        check(read);
        if (read.ok()) {
          EXPECT_LE(read->consumed, v.size());
        }
        auto skip = skip_column_encoded(v, s.code);
        check(skip);
        if (skip.ok()) {
          EXPECT_LE(*skip, v.size());
        }
        auto part = read_column_encoded_partial(v, s.code, 7, kGroupRows);
        check(part);
        const uint64_t held = s.column.len();
        // First, middle and last row of the undamaged column. The list may repeat a row: a single
        // row gives 0, 0, 0.
        const std::vector<uint32_t> chosen = held ? std::vector<uint32_t>{0, uint32_t(held / 2), uint32_t(held - 1)}
                                                  : std::vector<uint32_t>{};
        auto rows = read_column_rows(v, s.code, true, held, chosen);
        check(rows);
        if (rows.ok()) {
          // The rows asked for, or none for vectors without a dimension.
          EXPECT_TRUE(rows->len() == chosen.size() || rows->len() == 0) << rows->len();
        }
        if (part.ok()) {
          EXPECT_LE(part->column.len(), 7u);
        }
        // An empty variant has no encoding byte to step over, and one byte leaves no payload.
        if (v.size() > 1) {
          Bytes payload = Bytes(v).subspan(1);
          // The views are tried on every payload whatever its kind, so they also meet bytes that
          // were written in another layout.
          if (auto view = StringDict::decode(payload, true); view.ok()) {
            EXPECT_LE(view->length, payload.size());
            std::vector<uint64_t> ids;
            for_each_code_match(*view, 1, view->rows, 0, ids);
            (void)view->to_column_data();
            (void)view->find_code("v1");
            for (uint64_t code = 0; code < 50; ++code) (void)view->entry(code);
          }
          if (auto view = FloatDict::decode(payload); view.ok()) (void)view->to_column_data();
          (void)complete_bitpack(payload);
          (void)bitpack_value_at(payload, 3);
        }
        if (read.ok()) {
          // Whatever decoded must be safe to work on.
          const CD& c = read->column;
          (void)c.slice(1, 5);
          if (c.len()) (void)c.take(std::vector<uint64_t>{0, c.len() / 2});
          (void)c.str_at(0);
          (void)CD(c).string_dict_to_string();
        }
      }
    }
  }
  // Guards the test itself: if the damage stopped producing errors, the checks above would pass
  // without testing much.
  EXPECT_GT(errors, 100);
}

}  // namespace
}  // namespace zarn::storage
