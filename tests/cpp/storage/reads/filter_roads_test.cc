// Filtered reads over candidate rows: rows found by the file's scan, rows
// moved into or out of the match by pending cell updates, rows of the
// pending-row log and rows held in memory, each exactly once, in the merged
// read's order; and the empty answer's shape.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "storage/table/merging_reader.h"
#include "storage/file/read/filtered_reads.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/write/persist.h"
#include "storage/reads/filtered/candidate_reads.h"
#include "storage/reads/filtered/predicate_reads.h"
#include "storage/reads/filtered/range_filter_reads.h"
#include "storage/reads/filtered/string_predicate_reads.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using data::Value;

constexpr int64_t kTwo53 = int64_t{1} << 53;

std::vector<uint64_t> ids_of(const FastPath<BatchPtr>& batch) {
  EXPECT_TRUE(batch.ok()) << (batch.is_error() ? batch.error().message : "not applicable");
  if (!batch.ok()) return {};
  return batch_row_ids(*batch.value()).value_or(std::vector<uint64_t>{});
}

std::vector<std::string> names_of(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& f : batch.schema()->fields()) out.push_back(f->name());
  return out;
}

// Rows 1-6 stored in two row groups; `pending` adds log rows 7 and 8, soft
// deletes row 4 and updates rows 1 (to its own value), 2 (away from the
// value), 3 (to the value) and log row 7 (to the value), in both s and i.
std::shared_ptr<TableStorage> table_with_moves(const std::filesystem::path& dir, bool pending) {
  const std::string path = (dir / "moves.zarn").string();
  auto row = [](const char* s, int64_t i) { return ValueRow{{"s", Value::string(s)}, {"i", Value::int64(i)}}; };
  {
    auto created = open_or_create_table_storage(path, Durability::Fast);
    EXPECT_TRUE(created.ok());
    const std::vector<std::vector<ValueRow>> groups = {{row("a", 10), row("a", 10), row("b", 20)},
                                                       {row("a", 10), row("b", 20), row("a", 10)}};
    for (const auto& rows : groups) {
      EXPECT_TRUE(append_rows(**created, rows).ok());
      EXPECT_TRUE(flush_delta_log(**created).ok());
    }
  }
  auto opened = open_table_storage(path, Durability::Fast);
  EXPECT_TRUE(opened.ok());
  if (!opened.ok() || !pending) return opened.ok() ? *opened : nullptr;
  TableStorage& s = **opened;
  const std::vector<ValueRow> logged = {row("b", 20), row("a", 10)};
  EXPECT_TRUE(append_delta_rows(s, std::span<const ValueRow>(logged)).ok());
  const std::vector<uint64_t> gone{4};
  mark_rows_deleted(s, gone);
  std::vector<CellUpdate> updates;
  for (const auto& [id, s_value, i_value] : std::vector<std::tuple<uint64_t, const char*, int64_t>>{
           {1, "a", 10}, {2, "b", 20}, {3, "a", 10}, {7, "a", 10}}) {
    updates.push_back({"s", id, Value::string(s_value)});
    updates.push_back({"i", id, Value::int64(i_value)});
  }
  record_delta_updates(s, updates);
  return *opened;
}

TEST(FilterRoads, PendingUpdatesMoveRowsInAndOutOnce) {
  testing::ScratchDir dir;
  auto t = table_with_moves(dir.path(), true);
  ASSERT_TRUE(t);
  const ColumnNames all;
  const ColumnNames id_only = std::vector<std::string>{"_id"};
  // Row 1 is found by the scan and among the updates, row 2 left the value,
  // row 3 and log row 7 reached it, row 4 is deleted; stored rows come
  // first in file order, then log rows in log order.
  const std::vector<uint64_t> matches{1, 3, 6, 7, 8};
  struct Case {
    const char* name;
    std::function<FastPath<BatchPtr>()> read;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"string",
       [&]() -> FastPath<BatchPtr> {
         auto got = read_string_predicate_to_arrow(*t, all, "s", "a");
         if (!got.ok()) return std::move(got).error();
         return *got;
       },
       matches},
      {"range", [&] { return read_range_filter(*t, all, "i", 1000, 0, 9.5, 10); }, matches},
      {"range window", [&] { return read_range_filter(*t, id_only, "i", 2, 1, 5, 15); }, {3, 6}},
      {"range past the end", [&] { return read_range_filter(*t, all, "i", 3, 4, 5, 15); }, {8}},
      {"range below", [&] { return read_range_filter(*t, id_only, "i", 1000, 0, -1e300, 10.5); }, matches},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(c.read()), c.want) << c.name;
}

// An update whose value is not of the column's kind: the road answers what
// the merged read filtered row by row answers.
TEST(FilterRoads, UpdatesOfAnotherKindAgreeWithTheMergedRead) {
  testing::ScratchDir dir;
  auto t = table_with_moves(dir.path(), false);
  ASSERT_TRUE(t);
  const std::vector<CellUpdate> updates = {{"s", 1, Value::int64(5)}, {"s", 3, Value::float64(5)},
                                           {"i", 2, Value::string("10")}, {"i", 5, Value::float64(10.0)}};
  record_delta_updates(*t, updates);
  auto merged = read_rows_to_arrow(*t, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(merged.ok());
  for (const auto& [column, literal] : std::vector<std::pair<std::string, ScanValue>>{
           {"s", ScanValue::from_string("5")}, {"i", ScanValue::from_float(10)}}) {
    const ScanFilter filter(ScanFilter::Compare{column, ScanOperator::Eq, literal});
    auto want = filter_and_project(*merged, filter, filter_output(*t, std::nullopt));
    auto got = column == "s" ? FastPath<BatchPtr>(*read_string_predicate_to_arrow(*t, std::nullopt, "s", "5"))
                             : read_range_filter(*t, std::nullopt, "i", 1000, 0, 10, 10);
    EXPECT_EQ(ids_of(got), ids_of(want)) << column;
  }
}

// No row matches: 0 rows with the columns the merged read gives for the
// projection, on a settled table and with pending changes.
TEST(FilterRoads, NoMatchGivesTheMergedReadsColumns) {
  for (bool pending : {false, true}) {
    testing::ScratchDir dir;
    auto t = table_with_moves(dir.path(), pending);
    ASSERT_TRUE(t);
    for (const ColumnNames& projection :
         {ColumnNames(), ColumnNames(std::vector<std::string>{"i"}), ColumnNames(std::vector<std::string>{"s", "_id"})}) {
      auto merged = read_rows_to_arrow(*t, projection, 0, 0);
      ASSERT_TRUE(merged.ok());
      const std::vector<std::string> want = names_of(**merged);
      auto text = read_string_predicate_to_arrow(*t, projection, "s", "zz");
      auto range = read_range_filter(*t, projection, "i", 10, 0, 11, 19);
      ASSERT_TRUE(text.ok() && range.ok());
      for (const BatchPtr& b : {*text, range.value()}) {
        EXPECT_EQ(b->num_rows(), 0);
        EXPECT_EQ(names_of(*b), want);
      }
    }
  }
}

// The shared road with filters the fixed reads never build: integers beyond
// 2^53 compared exactly in every source (stored, logged, held in memory,
// updated), and a two-column AND whose match is made by an update of the
// column the file's scan does not look at.
TEST(FilterRoads, CandidatesAreCheckedExactlyInEverySource) {
  testing::ScratchDir dir;
  const std::string path = (dir.path() / "big.zarn").string();
  auto row = [](const char* s, int64_t i) { return ValueRow{{"s", Value::string(s)}, {"i", Value::int64(i)}}; };
  {
    auto created = open_or_create_table_storage(path, Durability::Fast);
    ASSERT_TRUE(created.ok());
    const std::vector<ValueRow> rows = {row("a", kTwo53), row("a", kTwo53 + 1), row("b", kTwo53 + 1), row("b", 0)};
    ASSERT_TRUE(append_rows(**created, rows).ok());
    ASSERT_TRUE(flush_delta_log(**created).ok());
  }
  auto opened = open_table_storage(path, Durability::Fast);
  ASSERT_TRUE(opened.ok());
  TableStorage& s = **opened;
  const std::vector<ValueRow> logged = {row("a", kTwo53), row("a", kTwo53 + 1)};  // ids 5, 6
  ASSERT_TRUE(append_delta_rows(s, std::span<const ValueRow>(logged)).ok());
  const std::vector<ValueRow> held = {row("a", kTwo53 + 1), row("a", kTwo53)};  // ids 7, 8
  ASSERT_TRUE(append_rows(s, held).ok());
  const std::vector<CellUpdate> updates = {{"i", 4, Value::int64(kTwo53 + 1)}, {"s", 3, Value::string("a")}};
  record_delta_updates(s, updates);

  const FilterOutput output = filter_output(s, std::nullopt);
  const StoredScan every = []() -> FastPath<std::vector<uint64_t>> { return std::vector<uint64_t>{0, 1, 2, 3}; };
  const ScanFilter exact(ScanFilter::Compare{"i", ScanOperator::Eq, ScanValue::from_int(kTwo53 + 1)});
  EXPECT_EQ(ids_of(read_filter_candidates(s, exact, every, output)), (std::vector<uint64_t>{2, 3, 4, 6, 7}));

  // Stored rows whose stored s is "a" (positions 0 and 1) hold every stored
  // row the AND can pass but for the pending updates.
  const StoredScan scan = [&]() -> FastPath<std::vector<uint64_t>> {
    auto found = dict_string_filter_to_batch(s.file_object(), std::vector<std::string>{}, "s", "a");
    if (!found.ok()) return std::move(found).error();
    return std::move(found->rows);
  };
  const ScanFilter both = ScanFilter::both(
      ScanFilter(ScanFilter::Compare{"s", ScanOperator::Eq, ScanValue::from_string("a")}),
      ScanFilter(ScanFilter::Compare{"i", ScanOperator::Gt, ScanValue::from_uint(uint64_t(kTwo53))}));
  EXPECT_EQ(ids_of(read_filter_candidates(s, both, scan, output)), (std::vector<uint64_t>{2, 3, 6, 7}));
  EXPECT_EQ(ids_of(read_filter_candidates(s, both, scan, output, 2)).size(), 2u);
}

// A table of an in-memory database: its rows are filtered on the filter
// column with the soft deletes and cell updates applied.
TEST(FilterRoads, InMemoryDatabaseTable) {
  const std::string path = "zarndb_memory:filter_roads_" + std::to_string(::getpid()) + "/t";
  auto created = open_or_create_table_storage(path, Durability::Fast);
  ASSERT_TRUE(created.ok()) << created.error().message;
  TableStorage& s = **created;
  ASSERT_TRUE(s.file_object().is_memory());
  std::vector<ValueRow> rows;
  for (int64_t i = 0; i < 6; ++i)
    rows.push_back({{"s", Value::string(i % 2 ? "odd" : "even")}, {"i", Value::int64(kTwo53 + i)}});
  ASSERT_TRUE(append_rows(s, rows).ok());  // ids 1-6
  const std::vector<uint64_t> gone{3};
  mark_rows_deleted(s, gone);
  const std::vector<CellUpdate> updates = {{"s", 2, Value::string("even")}, {"i", 5, Value::int64(kTwo53 + 5)}};
  record_delta_updates(s, updates);
  auto text = read_string_predicate_to_arrow(s, std::nullopt, "s", "even");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(batch_row_ids(**text), (std::vector<uint64_t>{1, 2, 5}));
  EXPECT_EQ(ids_of(read_range_filter(s, std::nullopt, "i", 10, 0, 9007199254740994.0, 1e19)),
            (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(ids_of(read_range_filter(s, std::nullopt, "i", 1, 1, 9007199254740994.0, 1e18)), (std::vector<uint64_t>{5}));
}

TEST(FilterRoads, ProjectBatchColumnsCases) {
  testing::ScratchDir dir;
  auto t = table_with_moves(dir.path(), false);
  ASSERT_TRUE(t);
  auto all = read_rows_to_arrow(*t, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(all.ok());
  auto same = project_batch_columns(*all, std::nullopt);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *all);
  // Named columns the batch has, in the projection's order, fields as they were.
  auto two = project_batch_columns(*all, std::vector<std::string>{"i", "missing", "_id"});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(names_of(**two), (std::vector<std::string>{"i", "_id"}));
  EXPECT_FALSE((*two)->schema()->field(1)->nullable());
  EXPECT_EQ((*two)->num_rows(), 6);
  EXPECT_FALSE(project_batch_columns(*all, std::vector<std::string>{"I"}).ok());
}

}  // namespace
}  // namespace zarn::storage
