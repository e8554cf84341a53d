#include "storage/file/read/limited_reads.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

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
// them), run-length and plain integers, plain floats, booleans and text.
TableSchema head_schema() {
  return testing::make_schema({{"packed", type_code::kInt64},
                               {"wide40", type_code::kInt64},
                               {"runs", StorageTypeCode{3}},
                               {"ts", type_code::kTimestamp},
                               {"real", type_code::kFloat64},
                               {"flag", type_code::kBool},
                               {"name", type_code::kString}});
}

TestGroup head_group(uint64_t first_id, uint64_t rows) {
  TestGroup g;
  for (uint64_t i = 0; i < rows; ++i) g.ids.push_back(first_id + i);
  ColumnData::Int64 packed, wide, runs, ts;
  ColumnData::Float64 real;
  ColumnData::Bool flag;
  ColumnData::String name{{0}, {}};
  for (uint64_t i = 0; i < rows; ++i) {
    packed.values.push_back(int64_t(i % 9));
    wide.values.push_back((int64_t{1} << 39) + int64_t((i * 0x9e3779b97f4a7c15ULL) >> 24));
    runs.values.push_back(int64_t(i / 64));
    ts.values.push_back(int64_t(i * i * 1000003));
    real.values.push_back(double(i) / 3.0);
    if (i % 8 == 0) flag.data.push_back(0);
    if (i % 3 == 0) flag.data[i / 8] |= uint8_t(1u << (i % 8));
    ++flag.len;
    const std::string text = i % 5 == 0 ? "" : "row" + std::to_string(i);
    name.data.insert(name.data.end(), text.begin(), text.end());
    name.offsets.push_back(name.data.size());
  }
  g.columns = {packed, wide, runs, ts, real, flag, name};
  // Nulls in "packed" every 7th row and in "name" every 10th.
  std::vector<uint8_t> p((rows + 7) / 8), n((rows + 7) / 8);
  for (uint64_t i = 0; i < rows; ++i) {
    if (i % 7 == 3) p[i / 8] |= uint8_t(1u << (i % 8));
    if (i % 10 == 9) n[i / 8] |= uint8_t(1u << (i % 8));
  }
  g.nulls = {p, {}, {}, {}, {}, {}, n};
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
  const size_t positions[] = {0, 1, 2, 3, 4, 5, 6};
  auto head = read_head_rows(*t, positions, true, 150);
  ASSERT_TRUE(head.ok()) << (head.is_error() ? head.error().message : "not applicable");
  auto mapped = mmap_read_columns(*t, std::nullopt, true, 150, false);
  ASSERT_TRUE(mapped.ok());
  const auto& h = *head.value();
  const auto& m = *mapped.value();
  ASSERT_EQ(h.num_rows(), 150);
  ASSERT_EQ(h.num_columns(), m.num_columns());
  for (int c = 0; c < h.num_columns(); ++c) {
    SCOPED_TRACE(h.schema()->field(c)->name());
    if (h.schema()->field(c)->name() == "ts") {
      // The head read gives timestamps as plain integers.
      EXPECT_EQ(h.column(c)->type_id(), arrow::Type::INT64);
      auto as_int = m.column(c)->View(arrow::int64());
      ASSERT_TRUE(as_int.ok());
      EXPECT_TRUE(h.column(c)->Equals(**as_int));
    } else {
      EXPECT_TRUE(h.column(c)->Equals(m.column(c))) << h.column(c)->ToString() << m.column(c)->ToString();
    }
  }
  EXPECT_FALSE(h.schema()->GetFieldByName("runs")->nullable());
  EXPECT_TRUE(h.schema()->GetFieldByName("packed")->nullable());
}

TEST(LimitedReads, SourceChosenByTheTableState) {
  // Timestamps tell the sources apart: Int64 from the head read, Arrow
  // timestamps from the mapped and in-memory reads.
  struct Case {
    const char* name;
    std::function<void(std::vector<TestGroup>&)> shape;
    std::function<void(OnDemandStorage&)> state;
    uint64_t limit;
    arrow::Type::type ts_type;
    int64_t rows;
  };
  auto nothing = [](auto&) {};
  const std::vector<Case> cases = {
      {"one group covering the limit", nothing, nothing, 100, arrow::Type::INT64, 10},
      {"second group needed",
       [](auto& gs) { gs.push_back(head_group(100, 5)); }, nothing, 100, arrow::Type::TIMESTAMP, 15},
      {"limit within the first of two groups",
       [](auto& gs) { gs.push_back(head_group(100, 5)); }, nothing, 4, arrow::Type::INT64, 4},
      {"deleted row", [](auto& gs) { gs[0].deleted = {2}; }, nothing, 100, arrow::Type::TIMESTAMP, 9},
      {"no chunk index", [](auto& gs) { gs[0].chunk_index = false; }, nothing, 100, arrow::Type::TIMESTAMP, 10},
      {"pending cell update", nothing,
       [](OnDemandStorage& t) { t.edit_delta_store()->put(3, "real", data::Value::float64(1)); }, 100,
       arrow::Type::TIMESTAMP, 10},
      {"rows held in memory", nothing,
       [](OnDemandStorage& t) {
         TestGroup m = head_group(500, 3);
         t.write_rows(row_field::kColumns).columns() = m.columns;
         t.write_rows(row_field::kRowData).ids() = m.ids;
       },
       100, arrow::Type::TIMESTAMP, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<TestGroup> groups = {head_group(1, 10)};
    c.shape(groups);
    auto t = open_table(dir, groups);
    ASSERT_TRUE(t);
    c.state(*t);
    auto batch = read_columns_limited(*t, std::vector<std::string>{"ts", "zzz", "_id"}, true, c.limit);
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    ASSERT_EQ((*batch)->num_columns(), 2);
    EXPECT_EQ((*batch)->schema()->field(0)->name(), "_id");
    EXPECT_EQ((*batch)->num_rows(), c.rows);
    EXPECT_EQ((*batch)->column(1)->type_id(), c.ts_type);
  }
}

TEST(LimitedReads, ImplicitIdsOnlyIdsAndZeroLimit) {
  ScratchDir dir;
  TestGroup g = head_group(41, 20);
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
  t->write_rows(row_field::kDeleted).deleted() = {0b00000101};
  auto batch = read_columns_limited(*t, std::vector<std::string>{"packed", "name"}, true, 3);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(values_text(*(*batch)->column(0)), "101,103,104");
  EXPECT_EQ(values_text(*(*batch)->column(1)), "1,null,4");
  EXPECT_EQ(values_text(*(*batch)->column(2)), "row1,row3,row4");
}

}  // namespace
}  // namespace zarn::storage
