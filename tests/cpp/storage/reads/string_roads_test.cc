// The string filter reads against the merged read and an exact filter, over
// tables whose rows sit in the table file, in memory after a whole decode,
// or only in memory (never saved), each with pending rows, soft deletes and
// cell updates; and the cases where a road must hand over to another.
#include "storage/reads/filtered/string_filter_reads.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/file/read/filtered_reads.h"
#include "storage/table/merging_reader.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/persist.h"
#include "storage/table/string_value_index.h"
#include "storage/table/table_writes.h"
#include "support/random_table.h"
#include "support/scratch_dir.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::batch_rows;
using testing::CellRow;
using testing::expect_same_rows;
using testing::RandomTable;
using testing::RandomTableBuilder;

std::vector<CellRow> all_rows(TableStorage& s) {
  auto all = read_rows_to_arrow(s, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(all.ok()) << all.error().message;
  return all.ok() ? batch_rows(**all) : std::vector<CellRow>{};
}

// The window of the rows the filter keeps, restricted to the columns ("_id"
// first when kept).
std::vector<CellRow> naive_window(const std::vector<CellRow>& rows, const ScanFilter& filter, uint64_t limit,
                                  uint64_t offset, const std::optional<std::vector<std::string>>& projection) {
  const std::vector<CellRow> kept = testing::naive_filter(rows, filter);
  std::vector<CellRow> out;
  for (uint64_t k = offset; k < kept.size() && k - offset < limit; ++k) {
    if (!projection) {
      out.push_back(kept[k]);
      continue;
    }
    CellRow row;
    for (const std::string& c : *projection) row[c] = kept[k].at(c);
    out.push_back(std::move(row));
  }
  return out;
}

// Random string filters, alone and with a number test, over the table,
// against the merged read filtered row by row.
void expect_reads_agree(TableStorage& s, RandomTableBuilder& b, int queries) {
  const uint64_t kLimits[] = {0, 1, 1, 1, 2, 5, UINT64_MAX};
  const uint64_t kOffsets[] = {0, 0, 0, 1, 3, UINT64_MAX - 1};
  const std::optional<std::vector<std::string>> kProjections[] = {
      std::nullopt, std::vector<std::string>{"b", "_id", "s"}, std::vector<std::string>{"w", "i"},
      std::vector<std::string>{"_id"}};
  const std::vector<CellRow> reference = all_rows(s);
  for (int q = 0; q < queries; ++q) {
    const std::string column = b.pick(3) == 0 ? "w" : "s";
    std::string value = column + std::to_string(b.pick(6));
    if (b.pick(2) == 0 && !reference.empty()) {
      const auto& cell = reference[b.pick(static_cast<int>(reference.size()))].at(column);
      if (auto* text = std::get_if<std::string>(&cell)) value = *text;
    }
    const uint64_t limit = kLimits[b.pick(7)];
    const uint64_t offset = limit == 1 && b.pick(2) == 0 ? 0 : kOffsets[b.pick(6)];
    const auto& projection = kProjections[b.pick(4)];
    SCOPED_TRACE(column + " = " + value + " limit " + std::to_string(limit) + " offset " + std::to_string(offset));
    const ScanFilter equal(ScanFilter::Compare{column, ScanOperator::Eq, ScanValue::from_string(value)});
    auto got = read_string_filter(s, projection, column, value, limit, offset);
    ASSERT_TRUE(got.ok()) << got.error().message;
    expect_same_rows(batch_rows(**got), naive_window(reference, equal, limit, offset, projection),
                     "read_string_filter");
  }
}

TEST(StringRoadsDifferential, EveryRoadAnswersWhatTheMergedReadAndAnExactFilterAnswer) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    const auto holding = RandomTableBuilder::Holding(seed % 3);
    SCOPED_TRACE("seed " + std::to_string(seed) + " holding " + std::to_string(seed % 3));
    testing::ScratchDir dir;
    RandomTableBuilder b(seed + 7100);
    RandomTable t = b.build(dir.path(), seed % 7 == 0, holding);
    ASSERT_TRUE(t.storage);
    expect_reads_agree(*t.storage, b, 12);
  }
}

// A group large enough that its few-valued string column is stored with a
// dictionary, read from the file and decoded into memory, under pending
// log rows, soft deletes and updates of the string column.
TEST(StringRoadsDifferential, DictionaryStoredStrings) {
  testing::ScratchDir dir;
  RandomTableBuilder b(7301);
  const std::string path = (dir / "dict.zarn").string();
  {
    auto created = open_or_create_table_storage(path, Durability::Fast);
    ASSERT_TRUE(created.ok());
    std::vector<ValueRow> rows(1500);
    for (auto& row : rows) row = b.random_row(true);
    ASSERT_TRUE(append_rows(**created, rows).ok());
    ASSERT_TRUE(flush_delta_log(**created).ok());
  }
  for (bool decoded : {false, true}) {
    SCOPED_TRACE(decoded ? "decoded" : "file");
    auto opened =
        decoded ? open_or_create_table_storage(path, Durability::Fast) : open_table_storage(path, Durability::Fast);
    ASSERT_TRUE(opened.ok());
    TableStorage& s = **opened;
    if (!decoded) {
      auto schema = s.file_object().read_schema();
      ASSERT_EQ(schema->columns[*schema->column_index("s")].second, type_code::kStringDict);
    }
    expect_reads_agree(s, b, 10);
    std::vector<ValueRow> logged = {{{"s", Value::string("s1")}, {"i", Value::int64(1)}, {"f", Value::float64(1)}}};
    ASSERT_TRUE(append_delta_rows(s, std::span<const ValueRow>(logged)).ok());
    mark_rows_deleted(s, std::vector<uint64_t>{2, 3, 5, 8, 13});
    const std::vector<CellUpdate> updates = {{"s", 21, Value::string("s1")}, {"s", 34, Value::null()}};
    record_delta_updates(s, updates);
    expect_reads_agree(s, b, 20);
  }
}

// A table file of rows with s = "a" at ids 1, 3, 5 and "b" elsewhere (ids
// 1..6), the value index of "s" built.
struct SmallTable {
  testing::ScratchDir dir;
  std::shared_ptr<TableStorage> s;

  SmallTable() {
    const std::string path = (dir / "small.zarn").string();
    {
      auto created = open_or_create_table_storage(path, Durability::Fast);
      EXPECT_TRUE(created.ok());
      std::vector<ValueRow> rows;
      for (int k = 1; k <= 6; ++k)
        rows.push_back({{"s", Value::string(k % 2 ? "a" : "b")}, {"n", Value::int64(k)}, {"t", Value::string("x")}});
      EXPECT_TRUE(append_rows(**created, rows).ok());
      EXPECT_TRUE(flush_delta_log(**created).ok());
    }
    auto opened = open_table_storage(path, Durability::Fast);
    EXPECT_TRUE(opened.ok());
    s = *opened;
    EXPECT_TRUE(string_value_index(*s, "s").ok());
  }

  std::vector<int64_t> ids(const Result<std::shared_ptr<arrow::RecordBatch>>& got) const {
    std::vector<int64_t> out;
    EXPECT_TRUE(got.ok()) << got.error().message;
    if (!got.ok()) return out;
    for (const CellRow& row : batch_rows(**got)) out.push_back(static_cast<int64_t>(testing::row_id(row)));
    return out;
  }
};

TEST(StringRoads, WindowsOfTheMatches) {
  SmallTable t;
  struct Case {
    const char* value;
    uint64_t limit, offset;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"a", 1, 0, {1}},            // the value index
      {"zz", 1, 0, {}},            // a value no row holds
      {"a", 0, 0, {}},             // no rows asked for
      {"a", 5, 3, {}},             // offset beyond the matches
      {"a", 5, 1, {3, 5}},         //
      {"a", UINT64_MAX, 2, {5}},   // offset + limit past 2^64 - 1: every row from the offset
      {"b", 2, 1, {4, 6}},         //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + std::to_string(c.limit) + " " + std::to_string(c.offset));
    auto got = read_string_filter(*t.s, std::nullopt, "s", c.value, c.limit, c.offset);
    EXPECT_EQ(t.ids(got), c.ids);
    ASSERT_TRUE(got.ok());
    // Empty or not, the batch has "_id" and every column.
    EXPECT_EQ((*got)->schema()->field(0)->name(), "_id");
    EXPECT_EQ((*got)->num_columns(), 4);
  }
}

TEST(StringRoads, ProjectionOrder) {
  SmallTable t;
  for (uint64_t limit : {uint64_t{1}, uint64_t{3}}) {
    auto got = read_string_filter(*t.s, std::vector<std::string>{"t", "n", "_id", "missing", "n"}, "s", "a", limit, 0);
    ASSERT_TRUE(got.ok()) << got.error().message;
    const std::vector<std::string> names = (*got)->schema()->field_names();
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "t", "n"}));
    EXPECT_EQ((*got)->num_rows(), static_cast<int64_t>(limit));
  }
}

TEST(StringRoads, AValueIndexNamingADeletedRowIsDropped) {
  SmallTable t;
  // A delete that reaches the pending store without the writers' cache
  // clearing leaves the index naming row 1.
  t.s->file_object().edit_delta_store()->delete_rows(std::vector<uint64_t>{1});
  EXPECT_EQ(t.ids(read_string_filter(*t.s, std::nullopt, "s", "a", 1, 0)), (std::vector<int64_t>{3}));
  EXPECT_EQ(t.s->cached_string_index("s"), nullptr);
  // Rebuilt over the pending delete it is not used; the answer stays.
  EXPECT_EQ(t.ids(read_string_filter(*t.s, std::nullopt, "s", "a", 1, 0)), (std::vector<int64_t>{3}));
}

TEST(StringRoads, RowsOutsideTheFileCountWhenTheFileFallsShort) {
  SmallTable t;
  std::vector<ValueRow> logged = {{{"s", Value::string("a")}, {"n", Value::int64(7)}, {"t", Value::string("x")}}};
  ASSERT_TRUE(append_delta_rows(*t.s, std::span<const ValueRow>(logged)).ok());
  std::vector<ValueRow> held = {{{"s", Value::string("a")}, {"n", Value::int64(8)}, {"t", Value::string("y")}}};
  ASSERT_TRUE(append_rows(*t.s, held).ok());
  EXPECT_EQ(t.ids(read_string_filter(*t.s, std::nullopt, "s", "a", 2, 0)), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(t.ids(read_string_filter(*t.s, std::nullopt, "s", "a", 10, 1)), (std::vector<int64_t>{3, 5, 7, 8}));
  // The log's row holds the value before the row held in memory; the value
  // index knows neither.
  EXPECT_EQ(t.ids(read_string_filter(*t.s, std::nullopt, "t", "y", 1, 0)), (std::vector<int64_t>{8}));
}

// A table of an in-memory database (no file footer) of 40000 rows in 5
// blocks of 8192: an equality read leaves unread the blocks whose Bloom
// filter rules the value out, and finds what a row-by-row filter finds,
// deleted rows and NULLs passed over.
TEST(StringRoads, LargeUnsavedColumnsSkipTheBlocksTheirFiltersRuleOut) {
  const std::string path = "zarndb_memory:bloom_roads_" + std::to_string(::getpid()) + "/t";
  auto created = open_or_create_table_storage(path, Durability::Fast);
  ASSERT_TRUE(created.ok()) << created.error().message;
  TableStorage& s = **created;
  std::vector<ValueRow> rows;
  for (int k = 0; k < 40000; ++k) {
    const std::string text = k == 9000 || k == 9001 ? "needle" : k == 30000 ? "" : "hay" + std::to_string(k % 5000);
    rows.push_back({{"s", k == 77 ? Value::null() : Value::string(text)}, {"n", Value::int64(k)}});
  }
  ASSERT_TRUE(append_rows(s, rows).ok());
  ASSERT_EQ(s.file_object().footer_offset(), 0u);
  mark_rows_deleted(s, std::vector<uint64_t>{9002});  // the row of k = 9001
  const std::vector<CellRow> reference = all_rows(s);
  struct Case {
    const char* value;
    uint64_t most_blocks_read;  // of 5, allowing a false positive or two
  };
  for (const Case& c : {Case{"needle", 3}, Case{"absent", 2}, Case{"", 3}, Case{"hay42", 5}}) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    const ScanFilter equal(ScanFilter::Compare{"s", ScanOperator::Eq, ScanValue::from_string(c.value)});
    const BloomReadCounts before = bloom_read_counts();
    auto got = read_string_filter(s, std::nullopt, "s", c.value, UINT64_MAX, 0);
    ASSERT_TRUE(got.ok()) << got.error().message;
    const BloomReadCounts after = bloom_read_counts();
    expect_same_rows(batch_rows(**got), naive_window(reference, equal, UINT64_MAX, 0, std::nullopt), "bloom read");
    EXPECT_EQ(after.blocks - before.blocks, 5u);
    EXPECT_LE(5 - (after.skipped - before.skipped), c.most_blocks_read);
  }
}

}  // namespace
}  // namespace zarn::storage
