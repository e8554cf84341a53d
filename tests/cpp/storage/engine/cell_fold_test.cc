// Pending cell updates folded into the table file: the rows read the same
// before and after, the store keeps only what the file could not take, the
// groups keep their order and ids, and a fold cut short between the file
// write and the store's removal reads the same and finishes later.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "storage/engine/engine_writes.h"
#include "storage/engine/table_changes.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/cell_fold.h"
#include "storage/table/row_id_reads.h"
#include "storage/table/table_row_log.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::read_who_seq;
using testing::ScratchDir;
using testing::who_seq_row;

// Rows of ids 1..9 (who = seq = id) stored in three writes.
std::filesystem::path nine_rows(const ScratchDir& dir, Durability durability) {
  const auto table = dir / "t.zarn";
  auto lock = lock_table_for_write(table);
  EXPECT_TRUE(lock.ok());
  for (int64_t first : {1, 4, 7}) {
    auto stored =
        store_rows(table, {who_seq_row(first, first), who_seq_row(first + 1, first + 1), who_seq_row(first + 2, first + 2)},
                   durability);
    EXPECT_TRUE(stored.ok()) << stored.error().message;
  }
  return table;
}

// Every live row of ids 1..last as a fresh table object reads it (pending
// cells laid over the file): (id, who, seq), a NULL seq read as -1.
std::vector<std::array<int64_t, 3>> merged_rows(const std::filesystem::path& table, uint64_t last) {
  std::vector<std::array<int64_t, 3>> out;
  auto opened = open_table_storage(table.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened.ok()) return out;
  for (uint64_t id = 1; id <= last; ++id) {
    auto batch = read_rows_by_ids(**opened, id);
    EXPECT_TRUE(batch.ok()) << batch.error().message;
    if (!batch.ok() || !*batch) continue;
    auto who = std::static_pointer_cast<arrow::Int64Array>((**batch)->GetColumnByName("who"));
    auto seq = std::static_pointer_cast<arrow::Int64Array>((**batch)->GetColumnByName("seq"));
    out.push_back({static_cast<int64_t>(id), who->Value(0), seq->IsNull(0) ? -1 : seq->Value(0)});
  }
  return out;
}

// The rows as the table file alone holds them (no pending cells), in the
// form of merged_rows; NULL is not told apart here.
std::vector<std::array<int64_t, 3>> file_rows(const std::filesystem::path& table) {
  std::vector<std::array<int64_t, 3>> out;
  const auto stored = read_who_seq(table);
  for (size_t i = 0; i < stored.ids.size() && i < stored.cells.size(); ++i)
    out.push_back({static_cast<int64_t>(stored.ids[i]), stored.cells[i].first, stored.cells[i].second});
  return out;
}

bool has_pending(const std::filesystem::path& table) {
  auto opened = open_table_storage(table.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  return opened.ok() && (*opened)->has_pending_writes();
}

// The footer's groups as (first id, last id, rows, deleted).
std::vector<std::vector<uint64_t>> groups_of(const std::filesystem::path& table) {
  std::vector<std::vector<uint64_t>> out;
  auto opened = OnDemandStorage::open(table.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok());
  if (!opened.ok()) return out;
  auto footer = load_footer_cached(**opened);
  EXPECT_TRUE(footer.ok() && *footer);
  if (!footer.ok() || !*footer) return out;
  for (const RowGroupMeta& g : (*footer)->row_groups) out.push_back({g.first_id, g.last_id, g.row_count, g.deleted_count});
  return out;
}

Status change(const std::filesystem::path& table, Durability durability, Status (*what)(TableStorage&)) {
  auto done = change_table<bool>(table, durability, [&](TableStorage& s) -> Result<bool> {
    ZARN_TRY(what(s));
    return true;
  });
  return done.ok() ? ok_status() : Status(done.error());
}

// What a flush and a close do: the row log, then pending deletes, then
// pending cells moved into the file.
Status fold_as_flush(TableStorage& s) {
  ZARN_TRY(fold_row_log(s));
  ZARN_TRY(fold_pending_deletes(s));
  return fold_pending_cells(s);
}

class CellFold : public ::testing::TestWithParam<Durability> {};

TEST_P(CellFold, PendingCellsMoveIntoTheirGroupsAndLeaveTheStore) {
  ScratchDir dir;
  const auto table = nine_rows(dir, GetParam());
  // Whole-row replaces of rows in the first and last group (pending cells:
  // NULL among them), and a deleted row beside them.
  const ValueRow five{{"who", data::Value::int64(-50)}};
  const ValueRow eight{{"who", data::Value::int64(80)}, {"seq", data::Value::int64(int64_t{1} << 40)}};
  auto replaced = change_table<bool>(table, GetParam(), [&](TableStorage& s) -> Result<bool> {
    ZARN_ASSIGN_OR_RETURN(bool a, replace_table_row(s, 5, five));
    ZARN_ASSIGN_OR_RETURN(bool b, replace_table_row(s, 8, eight));
    const std::vector<int64_t> gone{4};
    ZARN_ASSIGN_OR_RETURN(uint64_t deleted, delete_table_rows(s, gone));
    return a && b && deleted == 1;
  });
  ASSERT_TRUE(replaced.ok() && *replaced) << (replaced.ok() ? "" : replaced.error().message);
  ASSERT_TRUE(has_pending(table));
  const auto before = merged_rows(table, 9);
  ASSERT_EQ(before.size(), 8u);
  EXPECT_EQ(before[3], (std::array<int64_t, 3>{5, -50, -1}));
  EXPECT_EQ(before[6], (std::array<int64_t, 3>{8, 80, int64_t{1} << 40}));
  EXPECT_NE(file_rows(table)[3], before[3]);
  ASSERT_TRUE(change(table, GetParam(), fold_pending_deletes).ok());
  const auto groups_before = groups_of(table);

  ASSERT_TRUE(change(table, GetParam(), fold_as_flush).ok());
  EXPECT_FALSE(has_pending(table));
  EXPECT_FALSE(std::filesystem::exists(DeltaStore::path_for(table.string())));
  EXPECT_EQ(merged_rows(table, 9), before);
  // The file itself now holds the values (the NULL's slot reads 0 here).
  auto held = before;
  held[3][2] = 0;
  // The deleted row stays in its group, marked there.
  auto in_file = file_rows(table);
  std::erase_if(in_file, [](const auto& row) { return row[0] == 4; });
  EXPECT_EQ(in_file, held);
  // The groups keep their places in the directory, ids and deleted rows.
  EXPECT_EQ(groups_of(table), groups_before);
  // Nothing left: a second fold writes nothing.
  const auto length = std::filesystem::file_size(table);
  ASSERT_TRUE(change(table, GetParam(), fold_pending_cells).ok());
  EXPECT_EQ(std::filesystem::file_size(table), length);
}

TEST_P(CellFold, CellsOfLoggedRowsStayPending) {
  ScratchDir dir;
  const auto table = nine_rows(dir, GetParam());
  std::vector<uint64_t> logged;
  {
    auto lock = lock_table_for_write(table);
    ASSERT_TRUE(lock.ok());
    auto writer = open_table_for_write(table, GetParam());
    ASSERT_TRUE(writer.ok());
    auto ids = append_delta_rows(**writer, std::vector<ValueRow>{who_seq_row(10, 10)});
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    logged = *ids;
    note_table_write(table);
  }
  ASSERT_EQ(logged.size(), 1u);
  const std::vector<int64_t> ids{2, static_cast<int64_t>(logged[0])};
  const std::vector<data::Value> values{data::Value::int64(int64_t{1} << 50), data::Value::int64(-1)};
  auto updated = change_table<std::vector<int>>(
      table, GetParam(), [&](TableStorage& s) { return update_numeric_cells(s, ids, "seq", type_code::kInt64, values); });
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  const auto before = merged_rows(table, 10);

  ASSERT_TRUE(change(table, GetParam(), fold_pending_cells).ok());
  auto opened = open_table_storage(table.string(), Durability::Fast);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(delta_store_read((*opened)->file_object())->updates().contains(2));
  EXPECT_TRUE(delta_store_read((*opened)->file_object())->updates().contains(logged[0]));
  EXPECT_EQ(merged_rows(table, 10), before);
  EXPECT_EQ(before[1][2], int64_t{1} << 50);
  EXPECT_EQ(before[9][2], -1);  // the logged row's new value, from the store
}

// A process that dies after the file took the values and before the store
// lost them: the rows read the same, and the next fold ends the move.
TEST_P(CellFold, FoldCutShortBeforeTheStoreIsWrittenReadsTheSame) {
  ScratchDir dir;
  const auto table = nine_rows(dir, GetParam());
  const ValueRow row{{"who", data::Value::int64(7)}, {"seq", data::Value::int64(int64_t{1} << 45)}};
  auto replaced = change_table<bool>(table, GetParam(), [&](TableStorage& s) { return replace_table_row(s, 6, row); });
  ASSERT_TRUE(replaced.ok() && *replaced);
  const auto before = merged_rows(table, 9);
  const auto groups_before = groups_of(table);
  auto written = change_table<bool>(table, GetParam(), [&](TableStorage& s) -> Result<bool> {
    FastPath<DeltaStore::Updates> cells = write_pending_cells_into_groups(s.file_object());
    if (cells.is_error()) return std::move(cells).error();
    return cells.applicable() && cells.value().size() == 1;
  });
  ASSERT_TRUE(written.ok() && *written);
  ASSERT_TRUE(has_pending(table));
  EXPECT_EQ(merged_rows(table, 9), before);
  EXPECT_EQ(file_rows(table), before);
  ASSERT_TRUE(change(table, GetParam(), fold_pending_cells).ok());
  EXPECT_FALSE(has_pending(table));
  EXPECT_EQ(merged_rows(table, 9), before);
  EXPECT_EQ(groups_of(table), groups_before);
}

INSTANTIATE_TEST_SUITE_P(Durabilities, CellFold, ::testing::Values(Durability::Fast, Durability::Safe));

}  // namespace
}  // namespace zarn::storage
