/*
 * Checks that a read with a row limit gives the same answer whichever source serves it: the head
 * of the file's first row group, the mapped file, or rows held in memory. head_group builds rows
 * whose values and nulls follow from the row index, and open_table writes such groups to a scratch
 * file and opens it with the footer loaded. The tests then read that table, some after adding a
 * pending update or placing rows in memory. Expected values come from the head_group formulas, so
 * changing a formula moves the expectations too.
 */
#include "storage/file/read/limited_reads.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::TestGroup;

// Columns whose chunks all have head readers: bit-packed (width 40 among
// them), run-length and plain integers, plain floats, booleans and text, and
// kinds held in 64-bit cells but read as their own Arrow types (timestamps,
// uint64 values past the signed range, dates).
TableSchema head_schema() {
  // The order fixes the column positions used below: "ts" is position 3, and head_group must list
  // its columns and null bitmaps in this same order.
  return testing::make_schema({{"packed", type_code::kInt64},
                               {"wide40", type_code::kInt64},
                               {"runs", StorageTypeCode{3}},
                               {"ts", type_code::kTimestamp},
                               {"real", type_code::kFloat64},
                               {"flag", type_code::kBool},
                               {"name", type_code::kString},
                               {"big", type_code::kUInt64},
                               {"day", type_code::kDate}});
}

// Row i gets id first_id + i, while the cell values depend on i alone. Two groups built with
// different first ids therefore hold the same cells under different ids.
TestGroup head_group(uint64_t first_id, uint64_t rows) {
  TestGroup g;
  for (uint64_t i = 0; i < rows; ++i) g.ids.push_back(first_id + i);
  ColumnData::Int64 packed, wide, runs, ts, big, day;
  ColumnData::Float64 real;
  ColumnData::Bool flag;
  // The offsets start at 0 and gain one entry per row, so row i spans offsets[i] to offsets[i +
  // 1]. An empty text repeats the previous offset.
  ColumnData::String name{{0}, {}};
  for (uint64_t i = 0; i < rows; ++i) {
    packed.values.push_back(int64_t(i % 9));
    // The product wraps in unsigned arithmetic and the shift leaves less than 2^40, so the values
    // are spread between 2^39 and 3 * 2^39 and need a wide packing.
    wide.values.push_back((int64_t{1} << 39) + int64_t((i * 0x9e3779b97f4a7c15ULL) >> 24));
    runs.values.push_back(int64_t(i / 64));
    ts.values.push_back(int64_t(i * i * 1000003));
    // The cell is signed, so the cast keeps the bit pattern: row 0, 2^63, is held as the smallest
    // int64 and must come back as 9223372036854775808.
    big.values.push_back(static_cast<int64_t>((uint64_t{1} << 63) + i * 12345));
    day.values.push_back(int64_t(18000 + i));
    real.values.push_back(double(i) / 3.0);
    // A new byte must be added before the bit of rows 0, 8, 16 and so on is set, since the next
    // line indexes data[i / 8].
    if (i % 8 == 0) flag.data.push_back(0);
    if (i % 3 == 0) flag.data[i / 8] |= uint8_t(1u << (i % 8));
    ++flag.len;
    const std::string text = i % 5 == 0 ? "" : "row" + std::to_string(i);
    name.data.insert(name.data.end(), text.begin(), text.end());
    name.offsets.push_back(name.data.size());
  }
  g.columns = {packed, wide, runs, ts, real, flag, name, big, day};
  // Nulls in "packed" every 7th row and in "name" every 10th.
  std::vector<uint8_t> p((rows + 7) / 8), n((rows + 7) / 8);
  for (uint64_t i = 0; i < rows; ++i) {
    // Bits count from the low end of each byte: row 3 is bit 3 of byte 0, and row 9 of "name" is
    // bit 1 of byte 1. The cell under a null still holds its value, such as "row9".
    if (i % 7 == 3) p[i / 8] |= uint8_t(1u << (i % 8));
    if (i % 10 == 9) n[i / 8] |= uint8_t(1u << (i % 8));
  }
  // An empty bitmap stands for a column without nulls.
  g.nulls = {p, {}, {}, {}, {}, {}, n, {}, {}};
  return g;
}

// "a,b,null,..." of an array's values.
std::string values_text(const arrow::Array& a) {
  std::string out;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (i) out += ",";
    out += a.IsNull(i) ? "null" : (*a.GetScalar(i))->ToString();
  }
  return out;
}

// Returns null after a recorded failure, so callers assert on the pointer before using it. The
// file name is fixed, so each table needs its own scratch directory.
std::shared_ptr<OnDemandStorage> open_table(const ScratchDir& dir, const std::vector<TestGroup>& groups) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(head_schema(), groups));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  if (!t.ok()) return nullptr;
  EXPECT_TRUE(load_footer_cached(**t).ok());
  return *t;
}

TEST(LimitedReads, HeadRowsEqualTheMappedReadOfTheSameRows) {
  ScratchDir dir;
  TestGroup g = head_group(1, 300);
  auto t = open_table(dir, {g});
  ASSERT_TRUE(t);
  // All nine schema positions are asked for, so each encoding listed in head_schema is compared
  // with the mapped read.
  const size_t positions[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The limit of 150 falls at awkward places: inside a bitmap byte (18 * 8 + 6) and inside the
  // third run of "runs" (2 * 64 + 22).
  auto head = read_head_rows(*t, positions, true, 150);
  // The result can be neither a value nor an error, which means the head read does not apply.
  // error() is therefore reached only when is_error() holds.
  ASSERT_TRUE(head.ok()) << (head.is_error() ? head.error().message : "not applicable");
  auto mapped = mmap_read_columns(*t, std::nullopt, true, 150, false);
  ASSERT_TRUE(mapped.ok());
  const auto& h = *head.value();
  const auto& m = *mapped.value();
  ASSERT_EQ(h.num_rows(), 150);
  ASSERT_EQ(h.num_columns(), m.num_columns());
  // Types and nullability too: a statement's answer must not depend on
  // which of the two reads served it.
  EXPECT_TRUE(h.schema()->Equals(*m.schema())) << h.schema()->ToString() << "\n" << m.schema()->ToString();
  for (int c = 0; c < h.num_columns(); ++c) {
    SCOPED_TRACE(h.schema()->field(c)->name());
    EXPECT_TRUE(h.column(c)->Equals(m.column(c))) << h.column(c)->ToString() << m.column(c)->ToString();
  }
  EXPECT_EQ(h.GetColumnByName("big")->type_id(), arrow::Type::UINT64);
  // Row 1 is 2^63 + 12345. Both numbers are past the signed range, so a column read back as int64
  // would print negative values.
  EXPECT_EQ(values_text(*h.GetColumnByName("big")->Slice(0, 2)), "9223372036854775808,9223372036854788153");
  EXPECT_EQ(h.GetColumnByName("day")->type_id(), arrow::Type::DATE32);
  EXPECT_EQ(h.GetColumnByName("ts")->type_id(), arrow::Type::TIMESTAMP);
}

TEST(LimitedReads, SourceChosenByTheTableState) {
  // Every source gives the columns the same types; the head read is taken
  // only where it can answer, and never over pending changes or rows held
  // in memory, which the other sources see.
  struct Case {
    const char* name;
    std::function<void(std::vector<TestGroup>&)> shape;
    std::function<void(OnDemandStorage&)> state;
    uint64_t limit;
    int64_t rows;
    bool head_answers;    // the head read alone can serve the file's rows
    double real_of_id_3;  // as the answer must show it (NaN: no such row)
  };
  auto nothing = [](auto&) {};
  // Id 3 is row 2 of the first group, and "real" is i / 3.0, hence 2 / 3.
  const double stored = 2.0 / 3.0;
  const double none = std::nan("");
  // The deleted lists hold row positions, not ids: {2} removes id 3. Deleting {0, 5} leaves 8 of
  // the first 10 rows, so a limit of 9 has to go on to the second group. With a pending update or
  // rows in memory the head read by itself still succeeds on the file, and read_columns_limited
  // must choose another source to show 1.0, or ids 500 to 502.
  const std::vector<Case> cases = {
      {"one group covering the limit", nothing, nothing, 100, 10, true, stored},
      {"second group needed", [](auto& gs) { gs.push_back(head_group(100, 5)); }, nothing, 100, 15, false, stored},
      {"limit within the first of two groups", [](auto& gs) { gs.push_back(head_group(100, 5)); }, nothing, 4, 4,
       true, stored},
      // A deleted row is passed over by the head read too.
      {"deleted row", [](auto& gs) { gs[0].deleted = {2}; }, nothing, 100, 9, true, none},
      {"deleted row within the limit", [](auto& gs) { gs[0].deleted = {2}; }, nothing, 4, 4, true, none},
      {"deleted rows leave the first group short", [](auto& gs) {
         gs[0].deleted = {0, 5};
         gs.push_back(head_group(100, 5));
       }, nothing, 9, 9, false, stored},
      {"no chunk index", [](auto& gs) { gs[0].chunk_index = false; }, nothing, 100, 10, false, stored},
      {"pending cell update", nothing,
       [](OnDemandStorage& t) { t.edit_delta_store()->put(3, "real", data::Value::float64(1)); }, 100, 10, true, 1.0},
      {"rows held in memory", nothing,
       [](OnDemandStorage& t) {
         TestGroup m = head_group(500, 3);
         t.write_rows(row_field::kColumns).columns() = m.columns;
         t.write_rows(row_field::kRowData).ids() = m.ids;
       },
       100, 3, true, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<TestGroup> groups = {head_group(1, 10)};
    // The shape is applied before the file is written and the state after it is opened, so the
    // latter exists only in the open table.
    c.shape(groups);
    auto t = open_table(dir, groups);
    ASSERT_TRUE(t);
    c.state(*t);
    const size_t ts_position[] = {3};
    EXPECT_EQ(read_head_rows(*t, ts_position, true, c.limit).ok(), c.head_answers);
    // The unknown name "zzz" is passed over and "_id" comes first although it was asked for last,
    // which gives _id, ts, real.
    auto batch = read_columns_limited(*t, std::vector<std::string>{"ts", "real", "zzz", "_id"}, true, c.limit);
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    ASSERT_EQ((*batch)->num_columns(), 3);
    EXPECT_EQ((*batch)->schema()->field(0)->name(), "_id");
    EXPECT_EQ((*batch)->num_rows(), c.rows);
    EXPECT_EQ((*batch)->column(1)->type_id(), arrow::Type::TIMESTAMP);
    const auto& ids = static_cast<const arrow::Int64Array&>(*(*batch)->column(0));
    const auto& reals = static_cast<const arrow::DoubleArray&>(*(*batch)->column(2));
    double real = none;
    for (int64_t r = 0; r < ids.length(); ++r)
      if (ids.Value(r) == 3) real = reals.Value(r);
    // NaN compares unequal to itself, so the missing row needs its own check.
    if (std::isnan(c.real_of_id_3)) {
      EXPECT_TRUE(std::isnan(real)) << real;
    } else {
      EXPECT_DOUBLE_EQ(real, c.real_of_id_3);
    }
  }
}

TEST(LimitedReads, ImplicitIdsOnlyIdsAndZeroLimit) {
  ScratchDir dir;
  TestGroup g = head_group(41, 20);
  // The ids 41 to 60 are consecutive, so they can be derived from the first id.
  g.implicit_ids = true;
  auto t = open_table(dir, {g});
  ASSERT_TRUE(t);
  auto ids = read_columns_limited(*t, std::vector<std::string>{"_id"}, true, 3);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  ASSERT_EQ((*ids)->num_columns(), 1);
  EXPECT_EQ(values_text(*(*ids)->column(0)), "41,42,43");
  // A limit of 0 never uses the head read; the rows held in memory answer
  // with an empty batch.
  auto none = read_columns_limited(*t, std::nullopt, true, 0);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ((*none)->num_rows(), 0);
}

TEST(LimitedReads, InMemoryRowsSkipDeletedOnes) {
  ScratchDir dir;
  auto t = open_table(dir, {head_group(1, 4)});
  ASSERT_TRUE(t);
  TestGroup m = head_group(100, 6);
  t->write_rows(row_field::kColumns).columns() = m.columns;
  t->write_rows(row_field::kRowData).ids() = m.ids;
  t->write_rows(row_field::kNullBitmaps).null_bitmaps() = m.nulls;
  // Bits 0 and 2 delete ids 100 and 102. The limit counts live rows, so the three rows returned
  // are 101, 103 and 104, and none of the file's ids 1 to 4 appear.
  t->write_rows(row_field::kDeleted).deleted() = {0b00000101};
  auto batch = read_columns_limited(*t, std::vector<std::string>{"packed", "name"}, true, 3);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(values_text(*(*batch)->column(0)), "101,103,104");
  // Id 103 is row 3, which head_group marks null in "packed" because 3 % 7 == 3.
  EXPECT_EQ(values_text(*(*batch)->column(1)), "1,null,4");
  EXPECT_EQ(values_text(*(*batch)->column(2)), "row1,row3,row4");
}

}  // namespace
}  // namespace zarn::storage
