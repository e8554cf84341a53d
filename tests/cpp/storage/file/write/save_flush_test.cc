/*
 * Checks how rows and cell edits held in memory reach disk: through the row log, as row groups in
 * the table file, or in the separate file of cell updates. The tests build a small table file, put
 * rows straight into the storage object's fields, run one saving step and then compare memory, log
 * and file. A saving step that answers false has declined the work, and the data must still be
 * where it was. Later tests cover truncation, syncing of marked files and the rewrite of files
 * that are mostly dead bytes.
 */
#include "storage/file/write/save_flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "storage/table/table_storage.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/persist.h"
#include "support/scratch_dir.h"
#include "support/stored_rows.h"
#include "support/table_files.h"
#include "storage/table/table_flush.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::schema_a_name;
using testing::ScratchDir;
using testing::strings;

// A table file holding rows 1..n, opened with its footer cached as the
// readers leave it.
std::shared_ptr<OnDemandStorage> stored_table(const std::string& path, uint64_t n, Durability durability) {
  // The footer is kept because the log road needs a cached one: without it
  // save_pending_rows_to_log answers false, as the "no cached footer" case below shows.
  FileFooter footer = testing::write_stored_rows(path, n);
  auto t = OnDemandStorage::open(path, durability);
  EXPECT_TRUE(t.ok()) << t.error().message;
  (*t)->set_footer(std::make_shared<const FileFooter>(std::move(footer)));
  return *t;
}

// Appends rows first_id.. to memory; rows at `deleted_rows` are marked
// deleted.
void add_pending(OnDemandStorage& t, uint64_t first_id, uint64_t count, std::vector<uint64_t> deleted_rows = {}) {
  std::vector<uint64_t> ids;
  std::vector<int64_t> a;
  std::vector<std::string> names;
  for (uint64_t i = 0; i < count; ++i) {
    ids.push_back(first_id + i);
    a.push_back(static_cast<int64_t>(first_id + i));
    names.push_back("p" + std::to_string(first_id + i));
  }
  // These assignments replace what memory held, so a second call is right only after the earlier
  // batch has been saved and has left memory.
  t.write_rows(row_field::kRowData).ids() = ids;
  t.write_rows(row_field::kColumns).columns() = {ColumnData::Int64{a}, strings(names)};
  // One bitmap for each of the two columns; an empty bitmap means the column has no NULL.
  t.write_rows(row_field::kNullBitmaps).null_bitmaps() = std::vector<std::vector<uint8_t>>(2);
  std::vector<uint8_t> deleted(bitmap_bytes(count), 0);
  // Positions count from 0 within the batch and are not ids. Rows 2 and 7 set bits 2 and 7 of byte
  // 0, giving 0x84; with first_id 1001 they are the ids 1003 and 1008.
  for (uint64_t r : deleted_rows) deleted[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  t.write_rows(row_field::kDeleted).deleted() = deleted;
}

// The order of the members matters: path is built from dir, so dir has to be declared first.
struct Fixture {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
};

TEST(SaveFlush, PendingRowsGoToTheLogWithoutTheDeletedOnes) {
  Fixture f;
  auto t = stored_table(f.path, 1000, Durability::Fast);
  add_pending(*t, 1001, 10, {2, 7});
  auto saved = save_pending_rows_to_log(*t, 10);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_TRUE(*saved);
  // Once the log has the rows, memory must give them up, or they would be counted and saved twice.
  EXPECT_TRUE(t->read_ids()->empty());
  EXPECT_EQ(t->read_columns()->at(0).len(), 0u);
  auto rows = load_delta_file(f.path);
  ASSERT_TRUE(rows.ok() && rows->has_value());
  EXPECT_EQ((*rows)->ids, (std::vector<uint64_t>{1001, 1002, 1004, 1005, 1006, 1007, 1009, 1010}));
  EXPECT_EQ((*rows)->columns.at("a"), ColumnData(ColumnData::Int64{{1001, 1002, 1004, 1005, 1006, 1007, 1009, 1010}}));
  // Index 2 holds p1004 because 1003 was dropped, so the string column is filtered in step with
  // the ids.
  EXPECT_EQ((*rows)->columns.at("name").str_at(2), "p1004");
  // The 1000 rows of the file plus the 8 logged ones; the two deleted rows count nowhere.
  EXPECT_EQ(t->total_row_count(), 1008u);
}

TEST(SaveFlush, AllPendingRowsDeletedAppendNothingAndLeaveMemory) {
  Fixture f;
  auto t = stored_table(f.path, 20, Durability::Fast);
  add_pending(*t, 21, 3, {0, 1, 2});
  auto saved = save_pending_rows_to_log(*t, 3);
  ASSERT_TRUE(saved.ok());
  // True means the rows are dealt with, not that a log was written: deleted rows need no record,
  // so no file appears.
  EXPECT_TRUE(*saved);
  EXPECT_FALSE(has_delta_file(f.path));
  EXPECT_TRUE(t->read_ids()->empty());
}

TEST(SaveFlush, RowsTheLogCannotCarryAreLeftForTheTableFile) {
  // One change that by itself must make the log refuse an otherwise loggable batch of three rows.
  struct Case {
    const char* what;
    std::function<void(OnDemandStorage&)> change;
  };
  const Case cases[] = {
      {"no cached footer", [](OnDemandStorage& t) { t.set_footer(nullptr); }},
      {"schema changed",
       [](OnDemandStorage& t) { t.write_rows(row_field::kSchema).schema().add_column("b", type_code::kInt64); }},
      {"a NULL cell", [](OnDemandStorage& t) { t.write_rows(row_field::kNullBitmaps).null_bitmaps().at(1) = {0x02}; }},
      {"binary data",
       [](OnDemandStorage& t) {
         // The type is changed in the table's schema and in the cached footer alike. If they
         // differed, the refusal would come from the schema change and the binary case would go
         // untested.
         t.write_rows(row_field::kSchema).schema().columns[1].second = type_code::kBinary;
         FileFooter footer = *t.footer_snapshot();
         footer.schema.columns[1].second = type_code::kBinary;
         t.set_footer(std::make_shared<const FileFooter>(std::move(footer)));
         t.write_rows(row_field::kColumns).columns().at(1) = ColumnData::Binary{{0, 1, 2, 3}, {1, 2, 3}};
       }},
      {"more pending rows than held", [](OnDemandStorage& t) { t.write_rows(row_field::kRowData).ids().pop_back(); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto t = stored_table(f.path, 5, Durability::Fast);
    add_pending(*t, 6, 3);
    c.change(*t);
    auto saved = save_pending_rows_to_log(*t, 3);
    ASSERT_TRUE(saved.ok()) << c.what;
    EXPECT_FALSE(*saved) << c.what;
    EXPECT_FALSE(has_delta_file(f.path)) << c.what;
    // A refusal must leave the columns whole, since the caller still has to write these rows to
    // the table file. The case that pops an id shortens the ids but not this column, so 3 holds
    // there too.
    EXPECT_EQ(t->read_columns()->at(0).len(), 3u) << c.what;
  }
}

TEST(SaveFlush, TruncationKeepsTheFirstRowsAndClearsLaterBits) {
  Fixture f;
  auto t = OnDemandStorage::create(f.path, schema_a_name(), Durability::Fast);
  ASSERT_TRUE(t.ok());
  // Deleted rows 1, 4 and 10 give the bytes 0x12 and 0x04. Keeping three rows leaves one byte
  // masked with 0x07, so 0x12 becomes 0x02 and the null byte 0xff becomes 0x07. A later bit left
  // set would mark a row appended at that position.
  add_pending(**t, 1, 12, {1, 4, 10});
  (*t)->write_rows(row_field::kNullBitmaps).null_bitmaps().at(0) = {0xff, 0x0f};
  (*t)->write_rows(row_field::kIdToRow).id_to_row() = std::unordered_map<uint64_t, uint64_t>{{1, 0}};
  (*t)->set_unflushed_rows(12);
  truncate_memory_rows(**t, 3);
  EXPECT_EQ(*(*t)->read_ids(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ((*t)->read_columns()->at(1), strings({"p1", "p2", "p3"}));
  EXPECT_EQ((*t)->read_null_bitmaps()->at(0), (std::vector<uint8_t>{0x07}));
  EXPECT_EQ(*(*t)->read_deleted(), (std::vector<uint8_t>{0x02}));
  // The id index is dropped rather than trimmed, so no entry can point past the rows that are
  // left.
  EXPECT_FALSE((*t)->read_id_to_row()->has_value());
  EXPECT_EQ((*t)->unflushed_rows(), 0u);
}

TEST(SaveFlush, FlushSyncsWhatIsMarkedAndClearsTheMarks) {
  Fixture f;
  auto t = stored_table(f.path, 4, Durability::Safe);
  TableStorage storage(t);
  EXPECT_EQ(storage.column_schema().size(), 2u);
  // Safe: the log writer's buffer reaches the file on flush.
  const uint64_t before = sfs::file_size(wal_path(f.path));
  // The record stays in the writer's buffer, so the file's growth checked after the flush shows
  // that the buffer was written out.
  ASSERT_TRUE(t->read_wal_writer()->get()->encode_change_record(WalMarker{1}).ok());
  std::vector<uint64_t> ids = {5};
  PendingColumns c;
  c.ints["a"] = {5};
  ASSERT_TRUE(DeltaFile::append(*t, ids, c).ok());
  t->needs_sync_fetch_or(sync_bit::kTableFile | sync_bit::kCellUpdates);  // no store file: just cleared
  EXPECT_NE(t->needs_sync(), 0);
  ASSERT_TRUE(storage.flush().ok());
  EXPECT_EQ(t->needs_sync(), 0);
  EXPECT_GT(sfs::file_size(wal_path(f.path)), before);

  // Fast, nothing marked: nothing to do, even with the files gone.
  Fixture g;
  auto fast = stored_table(g.path, 1, Durability::Fast);
  fast->set_needs_sync(0);
  // With the file removed, a flush that tried to open it would fail; success shows that a clear
  // mark skips the work.
  sfs::remove(g.path);
  EXPECT_TRUE(TableStorage(fast).flush().ok());
}

TEST(SaveFlush, SavingCellUpdatesFollowsTheDurability) {
  struct Case {
    Durability durability;
    // The cell update bit expected after a dirty save: Fast leaves it set for a later flush, while
    // Safe and Max have it cleared by the save itself.
    uint8_t mark_after;
  };
  for (const Case& c : {Case{Durability::Fast, sync_bit::kCellUpdates}, Case{Durability::Safe, 0},
                        Case{Durability::Max, 0}}) {
    Fixture f;
    auto t = OnDemandStorage::create(f.path, schema_a_name(), c.durability);
    ASSERT_TRUE(t.ok());
    // Not dirty: nothing written, the mark untouched.
    (*t)->set_needs_sync(sync_bit::kCellUpdates);
    ASSERT_TRUE(save_delta_store(**t).ok());
    EXPECT_FALSE(sfs::exists(DeltaStore::path_for(f.path)));
    EXPECT_EQ((*t)->needs_sync() & sync_bit::kCellUpdates, sync_bit::kCellUpdates);

    (*t)->edit_delta_store()->put(1, "a", data::Value::int64(5));
    ASSERT_TRUE(save_delta_store(**t).ok());
    EXPECT_TRUE(sfs::exists(DeltaStore::path_for(f.path)));
    EXPECT_EQ((*t)->needs_sync() & sync_bit::kCellUpdates, c.mark_after);
    // Saving does not fold the updates into the table, so they stay pending until
    // clear_delta_store drops both the file and the memory copy.
    EXPECT_TRUE((*t)->has_pending_delta_store());

    ASSERT_TRUE(clear_delta_store(**t).ok());
    EXPECT_FALSE(sfs::exists(DeltaStore::path_for(f.path)));
    EXPECT_FALSE((*t)->has_pending_delta_store());
  }
  ScratchDir dir;
  // The in-memory table's name has no directory, so a file written by mistake would land in the
  // working directory, here the empty scratch one.
  testing::WorkingDirectory cwd(dir.path());
  auto memory = OnDemandStorage::create("zarndb_memory:t", schema_a_name(), Durability::Max);
  ASSERT_TRUE(memory.ok());
  (*memory)->edit_delta_store()->put(1, "a", data::Value::int64(5));
  ASSERT_TRUE(save_delta_store(**memory).ok());
  EXPECT_TRUE(sfs::is_empty(dir.path()));
}

TEST(SaveFlush, SaveLogsPendingRowsOrPersistsThem) {
  Fixture f;
  auto t = stored_table(f.path, 1000, Durability::Fast);
  // The wrapper shares the storage object with t, so rows put in through t are what storage.save()
  // sees.
  TableStorage storage(t);
  add_pending(*t, 1001, 10, {2, 7});
  storage.mark_dirty();
  ASSERT_TRUE(storage.save().ok());
  EXPECT_FALSE(storage.is_dirty());
  EXPECT_EQ(delta_file_row_count(f.path), 8u);
  // The header still counts 1000, which shows that the rows went to the log and not into a row
  // group.
  EXPECT_EQ(t->read_header()->row_count, 1000u);

  // A column added since the file was written: the rows go to a row group.
  add_pending(*t, 1011, 2);
  t->write_rows(row_field::kSchema).schema().add_column("extra", type_code::kInt64);
  // The new column needs values for the two pending rows and its own bitmap, to keep columns and
  // bitmaps in step with the schema.
  t->write_rows(row_field::kColumns).columns().push_back(ColumnData::Int64{{1, 2}});
  t->write_rows(row_field::kNullBitmaps).null_bitmaps().emplace_back();
  ASSERT_TRUE(storage.save().ok());
  // Persisting leaves the log unfolded: the file grows to 1002 rows, and the 8 logged ones bring
  // the reopened total to 1010.
  EXPECT_EQ(delta_file_row_count(f.path), 8u);
  auto back = OnDemandStorage::open(f.path, Durability::Fast);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ((*back)->read_header()->row_count, 1002u);
  EXPECT_EQ((*back)->total_row_count(), 1010u);

  // Nothing pending: a persist that leaves the rows as they are.
  TableStorage idle(*back);
  ASSERT_TRUE(idle.save().ok());
  EXPECT_EQ((*back)->total_row_count(), 1010u);
}

// Leaves `bytes` no header reaches: zeros past the file's end, then a new
// footer after them, as appends leave old footers and folded groups.
void bury_dead_bytes(OnDemandStorage& t, uint64_t bytes) {
  {
    // Append mode keeps the table's bytes in place, and the inner scope closes the stream so that
    // the zeros are in the file before the new footer is written.
    std::ofstream out(t.path(), std::ios::binary | std::ios::app);
    out << std::string(bytes, '\0');
  }
  auto written = update_footer_schema(t);
  ASSERT_TRUE(written.ok()) << written.error().message;
}

// Tells a rewrite from an append: a file replaced by a new one gets another inode, while writing
// in place keeps it. Gives 0 when stat fails.
uint64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Dead bytes are rewritten away once they outweigh the live ones and reach
// the floor, keeping pending deletes and cell updates; an object whose view
// of the file is stale (another object appended since) leaves the file alone.
TEST(SaveFlush, SavesRewriteFilesMostlyOfDeadBytes) {
  Fixture f;
  auto t = stored_table(f.path, 1000, Durability::Fast);
  TableStorage storage(t);
  // Half the floor: the dead bytes far outweigh the live ones, yet the save must not rewrite,
  // because both conditions have to hold.
  bury_dead_bytes(*t, kCompactMinDeadBytes / 2);
  const uint64_t inode = inode_of(f.path);
  ASSERT_TRUE(storage.save().ok());
  EXPECT_EQ(inode_of(f.path), inode);
  EXPECT_GT(sfs::file_size(f.path), kCompactMinDeadBytes / 2);

  bury_dead_bytes(*t, kCompactMinDeadBytes);
  // Opened before the next append, so its footer lacks the row group that persist adds below. A
  // rewrite from this view would lose rows 1001 to 1005.
  auto stale = OnDemandStorage::open(f.path, Durability::Fast);
  ASSERT_TRUE(stale.ok());
  (*stale)->set_footer(std::make_shared<const FileFooter>(testing::read_stored_rows(f.path)->layout.footer));
  add_pending(*t, 1001, 5);
  // persist is called directly because save would also compact, and the stale object must meet a
  // file still full of dead bytes.
  ASSERT_TRUE(persist(*t).ok());
  TableStorage stale_storage(*stale);
  auto refused = compact_when_mostly_dead(stale_storage);
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_FALSE(*refused);
  EXPECT_EQ(inode_of(f.path), inode);

  t->edit_delta_store()->put(7, "a", data::Value::int64(-7));
  t->edit_delta_store()->delete_rows({9});
  ASSERT_TRUE(storage.save().ok());
  EXPECT_NE(inode_of(f.path), inode);
  EXPECT_LT(sfs::file_size(f.path), 64u << 10);
  auto rows = testing::read_stored_rows(f.path);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // 1000 stored rows plus 5 appended, less the deleted id 9. The loop then checks that id 7
  // carries its updated cell and the others their own values.
  ASSERT_EQ(rows->ids.size(), 1004u);
  const auto& a = rows->columns[0].get_if<ColumnData::Int64>()->values;
  for (size_t r = 0; r < rows->ids.size(); ++r) {
    const uint64_t id = rows->ids[r];
    EXPECT_NE(id, 9u);
    EXPECT_EQ(a[r], id == 7 ? -7 : static_cast<int64_t>(id));
    EXPECT_EQ(rows->columns[1].str_at(r), (id > 1000 ? "p" : "n") + std::to_string(id));
  }
  // The rewritten file has no dead bytes worth removing, so a second call declines instead of
  // rewriting on each save.
  auto again = compact_when_mostly_dead(storage);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace zarn::storage
