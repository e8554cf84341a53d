// The logged append: the record names the ids the rows get, and a batch that
// is refused leaves no record that the next open would replay.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "storage/durability/table_wal.h"
#include "storage/file/write/logged_insert.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;

// Reads the log back from disk by the table's path and keeps its batch inserts in the order they
// were logged; records of other kinds are skipped.
std::vector<WalBatchInsert> logged_batches(const std::string& table) {
  std::vector<WalBatchInsert> out;
  auto contents = read_wal_header(wal_path(table));
  EXPECT_TRUE(contents.ok());
  for (auto& r : read_wal_records(*contents))
    if (auto* b = std::get_if<WalBatchInsert>(&r)) out.push_back(*b);
  return out;
}

// The vector column is declared without a length, so the first vector stored decides it.
std::shared_ptr<OnDemandStorage> logged_table(const testing::ScratchDir& dir, Durability durability) {
  TableSchema schema;
  schema.add_column("i", type_code::kInt64);
  schema.add_column("v", type_code::kFloat32Vector);
  auto t = OnDemandStorage::create((dir.path() / "t.zarn").string(), schema, durability);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return *t;
}

TEST(LoggedInsert, RefusedBatchesLeaveNoRecordAndNoRows) {
  for (Durability durability : {Durability::Safe, Durability::Max}) {
    testing::ScratchDir dir;
    auto t = logged_table(dir, durability);
    const std::vector<float> two = {1, 2}, three = {1, 2, 3};
    // This accepted row takes id 1 and sets the length of v to 2, which is what makes the
    // three-float row below a mismatch.
    ASSERT_TRUE(insert_rows_wal(*t, std::vector<ValueRow>{{{"i", Value::int64(1)}, {"v", Value::fixed_list_of(two)}}}).ok());
    struct Case {
      ValueRow row;
      std::string message;
    } cases[] = {
        // Typing refuses before anything is logged.
        {{{"i", Value::string("seven")}}, "Cannot store String value seven in column 'i'"},
        {{{"i", Value::int64(2)}, {"v", Value::string("x")}}, "Cannot store String value x in column 'v'"},
        // The insert refuses after the record was written: it is taken back.
        {{{"i", Value::int64(2)}, {"v", Value::fixed_list_of(three)}}, "dimension mismatch"},
    };
    // The cases share one table, so a record or row left by any of them shows in the counts after
    // the loop.
    for (const auto& c : cases) {
      auto got = insert_rows_wal(*t, std::vector<ValueRow>{c.row});
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    }
    auto batches = logged_batches(t->path());
    ASSERT_EQ(batches.size(), 1u);  // a batch of one row is logged too
    EXPECT_EQ(batches[0].first_row_id, 1u);
    EXPECT_EQ(t->read_ids()->size(), 1u);
  }
}

// Four writers share one table and note the first id each batch was given; the log must then hold
// exactly those first ids.
TEST(LoggedInsert, RecordsNameTheIdsTheRowsGetUnderConcurrentWriters) {
  testing::ScratchDir dir;
  auto t = logged_table(dir, Durability::Safe);
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < 50; ++k) {
        // Batches cycle through 1, 2 and 3 rows (k = 0, 1, 2), so a batch's first id depends on
        // the sizes of those before it.
        std::vector<ValueRow> rows(size_t(1 + k % 3), ValueRow{{"i", Value::int64(w * 1000 + k)}});
        auto ids = insert_rows_wal(*t, rows);
        ASSERT_TRUE(ids.ok());
        // Each thread appends only to its own slot of got, so no lock is needed.
        got[size_t(w)].push_back(ids->front());
        // A record stores only the first id, so the batch's ids must run on from it without gaps,
        // even with other writers inserting.
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ((*ids)[r], ids->front() + r);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<uint64_t> firsts;
  for (const auto& ids : got) firsts.insert(ids.begin(), ids.end());
  std::set<uint64_t> logged;
  for (const auto& b : logged_batches(t->path())) logged.insert(b.first_row_id);
  // Compared as sets, because the order in which the writers' batches reach the log is not fixed.
  EXPECT_EQ(logged, firsts);
}

}  // namespace
}  // namespace zarn::storage
