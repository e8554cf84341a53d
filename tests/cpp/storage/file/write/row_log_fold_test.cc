#include "storage/file/write/row_log_fold.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files/fs.h"
#include "storage/table/table_storage.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/rewrite.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/whole_decode.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"
#include "storage/table/table_deletes.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::RowMap;
using testing::ScratchDir;
using testing::TestRow;

std::shared_ptr<OnDemandStorage> open_table(const std::string& path) {
  auto t = OnDemandStorage::open(path, Durability::Safe);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

PendingColumns columns_of(const std::vector<TestRow>& rows, std::vector<uint64_t>& ids) {
  PendingColumns columns;
  for (const TestRow& r : rows) {
    ids.push_back(r.id);
    columns.ints["a"].push_back(r.a);
    columns.floats["x"].push_back(*r.x);
    columns.strings["s"].push_back(r.s);
  }
  return columns;
}

void log_rows(OnDemandStorage& t, const std::vector<TestRow>& rows) {
  std::vector<uint64_t> ids;
  const PendingColumns columns = columns_of(rows, ids);
  ASSERT_TRUE(DeltaFile::append(t, ids, columns).ok());
}

// Live rows of the file's groups, duplicates counted (the row maps of the
// tests would hide them).
uint64_t stored_live_rows(const std::string& path) {
  auto file = OpenFile::open_read_only(path);
  EXPECT_TRUE(file.ok());
  MmapSlot slot;
  auto layout = read_file_layout(slot, file->fd());
  EXPECT_TRUE(layout.ok());
  uint64_t rows = 0;
  for (const RowGroupMeta& g : layout->footer.row_groups) rows += g.row_count - g.deleted_count;
  invalidate_mmap(slot);
  return rows;
}

// Compares the table's rows with the model, naming the ids that differ.
void expect_rows(const std::string& path, const RowMap& model) {
  const RowMap got = testing::read_table(path);
  std::string diff;
  for (const auto& [id, row] : model) {
    auto it = got.find(id);
    if (it == got.end()) diff += " missing " + std::to_string(id);
    else if (!(it->second == row))
      diff += " differs " + std::to_string(id) + " (" + std::to_string(it->second.a) + "/" + std::to_string(row.a) + " " +
              std::to_string(it->second.x.value_or(-1)) + "/" + std::to_string(row.x.value_or(-1)) + " " + it->second.s + "/" + row.s + ")";
  }
  for (const auto& [id, row] : got) {
    if (!model.contains(id)) diff += " extra " + std::to_string(id);
  }
  EXPECT_EQ(diff, "");
}

std::vector<TestRow> rows_with_values(uint64_t n, uint32_t seed) {
  auto rows = testing::make_rows(n, seed);
  for (TestRow& r : rows) r.x = r.x.value_or(0.5);  // the log carries no nulls
  return rows;
}

TEST(MergeDeltaFile, NothingToFoldLeavesTheFileAlone) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_table(path, testing::make_rows(20, 1), 10, block_codec::kNone);
  const std::string before = *fs::read_file(path);
  auto t = open_table(path);
  ASSERT_TRUE(merge_delta_file(*t).ok());
  EXPECT_EQ(*fs::read_file(path), before);
}

// Both roads: a file read on demand is rewritten streaming, a table decoded
// whole is persisted from memory. Each folds the log, the cell updates and
// the deletes, keeps rows only in memory and leaves no log behind.
TEST(MergeDeltaFile, FoldsLogUpdatesAndDeletesOnBothRoads) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "decoded whole" : "on demand");
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto all = rows_with_values(90, 2);
    testing::write_table(path, {all.begin(), all.begin() + 60}, 25, block_codec::kLz4);
    RowMap model = testing::to_map(all);

    auto t = open_table(path);
    if (whole) {
      ASSERT_TRUE(read_file_into_memory(*t).ok());
      // Rows inserted since the decode, not yet in the file.
      std::vector<uint64_t> ids;
      const PendingColumns columns = columns_of({all.begin() + 80, all.end()}, ids);
      apply_delta_rows(*t, ids, columns);
      t->unflushed_rows_fetch_add(ids.size());
    }
    log_rows(*t, {all.begin() + 60, whole ? all.begin() + 80 : all.end()});
    testing::mark_deleted_in_memory(*t, {4});  // marked only in memory
    {
      auto store = t->edit_delta_store();
      store->put(7, "a", data::Value::int64(-7));
      store->put(65, "s", data::Value::string("changed"));
      store->delete_rows({8, 70});
    }
    model.erase(4);
    model.erase(8);
    model.erase(70);
    model[7].a = -7;
    model[65].s = "changed";

    ASSERT_TRUE(merge_delta_file(*t).ok());
    EXPECT_FALSE(has_delta_file(path));
    EXPECT_FALSE(sfs::exists(meta_path(delta_file_path(path))));
    EXPECT_EQ(delta_file_row_count(path), 0u);
    expect_rows(path, model);
    EXPECT_EQ(stored_live_rows(path), model.size());
    EXPECT_GE(t->next_id(), 91u);
    auto reopened = open_table(path);
    EXPECT_EQ(reopened->total_row_count(), model.size());
  }
}

// A row group appended while the log held rows has higher ids than the log's
// rows. Folding must keep ids ascending within each group and in memory,
// where reads find an id by binary search: every row stays found by its id.
TEST(MergeDeltaFile, LogRowsOlderThanAStoredGroupStayFoundById) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "decoded whole" : "on demand");
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto all = rows_with_values(40, 6);
    std::vector<TestRow> stored(all.begin(), all.begin() + 20);
    stored.insert(stored.end(), all.begin() + 30, all.end());
    testing::write_table(path, stored, 64, block_codec::kNone);
    {
      auto t = open_table(path);
      log_rows(*t, {all.begin() + 20, all.begin() + 30});
    }
    auto t = open_table(path);
    if (whole) ASSERT_TRUE(read_file_into_memory(*t).ok());
    ASSERT_TRUE(merge_delta_file(*t).ok());
    expect_rows(path, testing::to_map(all));
    auto reopened = open_table(path);
    std::string missing;
    for (const TestRow& r : all) {
      auto row = point_lookup(*reopened, r.id);
      if (!row.ok() || !*row) missing += " " + std::to_string(r.id);
    }
    EXPECT_EQ(missing, "");
    ASSERT_TRUE(read_file_into_memory(*reopened).ok());
    for (const TestRow& r : all) EXPECT_TRUE(contains_id(*reopened, r.id).live) << r.id;
  }
}

TEST(MergeDeltaFile, UpdatesWithoutALogAreFolded) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(30, 3);
  testing::write_table(path, rows, 30, block_codec::kNone);
  auto t = open_table(path);
  t->edit_delta_store()->put(2, "s", data::Value::string("new"));
  ASSERT_TRUE(merge_delta_file(*t).ok());
  RowMap model = testing::to_map(rows);
  model[2].s = "new";
  expect_rows(path, model);
  EXPECT_TRUE(t->read_delta_store()->empty());
}

// A crash after a fold's rename and before the log's removal leaves the
// folded rows in both; rows logged after that crash are only in the log.
// The open drops exactly the folded rows, and so does a merge that meets
// such a log first.
TEST(MergeDeltaFile, LogRowsTheFileHoldsAreDroppedOnce) {
  for (bool through_open : {true, false}) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "open " << through_open << " whole " << whole);
      ScratchDir dir;
      const std::string path = (dir / "t.zarn").string();
      const auto all = rows_with_values(50, 4);
      testing::write_table(path, {all.begin(), all.begin() + 40}, 20, block_codec::kNone);
      const std::string log = delta_file_path(path);
      {
        auto t = open_table(path);
        log_rows(*t, {all.begin() + 30, all.begin() + 40});  // already in the file
        log_rows(*t, {all.begin() + 40, all.end()});
      }
      if (through_open) {
        ASSERT_TRUE(drop_folded_pending_log(path).ok());
        EXPECT_EQ(delta_file_row_count(path), 10u);
        auto kept = load_delta_file(path);
        ASSERT_TRUE(kept.ok() && kept->has_value());
        EXPECT_EQ((*kept)->ids.front(), 41u);
      }
      auto t = OnDemandStorage::open_from_file(path, Durability::Safe, *OpenFile::open_read_only(path));
      ASSERT_TRUE(t.ok());
      if (whole) {
        ASSERT_TRUE(read_file_into_memory(**t).ok());
      }
      ASSERT_TRUE(merge_delta_file(**t).ok());
      EXPECT_FALSE(has_delta_file(path));
      expect_rows(path, testing::to_map(all));
      EXPECT_EQ(stored_live_rows(path), all.size());
    }
  }
}

TEST(MergeDeltaFile, OpenRemovesALogWhoseEveryRowIsStored) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = rows_with_values(20, 5);
  testing::write_table(path, rows, 20, block_codec::kNone);
  {
    auto t = open_table(path);
    log_rows(*t, {rows.begin() + 5, rows.begin() + 8});
  }
  ASSERT_TRUE(open_table(path) != nullptr);
  EXPECT_FALSE(has_delta_file(path));
  EXPECT_FALSE(sfs::exists(meta_path(delta_file_path(path))));
  expect_rows(path, testing::to_map(rows));
}

// The one-row roads leave one record per row; records without a column (the
// log carries no nulls, so a row without a value of "x" is a record without
// it) sit between them. Folding on every road gives each row its own cells,
// and a null where its record had no value.
TEST(MergeDeltaFile, OneRowRecordsWithAndWithoutAColumnKeepTheirCells) {
  for (int road : {0, 1, 2}) {
    SCOPED_TRACE(road == 0 ? "appended groups" : road == 1 ? "streaming rewrite" : "decoded whole");
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    auto all = rows_with_values(40, 7);
    testing::write_table(path, {all.begin(), all.begin() + 10}, 10, block_codec::kNone);
    {
      auto t = open_table(path);
      for (size_t i = 10; i < all.size(); ++i) {
        if (i % 7 == 3 || i % 7 == 4) {
          all[i].x.reset();
          PendingColumns columns;
          columns.ints["a"].push_back(all[i].a);
          columns.strings["s"].push_back(all[i].s);
          ASSERT_TRUE(DeltaFile::append(*t, std::vector<uint64_t>{all[i].id}, columns).ok());
        } else {
          log_rows(*t, {all[i]});
        }
      }
    }
    auto t = open_table(path);
    if (road == 2) ASSERT_TRUE(read_file_into_memory(*t).ok());
    ASSERT_TRUE((road == 0 ? fold_log_into_row_groups(*t) : merge_delta_file(*t)).ok());
    EXPECT_FALSE(has_delta_file(path));
    expect_rows(path, testing::to_map(all));
  }
}

}  // namespace
}  // namespace zarn::storage
