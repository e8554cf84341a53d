/*
 * Reads rows back by id from generated table files and compares them with the rows the files were
 * built from, over several group layouts, codecs and column kinds. Tests fill a TestGroup, write
 * and open it, and then call the readers; describe turns rows into text for comparison. Some tests
 * also put rows into memory with write_rows, or add deletes through the delta store, once the file
 * is open, so later reads must take these into account. The last tests go below whole tables to
 * hand-built chunks, and then to files with flipped bits.
 */
#include "storage/file/read/id_reads.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "storage/table/table_storage.h"
#include "storage/file/read/cell_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "storage/table/row_id_reads.h"
#include "support/le_bytes.h"
#include "support/sample_rows.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::sample_group;
using testing::sample_row;
using testing::sample_schema;
using testing::ScratchDir;
using testing::TestGroup;

constexpr uint64_t kRows = 300;

// Ids 10, 12, 14, ... so that the dense guess misses and the id section is searched.
std::vector<uint64_t> spaced_ids(uint64_t first, uint64_t n, uint64_t step) {
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = first + i * step;
  return ids;
}

struct GroupShape {
  const char* name;
  uint8_t codec;
  bool encoded;
  bool chunk_index;
  bool implicit_ids;
  // Where this is false the reader is expected to return no row, without an error.
  bool page_cache_reads;  // read_row_by_id answers for this shape
};

// Later tests pick shapes by index, such as kShapes[3] for lz4, so new entries belong at the end.
const GroupShape kShapes[] = {
    {"direct", block_codec::kNone, true, true, false, true},
    {"implicit_ids", block_codec::kNone, true, true, true, true},
    {"no_chunk_index", block_codec::kNone, true, false, false, false},
    {"lz4", block_codec::kLz4, true, true, false, false},
    {"zstd", block_codec::kZstd, true, true, false, false},
    {"plain_chunks", block_codec::kNone, false, true, false, false},
};

std::shared_ptr<OnDemandStorage> open_file(const std::string& path, const std::vector<TestGroup>& groups,
                                           const TableSchema& schema) {
  testing::write_bytes(path, testing::build_table_file(schema, groups));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

std::string describe(const std::optional<Row>& row) {
  if (!row) return "none";
  std::string out;
  // debug() names the type as well as the value, as in Int64(5), so comparing these texts also
  // checks types and column order.
  for (const auto& [name, v] : *row) out += name + "=" + v.debug() + " ";
  return out;
}

TEST(IdReads, EveryColumnKindReadsBackFromEveryGroupShapeAndFromMemory) {
  for (const GroupShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    // The implicit_ids shape gets consecutive ids, so row r is id 10 + r; elsewhere it is 10 + 2r,
    // which leaves gaps.
    const uint64_t step = shape.implicit_ids ? 1 : 2;
    TestGroup g = sample_group(0, spaced_ids(10, kRows, step));
    g.codec = shape.codec;
    g.encoded = shape.encoded;
    g.chunk_index = shape.chunk_index;
    g.implicit_ids = shape.implicit_ids;
    g.deleted = {3, 100};
    auto t = open_file((dir / "t.zarn").string(), {g}, sample_schema());
    ASSERT_TRUE(t);
    // Multiples of 7 miss the deleted positions 3 and 100, so each sampled row is live.
    for (uint64_t row = 0; row < kRows; row += 7) {
      const uint64_t id = 10 + row * step;
      auto found = point_lookup(*t, id);
      ASSERT_TRUE(found.ok()) << found.error().message;
      EXPECT_EQ(describe(*found), describe(sample_row(id, row))) << "row " << row;
      auto paged = read_row_by_id(*t, id);
      ASSERT_TRUE(paged.ok()) << paged.error().message;
      EXPECT_EQ(describe(*paged), shape.page_cache_reads ? describe(sample_row(id, row)) : "none") << "row " << row;
    }
    // Deleted rows and ids the group does not hold are absent.
    for (uint64_t id : {10 + 3 * step, 10 + 100 * step, uint64_t{0}, uint64_t{9}, 10 + kRows * step + 1000}) {
      auto found = point_lookup(*t, id);
      ASSERT_TRUE(found.ok()) << found.error().message;
      EXPECT_FALSE(found->has_value()) << id;
      auto paged = read_row_by_id(*t, id);
      ASSERT_TRUE(paged.ok()) << paged.error().message;
      EXPECT_FALSE(paged->has_value()) << id;
    }
    if (!shape.implicit_ids) {
      // With step 2, id 11 lies inside the id range between rows 0 and 1 but belongs to no row;
      // with consecutive ids it would be row 1.
      auto gap = point_lookup(*t, 11);
      ASSERT_TRUE(gap.ok());
      EXPECT_FALSE(gap->has_value());
    }
  }

  // The same rows held in memory read back alike.
  ScratchDir dir;
  auto t = open_file((dir / "t.zarn").string(), {sample_group(0, spaced_ids(10, kRows, 2))}, sample_schema());
  ASSERT_TRUE(t);
  TestGroup memory = sample_group(0, spaced_ids(10, kRows, 2));
  // Column 8 is the dictionary column; it is converted to plain text before it goes into memory,
  // and the values read back must not change.
  memory.columns[8] = std::move(memory.columns[8]).string_dict_to_string();
  t->write_rows(row_field::kColumns).columns() = memory.columns;
  t->write_rows(row_field::kNullBitmaps).null_bitmaps() = memory.nulls;
  t->write_rows(row_field::kRowData).ids() = memory.ids;
  // A zero bit per row marks nothing as deleted; 300 rows need 38 bytes. Columns, nulls, ids and
  // this bitmap are linked by row position, so they must cover the same rows.
  t->write_rows(row_field::kDeleted).deleted() = std::vector<uint8_t>(kRows / 8 + 1, 0);
  for (uint64_t row = 0; row < kRows; row += 7) {
    auto found = point_lookup(*t, 10 + 2 * row);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(describe(*found), describe(sample_row(10 + 2 * row, row)));
  }
}

// Rows by id as one-row columns, for every column kind including vectors:
// the same row from memory, from an uncompressed group and from compressed
// groups; rows deleted in the file, in memory or in the pending cell updates
// and ids no row has are absent.
TEST(IdReads, OneRowColumnsOfEveryKindAgreeAcrossStorage) {
  TableSchema schema = sample_schema();
  // The three vector columns are added in the same order as their data is appended to g.columns
  // below, since names and data are matched by position.
  schema.add_column("vec", type_code::kFloat32Vector);
  schema.add_column("half", type_code::kFloat16Vector);
  schema.add_column("q", type_code::kBFloat16Vector);
  TestGroup g = sample_group(0, spaced_ids(10, kRows, 2));
  ColumnData::FixedList vec{{}, 2};
  ColumnData::Float16List half{{}, 2};
  ColumnData::QuantizedList q{{}, 2, VectorCodec::BFloat16};
  for (uint64_t r = 0; r < kRows; ++r) {
    // The payloads are arbitrary byte patterns, wrapping at 256, rather than chosen floats; the
    // test expects them back unchanged.
    for (int b = 0; b < 8; ++b) vec.data.push_back(uint8_t(r * 3 + b));
    for (int b = 0; b < 4; ++b) half.data.push_back(uint8_t(r + b));
    for (int b = 0; b < 4; ++b) q.data.push_back(uint8_t(r * 5 + b));
  }
  g.columns.insert(g.columns.end(), {ColumnData(vec), ColumnData(half), ColumnData(q)});
  g.deleted = {3, 100};
  // Builds the one-row column a correct read gives: dictionary text becomes plain, null rows are
  // cleared, and the single row is taken out. It works on a copy, so g stays as stored.
  auto expected_cell = [&](size_t c, uint64_t row) {
    ColumnData column = g.columns[c];
    if (column.is<ColumnData::StringDict>()) column = std::move(column).string_dict_to_string();
    // Columns past the end of g.nulls have no bitmap, and indexing it for them would be out of
    // bounds.
    if (c < g.nulls.size()) column.clear_masked_rows(g.nulls[c]);
    const uint64_t rows[] = {row};
    return column.take(rows);
  };
  // This is a row position, not an id: its id is 10 + 2 * 8 = 26.
  const uint64_t kDeletedByUpdates = 8;
  for (const char* where : {"memory", "uncompressed", "lz4", "zstd"}) {
    SCOPED_TRACE(where);
    ScratchDir dir;
    TestGroup stored = g;
    stored.codec = std::string(where) == "lz4" ? block_codec::kLz4
                   : std::string(where) == "zstd" ? block_codec::kZstd
                                                  : block_codec::kNone;
    auto t = open_file((dir / "t.zarn").string(), {stored}, schema);
    ASSERT_TRUE(t);
    if (std::string(where) == "memory") {
      std::vector<ColumnData> columns = g.columns;
      columns[8] = std::move(columns[8]).string_dict_to_string();
      std::vector<std::vector<uint8_t>> nulls = g.nulls;
      // Columns that had no bitmap get an empty one, so that there is one per column.
      nulls.resize(columns.size());
      std::vector<uint8_t> deleted(kRows / 8 + 1, 0);
      // Position 100 becomes bit 4 of byte 12.
      for (uint64_t p : g.deleted) deleted[p / 8] |= uint8_t(1u << (p % 8));
      t->write_rows(row_field::kColumns).columns() = columns;
      t->write_rows(row_field::kNullBitmaps).null_bitmaps() = nulls;
      t->write_rows(row_field::kRowData).ids() = g.ids;
      t->write_rows(row_field::kDeleted).deleted() = deleted;
    }
    // The pending delete is added for all four kinds of storage, so it must hide row 8 among rows
    // in memory as well as in the file.
    t->edit_delta_store()->delete_rows({10 + 2 * kDeletedByUpdates});
    for (uint64_t row : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{150}, kRows - 1}) {
      const uint64_t id = 10 + 2 * row;
      auto got = read_rows_by_ids(*t, id, std::nullopt);
      ASSERT_TRUE(got.ok()) << got.error().message;
      ASSERT_TRUE(got->has_value()) << "row " << row;
      EXPECT_EQ((*got)->at("_id"), ColumnData(ColumnData::Int64{{int64_t(id)}}));
      for (size_t c = 0; c < schema.columns.size(); ++c) {
        ColumnData cell = (*got)->at(schema.columns[c].first);
        // Either form of the dictionary column is accepted; it is turned into text just as in
        // expected_cell.
        if (cell.is<ColumnData::StringDict>()) cell = std::move(cell).string_dict_to_string();
        EXPECT_EQ(cell, expected_cell(c, row)) << schema.columns[c].first << " row " << row;
      }
    }
    // The ids are 16, 210 and 26 for deleted rows, 9 before the first id, 11 between two ids and
    // 610 just past the last, 608.
    for (uint64_t id : {10 + 2 * uint64_t{3}, 10 + 2 * uint64_t{100}, 10 + 2 * kDeletedByUpdates, uint64_t{9},
                        uint64_t{11}, 10 + 2 * kRows}) {
      auto got = read_rows_by_ids(*t, id, std::vector<std::string>{"_id", "name"});
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_FALSE(got->has_value()) << id;
    }
  }
}

// The stored-row reader gives vectors as their float values, one cell per
// column, from uncompressed groups (with and without a chunk index) and from
// compressed ones, and again from the decoded cache on a second read.
TEST(IdReads, StoredRowsGiveVectorsAsTheirFloats) {
  TableSchema schema = sample_schema();
  schema.add_column("vec", type_code::kFloat32Vector);
  schema.add_column("half", type_code::kFloat16Vector);
  schema.add_column("q", type_code::kBFloat16Vector);
  TestGroup g = sample_group(0, spaced_ids(10, kRows, 2));
  ColumnData::FixedList vec{{}, 3};
  ColumnData::Float16List half{{}, 2};
  ColumnData::QuantizedList q{{}, 2, VectorCodec::BFloat16};
  // Row 150 gives 150, -0.5 and 37.5; these values are exact in float, so the text comparison has
  // no rounding to allow for.
  auto floats = [](uint64_t r) { return std::vector<float>{float(r), -0.5f, float(r) * 0.25f}; };
  // Writes the low byte first: 0x3c00 becomes 0x00, 0x3c.
  auto push16 = [](std::vector<uint8_t>& out, uint16_t h) {
    out.push_back(uint8_t(h));
    out.push_back(uint8_t(h >> 8));
  };
  for (uint64_t r = 0; r < kRows; ++r) {
    const auto f = floats(r);
    const auto* bytes = reinterpret_cast<const uint8_t*>(f.data());
    vec.data.insert(vec.data.end(), bytes, bytes + 12);
    push16(half.data, 0x3c00);  // 1.0
    push16(half.data, 0xc000);  // -2.0
    push16(q.data, 0x3f80);     // 1.0
    // The bit pattern grows with the row so that rows differ: row 0 is 0x4000, or 2.0, and row 150
    // is 0x4096, or 4.6875.
    push16(q.data, uint16_t(0x4000 + r));
  }
  g.columns.insert(g.columns.end(), {ColumnData(vec), ColumnData(half), ColumnData(q)});
  // The resize must come first: "q" is the last column, so back() is its bitmap once there is one
  // entry per column.
  g.nulls.resize(g.columns.size());
  g.nulls.back() = std::vector<uint8_t>(kRows / 8 + 1, 0);
  g.nulls.back()[0] = 0x02;  // "q" is NULL in row 1
  g.deleted = {3};
  for (const GroupShape& shape : {kShapes[0], kShapes[2], kShapes[3], kShapes[4]}) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    TestGroup stored = g;
    stored.codec = shape.codec;
    stored.chunk_index = shape.chunk_index;
    auto t = open_file((dir / "t.zarn").string(), {stored}, schema);
    ASSERT_TRUE(t);
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t row : {uint64_t{0}, uint64_t{1}, uint64_t{150}, kRows - 1}) {
        const uint64_t id = 10 + 2 * row;
        auto got = read_stored_row(*t, id);
        ASSERT_TRUE(got.ok()) << got.error().message;
        ASSERT_TRUE(got->has_value()) << row;
        Row expected = sample_row(id, row);
        expected.emplace_back("vec", Value::fixed_list_of(floats(row)));
        expected.emplace_back("half", Value::fixed_list_of(std::vector<float>{1.0f, -2.0f}));
        // A bfloat16 is the upper half of a float32, so shifting the pattern up by 16 bits gives
        // the exact value.
        const float bf = std::bit_cast<float>(uint32_t(0x4000 + row) << 16);
        expected.emplace_back("q", row == 1 ? Value() : Value::fixed_list_of(std::vector<float>{1.0f, bf}));
        EXPECT_EQ(describe(*got), describe(expected)) << "row " << row;
      }
      for (uint64_t id : {uint64_t{10 + 2 * 3}, uint64_t{11}, uint64_t{9}, 10 + 2 * kRows}) {
        auto none = read_stored_row(*t, id);
        ASSERT_TRUE(none.ok()) << none.error().message;
        EXPECT_FALSE(none->has_value()) << id;
      }
    }
    // Both passes over a compressed file leave a single entry for its single group, so repeated
    // reads share it; uncompressed reads leave the cache empty.
    EXPECT_EQ(t->read_decoded_cache()->size(), shape.codec == block_codec::kNone ? 0u : 1u);
  }
}

// One-row batches by id give a stored vector as a list of its floats, and a
// NULL vector as a NULL of the type the merged read gives the column.
TEST(IdReads, OneRowBatchesCarryVectors) {
  TableSchema schema = testing::make_schema({{"n", type_code::kInt64}, {"vec", type_code::kFloat32Vector}});
  TestGroup g;
  g.ids = spaced_ids(1, 4, 1);
  g.columns.push_back(ColumnData(ColumnData::Int64{{0, 1, 2, 3}}));
  ColumnData::FixedList vec{{}, 2};
  // Each row takes two floats: row 1 holds 2.5 and 3.5, and row 3 holds zeros under its null bit.
  for (float f : {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 0.0f, 0.0f}) {
    const auto* b = reinterpret_cast<const uint8_t*>(&f);
    vec.data.insert(vec.data.end(), b, b + 4);
  }
  g.columns.push_back(ColumnData(vec));
  g.nulls = {std::vector<uint8_t>{0}, std::vector<uint8_t>{0x08}};  // row 3's vector is NULL
  ScratchDir dir;
  auto t = open_file((dir / "t.zarn").string(), {g}, schema);
  ASSERT_TRUE(t);
  TableStorage storage(t);
  std::vector<std::shared_ptr<arrow::Array>> vectors;
  // Ids start at 1, so id 2 is row 1 and id 4 is the NULL row 3.
  for (uint64_t id : {uint64_t{2}, uint64_t{4}}) {
    auto row = read_rows_by_ids(storage, id);
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_TRUE(row->has_value());
    vectors.push_back((**row)->GetColumnByName("vec"));
    ASSERT_TRUE(vectors.back());
  }
  EXPECT_EQ(vectors[0]->type()->id(), arrow::Type::FIXED_SIZE_LIST);
  // A fixed-size list type includes its length, so the NULL batch must also report two floats per
  // vector.
  EXPECT_TRUE(vectors[0]->type()->Equals(*vectors[1]->type())) << vectors[1]->type()->ToString();
  const auto& floats = static_cast<const arrow::FloatArray&>(
      *static_cast<const arrow::FixedSizeListArray&>(*vectors[0]).values());
  ASSERT_EQ(floats.length(), 2);
  EXPECT_EQ(floats.Value(0), 2.5f);
  EXPECT_EQ(floats.Value(1), 3.5f);
  EXPECT_EQ(vectors[1]->null_count(), 1);
}

TEST(IdReads, LookupFindsIdsOfALaterGroupWithAnOverlappingRange) {
  ScratchDir dir;
  TableSchema schema = testing::make_schema({{"v", type_code::kInt64}});
  auto group = [](std::vector<uint64_t> ids, int64_t base) {
    TestGroup g;
    g.ids = ids;
    // The values tell the groups apart: ids 1, 5, 9 get 100 to 102 and ids 2, 3, 4, 6 get 200 to
    // 203.
    ColumnData::Int64 v;
    for (size_t i = 0; i < ids.size(); ++i) v.values.push_back(base + int64_t(i));
    g.columns.push_back(v);
    return g;
  };
  // A group without rows holds no ids and must not disturb the lookup.
  TestGroup empty_cover = group({}, 0);
  auto t = open_file((dir / "t.zarn").string(),
                     {group({1, 5, 9}, 100), group({2, 3, 4, 6}, 200), empty_cover}, schema);
  ASSERT_TRUE(t);
  // Loading the id index puts the file's ids in memory without their values;
  // the lookup still reads the values from the file.
  ASSERT_TRUE(contains_id(*t, 5).live);
  auto first = point_lookup(*t, 5);
  ASSERT_TRUE(first.ok() && first->has_value());
  // Cell 0 is "_id", so cell 1 is "v"; id 5 is the second row of its group, hence 101.
  EXPECT_EQ((**first)[1].second, Value::int64(101));
  // Id 3 lies in the first group's range [1, 9] but is stored in the second.
  auto shadowed = point_lookup(*t, 3);
  ASSERT_TRUE(shadowed.ok() && shadowed->has_value());
  // A lookup that stopped at the first group whose range covers 3 would find nothing; the second
  // group gives 200 + 1.
  EXPECT_EQ((**shadowed)[1].second, Value::int64(201));
}

TEST(IdReads, TablesWithoutFooterAndRowsMissingLaterColumns) {
  ScratchDir dir;
  // A group written before column "late" existed ends before its section.
  TableSchema schema = testing::make_schema({{"a", type_code::kInt64}, {"late", type_code::kString}});
  for (uint8_t codec : {block_codec::kNone, block_codec::kZstd}) {
    TestGroup g;
    g.codec = codec;
    g.ids = spaced_ids(1, 400, 1);
    ColumnData::Int64 a;
    for (int i = 0; i < 400; ++i) a.values.push_back(7);
    g.columns.push_back(a);
    auto t = open_file((dir / ("t" + std::to_string(codec) + ".zarn")).string(), {g}, schema);
    ASSERT_TRUE(t);
    auto row = point_lookup(*t, 17);
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_TRUE(row->has_value());
    // The row ends where the group's sections end.
    EXPECT_EQ(describe(*row), "_id=Int64(17) a=Int64(7) ");
    // Offset 0 stands for a file without a footer: the lookup then finds no row and reports no
    // error.
    t->set_footer_offset(0);
    auto none = point_lookup(*t, 17);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(IdReads, LiveAndExistingIds) {
  ScratchDir dir;
  TestGroup g = sample_group(0, spaced_ids(1, 40, 1));
  g.deleted = {4};
  auto t = open_file((dir / "t.zarn").string(), {g}, sample_schema());
  ASSERT_TRUE(t);
  const uint64_t logged[] = {5000, 5001};
  ASSERT_TRUE(DeltaFile::append(*t, logged, PendingColumns{}).ok());
  // One pending delete hits a stored id, the other a logged one.
  t->edit_delta_store()->delete_rows({7, 5001});
  struct Case {
    uint64_t id;
    bool live;
    bool exists;
  };
  // Id 5 is the deleted position 4. Id 5000 is in the delta file but is no live table row, so it
  // exists without being live; 5001 is logged too, but its pending delete removes it.
  for (const Case& c : {Case{1, true, true}, Case{40, true, true}, Case{5, false, false}, Case{7, false, false},
                        Case{41, false, false}, Case{5000, false, true}, Case{5001, false, false}}) {
    IdPosition at = contains_id(*t, c.id);
    EXPECT_EQ(at.live, c.live) << c.id;
    if (c.live) EXPECT_EQ(at.row, c.id - 1);
    EXPECT_EQ(id_exists(*t, c.id), c.exists) << c.id;
  }
}

TEST(IdReads, ProjectedRowsAndOneRowColumns) {
  ScratchDir dir;
  auto t = open_file((dir / "t.zarn").string(), {sample_group(0, spaced_ids(1, kRows, 1))}, sample_schema());
  ASSERT_TRUE(t);
  // The unknown name is dropped, and "_id" comes first in the result although it is asked for
  // second.
  const std::vector<std::string> names = {"small", "_id", "zzz", "tag"};
  // Without a cached footer the projected read does not load one.
  auto uncached = read_row_projected(*t, 5, names);
  // This read must run before anything loads the footer. It answers with no row rather than an
  // error, and the same call succeeds once the footer is loaded explicitly.
  ASSERT_TRUE(uncached.ok());
  EXPECT_FALSE(uncached->has_value());
  ASSERT_TRUE(load_footer_cached(*t).ok());
  auto projected = read_row_projected(*t, 5, names);
  ASSERT_TRUE(projected.ok()) << projected.error().message;
  EXPECT_EQ(describe(*projected), "_id=Int64(5) small=Int64(4) tag=String(\"\") ");

  auto cells = read_rows_by_ids(*t, 5, std::vector<std::string>{"name", "zzz", "price"});
  ASSERT_TRUE(cells.ok()) << cells.error().message;
  ASSERT_TRUE(cells->has_value());
  EXPECT_EQ((*cells)->size(), 2u);
  // Id 5 is sample row 4, hence "name-4".
  EXPECT_EQ((*cells)->at("name").str_at(0), "name-4");
  EXPECT_EQ((*cells)->at("price"), ColumnData(ColumnData::Float64{{1.0}}));
  auto all = read_rows_by_ids(*t, 6, std::nullopt);
  ASSERT_TRUE(all.ok() && all->has_value());
  EXPECT_EQ((*all)->size(), testing::sample_columns().size() + 1);
  EXPECT_EQ((*all)->at("_id"), ColumnData(ColumnData::Int64{{6}}));

  // With rows held in memory only memory is asked: a stored id is not found.
  t->write_rows(row_field::kColumns).columns().at(1) = ColumnData(ColumnData::Int64{{41}});
  // Memory now holds one row, id 1000, with the value 41 in column 1, which is read back as
  // "small".
  t->write_rows(row_field::kRowData).ids() = {1000};
  auto stored_only = read_rows_by_ids(*t, 5, std::nullopt);
  ASSERT_TRUE(stored_only.ok()) << stored_only.error().message;
  EXPECT_FALSE(stored_only->has_value());
  auto pending = read_rows_by_ids(*t, 1000, std::vector<std::string>{"small"});
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->at("small"), ColumnData(ColumnData::Int64{{41}}));
}

TEST(IdReads, RowPositionsMapToIdsAndFailedReadsAreErrors) {
  ScratchDir dir;
  TestGroup a = sample_group(0, spaced_ids(100, 20, 3));
  TestGroup b = sample_group(20, spaced_ids(500, 30, 1));
  b.implicit_ids = true;
  b.codec = block_codec::kNone;
  auto t = open_file((dir / "t.zarn").string(), {a, b}, sample_schema());
  ASSERT_TRUE(t);
  // The file holds 20 rows with ids 100 to 157 in steps of 3, then 30 with ids 500 to 529. Both
  // ends of each group are asked for, and 5 comes last to show that answers follow the order of
  // the request: 100 + 5 * 3 = 115.
  const uint64_t positions[] = {0, 19, 20, 49, 5};
  auto ids = read_row_group_ids(*t, positions);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(*ids, (std::vector<uint64_t>{100, 157, 500, 529, 115}));
  // A position past the stored rows is refused rather than answered as id 0.
  const uint64_t past[] = {50};
  auto refused = read_row_group_ids(*t, past);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
}

TEST(IdReads, EmptyProjectionBatchTypes) {
  const std::vector<std::pair<std::string, StorageTypeCode>> projection = {
      {"b", type_code::kBool}, {"f", type_code::kFloat32}, {"s", type_code::kStringDict},
      {"v", type_code::kFloat32Vector}, {"t", type_code::kTimestamp}};
  // An empty batch still needs a schema: "_id" is put first and not null, float32 widens to
  // double, dictionary text becomes string, vectors appear as binary and timestamps as int64.
  auto batch = rows_to_record_batch(projection);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ((*batch)->num_rows(), 0);
  EXPECT_EQ((*batch)->schema()->ToString(),
            "_id: int64 not null\nb: bool\nf: double\ns: string\nv: binary\nt: int64");
}

// Single cells of hand-built chunks: bit-packed widths 0 and 40, run lists
// shorter than their row count, and damaged dictionary widths.
TEST(IdReads, CellReadersOfHandBuiltChunks) {
  using testing::LeBytes;
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    StorageTypeCode code;
    uint64_t row;
    std::string expect;
  };
  // 2^40 - 3 needs all 40 bits, so a reader that kept just 32 would lose the top byte.
  const uint64_t big = (uint64_t{1} << 40) - 3;
  LeBytes w40;
  // The packed values are offsets from the base 5, so row 1 reads as 2^40 - 3 + 5 = 2^40 + 2.
  w40.u8(2).u64(2).u8(40).u64(5);
  for (int i = 0; i < 5; ++i) w40.u8(0);    // row 0: 0
  w40.u32(uint32_t(big)).u8(uint8_t(big >> 32));  // row 1 at bit 40
  // Row 5 lies within the ten rows the run chunk claims but past its one run of three, so it reads
  // as Null, while row 2 reads as 4. At width 0 no bits are needed and each row is the base, -7.
  // The bytes 0xc3 0x28 are not valid UTF-8 and give empty text, not an error.
  const std::vector<Case> cases = {
      {"bitpack width 0", LeBytes().u8(2).u64(4).u8(0).u64(-7).b, type_code::kInt64, 3, "Int64(-7)"},
      {"bitpack width 40", w40.b, type_code::kInt64, 1, "Int64(" + std::to_string(big + 5) + ")"},
      {"rle past runs", LeBytes().u8(1).u64(10).u64(1).u64(4).u32(3).b, type_code::kInt64, 5, "Null"},
      {"rle inside run", LeBytes().u8(1).u64(10).u64(1).u64(4).u32(3).b, type_code::kInt64, 2, "Int64(4)"},
      {"rle bool", LeBytes().u8(3).u64(4).u64(2).u8(0).u32(2).u8(1).u32(2).b, type_code::kBool, 3, "Bool(true)"},
      {"float dict code past entries", LeBytes().u8(5).u64(2).u32(1).u8(1).u8(0).u8(4).n(1.5).b,
       type_code::kFloat64, 1, "Null"},
      {"plain text not utf8", LeBytes().u8(0).u64(1).u32(0).u32(2).u64(2).u8(0xc3).u8(0x28).b, type_code::kString, 0,
       "String(\"\")"},
      {"vector past its rows", LeBytes().u8(0).u64(0).u32(2).b, type_code::kFloat32Vector, 0, "Null"},
  };
  for (const Case& c : cases) {
    MemoryBody body(c.chunk);
    auto v = read_chunk_cell(body, 0, true, c.code, c.row, "");
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message;
    // "none" means the reader gave no cell, unlike "Null", which is a cell with a null value.
    EXPECT_EQ(*v ? (*v)->debug() : "none", c.expect) << c.name;
  }
  // A vector chunk whose row count outruns its payloads is damaged.
  const auto short_vectors = LeBytes().u8(0).u64(1000).u32(2).u32(0).u32(0).b;
  // The payload for row 0 is there, two floats in 8 bytes, but 1000 rows would take 8000, so even
  // row 0 is refused.
  MemoryBody short_body(short_vectors);
  auto damaged = read_chunk_cell(short_body, 0, true, type_code::kFloat32Vector, 0, "");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().kind, ErrorKind::InvalidData);
  // A dictionary code past the entries gives Null above, but an unusable width fails the read,
  // because no code can be located without it.
  const auto bad_width = LeBytes().u8(4).u64(1).u64(2).u8(3).u8(1).b;
  MemoryBody body(bad_width);
  auto v = read_chunk_cell(body, 0, true, type_code::kStringDict, 0, "");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "StringDict: invalid compact index width");
}

// Random damage to a group's bytes gives rows, none or invalid-data errors,
// never a crash or a read outside the file.
TEST(IdReads, DamagedGroupsNeverCrashTheLookups) {
  ScratchDir dir;
  for (const GroupShape& shape : {kShapes[0], kShapes[3], kShapes[5]}) {
    TestGroup g = sample_group(0, spaced_ids(10, kRows, 2));
    g.codec = shape.codec;
    g.encoded = shape.encoded;
    // Each round copies these bytes, so damage does not add up from round to round.
    const auto clean = testing::build_table_file(sample_schema(), {g});
    std::mt19937_64 rng(1234);
    for (int round = 0; round < 60; ++round) {
      auto bytes = clean;
      const uint64_t footer_offset = FileHeader::from_bytes(bytes)->footer_offset;
      for (int flips = 0; flips < 4; ++flips) {
        // Damage stays between the header and the footer, which is why open must still succeed
        // below.
        const uint64_t at = kHeaderSize + rng() % (footer_offset - kHeaderSize);
        bytes[at] ^= uint8_t(1u << (rng() % 8));
      }
      const std::string path = (dir / ("d" + std::to_string(round) + ".zarn")).string();
      testing::write_bytes(path, bytes);
      auto t = OnDemandStorage::open(path, Durability::Fast);
      ASSERT_TRUE(t.ok()) << t.error().message;
      // These are the first row, row 145 and the last row, 299.
      for (uint64_t id : {uint64_t{10}, uint64_t{300}, uint64_t{608}}) {
        auto r = point_lookup(**t, id);
        // The values are not checked, since a flipped bit can turn one valid value into another;
        // just the kind of error is.
        if (!r.ok()) {
          EXPECT_NE(r.error().kind, ErrorKind::Other) << r.error().message;
        }
        auto p = read_row_by_id(**t, id);
        if (!p.ok()) {
          EXPECT_NE(p.error().kind, ErrorKind::Other) << p.error().message;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn::storage
