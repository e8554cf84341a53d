/*
 * Checks the row-group block format byte by byte and through round trips: a header, an id section
 * unless ids are implicit, a deletion vector, then a null bitmap and a chunk for each stored
 * column. Several tests build the expected bytes by hand with Le, so a layout change fails even if
 * encoder and decoder still agree. sample_group feeds the round-trip and fuzz tests, while
 * add_rows fills RowGroupBuilders that are flushed through MemorySink. Those builders keep state
 * between flushes: the first group settles the recorded type codes, and directory entries, zone
 * maps and statistics build up. Decoding also takes a first id, a row count and a schema as
 * arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/row_group.h"
#include "support/le_bytes.h"

namespace zarn::storage {
namespace {

using ByteVec = std::vector<uint8_t>;
using SchemaColumns = std::vector<std::pair<std::string, StorageTypeCode>>;

using Le = zarn::testing::LeBytes;

ColumnData ints(std::vector<int64_t> v) { return ColumnData::Int64{std::move(v)}; }
ColumnData floats(std::vector<double> v) { return ColumnData::Float64{std::move(v)}; }
ColumnData strings(const std::vector<std::string>& v) {
  ColumnData c = ColumnData::new_empty(type_code::kString);
  c.extend_strings(v);
  return c;
}

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
// returns a value; after a failure the partial buffer is still returned.
ByteVec chunk_of(const ColumnData& c) {
  ByteCursor out;
  EXPECT_TRUE(write_column_encoded(c, out).ok());
  return out.take_buffer();
}

// Pins the header at 32 bytes: 4 of magic, two 4-byte counts, two 8-byte ids and four single bytes
// at offsets 28 to 31. Other tests index into blocks by these offsets, 28 for the codec and 30 for
// the implicit-id flag.
TEST(RowGroup, HeaderBytesFollowTheLayout) {
  RowGroupHeader h{3, 2, 7, 9, block_codec::kLz4, 1, 1};
  Le want;
  want.raw("ZRNG").n(uint32_t{3}).n(uint32_t{2}).n(uint64_t{7}).n(uint64_t{9});
  want.n(uint8_t{1}).n(uint8_t{1}).n(uint8_t{1}).n(uint8_t{0});
  auto bytes = h.to_bytes();
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.end()), want.b);
  auto back = RowGroupHeader::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->max_id, 9u);
  EXPECT_EQ(back->implicit_ids, 1);

  // One byte short of a full header has to be an error, not a read past the span.
  EXPECT_EQ(RowGroupHeader::from_bytes(std::span(bytes).first(31)).error(),
            invalid_data("RG header truncated"));
  bytes[0] = 'X';
  EXPECT_EQ(RowGroupHeader::from_bytes(bytes).error(), invalid_data("RG header magic mismatch"));
}

TEST(RowGroup, BlockBytesFollowTheLayout) {
  // Descending ids show that the header and directory entry hold the smallest and largest id, 7
  // and 9, not the first and last, while the id section keeps row order.
  const std::vector<uint64_t> ids = {9, 8, 7};
  const std::vector<ColumnData> cols = {ints({1, 2, 3}), strings({"a", "bcd", ""})};
  // 0xFA has bits 1 and 3 to 7 set; masked to three rows (0x07) it becomes 0x02. There is one
  // bitmap for two columns, and the second column is written with a zero bitmap.
  const std::vector<ByteVec> bitmaps = {{0xFA}};  // row 1 null; bits past row 2 dropped
  auto g = encode_row_group_block({ids, cols, bitmaps}, 256, block_codec::kZstd, true);
  ASSERT_TRUE(g.ok()) << g.error().message;

  // The expected chunks come from the same column encoder the block uses, so this test fixes the
  // framing around the chunks and not the encoding inside them.
  const ByteVec c0 = chunk_of(cols[0]), c1 = chunk_of(cols[1]);
  Le want;
  // Too small to compress; 9, 8, 7 are never implicit.
  want.raw("ZRNG").n(uint32_t{3}).n(uint32_t{2}).n(uint64_t{7}).n(uint64_t{9});
  want.n(uint8_t{0}).n(uint8_t{1}).n(uint8_t{0}).n(uint8_t{0});
  // The ids take 24 bytes, and the single zero byte after them is the deletion vector for three
  // rows.
  want.n(uint64_t{9}).n(uint64_t{8}).n(uint64_t{7}).n(uint8_t{0});
  want.n(uint8_t{0x02}).bytes(c0).n(uint8_t{0}).bytes(c1);
  EXPECT_EQ(g->block, want.b);
  // Chunk offsets count from the end of the header and point at the column's null bitmap, not at
  // its chunk. The first is 24 id bytes + 1 deletion byte = 25; the second adds 1 bitmap byte and
  // the first chunk, giving 26 + c0.size().
  EXPECT_EQ(g->chunk_index, (std::vector<uint32_t>{25, uint32_t(26 + c0.size())}));
  EXPECT_EQ(g->meta, (RowGroupMeta{256, want.b.size(), 7, 9, 3, 0}));
  EXPECT_EQ(g->body_size, want.b.size() - 32);
}

TEST(RowGroup, ImplicitIdsAndEmptyGroups) {
  const std::vector<ColumnData> cols = {ints({1, 2, 3})};
  const std::vector<uint64_t> ascending = {7, 8, 9};
  for (bool allowed : {true, false}) {
    auto g = encode_row_group_block({ascending, cols, {}}, 300, block_codec::kNone, allowed);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->block[30], allowed ? 1 : 0);
    EXPECT_EQ(g->chunk_index[0], allowed ? 1u : 25u);  // no id section when implicit
    // With implicit ids the block has no id section, so 7, 8, 9 must be rebuilt by counting up
    // from the first id; with explicit ids the same values are read back. The caller sees no
    // difference.
    auto back = decode_row_group_block(g->block, 7, 3, SchemaColumns{{"a", 5}});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->ids, ascending);
  }
  // Counting stops at the largest 64-bit id instead of wrapping to 0, so a repeated maximum still
  // counts as implicit.
  EXPECT_TRUE(ids_are_implicit(std::vector<uint64_t>{~uint64_t{0} - 1, ~uint64_t{0}, ~uint64_t{0}}));
  EXPECT_FALSE(ids_are_implicit(std::vector<uint64_t>{1, 3}));

  // An empty group is the bare 32-byte header. It keeps the column count of 2, but the requested
  // Zstd and the permission for implicit ids are both recorded as 0, and there are no chunk
  // offsets.
  const std::vector<ColumnData> two = {ints({}), ints({})};
  auto empty = encode_row_group_block({{}, two, {}}, 256, block_codec::kZstd, true);
  ASSERT_TRUE(empty.ok());
  Le want;
  want.raw("ZRNG").n(uint32_t{0}).n(uint32_t{2}).n(uint64_t{0}).n(uint64_t{0});
  want.n(uint32_t{0x00000100});  // codec 0, encoded 1, implicit 0, zero
  EXPECT_EQ(empty->block, want.b);
  EXPECT_EQ(empty->meta, (RowGroupMeta{256, 32, 0, 0, 0, 0}));
  EXPECT_TRUE(empty->chunk_index.empty());
}

// A group of every common kind, large enough for each codec to engage.
struct SampleGroup {
  std::vector<uint64_t> ids;
  std::vector<ColumnData> columns;
  std::vector<ByteVec> bitmaps;
  // The order must match the columns that sample_group fills in. Code 14 is the dictionary form of
  // a string column and 12 the plain form.
  SchemaColumns schema = {{"i", 5}, {"f", 11}, {"s", 12}, {"d", 14}, {"b", 1}, {"v", 17}};
};

// The fixed seed makes the group repeatable. The generator is shared by all columns, so adding or
// removing one draw changes every value drawn after it.
SampleGroup sample_group(uint32_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  SampleGroup g;
  std::vector<int64_t> iv;
  std::vector<double> fv;
  std::vector<std::string> sv;
  ColumnData b = ColumnData::new_empty(type_code::kBool);
  ColumnData::FixedList vec;
  vec.dim = 2;
  for (uint32_t i = 0; i < rows; ++i) {
    // Steps of 2 leave gaps, so these ids are never implicit even when the encoder is allowed to
    // make them so.
    g.ids.push_back(1000 + 2 * i);
    iv.push_back(int64_t(rng() % 50) - 25);
    fv.push_back(i % 7 == 0 ? std::nan("") : double(rng() % 1000) / 8);
    sv.push_back(std::string(rng() % 6, char('a' + i % 3)));
    auto& bits = b.get_if<ColumnData::Bool>()->data;
    // Bools are packed eight to a byte, lowest bit first, so a new byte is needed before row 0, 8,
    // 16 and so on; without it back() would have no byte, or the wrong one, to set.
    if (i % 8 == 0) bits.push_back(0);
    if (rng() % 2) bits.back() |= uint8_t(1u << (i % 8));
    float xy[2] = {float(i), -float(i)};
    vec.data.insert(vec.data.end(), reinterpret_cast<uint8_t*>(xy), reinterpret_cast<uint8_t*>(xy) + 8);
  }
  b.get_if<ColumnData::Bool>()->len = rows;
  ColumnData s = strings(sv);
  g.columns = {ints(iv), floats(fv), s, *s.build_string_dict(), b, vec};
  for (size_t j = 0; j < g.columns.size(); ++j) {
    ByteVec bm(bitmap_bytes(rows));
    // The AND of two random bytes leaves each bit set about one time in four, so most rows stay
    // non-null.
    for (auto& x : bm) x = uint8_t(rng()) & uint8_t(rng());
    // The encoder drops bits past the last row, so they are cleared here too; otherwise the
    // decoded bitmaps would not equal these. For 3001 rows the last byte keeps one bit, for 700
    // rows four.
    if (rows % 8) bm.back() &= uint8_t((1u << (rows % 8)) - 1);
    g.bitmaps.push_back(bm);
  }
  return g;
}

TEST(RowGroup, RoundTripsUnderEveryCodec) {
  // 3001 is not a multiple of 8, so bitmaps and packed bools end in a partly used byte.
  const SampleGroup g = sample_group(3001, 1);
  for (uint8_t codec : {block_codec::kNone, block_codec::kLz4, block_codec::kZstd}) {
    auto enc = encode_row_group_block({g.ids, g.columns, g.bitmaps}, 4096, codec, true);
    ASSERT_TRUE(enc.ok()) << enc.error().message;
    EXPECT_EQ(enc->block[28], codec);
    EXPECT_EQ(enc->meta.size, enc->block.size());
    auto dec = decode_row_group_block(enc->block, enc->meta.first_id, 3001, g.schema);
    ASSERT_TRUE(dec.ok()) << dec.error().message;
    EXPECT_EQ(dec->ids, g.ids);
    EXPECT_EQ(dec->deleted, ByteVec(bitmap_bytes(3001), 0));
    EXPECT_EQ(dec->null_bitmaps, g.bitmaps);
    ASSERT_EQ(dec->columns.size(), 6u);
    // Column 3 is left out because it went in as a dictionary and comes back as plain strings; it
    // is compared with the plain column 2 after the loop.
    for (size_t j : {0, 1, 2, 4, 5}) {
      if (j == 1) {  // NaN != NaN: compare bit patterns
        const auto& a = g.columns[1].get_if<ColumnData::Float64>()->values;
        const auto& b = dec->columns[1].get_if<ColumnData::Float64>()->values;
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), 8 * a.size()), 0);
        continue;
      }
      EXPECT_EQ(dec->columns[j], g.columns[j]) << j;
    }
    EXPECT_EQ(dec->columns[3], g.columns[2]);  // dictionary strings come back plain
  }
}

TEST(RowGroup, PlainChunksAndColumnsAddedLater) {
  // A block of plain chunks (no encoding byte) holding one of three columns.
  const std::vector<uint64_t> ids = {5, 6, 7, 8, 9, 10, 11, 12, 13};
  ByteCursor plain;
  ASSERT_TRUE(ints({1, 2, 3, 4, 5, 6, 7, 8, 9}).write_plain(plain).ok());
  Le block;
  block.raw("ZRNG").n(uint32_t{9}).n(uint32_t{1}).n(uint64_t{5}).n(uint64_t{13});
  block.n(uint32_t{0});  // codec 0, plain chunks, explicit ids
  for (uint64_t id : ids) block.n(id);
  // Nine rows need two bytes per bitmap: first an all-zero deletion vector, then the null bitmap
  // 01 01, which marks rows 0 and 8.
  block.n(uint16_t{0}).n(uint16_t{0x0101}).bytes(plain.take_buffer());
  // The schema names three columns but the block holds one. The other two come back as empty
  // columns with an all-NULL bitmap, so a reader must check the bitmap before it indexes the
  // values. Code 14 gives a plain empty string column.
  auto dec = decode_row_group_block(block.b, 5, 9, SchemaColumns{{"a", 5}, {"s", 14}, {"f", 11}});
  ASSERT_TRUE(dec.ok()) << dec.error().message;
  EXPECT_EQ(dec->ids, ids);
  EXPECT_EQ(dec->columns[0], ints({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(dec->null_bitmaps[0], (ByteVec{0x01, 0x01}));
  EXPECT_EQ(dec->columns[1], ColumnData::new_empty(type_code::kString));
  EXPECT_EQ(dec->columns[2], ColumnData::new_empty(type_code::kFloat64));
  EXPECT_EQ(dec->null_bitmaps[1], (ByteVec{0xFF, 0x01}));  // all nine rows NULL
  EXPECT_EQ(dec->null_bitmaps[2], (ByteVec{0xFF, 0x01}));
}

TEST(RowGroup, ZoneMaps) {
  const double nan = std::nan("");
  const std::vector<ColumnData> cols = {
      ints({4, -9, 12}), strings({"a", "bcd", "ab"}), floats({nan, nan, nan}),
      floats({2.5, nan, -1.0}), ColumnData::new_zeroed(type_code::kBool, 3)};
  auto z = row_group_zone_map(cols, 2);  // rows 0..2 only
  // Five columns give four entries because the bool column has none. Each entry carries its own
  // column number, so position in the list is no substitute for it.
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(z[0], ZoneMapEntry::of_ints(0, -9, 4));
  // For strings the range covers byte lengths, not text: "a" and "bcd" give 1 to 3.
  EXPECT_EQ(z[1], ZoneMapEntry::of_ints(1, 1, 3));
  EXPECT_TRUE(z[2].is_float && z[2].column == 2);
  // NaN is skipped, so a column with nothing else keeps an inverted range, from plus to minus
  // infinity, which no value can fall in.
  EXPECT_EQ(z[2].min_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(z[2].max_float(), -std::numeric_limits<double>::infinity());
  // Only 2.5 counts here: row 1 is NaN and -1.0 is in row 2, outside the two rows asked for.
  EXPECT_EQ(z[3], ZoneMapEntry::of_floats(3, 2.5, 2.5));
}

TEST(RowGroup, DecodeRejectsTruncatedSections) {
  const std::vector<uint64_t> ids = {1, 5, 9, 11};
  const std::vector<ColumnData> cols = {ints({1, 2, 3, 4})};
  // The gaps between the ids force an id section of 4 * 8 = 32 bytes, although implicit ids are
  // allowed. The cuts below depend on that size.
  auto g = encode_row_group_block({ids, cols, {}}, 256, block_codec::kNone, true);
  ASSERT_TRUE(g.ok());
  const SchemaColumns schema = {{"a", 5}};
  // Header only, with the implicit flag at byte 30 switched on and a single body byte, so there is
  // one deletion vector byte for any row count.
  ByteVec implicit = ByteVec(g->block.begin(), g->block.begin() + 32);
  implicit[30] = 1;
  implicit.push_back(0);
  // A run-length chunk claiming four billion rows in a four-row group.
  Le rle;
  // Keeps the real header, 32 bytes of ids, 1 deletion byte and 1 bitmap byte, then replaces the
  // chunk from its encoding byte on.
  rle.bytes(ByteVec(g->block.begin(), g->block.begin() + 32 + 32 + 1 + 1));
  rle.n(uint8_t{1}).n(uint64_t{4000000000}).n(uint64_t{1}).n(int64_t{7}).n(uint32_t{4000000000});
  struct Case { const char* name; ByteVec block; uint32_t rows; std::string error; };
  // The row count comes from the caller and is checked against the bytes present: 100 rows would
  // need 800 bytes of ids, and 0xFFFFFFFF rows a deletion vector of 536870912 bytes. The cut at 64
  // ends exactly where the deletion vector should begin.
  const Case cases[] = {
      {"no header", ByteVec(g->block.begin(), g->block.begin() + 31), 4, "RG header truncated"},
      {"ids cut", ByteVec(g->block.begin(), g->block.begin() + 32 + 31), 4, "RG ID section truncated"},
      {"deletion vector cut", ByteVec(g->block.begin(), g->block.begin() + 64), 4,
       "RG deletion vector truncated"},
      {"row count beyond the ids", g->block, 100, "RG ID section truncated"},
      // Implicit ids: a huge row count is refused before any id is made.
      {"implicit, huge count", implicit, 0xFFFFFFFF, "RG deletion vector truncated"},
      {"chunk rows beyond the group", rle.b, 4, "RG column chunk holds more rows than the group"},
  };
  for (const auto& c : cases) {
    auto r = decode_row_group_block(c.block, 1, c.rows, schema);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), invalid_data(c.error)) << c.name;
  }
  // With zero rows even the header is not looked at, and columns stays empty instead of holding
  // one entry per schema column.
  auto none = decode_row_group_block(ByteVec{}, 1, 0, schema);  // empty group: nothing read
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->ids.empty() && none->columns.empty());
}

// Keeps written bytes in memory but reports positions as if base bytes came before them. This
// shows that directory offsets are taken from the sink's position, and block() has to subtract
// base again to find the bytes.
class MemorySink : public BlockSink {
 public:
  explicit MemorySink(uint64_t base) : base_(base) {}
  uint64_t position() const override { return base_ + bytes.size(); }
  Status write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return ok_status();
  }
  ByteVec block(const RowGroupMeta& m) const {
    return ByteVec(bytes.begin() + (m.offset - base_), bytes.begin() + (m.offset - base_ + m.size));
  }
  ByteVec bytes;

 private:
  uint64_t base_;
};

// Appends rows [from, to) of a fixed pattern to the writer's builders.
void add_rows(RowGroupBuilders& w, uint32_t from, uint32_t to) {
  std::vector<int64_t> n;
  std::vector<double> f;
  std::vector<std::string> s, t;
  for (uint32_t i = from; i < to; ++i) {
    w.ids.push_back(100 + i);
    n.push_back(int64_t(i % 10) - 5);
    f.push_back(i == 0 ? std::nan("") : i * 0.5);
    s.push_back("x" + std::to_string(i % 4));
    t.push_back("t" + std::to_string(i));
    // The bit position follows the builder's own length and not i, because i runs on across groups
    // while a flush starts the builder afresh.
    auto& b = *w.builders[4].get_if<ColumnData::Bool>();
    if (b.len % 8 == 0) b.data.push_back(0);
    if (i % 3 == 0) b.data.back() |= uint8_t(1u << (b.len % 8));
    ++b.len;
  }
  w.builders[0].extend_numbers(n);
  w.builders[1].extend_strings(s);
  w.builders[2].extend_strings(t);
  w.builders[3].get_if<ColumnData::Float64>()->values.insert(
      w.builders[3].get_if<ColumnData::Float64>()->values.end(), f.begin(), f.end());
  // Bitmaps must cover all pending rows. The new bytes are zero, meaning not NULL, and bits set
  // earlier are kept.
  for (auto& bm : w.null_bitmaps) bm.resize(bitmap_bytes(w.ids.size()), 0);
}

TEST(RowGroupWriter, FirstGroupChoosesFormsAndLaterGroupsFollow) {
  RowGroupBuilders w;
  w.schema_codes = {5, 12, 14, 11, 1};  // "t" was a dictionary column before
  for (StorageTypeCode code : w.schema_codes) {
    // A dictionary column is still collected as plain strings; the choice of form is made when the
    // group is flushed.
    w.builders.push_back(ColumnData::new_empty(code == 14 ? 12 : code));
    w.null_bitmaps.emplace_back();
    w.stats.push_back(ColumnStatsAccumulator::for_code(code));
  }
  MemorySink sink(256);
  add_rows(w, 0, 1200);
  // This has to follow add_rows, since the bitmap has no bytes before it. Bit 3 of the first byte
  // is row 3.
  w.null_bitmaps[0][0] = 0x08;  // n is NULL in row 3
  ASSERT_TRUE(flush_row_group_builders(w, sink).ok());
  // "s" repeats four values: a dictionary. "t" is all distinct: plain, and
  // recorded as plain text so that readers use the layout it was written in.
  EXPECT_EQ(w.recorded_codes, (std::vector<StorageTypeCode>{5, 14, 12, 11, 1}));
  EXPECT_TRUE(w.ids.empty());
  EXPECT_EQ(w.builders[1], ColumnData::new_empty(12));
  EXPECT_TRUE(w.null_bitmaps[0].empty());

  add_rows(w, 1200, 1210);
  ASSERT_TRUE(flush_row_group_builders(w, sink).ok());
  ASSERT_TRUE(flush_row_group_builders(w, sink).ok());  // nothing pending: nothing written
  EXPECT_EQ(w.rows_written, 1210u);
  ASSERT_EQ(w.row_groups.size(), 2u);
  EXPECT_EQ(w.row_groups[0].offset, 256u);
  EXPECT_EQ(w.row_groups[1].offset, 256 + w.row_groups[0].size);
  EXPECT_EQ(sink.bytes.size(), w.row_groups[0].size + w.row_groups[1].size);
  // Offset and size are compared with themselves, so this line really checks the id range 1300 to
  // 1309, the ten rows and the final zero.
  EXPECT_EQ(w.row_groups[1], (RowGroupMeta{w.row_groups[1].offset, w.row_groups[1].size, 1300, 1309, 10, 0}));
  ASSERT_EQ(w.chunk_index.size(), 2u);
  ASSERT_EQ(w.zone_maps.size(), 2u);
  EXPECT_EQ(w.zone_maps[1][0], ZoneMapEntry::of_ints(0, -5, 4));
  // The strings "x0" to "x3" all have length 2. The range describes the text itself and not the
  // dictionary codes it is stored as.
  EXPECT_EQ(w.zone_maps[1][1], ZoneMapEntry::of_ints(1, 2, 2));  // from the plain builder

  // The later group's "s" is a dictionary chunk too (encoding byte 4).
  const ByteVec second = sink.block(w.row_groups[1]);
  EXPECT_EQ(second[28], block_codec::kNone);
  // The chunk offset leads to the null bitmap, which takes 2 bytes for ten rows, so the encoding
  // byte is 2 further on.
  EXPECT_EQ(second[32 + w.chunk_index[1][1] + 2], 4);

  SchemaColumns schema;
  // Decoding goes by recorded_codes and not schema_codes, because the first flush swapped the
  // forms of columns 1 and 2.
  for (size_t j = 0; j < 5; ++j) schema.push_back({"c" + std::to_string(j), w.recorded_codes[j]});
  auto first = decode_row_group_block(sink.block(w.row_groups[0]), 100, 1200, schema);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->columns[1].str_at(5), "x1");
  EXPECT_EQ(first->columns[2].str_at(1199), "t1199");
  EXPECT_EQ(first->null_bitmaps[0][0], 0x08);
  auto later = decode_row_group_block(second, 1300, 10, schema);
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_EQ(later->columns[1].str_at(9), "x1");

  // Statistics: NULL rows left out; NaN joins the sum but not the range.
  const auto& n = w.stats[0];
  EXPECT_TRUE(n.integer_like && n.has_range);
  EXPECT_EQ(n.non_null, 1209u);
  // Ten consecutive rows add up to -5, so 121 such runs give -605, and leaving out the -2 of row 3
  // gives -603.
  EXPECT_EQ(n.sum, -5.0 * 121 + 2);  // 1210 rows of i % 10 - 5, less row 3 (-2)
  EXPECT_EQ(n.min, -5);
  EXPECT_EQ(n.max, 4);
  const auto& f = w.stats[3];
  EXPECT_FALSE(f.integer_like);
  EXPECT_TRUE(std::isnan(f.sum));
  EXPECT_EQ(f.min, 0.5);
  EXPECT_EQ(f.max, 1209 * 0.5);
  EXPECT_EQ(w.stats[4].sum, 404);  // i % 3 == 0 for 404 of the rows
  EXPECT_FALSE(w.stats[1].has_range);
  EXPECT_EQ(w.stats[1].non_null, 1210u);
}

TEST(RowGroupWriter, EmptyGroupsAndImplicitIds) {
  RowGroupBuilders w;
  w.builders = {ColumnData::new_empty(5)};
  w.null_bitmaps.emplace_back();
  w.schema_codes = {5};
  w.temporary_table = true;
  MemorySink sink(256);
  // Calling write_row_group_block directly writes a header even with no rows, whereas
  // flush_row_group_builders writes nothing. The empty group adds a directory entry but no chunk
  // index, zone map or recorded codes, so the form of the columns is still open for the next
  // group.
  ASSERT_TRUE(write_row_group_block(w, sink).ok());
  EXPECT_EQ(sink.bytes.size(), 32u);
  EXPECT_EQ(w.row_groups[0], (RowGroupMeta{256, 32, 0, 0, 0, 0}));
  EXPECT_TRUE(w.chunk_index.empty() && w.zone_maps.empty() && w.recorded_codes.empty());

  w.ids = {7, 8, 9};
  w.builders[0].extend_numbers(std::vector<int64_t>{1, 2, 3});
  ASSERT_TRUE(flush_row_group_builders(w, sink).ok());
  EXPECT_EQ(sink.block(w.row_groups[1])[30], 1);  // implicit ids in a temporary table
  EXPECT_EQ(w.row_groups[1].offset, 288u);
  EXPECT_EQ(type_code_of_kind(ColumnData::QuantizedList{{}, 4, VectorCodec::Int8}), 21);
  EXPECT_EQ(type_code_of_kind(ColumnData::Float16List{}), 18);
}

// Borrowed vector bytes: the block written through a sink, borrowed bytes in
// their places, is byte for byte the block encoded with every byte copied,
// with the same directory entry and chunk index, for groups at the start and
// inside longer columns, with a vector column in front of others and two
// vector columns; a compressed block borrows nothing.
TEST(RowGroup, BorrowedVectorsWriteTheBlockOfTheirCopy) {
  struct Collect final : BlockSink {
    ByteVec bytes;
    size_t borrowed = 0;
    uint64_t position() const override { return bytes.size(); }
    Status write(std::span<const uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return ok_status();
    }
    // Counts the pieces handed over as borrowed, then stores them like others, so the collected
    // bytes can be compared with a fully copied block.
    Status write_borrowed(std::span<const uint8_t> b) override {
      ++borrowed;
      return write(b);
    }
  };
  auto vectors = [](uint32_t dim, uint32_t rows, float scale) {
    ColumnData::FixedList v;
    v.dim = dim;
    for (uint32_t i = 0; i < rows * dim; ++i) {
      const float f = static_cast<float>(i) * scale - 3.0f;
      const auto* b = reinterpret_cast<const uint8_t*>(&f);
      v.data.insert(v.data.end(), b, b + 4);
    }
    return ColumnData(std::move(v));
  };
  std::vector<std::string> text;
  for (int i = 0; i < 12; ++i) text.push_back(std::string(static_cast<size_t>(i % 4), 'a' + i));
  const std::vector<ColumnData> whole = {ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), vectors(3, 12, 0.5f),
                                         strings(text), vectors(2, 12, 0.25f)};
  // Bit i of each bitmap is row i of the whole column: 0x21 0x04 marks rows 0, 5 and 10, and 0x08
  // marks row 3. Bitmaps may be empty or too short for 12 rows, hence the bounds check where they
  // are read.
  const std::vector<ByteVec> nulls = {{}, {0x21, 0x04}, {0x08}, {}};
  struct Case {
    uint64_t start, rows;
  };
  for (const uint8_t codec : {block_codec::kNone, block_codec::kZstd}) {
    for (const Case& k : {Case{0, 12}, Case{0, 5}, Case{4, 5}, Case{9, 3}}) {
      std::vector<uint64_t> ids(k.rows);
      for (uint64_t i = 0; i < k.rows; ++i) ids[i] = 40 + i;
      std::vector<ColumnData> copied;
      std::vector<ByteVec> bits;
      for (size_t j = 0; j < whole.size(); ++j) {
        copied.push_back(whole[j].slice(k.start, k.start + k.rows));
        ByteVec b(bitmap_bytes(k.rows), 0);
        for (uint64_t i = 0; i < k.rows; ++i) {
          const uint64_t at = k.start + i;
          // Moves a null bit from its row in the whole column to its row in the group. With start
          // 4, row 5 becomes group row 1 and sets 0x02.
          if (at / 8 < nulls[j].size() && ((nulls[j][at / 8] >> (at % 8)) & 1)) b[i / 8] |= uint8_t(1u << (i % 8));
        }
        bits.push_back(std::move(b));
      }
      // Vector columns are read where they lie; the others from their copy.
      const std::vector<const ColumnData*> refs = {&copied[0], &whole[1], &copied[2], &whole[3]};
      // Start rows are given per column: the copied columns already begin at the group's first
      // row, while the vector columns still need k.start.
      const std::vector<uint64_t> starts = {0, k.start, 0, k.start};
      const RowGroupRows in_place{ids, {}, bits, {}, refs, starts};
      auto got = encode_row_group_block(in_place, 512, codec, false, /*borrow_vectors=*/true);
      auto want = encode_row_group_block({ids, copied, bits}, 512, codec, false);
      ASSERT_TRUE(got.ok() && want.ok()) << k.start;
      // Without compression both vector columns are borrowed; when Zstd is requested neither is,
      // and their bytes are in the block itself.
      EXPECT_EQ(got->borrowed.size(), codec == block_codec::kNone ? 2u : 0u) << k.start;
      EXPECT_EQ(got->meta, want->meta) << k.start;
      EXPECT_EQ(got->chunk_index, want->chunk_index) << k.start;
      EXPECT_EQ(got->body_size, want->body_size) << k.start;
      Collect sink;
      ASSERT_TRUE(write_encoded_block(*got, sink).ok());
      // The joined sink output is compared and not got->block, since the borrowed bytes are kept
      // apart from that buffer.
      EXPECT_EQ(sink.bytes, want->block) << k.start;
      EXPECT_EQ(sink.borrowed, codec == block_codec::kNone ? 2u : 0u) << k.start;
    }
  }
}

// Random truncations and bit flips of real blocks: decoding fails with
// invalid data or yields a group, never crashes or over-reads.
// A group that starts inside longer columns: float32 vectors written from
// where they lie give the same block as the group's rows copied out, for
// groups at the start, in the middle and at the end, and with too few rows.
TEST(RowGroup, VectorRowsWrittenInPlaceMatchTheirCopy) {
  ColumnData::FixedList vectors;
  vectors.dim = 3;
  for (uint32_t i = 0; i < 10 * 3; ++i) {
    const float v = static_cast<float>(i) * 0.5f - 4.0f;
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    vectors.data.insert(vectors.data.end(), b, b + 4);
  }
  const std::vector<ColumnData> whole = {ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), ColumnData(vectors)};
  const std::vector<ColumnData> whole_empty = {ints({}), ColumnData(ColumnData::FixedList{})};
  struct Case {
    uint64_t start, rows;
  };
  // The last case asks for four rows from row 8 of a ten-row column, so only two vectors exist.
  // Writing in place must then agree with what slice yields for the same range.
  for (const Case& k : {Case{0, 4}, Case{3, 5}, Case{7, 3}, Case{8, 4}}) {
    std::vector<uint64_t> ids(k.rows);
    for (uint64_t i = 0; i < k.rows; ++i) ids[i] = 100 + i;
    const std::vector<ColumnData> copied = {whole[0].slice(k.start, k.start + k.rows),
                                            whole[1].slice(k.start, k.start + k.rows)};
    const std::vector<const ColumnData*> refs = {&copied[0], &whole[1]};
    const std::vector<uint64_t> starts = {0, k.start};
    RowGroupRows in_place{ids, {}, {}, {}, refs, starts};
    auto got = encode_row_group_block(in_place, 512, block_codec::kNone, false);
    auto want = encode_row_group_block({ids, copied, {}}, 512, block_codec::kNone, false);
    ASSERT_TRUE(got.ok() && want.ok()) << k.start;
    EXPECT_EQ(got->block, want->block) << k.start;
    EXPECT_EQ(got->chunk_index, want->chunk_index) << k.start;
  }
  // No dimension yet: the plain copy as before.
  ByteCursor out;
  // A false result means the column cannot be written in place, either because its dimension is 0
  // or because it holds no float32 vectors. Nothing may have been written by then, or the fallback
  // copy would follow stray bytes.
  EXPECT_FALSE(write_float32_rows_encoded(whole_empty[1], 0, 0, out));
  EXPECT_FALSE(write_float32_rows_encoded(whole[0], 0, 1, out));
  EXPECT_EQ(out.position(), 0u);
}

// The fixed seed makes a failing input repeatable. A damaged block may still decode, for instance
// when a flipped bit only changes a stored value, so both outcomes are accepted and each is
// checked.
TEST(RowGroup, FuzzedBlocksFailCleanly) {
  const SampleGroup g = sample_group(700, 2);
  std::mt19937 rng(99);
  for (uint8_t codec : {block_codec::kNone, block_codec::kLz4, block_codec::kZstd}) {
    auto enc = encode_row_group_block({g.ids, g.columns, g.bitmaps}, 256, codec, false);
    ASSERT_TRUE(enc.ok());
    const ByteVec& good = enc->block;
    for (int i = 0; i < 150; ++i) {
      ByteVec b = good;
      // Odd rounds cut the block to a random shorter length, possibly zero. Even rounds make 1, 3
      // or 5 bit flips, as i % 6 is then 0, 2 or 4.
      if (i % 2) {
        b.resize(rng() % good.size());
      } else {
        for (int k = 0; k <= i % 6; ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
      }
      // Every tenth round also passes a random 32-bit row count, which tests that a count far
      // beyond the block's real size is refused.
      const uint32_t rows = i % 10 == 0 ? uint32_t(rng()) : 700;
      auto r = decode_row_group_block(b, 1000, rows, g.schema);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << r.error().message;
      } else {
        EXPECT_EQ(r->ids.size(), rows);
        EXPECT_EQ(r->columns.size(), g.schema.size());
      }
    }
  }
}

}  // namespace
}  // namespace zarn::storage
