/*
 * Checks the ways a batch of columns enters a table: typed lists that may be short, stored columns
 * taken over as they are, a row group appended straight to the table file, and a batch written as
 * the whole file of a table without rows. Most tests insert and then compare snapshots of columns
 * and NULL bitmaps; the two share one column index, and a set bit means NULL. Tests on a scratch
 * path also read the file back with a helper, so what reached the disk is checked apart from the
 * object's own counters. Several refusals are followed by checks that columns, schema or next id
 * stayed as they were.
 */
#include "storage/file/write/typed_insert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "compute/vector_quantization.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/persist.h"
#include "support/scratch_dir.h"
#include "support/stored_rows.h"

namespace zarn::storage {
namespace {

using testing::bit_of;
using testing::ScratchDir;

// Packs the values as raw float32 bytes, the form in which a batch carries one vector. A row's
// dimension is thus its byte count over 4: `floats({1, 2})` gives 8 bytes and dimension 2.
std::vector<uint8_t> floats(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// A table file of one Int64 column "x" at `path`, without rows.
std::shared_ptr<OnDemandStorage> int_file_table(const std::string& path) {
  TableSchema schema;
  schema.add_column("x", type_code::kInt64);
  auto t = OnDemandStorage::create(path, schema, Durability::Fast);
  EXPECT_TRUE(t.ok());
  // gtest's fatal assertions work only in functions returning void, so a failure is merely
  // recorded above and the null result lets the caller stop with its own ASSERT_TRUE.
  return t.ok() ? *t : nullptr;
}

// The name is the same on each call, yet the tests count on getting a separate table without rows,
// for instance once per case inside a loop.
std::shared_ptr<OnDemandStorage> memory_table(const TableSchema& schema = {}) {
  auto t = OnDemandStorage::create("zarndb_memory:db/t.zarn", schema, Durability::Fast);
  EXPECT_TRUE(t.ok());
  return *t;
}

// The longest list sets the row count: "n" has 2 values and "s" has 3, so 3 rows are added and the
// missing third cell of "n" becomes NULL.
TEST(TypedInsert, ShortListsAndFlaggedCellsAreNull) {
  auto t = memory_table();
  TypedColumnBatch b;
  b.integers = {{"n", {7, 8}}};
  b.strings = {{"s", {"a", "b", "c"}}};
  b.nulls["s"] = {false, true, false};
  // Flags under a name that no list of the batch carries must not create a column; the schema is
  // checked below to hold just 2.
  b.nulls["unknown"] = {true, true, true};
  auto ids = insert_typed_columns(*t, b);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t->next_id(), 4u);
  auto columns = t->columns_snapshot();
  auto nulls = t->null_bitmaps_snapshot();
  // The padded cell holds 0 in the data, so only its NULL bit tells it from a real zero.
  EXPECT_EQ(columns[0], ColumnData(ColumnData::Int64{{7, 8, 0}}));
  EXPECT_EQ((std::vector<bool>{bit_of(nulls[0], 0), bit_of(nulls[0], 1), bit_of(nulls[0], 2)}),
            (std::vector<bool>{false, false, true}));
  EXPECT_EQ((std::vector<bool>{bit_of(nulls[1], 0), bit_of(nulls[1], 1), bit_of(nulls[1], 2)}),
            (std::vector<bool>{false, true, false}));
  EXPECT_EQ(t->read_schema()->columns.size(), 2u);
  EXPECT_EQ(t->read_header()->row_count, 3u);
  EXPECT_EQ(t->read_header()->column_count, 2u);
  EXPECT_EQ(t->active_count(), 3u);
  EXPECT_EQ(t->unflushed_rows(), 3u);
  // One bit per row: 3 rows fit into a single byte of the deleted bitmap.
  EXPECT_EQ(t->read_deleted()->size(), 1u);

  // Nothing to insert: no ids, nothing changes.
  TypedColumnBatch empty;
  // A named column with an empty list still makes a batch of zero rows, which succeeds instead of
  // failing.
  empty.integers = {{"n", {}}};
  auto none = insert_typed_columns(*t, empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(t->next_id(), 4u);
}

// A column new to a table with 5 pending rows starts with 5 NULL defaults,
// whatever its kind.
TEST(TypedInsert, NewColumnOfEveryKindStartsWithNullRows) {
  const struct {
    const char* kind;
    // Lambdas without captures convert to plain function pointers, so each case can fill the one
    // list of the batch that it is about.
    void (*fill)(TypedColumnBatch&);
    // String and binary columns hold one offset more than rows: five empty rows and "x" give {0,
    // 0, 0, 0, 0, 0, 1}. Booleans are packed, so true in row 5 is bit 5, 0b100000, and the 6
    // beside it is the length.
    ColumnData expected;
  } cases[] = {
      {"integers", [](TypedColumnBatch& b) { b.integers = {{"c", {9}}}; }, ColumnData::Int64{{0, 0, 0, 0, 0, 9}}},
      {"floats", [](TypedColumnBatch& b) { b.floats = {{"c", {2.5}}}; }, ColumnData::Float64{{0, 0, 0, 0, 0, 2.5}}},
      {"strings", [](TypedColumnBatch& b) { b.strings = {{"c", {"x"}}}; },
       ColumnData::String{{0, 0, 0, 0, 0, 0, 1}, {'x'}}},
      {"binaries", [](TypedColumnBatch& b) { b.binaries = {{"c", {{1, 2}}}}; },
       ColumnData::Binary{{0, 0, 0, 0, 0, 0, 2}, {1, 2}}},
      {"blobs", [](TypedColumnBatch& b) { b.blobs = {{"c", {{3}}}}; }, ColumnData::Binary{{0, 0, 0, 0, 0, 0, 1}, {3}}},
      {"booleans", [](TypedColumnBatch& b) { b.booleans = {{"c", {true}}}; }, ColumnData::Bool{{0b100000}, 6}},
      {"vectors", [](TypedColumnBatch& b) { b.vectors = {{"c", {floats({1, 2, 3})}}}; },
       [] {
         // Five NULL rows of 3 floats take 5 * 3 * 4 = 60 zero bytes. Their width is known only
         // from the vector that arrives in row 5.
         ColumnData::FixedList v{std::vector<uint8_t>(60, 0), 3};
         const auto last = floats({1, 2, 3});
         v.data.insert(v.data.end(), last.begin(), last.end());
         return ColumnData(v);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto t = memory_table();
    TypedColumnBatch first;
    first.integers = {{"k", {1, 2, 3, 4, 5}}};
    ASSERT_TRUE(insert_typed_columns(*t, first).ok());
    TypedColumnBatch second;
    c.fill(second);
    ASSERT_TRUE(insert_typed_columns(*t, second).ok());
    auto columns = t->columns_snapshot();
    auto nulls = t->null_bitmaps_snapshot();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[1], c.expected);
    // Rows 0 to 4 were there before the column, so they are NULL; row 5 carries the value.
    for (int r = 0; r < 6; ++r) EXPECT_EQ(bit_of(nulls[1], r), r < 5) << r;
    // The older column is padded for the new row.
    EXPECT_EQ(columns[0], ColumnData(ColumnData::Int64{{1, 2, 3, 4, 5, 0}}));
    EXPECT_TRUE(bit_of(nulls[0], 5));
  }
}

TEST(TypedInsert, StoredColumnsAreTakenWholeThenAppendedBehindHeldRows) {
  auto t = memory_table();
  // Each NULL argument is a one-byte bitmap with row 0 in the lowest bit, so 0b100 marks the third
  // row.
  auto batch = [](std::vector<int64_t> n, std::vector<std::string> s, uint8_t n_nulls, uint8_t s_nulls) {
    StoredColumns b;
    // The count has to be taken before `n` is moved into its column below.
    b.rows = n.size();
    b.names = {"n", "s"};
    b.columns.emplace_back(ColumnData::Int64{std::move(n)});
    ColumnData text = ColumnData::new_empty(type_code::kString);
    text.extend_strings(s);
    b.columns.push_back(std::move(text));
    b.nulls = {{n_nulls}, {s_nulls}};
    return b;
  };
  ASSERT_TRUE(insert_stored_columns(*t, batch({1, 2, 3}, {"a", "", "c"}, 0b100, 0b010)).ok());
  // A second batch lines up behind the first; a column it lacks gets NULLs.
  StoredColumns second = batch({4, 5}, {"d", "e"}, 0b01, 0b00);
  // Columns are matched by name, so after this the batch lacks "s" and brings a new "other". "s"
  // must get NULLs in rows 3 and 4, and "other" in rows 0 to 2.
  second.names[1] = "other";
  auto ids = insert_stored_columns(*t, std::move(second));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<uint64_t>{4, 5}));
  auto columns = t->columns_snapshot();
  auto nulls = t->null_bitmaps_snapshot();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0], ColumnData(ColumnData::Int64{{1, 2, 3, 4, 5}}));
  auto bits = [&](size_t c) {
    std::vector<bool> out;
    for (uint64_t r = 0; r < 5; ++r) out.push_back(bit_of(nulls[c], r));
    return out;
  };
  // The second batch's bits move up by the 3 rows already held: its 0b01 for "n" lands on row 3,
  // in the middle of a byte, so bitmaps cannot simply be joined byte by byte.
  EXPECT_EQ(bits(0), (std::vector<bool>{false, false, true, true, false}));
  EXPECT_EQ(bits(1), (std::vector<bool>{false, true, false, true, true}));
  EXPECT_EQ(bits(2), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(columns[1].str_at(2), "c");
  // Row 4 is the second value of the batch; it is found there only if the three default rows were
  // put ahead of it.
  EXPECT_EQ(columns[2].str_at(4), "e");
  EXPECT_EQ(t->read_header()->row_count, 5u);
  EXPECT_EQ(t->active_count(), 5u);

  // A column of another kind than the held one is refused with nothing changed.
  StoredColumns wrong;
  wrong.rows = 1;
  wrong.names = {"n"};
  wrong.columns.emplace_back(ColumnData::Float64{{1.5}});
  wrong.nulls = {{}};
  EXPECT_FALSE(insert_stored_columns(*t, std::move(wrong)).ok());
  EXPECT_EQ(t->columns_snapshot(), columns);
  // Five rows were inserted, so a next id of 6 shows that the refused batch used up none.
  EXPECT_EQ(t->next_id(), 6u);
}

TEST(TypedInsert, BadVectorsAreRefusedWithNothingChanged) {
  const struct {
    // In the first case row 0 sets the dimension to 3 and the 8 bytes of row 1 make 2. In the
    // others, 6 bytes are no whole number of floats and an empty row has none; both get the same
    // message.
    std::vector<std::vector<uint8_t>> rows;
    const char* message;
  } cases[] = {
      {{floats({1, 2, 3}), floats({1, 2})}, "Vector column 'v' dimension mismatch: expected 3, got 2 at row 1"},
      {{std::vector<uint8_t>(6, 0)}, "Vector column 'v' requires non-empty float32 vectors"},
      {{{}}, "Vector column 'v' requires non-empty float32 vectors"},
  };
  for (const auto& c : cases) {
    auto t = memory_table();
    TypedColumnBatch b;
    b.vectors = {{"v", c.rows}};
    // This column is valid by itself. It must not reach the schema either, so the vectors have to
    // be checked before the table is touched.
    b.integers = {{"n", {1, 2}}};
    auto result = insert_typed_columns(*t, b);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(t->next_id(), 1u);
    EXPECT_TRUE(t->read_schema()->columns.empty());
    EXPECT_TRUE(t->read_ids()->empty());
  }
}

TEST(TypedInsert, NullVectorRowsAreNotCheckedAndKeepTheRowWidth) {
  TableSchema schema;
  schema.add_column("h", type_code::kFloat16Vector);
  auto t = memory_table(schema);
  TypedColumnBatch b;
  // The middle row of "v" has 6 bytes, which would be refused if it were not flagged NULL below.
  // "h" is in the schema already and stays column 0, while "v" is new and becomes column 1,
  // whatever their order here.
  b.vectors = {{"v", {floats({1, 2}), std::vector<uint8_t>(6, 9), floats({3, 4})}},
               {"h", {floats({1.0f, 65536.0f}), floats({1e-8f, -2.0f})}}};
  b.nulls["v"] = {false, true, false};
  ASSERT_TRUE(insert_typed_columns(*t, b).ok());
  auto columns = t->columns_snapshot();
  auto nulls = t->null_bitmaps_snapshot();
  const auto* v = columns[1].get_if<ColumnData::FixedList>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dim, 2u);
  // The NULL row must still fill 2 floats in the data; otherwise the third vector would slide into
  // row 1.
  EXPECT_EQ(columns[1].len(), 3u);
  EXPECT_TRUE(bit_of(nulls[1], 1));
  EXPECT_FALSE(bit_of(nulls[1], 2));
  // "h" got two vectors for three rows. Three rows of two 16-bit values take 12 bytes, each value
  // low byte first, so 1.0, which is 0x3C00, is stored as 00 3C.
  const auto* h = columns[0].get_if<ColumnData::Float16List>();
  ASSERT_TRUE(h);
  // 1.0, 65536 -> inf; 1e-8 -> 0, -2.0; then the padded third row.
  const std::vector<uint8_t> halves = {0x00, 0x3C, 0x00, 0x7C, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0};
  EXPECT_EQ(h->data, halves);
  EXPECT_TRUE(bit_of(nulls[0], 2));
}

// A vector column of the schema has no dimension until a vector arrives:
// NULL rows before the first vector, in the same batch or in earlier ones,
// still take their row, so every vector stays on its own row.
TEST(TypedInsert, NullRowsBeforeTheFirstVectorKeepTheirRows) {
  TableSchema schema;
  schema.add_column("v", type_code::kFloat32Vector);
  schema.add_column("h", type_code::kFloat16Vector);
  schema.add_column("q", type_code::kBFloat16Vector);
  auto t = memory_table(schema);
  auto batch = [](std::vector<std::vector<uint8_t>> rows, std::vector<bool> nulls) {
    TypedColumnBatch b;
    // The same rows and flags go to all three columns, so each vector type meets the same sequence
    // of NULLs and vectors.
    for (const char* name : {"v", "h", "q"}) {
      b.vectors.emplace_back(name, rows);
      b.nulls[name] = nulls;
    }
    return b;
  };
  // One empty row flagged NULL: it gives no dimension, yet the row has to be counted until a
  // dimension is known.
  ASSERT_TRUE(insert_typed_columns(*t, batch({{}}, {true})).ok());
  ASSERT_TRUE(insert_typed_columns(*t, batch({{}, floats({1, 2}), floats({3, 4})}, {true, false, false})).ok());
  auto columns = t->columns_snapshot();
  auto nulls = t->null_bitmaps_snapshot();
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(schema.columns[j].first);
    EXPECT_EQ(columns[j].len(), 4u);
    // Row 0 comes from the first batch and row 1 from the start of the second; the two vectors are
    // rows 2 and 3.
    for (uint64_t r = 0; r < 4; ++r) EXPECT_EQ(bit_of(nulls[j], r), r < 2) << "row " << r;
  }
  const auto* v = columns[0].get_if<ColumnData::FixedList>();
  ASSERT_TRUE(v);
  // Two NULL rows of 2 floats are 16 zero bytes ahead of the first vector. A forgotten row would
  // leave fewer and move both vectors up.
  const std::vector<uint8_t> zeros(16, 0);
  std::vector<uint8_t> expected = zeros;
  for (const auto& row : {floats({1, 2}), floats({3, 4})}) expected.insert(expected.end(), row.begin(), row.end());
  EXPECT_EQ(v->data, expected);
}

TEST(TypedInsert, Float16BitsTruncate) {
  const struct {
    float in;
    // Half-precision subnormals are 2^-24 apart, so 2^-20 is 16 steps, 0x0010, while 1e-8 is less
    // than one step and becomes zero. 65504 is the largest finite half, and 65536 turns into
    // infinity. Zero keeps its sign bit.
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3C00},
      {65536.0f, 0x7C00},
      {65504.0f, 0x7BFF},
      {1e-8f, 0x0000},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -20), 0x0010},  // subnormal
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {1.0009765625f + 0.0004f, 0x3C01},  // truncated, not rounded up
  };
  for (const auto& c : cases) EXPECT_EQ(compute::f32_to_f16_truncate(c.in), c.out) << c.in;
}

TEST(TypedInsert, StringsIntoADictionaryColumnKeepItsRows) {
  TableSchema schema;
  schema.add_column("s", type_code::kStringDict);
  auto t = memory_table(schema);
  // Values, ids and next id are set one by one here, so they have to agree: three codes, three
  // ids, and 4 as the next id. Codes count from 1: with offsets {0, 1, 3} over "abc", code 1 is
  // "a" and code 2 is "bc".
  t->write_rows(row_field::kColumns).columns() =
      {ColumnData(ColumnData::StringDict{{1, 2, 1}, {0, 1, 3}, {'a', 'b', 'c'}})};
  t->write_rows(row_field::kRowData).ids() = {1, 2, 3};
  t->set_next_id(4);
  TypedColumnBatch b;
  b.strings = {{"s", {"new"}}};
  ASSERT_TRUE(insert_typed_columns(*t, b).ok());
  auto columns = t->columns_snapshot();
  // The insert turns the dictionary column into a plain string column, so the old codes must be
  // resolved to their text and keep their rows.
  ASSERT_TRUE(columns[0].is<ColumnData::String>());
  EXPECT_EQ(columns[0].len(), 4u);
  EXPECT_EQ(columns[0].str_at(0), "a");
  EXPECT_EQ(columns[0].str_at(1), "bc");
  EXPECT_EQ(columns[0].str_at(3), "new");
}

// Rows that fixed a vector column's dimension and then moved into a row
// group (kept open, or read back by a new object) keep fixing it: a NULL
// vector row takes its row and another length is refused.
TEST(TypedInsert, VectorsStoredInRowGroupsKeepTheColumnsDimension) {
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened" : "same object");
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    auto created = OnDemandStorage::create(path, {}, Durability::Fast);
    ASSERT_TRUE(created.ok());
    std::shared_ptr<OnDemandStorage> t = *created;
    TypedColumnBatch first;
    first.vectors = {{"v", {floats({1, 2}), floats({3, 4})}}};
    ASSERT_TRUE(insert_typed_columns(*t, first).ok());
    ASSERT_TRUE(persist(*t).ok());
    if (reopen) {
      t.reset();
      // In this run the dimension 2 has to come from the file, since the insert went through
      // another object.
      auto opened = OnDemandStorage::open(path, Durability::Fast);
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      t = *opened;
    }
    TypedColumnBatch wrong;
    wrong.vectors = {{"v", {floats({1, 2, 3})}}};
    auto refused = insert_typed_columns(*t, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Vector column 'v' dimension mismatch: expected 2, got 3 at row 0");
    TypedColumnBatch null_row;
    // The bytes are zeros of the right length, but the flag makes the row NULL.
    null_row.vectors = {{"v", {floats({0, 0})}}};
    null_row.nulls["v"] = {true};
    auto ids = insert_typed_columns(*t, null_row);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    // Id 3 follows directly on the two stored rows, so the refused batch took no id.
    EXPECT_EQ(*ids, (std::vector<uint64_t>{3}));
    ASSERT_TRUE(persist(*t).ok());
    auto stored = testing::read_stored_rows(path);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // The second persist must add to the file and keep the rows of the first.
    EXPECT_EQ(stored->ids, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(stored->nulls[0], (std::vector<bool>{false, false, true}));
  }
}

TEST(TypedInsert, AppendedRowGroupReachesTheFileAndTheCounters) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto created = int_file_table(path);
  ASSERT_TRUE(created);
  auto& t = *created;
  // Here the caller chooses the ids. The next id must follow the largest of them, 13, and not the
  // row count, which would give 4.
  const std::vector<uint64_t> ids = {10, 11, 12};
  const std::vector<ColumnData> columns = {ColumnData::Int64{{1, 2, 3}}};
  const std::vector<std::vector<uint8_t>> nulls = {{0b010}};
  ASSERT_TRUE(append_row_group(t, ids, columns, nulls).ok());
  EXPECT_EQ(t.next_id(), 13u);
  EXPECT_EQ(t.active_count(), 3u);
  auto stored = testing::read_stored_rows(path);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->ids, ids);
  EXPECT_EQ(stored->columns[0], columns[0]);
  EXPECT_EQ(stored->nulls[0], (std::vector<bool>{false, true, false}));
}

// An object whose `_id` list holds the stored rows (loaded by a look-up by
// id) finds the rows of a group appended after it through it, as an object
// opened anew does.
TEST(TypedInsert, AppendedRowGroupIsFoundByIdThroughAnObjectHoldingTheIdList) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto created = int_file_table(path);
  ASSERT_TRUE(created);
  const std::vector<std::vector<uint8_t>> no_nulls = {{}};
  ASSERT_TRUE(append_row_group(*created, std::vector<uint64_t>{1, 2, 3},
                               std::vector<ColumnData>{ColumnData::Int64{{1, 2, 3}}}, no_nulls).ok());
  auto opened = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto& t = **opened;
  // This look-up is what makes the object load its id list; the next check makes sure that it did,
  // as the test would otherwise prove nothing.
  ASSERT_TRUE(id_exists(t, 2));
  ASSERT_EQ(t.held_row_count(), 3u);  // the list of the stored rows' ids
  // The list was loaded before this append, so if it stayed as it is, ids 4 and 5 would not be
  // found.
  ASSERT_TRUE(append_row_group(t, std::vector<uint64_t>{4, 5}, std::vector<ColumnData>{ColumnData::Int64{{4, 5}}},
                               no_nulls).ok());
  for (uint64_t id : {1, 3, 4, 5}) EXPECT_TRUE(id_exists(t, id)) << id;
  EXPECT_FALSE(id_exists(t, 6));
  EXPECT_EQ(t.row_ids(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(TypedInsert, StoredColumnsBecomeTheWholeFileOfATableWithoutRows) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  TableSchema schema;
  schema.add_column("s", type_code::kString);
  schema.add_column("x", type_code::kInt64);
  auto created = OnDemandStorage::create(path, schema, Durability::Fast);
  ASSERT_TRUE(created.ok());
  auto& t = **created;
  auto batch = [] {
    StoredColumns b;
    b.rows = 3;
    b.names = {"x", "s"};  // another order than the schema's
    b.columns.emplace_back(ColumnData::Int64{{1, 2, 3}});
    ColumnData text = ColumnData::new_empty(type_code::kString);
    text.extend_strings(std::vector<std::string>{"a", "", "c"});
    b.columns.push_back(std::move(text));
    b.nulls = {{0b100}, {0b010}};
    return b;
  };
  // A batch that does not name every column is left to the other roads.
  StoredColumns partial = batch();
  // Names, columns and bitmaps belong together by position, so all three lose their last entry.
  partial.names.pop_back();
  partial.columns.pop_back();
  partial.nulls.pop_back();
  // Not applicable is an answer of its own, apart from an error: the batch may still be inserted
  // in another way.
  EXPECT_FALSE(write_stored_columns_as_file(t, partial).applicable());

  StoredColumns whole = batch();
  auto ids = write_stored_columns_as_file(t, whole);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids.value(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(t.next_id(), 4u);
  EXPECT_EQ(t.active_count(), 3u);
  auto stored = testing::read_stored_rows(path);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->ids, ids.value());
  // The file follows the schema's order, so "x", first in the batch, is column 1. The bitmaps must
  // move along with their columns: 0b010 of "s" is now at index 0 and 0b100 of "x" at index 1.
  EXPECT_EQ(stored->columns[1], ColumnData(ColumnData::Int64{{1, 2, 3}}));
  EXPECT_EQ(stored->nulls[0], (std::vector<bool>{false, true, false}));
  EXPECT_EQ(stored->nulls[1], (std::vector<bool>{false, false, true}));
  // Rows are held now: a second batch is not the whole file.
  StoredColumns again = batch();
  EXPECT_FALSE(write_stored_columns_as_file(t, again).applicable());
}

}  // namespace
}  // namespace zarn::storage
