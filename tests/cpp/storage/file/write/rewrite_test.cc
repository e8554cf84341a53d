/*
 * Runs rewrite_streaming on small tables and compares the file it leaves with a RowMap model kept
 * alongside. A test writes a table file, opens it, adds changes that are not in the file yet
 * (logged rows, rows in memory, updates and deletes), rewrites, and reads the path back. The
 * object that did the rewrite is checked too, since its counts, footer and leftover updates must
 * describe the new file, or the old one when the final rename fails. The last test calls the two
 * value-copying helpers directly, without a file.
 */
#include "storage/file/write/rewrite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files/fs.h"
#include "storage/table/table_storage.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/log/row_log.h"
#include "storage/file/delete/soft_deletes.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"
#include "storage/table/table_deletes.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::RowMap;
using testing::ScratchDir;
using testing::TestRow;

// A failed open is recorded here and handed back as null, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::shared_ptr<OnDemandStorage> open_table(const std::string& path) {
  auto t = OnDemandStorage::open(path, Durability::Safe);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// Returns a copy, so a footer taken before a rewrite can still be compared after the table has
// loaded another one.
FileFooter footer_of(OnDemandStorage& t) {
  auto footer = load_footer_cached(t);
  EXPECT_TRUE(footer.ok() && *footer != nullptr);
  return **footer;
}

// Appends rows to the table's pending-row log.
void log_rows(OnDemandStorage& t, const std::vector<TestRow>& rows) {
  // Ids and value lists are filled in step, one entry per row. The x of each row is dereferenced,
  // so callers must pass rows that have one; the tests fill missing values with value_or first.
  PendingColumns columns;
  std::vector<uint64_t> ids;
  for (const TestRow& r : rows) {
    ids.push_back(r.id);
    columns.ints["a"].push_back(r.a);
    columns.floats["x"].push_back(*r.x);
    columns.strings["s"].push_back(r.s);
  }
  ASSERT_TRUE(DeltaFile::append(t, ids, columns).ok());
}

// Puts rows in the object's memory as appended rows that are in no row
// group yet.
void memory_rows(OnDemandStorage& t, const std::vector<TestRow>& rows) {
  // Columns are addressed by position, so this depends on the table's schema being a, x, s in that
  // order. Ids and all three columns grow together; a row missing from one of them would shift the
  // later rows.
  auto held = t.write_rows(row_field::kRowData);
  auto& ids = held.ids();
  auto& columns = held.columns();
  for (const TestRow& r : rows) {
    ids.push_back(r.id);
    columns[0].get_if<ColumnData::Int64>()->values.push_back(r.a);
    columns[1].get_if<ColumnData::Float64>()->values.push_back(*r.x);
    ASSERT_TRUE(apply_pending_value(columns[2], data::Value::string(r.s)));
  }
}

TEST(RewriteStreaming, FoldsLogMemoryRowsAndUpdatesAndLeavesDeletedRowsOut) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto all = testing::make_rows(320, 11);
  // Rows 300 and up go through log_rows and memory_rows, which need an x in every row. The NULL
  // case is put back below, in a stored row only.
  for (TestRow& r : all) r.x = r.x.value_or(1.5);
  std::vector<TestRow> stored(all.begin(), all.begin() + 300);
  stored[13].x.reset();  // a stored NULL stays NULL
  testing::write_table(path, stored, 64, block_codec::kNone);
  RowMap model = testing::to_map(stored);
  {
    // The delete of id 9 goes to disk through an object of its own, which is gone before the table
    // is opened again. The rewrite therefore meets this deletion as part of the stored table and
    // not as a pending change.
    TableStorage s(open_table(path));
    ASSERT_TRUE(delete_ids_on_disk(s, std::vector<uint64_t>{9}).ok());
  }
  model.erase(9);

  auto t = open_table(path);
  t->set_compression(block_codec::kLz4);
  log_rows(*t, {all.begin() + 300, all.begin() + 310});
  memory_rows(*t, {all.begin() + 310, all.end()});
  for (auto it = all.begin() + 300; it != all.end(); ++it) model[it->id] = *it;
  {
    auto store = t->edit_delta_store();
    // The pending changes reach each place a row can be: ids 5, 6 and 7 are stored rows, 305 is in
    // the log and 315 is only in memory.
    store->put(5, "a", data::Value::int64(-1));
    store->put(6, "a", data::Value::int32(7));  // of another kind: copied as stored, kept pending
    store->put(305, "s", data::Value::string("updated"));
    store->delete_rows({7, 315});
  }
  model[5].a = -1;
  model[305].s = "updated";
  model.erase(7);
  model.erase(315);

  ASSERT_TRUE(rewrite_streaming(*t, false).ok());
  EXPECT_EQ(testing::read_table(path), model);
  EXPECT_FALSE(has_delta_file(path));
  {
    auto store = t->read_delta_store();
    EXPECT_TRUE(store->deleted().empty());
    // An update leaves the store only once its value is in the new file. The int32 for id 6 does
    // not fit the int64 column, so it is still here, while those for 5 and 305 are gone.
    ASSERT_EQ(store->updates().size(), 1u);
    EXPECT_EQ(store->updates().at(6).at("a").value, data::Value::int32(7));
  }
  EXPECT_TRUE(sfs::exists(path + ".stats"));
  // 320 rows less the deleted ids 9, 7 and 315 leave 317.
  EXPECT_EQ(t->active_count(), model.size());
  EXPECT_GE(t->next_id(), 321u);
  // The rows that were held in memory are now in the file; keeping them here as well would make
  // them appear twice.
  EXPECT_TRUE(t->read_ids()->empty());
  const FileFooter footer = footer_of(*t);
  ASSERT_EQ(footer.row_groups.size(), 1u);  // groups hold at least 1024 rows
  EXPECT_EQ(std::string(fs::read_file(path)->substr(footer.row_groups[0].offset + 28, 1)), std::string(1, '\1'));

  auto reopened = open_table(path);
  EXPECT_EQ(reopened->read_header()->row_count, model.size());
}

// The marks on ids 3 and 50 exist only in the object. Without purge the rewrite writes both rows
// out again, so the file holds all 100; with purge it leaves them out and 98 remain.
TEST(RewriteStreaming, PurgeDecidesAboutRowsMarkedOnlyInMemory) {
  for (bool purge : {false, true}) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto rows = testing::make_rows(100, 12);
    testing::write_table(path, rows, 30, block_codec::kNone);
    auto t = open_table(path);
    testing::mark_deleted_in_memory(*t, {3, 50});
    ASSERT_TRUE(rewrite_streaming(*t, purge).ok());
    RowMap model = testing::to_map(rows);
    if (purge) {
      model.erase(3);
      model.erase(50);
    }
    EXPECT_EQ(testing::read_table(path), model);
  }
}

TEST(RewriteStreaming, EveryRowDeletedLeavesOneEmptyGroup) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(40, 13);
  testing::write_table(path, rows, 16, block_codec::kZstd);
  auto t = open_table(path);
  {
    auto store = t->edit_delta_store();
    for (const TestRow& r : rows) store->delete_rows({r.id});
  }
  ASSERT_TRUE(rewrite_streaming(*t, true).ok());
  EXPECT_TRUE(testing::read_table(path).empty());
  EXPECT_EQ(t->active_count(), 0u);
  EXPECT_EQ(t->read_header()->row_count, 0u);
  // A table without rows still has one row group, so the footer's group list is not empty even
  // though the header counts 0 rows.
  EXPECT_EQ(footer_of(*t).row_groups.size(), 1u);
  EXPECT_TRUE(open_table(path) != nullptr);
}

TEST(RewriteStreaming, ColumnsTheFileLacksStayNull) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_table(path, testing::make_rows(20, 14), 20, block_codec::kNone);
  auto t = open_table(path);
  // The column is added to the object's schema only; the row group on disk still has the old
  // columns, so the rewrite has to supply the missing one.
  t->write_rows(row_field::kSchema).schema().add_column("extra", type_code::kInt64);
  ASSERT_TRUE(rewrite_streaming(*t, false).ok());
  const FileFooter footer = footer_of(*t);
  const auto extra = footer.schema.column_index("extra");
  ASSERT_TRUE(extra.has_value());
  const std::string bytes = *fs::read_file(path);
  const RowGroupMeta& g = footer.row_groups[0];
  auto rows = decode_row_group_block({reinterpret_cast<const uint8_t*>(bytes.data()) + g.offset, g.size}, g.first_id,
                                     g.row_count, footer.schema.columns);
  ASSERT_TRUE(rows.ok());
  // Rows written before the column existed read NULL in it, in the new file
  // as in the old one.
  EXPECT_EQ(rows->columns[*extra], ColumnData(ColumnData::Int64{std::vector<int64_t>(20, 0)}));
  // One bit per row, lowest bit first: 20 rows fill two bytes and the low four bits of a third,
  // whose unused high bits stay 0.
  EXPECT_EQ(rows->null_bitmaps[*extra], (std::vector<uint8_t>{0xFF, 0xFF, 0x0F}));
}

TEST(RewriteStreaming, AFailedRenameLeavesTheObjectDescribingTheOldFile) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(50, 15);
  testing::write_table(path, rows, 25, block_codec::kNone);
  auto t = open_table(path);
  // Both are copies from before the attempt, the reference for what the object must still say
  // afterwards.
  const FileFooter before = footer_of(*t);
  const FileHeader header = t->header_snapshot();
  // The table path becomes a directory the new file cannot replace.
  sfs::rename(path, path + ".moved");
  // A file cannot be renamed over a directory, and the entry inside also keeps the directory from
  // being replaced as an empty one. The rewrite thus fails at the point where the new file would
  // take the table's path.
  sfs::create_directories(path + "/blocker");
  EXPECT_FALSE(rewrite_streaming(*t, false).ok());
  // Had the object switched to the new footer before the rename succeeded, these offsets would
  // point into a file that is not at the path.
  EXPECT_EQ(t->header_snapshot().footer_offset, header.footer_offset);
  EXPECT_EQ(t->footer_offset(), header.footer_offset);
  EXPECT_EQ(t->footer_snapshot()->row_groups, before.row_groups);
  EXPECT_TRUE(t->read_file()->has_value());
  sfs::remove_all(path);
  sfs::rename(path + ".moved", path);
  EXPECT_EQ(testing::read_table(path), testing::to_map(rows));
}

TEST(RewriteStreaming, LogFoldedBeforeACrashIsDroppedAtOpen) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto rows = testing::make_rows(60, 16);
  for (TestRow& r : rows) r.x = r.x.value_or(2.5);
  testing::write_table(path, {rows.begin(), rows.begin() + 50}, 25, block_codec::kNone);
  const std::string log = delta_file_path(path);
  {
    auto t = open_table(path);
    log_rows(*t, {rows.begin() + 50, rows.end()});
  }
  // A log the file does not hold stays.
  ASSERT_TRUE(drop_folded_pending_log(path).ok());
  EXPECT_TRUE(has_delta_file(path));
  // The rewrite removes the log, so the log and its meta file are copied aside first and put back
  // later to produce the state after the crash.
  sfs::copy_file(log, log + ".kept");
  sfs::copy_file(meta_path(log), log + ".meta.kept");
  {
    auto t = open_table(path);
    ASSERT_TRUE(rewrite_streaming(*t, false).ok());
  }
  // The crash: the new file is in place and the log was not removed.
  sfs::rename(log + ".kept", log);
  sfs::rename(log + ".meta.kept", meta_path(log));
  ASSERT_TRUE(open_table(path) != nullptr);  // the open drops it
  EXPECT_FALSE(has_delta_file(path));
  // All 60 rows are there without the log, so the ten logged ones are read from the rewritten
  // file.
  EXPECT_EQ(testing::read_table(path), testing::to_map(rows));
}

TEST(RewriteStreaming, TemporaryTablesStoreConsecutiveIdsImplicitly) {
  ScratchDir dir;
  // The rows and the rewrite are the same in both rounds; only the directory name differs, and it
  // alone decides how the ids are stored.
  for (const std::string name : {".zarn_tmp/t.zarn", "plain/t.zarn"}) {
    sfs::create_directories(dir / sfs::path(name).parent_path());
    const std::string path = (dir / name).string();
    testing::write_table(path, testing::make_rows(30, 17), 30, block_codec::kNone);
    auto t = open_table(path);
    ASSERT_TRUE(rewrite_streaming(*t, false).ok());
    const RowGroupMeta g = footer_of(*t).row_groups[0];
    EXPECT_EQ(fs::read_file(path)->at(g.offset + 30), name.starts_with(".zarn_tmp") ? 1 : 0) << name;
  }
}

TEST(RewriteStreaming, CopiedValuesKeepTheirKindsAndRows) {
  // One copy of a single cell: row of source is appended to an empty builder, which must then
  // equal expected. A NULL, a row out of range or a source of another kind still appends a zero
  // value, so the column keeps one entry per row.
  struct Case {
    ColumnData source;
    uint64_t row;
    bool is_null;
    ColumnData expected;
  };
  ColumnData strings = ColumnData::new_empty(type_code::kString);
  strings.extend_strings(std::vector<std::string>{"ab", "", "xyz"});
  ColumnData one_string = ColumnData::new_empty(type_code::kString);
  one_string.extend_strings(std::vector<std::string>{"xyz"});
  ColumnData empty_string = ColumnData::new_empty(type_code::kString);
  empty_string.extend_strings(std::vector<std::string>{""});
  // Two cases depend on layout. Row 1 of the bools 0x02 is a set bit that lands at position 0 of
  // the new column, giving 0x01. A vector of dimension 1 takes 4 bytes, so row 1 of the list is
  // bytes 5 to 8.
  const std::vector<Case> cases = {
      {ColumnData::Int64{{4, 5, 6}}, 1, false, ColumnData::Int64{{5}}},
      {ColumnData::Int64{{4, 5, 6}}, 1, true, ColumnData::Int64{{0}}},
      {ColumnData::Int64{{4}}, 3, false, ColumnData::Int64{{0}}},           // out of range
      {ColumnData::Float64{{1.5}}, 0, false, ColumnData::Int64{{0}}},       // another kind
      {strings, 2, false, one_string},
      {strings, 1, false, empty_string},
      {ColumnData::Bool{{0x02}, 2}, 1, false, ColumnData::Bool{{0x01}, 1}},
      {ColumnData::FixedList{{1, 2, 3, 4, 5, 6, 7, 8}, 1}, 1, false, ColumnData::FixedList{{5, 6, 7, 8}, 1}},
      // A builder emptied between groups starts a NULL vector with the source's width.
      {ColumnData::FixedList{{1, 2, 3, 4, 5, 6, 7, 8}, 1}, 0, true, ColumnData::FixedList{{0, 0, 0, 0}, 1}},
  };
  for (const Case& c : cases) {
    ColumnData builder = ColumnData::new_empty(type_code_of_kind(c.expected));
    append_stored_value(builder, c.source, c.row, c.is_null);
    EXPECT_EQ(builder, c.expected);
  }
  ColumnData ints = ColumnData::new_empty(type_code::kInt64);
  // A refused value must leave the column untouched, which the final comparison shows: only the
  // int64 3 is in it.
  EXPECT_FALSE(apply_pending_value(ints, data::Value::int32(3)));
  EXPECT_TRUE(apply_pending_value(ints, data::Value::int64(3)));
  EXPECT_EQ(ints, ColumnData(ColumnData::Int64{{3}}));
}

}  // namespace
}  // namespace zarn::storage
