/*
 * Pins the byte layout of a table file's frame and the errors that damaged frames produce. The
 * frame is a 256-byte header, the row groups, and a footer with the schema, the row-group records
 * and optional sections; the footer offset in the header links the two ends. Expected bytes are
 * built by hand with Le and compared with the encoders, then edited bytes go to the parsers. The
 * later tests join the parts: validate_file_layout checks a header against its footer, and
 * read_file_layout opens a whole small table from a scratch file.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "storage/file/io/file_access.h"
#include "storage/file/format/header.h"
#include "support/le_bytes.h"
#include "support/scratch_file.h"

namespace zarn::storage {
namespace {

using Bytes = std::vector<uint8_t>;

using Le = zarn::testing::LeBytes;

// Sets the fields whatever the kind, so the caller has to put the value in the slot its kind uses:
// Int, Date and Timestamp in i, Float in f, Text in text, Bool in b.
ColumnDefault dflt(ColumnDefault::Kind kind, int64_t i = 0, double f = 0, std::string text = "",
                  bool b = false) {
  ColumnDefault d;
  d.kind = kind;
  d.int_value = i;
  d.float_value = f;
  d.text = std::move(text);
  d.bool_value = b;
  return d;
}

std::string msg(const Result<FileFooter>& r) { return r.ok() ? "ok" : r.error().message; }

FileHeader sample_header() {
  FileHeader h;
  h.version = 4;
  h.flags = 2;
  // Eight different bytes, so a swapped byte order or a shifted field shows up in the comparison.
  h.row_count = 0x0102030405060708;
  h.column_count = 3;
  h.row_group_size = 65536;
  h.reserved = {11, 12, 13};
  h.created_at = 1700000000;
  h.modified_at = 1700000001;
  h.footer_offset = 288;
  h.row_group_count = 1;
  return h;
}

TEST(TableHeader, BytesFollowTheLayout) {
  const auto bytes = sample_header().to_bytes();
  Le want;
  // The explicit length of 8 keeps the two zero bytes, which a plain C string would lose.
  want.raw(std::string_view("RUROD3\0\0", 8)).u32(4).u32(2).u64(0x0102030405060708).u32(3)
      .u32(65536).u64(11).u64(12).u64(13).n(int64_t{1700000000}).n(int64_t{1700000001});
  ASSERT_EQ(want.b.size(), 72u);
  // The checksum covers bytes 0 to 71 and sits at 72. The footer offset follows at 76 and the
  // row-group count at 84, and zeros fill the rest up to 256.
  want.u32(uint32_t(::crc32(0, want.b.data(), 72))).u64(288).u32(1);
  want.b.resize(256, 0);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), want.b);

  auto back = FileHeader::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->row_count, 0x0102030405060708u);
  EXPECT_EQ(back->reserved[2], 13u);
  EXPECT_EQ(back->modified_at, 1700000001);
  EXPECT_EQ(back->footer_offset, 288u);
  EXPECT_EQ(back->row_group_count, 1u);
  EXPECT_EQ(back->header_checksum, uint32_t(::crc32(0, want.b.data(), 72)));
  EXPECT_EQ(back->block_codec(), 2);

  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_of(check), 0xCBF43926u);  // the standard CRC-32 check value
}

TEST(TableHeader, ChecksAndFlags) {
  auto bytes = sample_header().to_bytes();
  // Footer offset and row-group count lie outside the checksum.
  for (size_t at : {76, 80, 84, 87}) {
    // Bytes 76 and 80 belong to the footer offset, 84 and 87 to the row-group count. from_bytes
    // accepts the changed values, so a wrong footer offset has to be caught by the layout checks
    // further down.
    auto b = bytes;
    b[at] ^= 0x40;
    EXPECT_TRUE(FileHeader::from_bytes(b).ok()) << at;
  }
  for (size_t at : {8, 16, 56, 71, 72}) {
    auto b = bytes;
    // The offsets hit the version, the row count, the first byte of created_at, the last byte of
    // modified_at and the stored checksum itself, so both edges of the covered range are tried.
    b[at] ^= 0x01;
    auto r = FileHeader::from_bytes(b);
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error(), invalid_data("Header checksum mismatch")) << at;
  }
  auto b = bytes;
  // Byte 6 also lies under the checksum, so getting the magic error shows that the magic is tested
  // first.
  b[6] = 1;
  EXPECT_EQ(FileHeader::from_bytes(b).error(), invalid_data("Invalid file magic"));
  // The fields end at byte 88, yet 100 bytes are refused: the padding belongs to the header.
  EXPECT_FALSE(FileHeader::from_bytes(std::span(bytes).first(100)).ok());

  FileHeader h;
  h.flags = 0xF0;
  for (auto [codec, flags, read_back] : {std::tuple{1, 0xF1u, 1}, {2, 0xF2u, 2}, {3, 0xF3u, 0}}) {
    // Setting 2 after 1 gives 0xF2 and not 0xF3, so the old codec is cleared before the new one
    // goes in, and the upper bits 0xF0 stay. Codec 3 is stored as given but reads back as 0.
    h.set_block_codec(uint8_t(codec));
    EXPECT_EQ(h.flags, flags);
    EXPECT_EQ(h.block_codec(), read_back);
  }
}

TableSchema two_column_schema() {
  TableSchema s;
  // The codes follow declared_column_code: 5 is Int64 and 12 is String.
  s.add_column("id", 5);
  s.add_column("name", 12);
  return s;
}

TEST(TableFooter, BytesFollowTheLayout) {
  FileFooter f;
  f.schema = two_column_schema();
  // The initialiser order is offset, size, the two ids, rows, deleted. The encoded record puts the
  // rows ahead of the ids, so the two orders must not be mixed up.
  f.row_groups = {{256, 100, 7, 9, 3, 1}};
  f.zone_maps = {{ZoneMapEntry::of_ints(0, -5, 70), ZoneMapEntry::of_floats(1, 0.5, 2.5)}};
  f.chunk_index = {{6, 40}};
  auto bytes = f.encode();
  ASSERT_TRUE(bytes.ok());

  Le schema;
  // A text is a 16-bit length and its bytes. The two zeros at the end are one flag byte for each
  // column; with no metadata set, nothing follows them.
  schema.u32(2).text("id").u8(5).text("name").u8(12).u8(0).u8(0);
  Le want;
  want.u64(schema.b.size()).bytes(schema.b).u32(1);
  want.u64(256).u64(100).u32(3).u64(7).u64(9).u32(1);  // offset, size, rows, ids, deleted
  want.raw("ZMAP").u32(1).u16(2);
  // A zone entry is a column index, two 8-byte bounds and a kind byte, 0 for integers and 2 for
  // floats. Float bounds are stored as their raw bit patterns.
  want.u16(0).n(int64_t{-5}).n(int64_t{70}).u8(0);
  want.u16(1).n(std::bit_cast<uint64_t>(0.5)).n(std::bit_cast<uint64_t>(2.5)).u8(2);
  want.raw("RCIX").u32(1).u16(2).u32(6).u32(40);
  // The stored length counts the 16-byte trailer too, 8 bytes for the number and 8 for the magic,
  // hence the + 16 on what has been written so far.
  want.u64(want.b.size() + 16).raw(std::string_view("VUDADOR\0", 8));
  EXPECT_EQ(*bytes, want.b);

  // A second trailer after the footer is ignored by the parser.
  auto t = footer_trailer(bytes->size());
  Bytes doubled = *bytes;
  doubled.insert(doubled.end(), t.begin(), t.end());
  auto back = FileFooter::parse(doubled);
  ASSERT_TRUE(back.ok()) << msg(back);
  EXPECT_EQ(back->schema.columns, f.schema.columns);
  EXPECT_EQ(back->row_groups, f.row_groups);
  EXPECT_EQ(back->zone_maps, f.zone_maps);
  EXPECT_EQ(back->chunk_index, f.chunk_index);
  EXPECT_EQ(back->zone_maps[0][1].max_float(), 2.5);
  EXPECT_EQ(back->zone_maps[0][0].min_int(), -5);
}

TEST(TableFooter, ParseErrorsAndLenientSections) {
  Le empty_schema;
  empty_schema.u32(0);
  Le minimal;  // 20 bytes: schema length 4, empty schema, no groups, 4 other bytes
  minimal.u64(4).bytes(empty_schema.b).u32(0).raw("abcd");
  ASSERT_EQ(minimal.b.size(), 20u);
  auto m = FileFooter::parse(minimal.b);
  ASSERT_TRUE(m.ok()) << msg(m);
  EXPECT_TRUE(m->schema.columns.empty() && m->row_groups.empty() && m->zone_maps.empty());

  Le zmap_cut;  // promises three lists, holds one complete and one cut off
  zmap_cut.u64(4).bytes(empty_schema.b).u32(0).raw("ZMAP").u32(3).u16(1);
  // The first list holds one full 19-byte entry. The second promises two and stops inside the
  // first, so it comes back empty; the third is not there and is not added. The parse still
  // succeeds.
  zmap_cut.u16(0).u64(1).u64(2).u8(0).u16(2).u16(0).u64(1);
  auto z = FileFooter::parse(zmap_cut.b);
  ASSERT_TRUE(z.ok()) << msg(z);
  ASSERT_EQ(z->zone_maps.size(), 2u);
  EXPECT_EQ(z->zone_maps[0].size(), 1u);
  EXPECT_TRUE(z->zone_maps[1].empty());

  // A schema length of 2^64 - 1 would wrap if simply added to the read position. A length of 10
  // leaves 2 of the 20 bytes for the 4-byte row-group count, and 25 bytes are too few for one
  // 40-byte row-group record.
  struct Case { const char* name; Bytes bytes; std::string error; };
  const Case cases[] = {
      {"19 bytes", Bytes(19, 0), "V4 footer too small"},
      {"schema overflow", Le().u64(~uint64_t{0}).u32(0).u64(0).b, "V4 footer: schema overflow"},
      {"schema past end", Le().u64(100).u32(0).u64(0).b, "V4 footer: schema overflow"},
      {"no row-group count", Le().u64(10).u32(0).u32(0).u16(0).u16(0).b,
       "V4 footer: row-group count truncated"},
      {"row groups past end", Le().u64(4).u32(0).u32(1).raw("0123456789012345678901234").b,
       "V4 footer: RG meta overflow"},
      {"huge row-group count", Le().u64(4).u32(0).u32(~0u).u64(0).b,
       "V4 footer: RG meta overflow"},
  };
  for (const auto& c : cases) {
    auto r = FileFooter::parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), invalid_data(c.error)) << c.name;
  }
}

TEST(TableSchema, EncodingOfMetadata) {
  Le empty;
  empty.u32(0);
  EXPECT_EQ(*TableSchema{}.encode(), empty.b);
  EXPECT_TRUE(TableSchema::decode(empty.b)->columns.empty());

  // A default alone still brings the flag bytes and a tag for every column.
  TableSchema s = two_column_schema();
  s.column_meta[1].default_value = dflt(ColumnDefault::Kind::Int, 42);
  Le want;
  want.u32(2).text("id").u8(5).text("name").u8(12).u8(0).u8(8);
  // 0xDF opens the defaults, followed by one tag for each column: 0 for none, 1 for an integer
  // with its 8 bytes. The flag byte 8 above belongs to the column that has the default.
  want.u8(0xDF).u8(0).u8(1).n(int64_t{42});
  EXPECT_EQ(*s.encode(), want.b);

  // Every kind of metadata survives a round trip.
  TableSchema full;
  full.add_column("v", type_code::kFloat32Vector);
  full.add_column("q", 21);
  full.add_column("t", 12);
  using K = ColumnDefault::Kind;
  const ColumnDefault defaults[] = {dflt(K::Float, 0, 2.5), dflt(K::Text, 0, 0, "x y"),
                                    dflt(K::Bool, 0, 0, "", true)};
  // Relies on add_column having made a column_meta slot for each column, at the same index.
  for (size_t i = 0; i < 3; ++i) full.column_meta[i].default_value = defaults[i];
  full.column_meta[0].not_null = true;
  full.column_meta[1].unique = true;
  full.column_meta[2].primary_key = full.column_meta[2].autoincrement = true;
  full.column_meta[2].check = "t <> ''";
  full.column_meta[1].foreign_key = ForeignKey{"other", "id"};
  // Has to come after the columns are added, because source and target are looked up by name.
  ASSERT_TRUE(full.add_vector_derivation("v", "q", 3).ok());
  auto bytes = full.encode();
  ASSERT_TRUE(bytes.ok());
  auto back = TableSchema::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->columns, full.columns);
  EXPECT_EQ(back->column_meta, full.column_meta);
  EXPECT_EQ(back->vector_derivations, full.vector_derivations);
  EXPECT_EQ(back->column_index("t"), 2u);

  // The kinds without payload and the dated ones.
  for (auto d : {dflt(K::CurrentDate), dflt(K::Date, -3),
                 dflt(K::Timestamp, 1234567), dflt(K::Null),
                 dflt(K::UnixTimestamp), dflt(K::CurrentTimestamp)}) {
    TableSchema one;
    one.add_column("c", 5);
    one.column_meta[0].default_value = d;
    // Compares the whole default, so the kind must come back as well as the value.
    EXPECT_EQ(TableSchema::decode(*one.encode())->column_meta[0].default_value, d);
  }

  // An unknown default tag leaves that column without one and goes on.
  Le tag11;
  // Tag 11 is taken as a single byte without a payload. The next byte is then b's tag 1, and the 7
  // is read from the right place.
  tag11.u32(2).text("a").u8(5).text("b").u8(5).u8(0).u8(0).u8(0xDF).u8(11).u8(1).n(int64_t{7});
  auto t = TableSchema::decode(tag11.b);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->column_meta[0].default_value.has_value());
  EXPECT_EQ(t->column_meta[1].default_value->int_value, 7);

  // Lengths that do not fit their fields are refused rather than cut.
  TableSchema long_name;
  // Names carry a 16-bit length, at most 65535. Cut to that field, 70000 would turn into 4464 and
  // the reader would take the rest of the name for other data.
  long_name.add_column(std::string(70000, 'n'), 5);
  EXPECT_EQ(long_name.encode().error().kind, ErrorKind::InvalidInput);
}

TEST(TableSchema, DecodeErrors) {
  Le dup;  // the derivation's target is registered twice
  // 0xA7 opens the derivations and may follow the flag bytes directly, with no defaults in
  // between. Then come a 16-bit count and, for each derivation, source, target and a 16-bit codec
  // version.
  dup.u32(2).text("v").u8(17).text("q").u8(21).u8(0).u8(0).u8(0xA7).u16(2);
  dup.text("v").text("q").u16(1).text("v").text("q").u16(1);
  // Each input breaks at one field, so the messages also pin the order of reading. The codec
  // version case names columns that do not exist and still reports the truncation, so an entry is
  // read to its end before its names are looked up.
  struct Case { const char* name; Bytes bytes; Error error; };
  const Case cases[] = {
      {"short", {1, 0, 0}, invalid_data("Schema too short")},
      {"name length cut", Le().u32(1).u8(3).b, invalid_data("Truncated schema")},
      {"name cut", Le().u32(1).text("abc").b, invalid_data("Truncated column")},
      {"bad type", Le().u32(1).text("abc").u8(27).b, invalid_data("Invalid column type")},
      {"bad utf8", Le().u32(1).u16(1).u8(0xFF).u8(5).b, invalid_data("invalid utf-8 in column name")},
      {"derivation count", Le().u32(0).u8(0xA7).u8(1).b,
       invalid_data("Truncated vector derivation count")},
      {"derivation name", Le().u32(0).u8(0xA7).u16(1).u8(1).b,
       invalid_data("Truncated vector derivation name")},
      {"derivation value", Le().u32(0).u8(0xA7).u16(1).u16(5).raw("ab").b,
       invalid_data("Truncated vector derivation value")},
      {"codec version", Le().u32(0).u8(0xA7).u16(1).text("a").text("b").u8(1).b,
       invalid_data("Truncated vector codec version")},
      {"derivation twice", dup.b, already_exists("quantized vector target 'q' is already registered")},
  };
  for (const auto& c : cases) {
    auto r = TableSchema::decode(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message;
  }
}

TEST(TableSchema, DerivationChecksAndRenames) {
  TableSchema s;
  for (auto [name, code] : {std::pair{"f32", 17}, {"f16", 18}, {"bf16", 20}, {"q", 22},
                            {"q2", 26}, {"s", 12}}) {
    s.add_column(name, uint8_t(code));
  }
  // The index of the existing q comes back, and its type stays 22 although 5 was asked for.
  EXPECT_EQ(s.add_column("q", 5), 3u);  // present: nothing changes
  EXPECT_EQ(s.columns[3].second, 22);
  struct Case { const char* source; const char* target; Error error; };
  const Case cases[] = {
      {"q", "q", invalid_input("quantized vector source and target columns must differ")},
      {"x", "q", not_found("source vector column 'x' not found")},
      {"f32", "x", not_found("quantized vector target column 'x' not found")},
      {"s", "q", invalid_input("column 's' is not a rescore-capable vector source")},
      {"f32", "s", invalid_input("column 's' is not a quantized vector target")},
  };
  // All cases run on the same schema, so a refused call must leave nothing registered. Otherwise
  // making q a target just below would fail.
  for (const auto& c : cases) EXPECT_EQ(s.add_vector_derivation(c.source, c.target, 1).error(), c.error);
  ASSERT_TRUE(s.add_vector_derivation("f32", "q", 1).ok());
  // f16 is a target here and the source in the next call, so code 18 can stand on either side.
  // That next call fails because q already has a source.
  ASSERT_TRUE(s.add_vector_derivation("bf16", "f16", 1).ok());
  EXPECT_EQ(s.add_vector_derivation("f16", "q", 1).error(),
            already_exists("quantized vector target 'q' is already registered"));

  ASSERT_TRUE(s.rename_column("f32", "emb").ok());
  // A derivation refers to its columns by name, so a rename has to update it as well or it would
  // point at a column that is gone.
  EXPECT_EQ(s.vector_derivations[0].source, "emb");
  EXPECT_EQ(s.column_index("emb"), 0u);
  EXPECT_FALSE(s.column_index("f32").has_value());
  EXPECT_EQ(s.rename_column("nope", "x").error(), not_found("Column 'nope' not found"));
  EXPECT_EQ(s.rename_column("emb", "s").error(), already_exists("Column 's' already exists"));
}

TEST(TableLayout, ValidateAgainstFooter) {
  FileHeader h = sample_header();
  h.footer_offset = 1000;
  h.column_count = 2;
  h.row_count = 5;
  FileFooter f;
  f.schema = two_column_schema();
  // The groups cover 256 to 556 and 556 to 1000. Rows less deleted rows make 3 + 2 = 5, which must
  // equal the header's row count and is the value returned.
  f.row_groups = {{256, 300, 1, 3, 3, 0}, {556, 444, 4, 6, 3, 1}};  // ends at the footer
  auto ok = validate_file_layout(h, f, 1200);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5u);

  // Each edit breaks one condition of the valid pair. In the overflow case 556 + 2^64 - 1 wraps to
  // 555, which would pass for an end before the footer. Size 445 ends at 1001, one byte past the
  // footer offset. Four deleted out of three rows is reported as a row-count mismatch.
  struct Case { const char* name; std::function<void(FileHeader&, FileFooter&, uint64_t&)> edit; std::string error; };
  const Case cases[] = {
      {"footer below header", [](auto& h, auto&, auto&) { h.footer_offset = 255; },
       "Corrupt Zarn file: footer offset 255 is outside file length 1200"},
      {"footer past end", [](auto&, auto&, auto& len) { len = 999; },
       "Corrupt Zarn file: footer offset 1000 is outside file length 999"},
      {"columns", [](auto& h, auto&, auto&) { h.column_count = 3; },
       "Corrupt Zarn file: header/footer column counts differ"},
      {"rows", [](auto& h, auto&, auto&) { h.row_count = 6; },
       "Corrupt Zarn file: header/footer row counts differ"},
      {"deleted above rows", [](auto&, auto& f, auto&) { f.row_groups[0].deleted_count = 4; },
       "Corrupt Zarn file: header/footer row counts differ"},
      {"bounds overflow", [](auto&, auto& f, auto&) { f.row_groups[1].size = ~uint64_t{0}; },
       "Corrupt Zarn row-group bounds"},
      {"starts at 255", [](auto&, auto& f, auto&) { f.row_groups[0].offset = 255; },
       "Corrupt Zarn file: row group lies outside the data region"},
      {"ends past footer", [](auto&, auto& f, auto&) { f.row_groups[1].size = 445; },
       "Corrupt Zarn file: row group lies outside the data region"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one edit from leaking into the next.
    FileHeader hh = h;
    FileFooter ff = f;
    uint64_t len = 1200;
    c.edit(hh, ff, len);
    auto r = validate_file_layout(hh, ff, len);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), invalid_data(c.error)) << c.name;
  }
}

// A new table file as create writes it: header, one empty row group, the
// footer and a second trailer.
Bytes new_table_file(const TableSchema& schema) {
  FileFooter f;
  f.schema = schema;
  f.row_groups = {{256, 32, 0, 0, 0, 0}};
  Bytes footer = *f.encode();
  FileHeader h;
  h.column_count = uint32_t(schema.columns.size());
  h.footer_offset = 288;
  h.row_group_count = 1;
  auto head = h.to_bytes();
  Bytes file(head.begin(), head.end());
  Le group;
  // These fields add up to 32 bytes, 4 + 4 + 4 + 8 + 8 + 4. That is the size in the footer's
  // record and puts the footer at 256 + 32 = 288, so a change here has to be carried into both
  // numbers.
  group.raw("ZRNG").u32(0).u32(h.column_count).u64(0).u64(0).u8(0).u8(1).u8(0).u8(0);
  file.insert(file.end(), group.b.begin(), group.b.end());
  file.insert(file.end(), footer.begin(), footer.end());
  auto t = footer_trailer(footer.size());
  file.insert(file.end(), t.begin(), t.end());
  return file;
}

// A table file's bytes on disk, opened with the checks of an open.
class ScratchTable {
 public:
  explicit ScratchTable(const Bytes& contents) { rewrite(contents); }
  void rewrite(const Bytes& contents) { file_.rewrite(contents); }
  Result<FileLayout> open() {
    // A new slot for each call, because the file's contents are rewritten between opens. It is
    // destroyed on return while callers go on using the layout.
    MmapSlot slot;
    return read_file_layout(slot, file_.fd());
  }

 private:
  zarn::testing::ScratchFile file_;
};

TEST(TableLayout, OpenChecksInOrder) {
  const Bytes good = new_table_file(two_column_schema());
  ScratchTable file(good);
  auto layout = file.open();
  ASSERT_TRUE(layout.ok()) << layout.error().message;
  EXPECT_EQ(layout->footer.schema.columns, two_column_schema().columns);
  EXPECT_EQ(layout->live_rows, 0u);
  EXPECT_EQ(layout->file_length, good.size());

  // Rebuilds the header through to_bytes and leaves the rest of the file as it was, so the case
  // turns on the footer offset alone.
  auto with_footer_offset = [&](uint64_t fo) {
    auto h = *FileHeader::from_bytes(good);
    h.footer_offset = fo;
    auto head = h.to_bytes();
    Bytes b = good;
    std::copy(head.begin(), head.end(), b.begin());
    return b;
  };
  Bytes other_version = good;
  other_version[8] = 3;
  // The version lies under the checksum, so the header is encoded again with version 3. Changing
  // the byte alone would end in a checksum mismatch and would not show that another version opens.
  auto fixed = *FileHeader::from_bytes(good);
  fixed.version = 3;
  auto fixed_head = fixed.to_bytes();
  std::copy(fixed_head.begin(), fixed_head.end(), other_version.begin());

  // An offset equal to the file length passes the range check and then fails in the footer parser,
  // which gets no bytes; one more is refused as an invalid offset. Offset 0 also lies inside the
  // header but gets the legacy message, so it is tested before the range.
  struct Case { const char* name; Bytes bytes; std::optional<Error> error; };
  const Case cases[] = {
      {"other version opens", other_version, std::nullopt},
      {"short file", Bytes(good.begin(), good.begin() + 200),
       unexpected_eof("Read past EOF: offset={}, len={}, file_size={}", 0, 256, 200)},
      {"legacy", with_footer_offset(0),
       invalid_data("Unsupported legacy file format (V3). Please re-create the table.")},
      {"offset in header", with_footer_offset(100), invalid_data("Corrupt Zarn file: invalid footer offset")},
      {"offset past end", with_footer_offset(good.size() + 1),
       invalid_data("Corrupt Zarn file: invalid footer offset")},
      {"offset at end", with_footer_offset(good.size()), invalid_data("V4 footer too small")},
  };
  for (const auto& c : cases) {
    file.rewrite(c.bytes);
    auto r = file.open();
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
  }
}

// Random truncations and bit flips of a real table file's frame: opening
// either succeeds or fails with an invalid-data or end-of-file error.
TEST(TableLayout, FuzzedFramesFailCleanly) {
  // Fills the optional parts of the schema, with a default, a check, a foreign key and a
  // derivation, so that damage can reach their decoders too.
  TableSchema schema = two_column_schema();
  schema.add_column("v", 17);
  schema.add_column("q", 21);
  schema.column_meta[1].default_value = dflt(ColumnDefault::Kind::Text, 0, 0, "dflt");
  schema.column_meta[1].check = "length(name) > 0";
  schema.column_meta[0].foreign_key = ForeignKey{"t", "id"};
  ASSERT_TRUE(schema.add_vector_derivation("v", "q", 2).ok());
  const Bytes good = new_table_file(schema);
  ScratchTable file(good);
  // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    Bytes b = good;
    if (i % 3 == 0) {
      // Every third round cuts the file to between 0 and size - 1 bytes. The other rounds flip one
      // to five bits, and a later flip may undo an earlier one.
      b.resize(rng() % good.size());
    } else {
      for (int k = 0; k <= i % 5; ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
    }
    if (b.empty()) continue;  // an empty file waits for a writer; covered elsewhere
    file.rewrite(b);
    auto r = file.open();
    // A damaged schema can still decode far enough to register derivations, whose checks give
    // NotFound, AlreadyExists or InvalidInput. Those kinds are therefore accepted next to the ones
    // for bad data and early end of file.
    if (!r.ok()) {
      EXPECT_TRUE(r.error().kind == ErrorKind::InvalidData ||
                  r.error().kind == ErrorKind::UnexpectedEof ||
                  r.error().kind == ErrorKind::AlreadyExists ||
                  r.error().kind == ErrorKind::NotFound ||
                  r.error().kind == ErrorKind::InvalidInput)
          << r.error().message;
    }
    // The footer alone, cut anywhere, never reads out of bounds either.
    Bytes footer(good.begin() + 288, good.begin() + 288 + rng() % (good.size() - 288));
    (void)FileFooter::parse(footer);
  }
}

}  // namespace
}  // namespace zarn::storage
