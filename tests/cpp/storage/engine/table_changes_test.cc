// Deletes, replaces and numeric updates through the engine's change road,
// on rows in the table file, in the row log and held in memory, as a fresh
// open of the table reads them.
#include "storage/engine/table_changes.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <optional>
#include <vector>

#include "storage/engine/engine_writes.h"
#include "storage/file/log/row_log.h"
#include "storage/table/row_id_reads.h"
#include "storage/table/table_row_log.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::who_seq_row;

// Stores 1..5 into the file and 6..7 behind them into the row log.
std::filesystem::path table_with_logged_rows(const ScratchDir& dir, Durability durability) {
  const auto table = dir / "t.zarn";
  // Held until this function returns, so the store, the log append and the counter note below run
  // under one write lock; the tests call change_table after it is released.
  auto lock = lock_table_for_write(table);
  EXPECT_TRUE(lock.ok());
  auto stored = store_rows(
      table, {who_seq_row(0, 1), who_seq_row(0, 2), who_seq_row(0, 3), who_seq_row(0, 4), who_seq_row(0, 5)},
      durability);
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  auto writer = open_table_for_write(table, durability);
  EXPECT_TRUE(writer.ok());
  // Each seq equals the id its row gets: 1 to 5 from the store, 6 and 7 here. The tests rely on
  // this when they compare seq_of(table, id) with the id itself.
  const std::vector<ValueRow> logged{who_seq_row(0, 6), who_seq_row(0, 7)};
  auto ids = append_delta_rows(**writer, logged);
  EXPECT_TRUE(ids.ok()) << ids.error().message;
  note_table_write(table);
  // Proves that both rows still wait in the log. Had the append folded them into the file, the
  // tests would pass without touching logged rows.
  EXPECT_EQ(delta_file_row_count(table.string()), 2u);
  return table;
}

// The row's "seq" as a fresh open reads it (pending cell updates applied);
// none when the row is not live.
std::optional<int64_t> seq_of(const std::filesystem::path& table, uint64_t id) {
  auto opened = open_table_storage(table.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened.ok()) return std::nullopt;
  auto batch = read_rows_by_ids(**opened, id);
  EXPECT_TRUE(batch.ok()) << batch.error().message;
  if (!batch.ok() || !*batch) return std::nullopt;
  // The cast is unchecked, so "seq" must be an int64 column. A missing column gives a null pointer
  // and the same empty answer as a row that is not live.
  auto column = std::static_pointer_cast<arrow::Int64Array>((**batch)->GetColumnByName("seq"));
  return column ? std::optional<int64_t>(column->Value(0)) : std::nullopt;
}

// The parameter is the durability that the setup and the changes run with; seq_of reads with Fast
// whatever it is.
class TableChanges : public ::testing::TestWithParam<Durability> {};

TEST_P(TableChanges, DeletesCountOnlyLiveRowsWhereverTheyWait) {
  ScratchDir dir;
  const auto table = table_with_logged_rows(dir, GetParam());
  const uint64_t before = table_epoch(table);
  // A stored row, a logged row, one twice, a missing and a negative id.
  const std::vector<int64_t> ids{2, 7, 7, 99, -1};
  auto deleted = change_table<uint64_t>(table, GetParam(), [&](TableStorage& s) { return delete_table_rows(s, ids); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  // Five ids give 2: row 2 and the first 7 count, while the second 7, 99 and -1 find no live row
  // and raise no error.
  EXPECT_EQ(*deleted, 2u);
  // The counter moves once for the whole call, not once for each deleted row.
  EXPECT_EQ(table_epoch(table), before + 1);
  EXPECT_EQ(seq_of(table, 2), std::nullopt);
  EXPECT_EQ(seq_of(table, 7), std::nullopt);
  EXPECT_EQ(seq_of(table, 6), 6);
  auto rows = table_row_count(table);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 5u);
  // The same ids once more: deleted rows are no longer live, so the count is 0 and the call still
  // succeeds.
  auto again = change_table<uint64_t>(table, GetParam(), [&](TableStorage& s) { return delete_table_rows(s, ids); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TEST_P(TableChanges, ReplaceAndNumericUpdatesLandOnStoredAndLoggedRows) {
  ScratchDir dir;
  const auto table = table_with_logged_rows(dir, GetParam());
  ValueRow row{{"who", data::Value::int64(1)}, {"seq", data::Value::int64(-6)}};
  // Row 6 waits in the log and is replaced; 99 does not exist, which answers false instead of an
  // error.
  for (uint64_t id : {6, 99}) {
    auto replaced = change_table<bool>(table, GetParam(), [&](TableStorage& s) { return replace_table_row(s, id, row); });
    ASSERT_TRUE(replaced.ok()) << replaced.error().message;
    EXPECT_EQ(*replaced, id == 6);
  }
  EXPECT_EQ(seq_of(table, 6), -6);

  std::optional<StorageTypeCode> code;
  // The callback can return just the bool, so the column's type code leaves through the captured
  // variable. An unknown column has no code.
  auto found = change_table<bool>(table, GetParam(), [&](TableStorage& s) -> Result<bool> {
    code = numeric_update_column(s, "t", "seq");
    return !numeric_update_column(s, "t", "nope").has_value();
  });
  ASSERT_TRUE(found.ok() && *found);
  ASSERT_EQ(code, type_code::kInt64);
  const std::vector<int64_t> ids{1, 7, 99};
  // A value the integer column cannot hold exactly refuses the whole call.
  for (const data::Value& bad : {data::Value::float64(10.9), data::Value::float64(-1e300),
                                 data::Value::float64(std::nan("")), data::Value::string("1")}) {
    // The bad value stands second, behind a valid 5 for row 1. Row 1 still reading 1 after the
    // loop shows that nothing was applied before the refusal.
    const std::vector<data::Value> values{data::Value::int64(5), bad, data::Value::int64(3)};
    auto refused = change_table<std::vector<int>>(
        table, GetParam(), [&](TableStorage& s) { return update_numeric_cells(s, ids, "seq", *code, values); });
    ASSERT_FALSE(refused.ok()) << bad.debug();
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_EQ(seq_of(table, 1), 1);
  // 10.0 is a whole number and fits the integer column. 2^53 + 1 = 9007199254740993 has no exact
  // double, so a path through floating point would store 9007199254740992 and fail below.
  const std::vector<data::Value> values{data::Value::float64(10.0), data::Value::int64((int64_t{1} << 53) + 1),
                                        data::Value::int64(3)};
  auto answers = change_table<std::vector<int>>(
      table, GetParam(), [&](TableStorage& s) { return update_numeric_cells(s, ids, "seq", *code, values); });
  ASSERT_TRUE(answers.ok()) << answers.error().message;
  // One answer per id in the order given: rows 1 and 7 were updated, 99 has no row and gives 0.
  EXPECT_EQ(*answers, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(seq_of(table, 1), 10);
  EXPECT_EQ(seq_of(table, 7), (int64_t{1} << 53) + 1);
  EXPECT_EQ(seq_of(table, 3), 3);
}

INSTANTIATE_TEST_SUITE_P(Durabilities, TableChanges,
                         ::testing::Values(Durability::Fast, Durability::Safe, Durability::Max));

}  // namespace
}  // namespace zarn::storage
