// The statistics record, its file format and what ANALYZE collects.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include <chrono>
#include <fstream>

#include "query/executor/planner/table_stats.h"
#include "query/executor/statistics/analyze.h"
#include "storage/durability/change_counter.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

// Checks table statistics along the path they take: collect_table_stats gathers them from a record
// batch, encode_table_stats and decode_table_stats carry them through bytes, and load_table_stats
// reads them back from disk. The tests share no state. Arrow input is spelled as JSON through
// json_array, whose ValueOrDie aborts the run on text that does not fit the type.
std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

TEST(TableStatsFile, RoundTripsAndRefusesDamagedRecords) {
  TableStats empty;
  EXPECT_EQ(encode_table_stats(empty).size(), 52u);

  TableStats s;
  s.row_count = 3;
  s.collected_at = 1234;
  s.data_size = 99;
  ColumnStats c;
  c.ndv = 2;
  c.null_count = 1;
  c.min_value = "10";
  c.max_value = "9";
  // numeric_max stays unset, so the round trip covers a bound that is there and one that is not.
  c.numeric_min = 9;
  c.histogram = {{9, 9.5, 1}};
  c.most_common = {{"9", 2}};
  s.columns["a"] = c;
  const std::string bytes = encode_table_stats(s);
  auto back = decode_table_stats(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  for (size_t cut : {size_t(0), size_t(10), bytes.size() - 1}) {
    auto damaged = decode_table_stats(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().kind, ErrorKind::InvalidData);
  }
  std::string bad_flag = bytes;
  // The sum is 80 and includes the lengths 1, 2 and 1 of the texts "a", "10" and "9", so changing
  // the column name or either bound above moves this byte.
  bad_flag[4 + 8 * 4 + 8 + 1 + 8 * 2 + 8 + 2 + 8 + 1] = 7;  // numeric_min's presence byte
  EXPECT_FALSE(decode_table_stats(bad_flag).ok());
}

TEST(Analyze, CollectsTextsNumericRangeHistogramAndCommonValues) {
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("n", arrow::int32()),
                               arrow::field("z", arrow::int64())});
  auto batch = arrow::RecordBatch::Make(
      schema, 4,
      {json_array(arrow::int64(), "[9, 10, 10, null]"), json_array(arrow::int32(), "[1, 2, 3, 4]"),
       json_array(arrow::int64(), "[null, null, null, null]")});
  TableStats s = collect_table_stats(*batch);
  EXPECT_EQ(s.row_count, 4u);
  const ColumnStats& i = s.columns.at("i");
  EXPECT_EQ(i.null_count, 1u);
  EXPECT_EQ(i.ndv, 2u);
  EXPECT_EQ(i.min_value, "10");  // texts compare as bytes
  EXPECT_EQ(i.max_value, "9");
  EXPECT_EQ(i.numeric_min, 9.0);
  EXPECT_EQ(i.numeric_max, 10.0);
  // The range 9 to 10 in 32 buckets gives a width of 1/32. By that width 10 would get index (10 -
  // 9) * 32 = 32, one past the end, hence the count expected in bucket 31.
  ASSERT_EQ(i.histogram.size(), 32u);
  EXPECT_EQ(i.histogram[0].count, 1u);
  EXPECT_EQ(i.histogram[31].count, 2u);  // the maximum falls into the last bucket
  EXPECT_EQ(i.histogram[31].high, 10.0);
  ASSERT_FALSE(i.most_common.empty());
  EXPECT_EQ(i.most_common[0], (std::pair<std::string, uint64_t>{"10", 2}));
  const ColumnStats& n = s.columns.at("n");  // 32-bit numbers: no numeric range
  EXPECT_EQ(n.ndv, 4u);
  EXPECT_FALSE(n.numeric_min.has_value());
  EXPECT_TRUE(n.histogram.empty());
  const ColumnStats& z = s.columns.at("z");
  EXPECT_EQ(z.null_count, 4u);
  EXPECT_EQ(z.ndv, 0u);
  EXPECT_EQ(z.min_value, "");
  EXPECT_TRUE(z.histogram.empty() && z.most_common.empty());
}

// The reader takes a record only while it still describes the table: the
// same data size and no file of the table newer than the collection.
TEST(TableStatsFile, ReaderDropsARecordOnceTheTableChanged) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  std::ofstream(table) << "rows";
  TableStats s;
  s.row_count = 1;
  // A table file newer than collected_at voids the record, and the table was written just before,
  // so the time is set a second ahead.
  s.collected_at = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) + 1000;
  s.data_size = table_data_bytes(table);
  std::ofstream(table_stats_path(table), std::ios::binary) << encode_table_stats(s);
  auto loaded = load_table_stats(table);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, s);
  // The file grows from 4 to 13 bytes, so data_size no longer matches, even if collected_at is
  // still later than this write.
  std::ofstream(table, std::ios::app) << " and more";
  storage::bump_table_epoch(table);
  EXPECT_FALSE(load_table_stats(table).has_value());
}

}  // namespace
}  // namespace zarn::query
