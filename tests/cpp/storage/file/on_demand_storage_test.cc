/*
 * Checks what OnDemandStorage does when a table is created, opened again or held only in memory,
 * looking both at the returned handle and at the files on disk. Tests that use the disk work in a
 * scratch directory of their own: they create a table, put the files beside it (log, store of cell
 * updates, temporary files) into a chosen state, and open it again. The durability level given to
 * create or open is part of the case, since it decides whether a log is made and a writer kept.
 * Order matters where a test replaces files, because a handle from an earlier step may still be
 * using them.
 */
#include "storage/file/on_demand_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files/fs.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/wal_recovery.h"
#include "support/le_bytes.h"
#include "support/scratch_dir.h"
#include "support/table_files.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::ScratchDir;

// The String column matters to the memory estimate below: even without rows it holds one offset.
TableSchema two_columns() {
  TableSchema s;
  s.add_column("a", type_code::kInt64);
  s.add_column("name", type_code::kString);
  return s;
}

TEST(StorageCore, OpenOrCreateMakesAnEmptyFileThatOpensAgain) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  auto created = OnDemandStorage::open_or_create(path, Durability::Fast);
  ASSERT_TRUE(created.ok()) << created.error().message;
  FileFooter footer;
  footer.schema = TableSchema{};
  // An empty table still has one row group, with no rows, which consists of its header alone and
  // sits right after the file header.
  footer.row_groups.push_back(RowGroupMeta{kHeaderSize, kRowGroupHeaderSize, 0, 0, 0, 0});
  auto footer_bytes = footer.encode();
  ASSERT_TRUE(footer_bytes.ok());
  // The file is its encoded footer plus a fixed 288 + 16 = 304 bytes. Encoding the expected footer
  // here keeps the test right if the footer's length changes.
  EXPECT_EQ(sfs::file_size(path), 288 + footer_bytes->size() + 16);
  EXPECT_TRUE((*created)->fully_loaded());
  // The mask looks at the table file's bit alone. Under Fast the new file is still waiting for a
  // sync, whereas a create under Safe leaves nothing pending, as the next test shows.
  EXPECT_EQ((*created)->needs_sync() & sync_bit::kTableFile, sync_bit::kTableFile);

  auto opened = OnDemandStorage::open_or_create(path, Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // The handle that created the table counts as fully loaded; one that opens the existing file
  // does not, even though there are no rows to load.
  EXPECT_FALSE((*opened)->fully_loaded());
  EXPECT_EQ((*opened)->read_schema()->columns.size(), 0u);
  EXPECT_EQ((*opened)->next_id(), 1u);
  EXPECT_FALSE(sfs::exists(path + ".wal"));
}

TEST(StorageCore, CreateKeepsTheSchemaAndOpensTheFileReadOnly) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  auto t = OnDemandStorage::create(path, two_columns(), Durability::Safe);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_TRUE(sfs::exists(path + ".wal"));
  EXPECT_EQ((*t)->needs_sync(), 0);
  EXPECT_EQ((*t)->read_columns()->size(), 2u);
  EXPECT_TRUE((*t)->read_file()->has_value());
  // The first handle is still alive here, so this also shows that a table can be opened a second
  // time while in use.
  auto back = OnDemandStorage::open(path, Durability::Safe);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ((*back)->read_schema()->columns, two_columns().columns);
}

TEST(StorageCore, InMemoryTableWritesNothingEvenUnderMax) {
  ScratchDir dir;
  // With the scratch directory as working directory, a file created by mistake under the table's
  // relative name would land there, and the emptiness check at the end would see it.
  testing::WorkingDirectory cwd(dir.path());
  auto t = OnDemandStorage::create("zarndb_memory:t", two_columns(), Durability::Max);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_TRUE((*t)->is_memory());
  EXPECT_FALSE((*t)->fully_loaded());
  EXPECT_EQ((*t)->footer_offset(), 0u);
  EXPECT_EQ((*t)->read_header()->footer_offset, 0u);
  EXPECT_FALSE((*t)->read_file()->has_value());
  // The operator is called by name through the arrow so that the writer held inside is tested, not
  // the wrapper that read_wal_writer returns.
  EXPECT_FALSE((*t)->read_wal_writer()->operator bool());
  EXPECT_TRUE(sfs::is_empty(dir.path()));
}

// A failed read gives an empty string, so comparing the result with expected text that is not
// empty still fails as it should.
std::string read_all(const std::string& path) {
  auto s = fs::read_file(path);
  return s.ok() ? *s : std::string();
}

// The stream is a temporary, closed at the end of the statement, so the bytes are written out
// before the caller's next step.
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(StorageCore, SafeOpenCreatesTheLogAndFastOpenKeepsNoWriter) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  ASSERT_TRUE(OnDemandStorage::create(path, two_columns(), Durability::Fast).ok());
  ASSERT_FALSE(sfs::exists(path + ".wal"));
  {
    // The inner block drops the Safe handle, and its log writer with it, before the test reads the
    // log and replaces its bytes.
    auto safe = OnDemandStorage::open(path, Durability::Safe);
    ASSERT_TRUE(safe.ok()) << safe.error().message;
  }
  testing::LeBytes header;
  // A log without records is 8 + 4 + 8 + 4 = 24 bytes. The explicit length 8 keeps the zero byte
  // that ends the magic, which a plain C string would lose.
  header.raw(std::string_view("ZARNWAL\0", 8)).u32(2).u64(1).u32(0);
  std::string log = read_all(path + ".wal");
  EXPECT_EQ(log, std::string(header.b.begin(), header.b.end()));

  // Under "fast" no writer is kept and the log's bytes stay, but what it
  // holds is settled as under any level (here: nothing readable), so that
  // readers of every level see the same rows.
  log += "\x01 not even a record";
  write_all(path + ".wal", log);
  auto fast = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(fast.ok()) << fast.error().message;
  EXPECT_FALSE((*fast)->read_wal_writer()->operator bool());
  EXPECT_EQ(read_all(path + ".wal"), log);
  auto needs = wal_needs_replay(path + ".wal");
  ASSERT_TRUE(needs.ok());
  EXPECT_FALSE(*needs);
}

// An open writes nothing to a log a crash left empty: another process may
// be creating it. Its header comes with the first write-out, under the
// table's write lock (the log's own tests cover that write).
TEST(StorageCore, ALogACrashLeftEmptyOpensAndIsLeftAsItIs) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  ASSERT_TRUE(OnDemandStorage::create(path, two_columns(), Durability::Fast).ok());
  write_all(path + ".wal", "");
  // Safe is the level that writes a header when the log is missing, as the test above shows; a log
  // that exists with zero bytes must not get one.
  auto t = OnDemandStorage::open(path, Durability::Safe);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(sfs::file_size(path + ".wal"), 0u);
  auto needs = wal_needs_replay(path + ".wal");
  ASSERT_TRUE(needs.ok());
  EXPECT_FALSE(*needs);
}

TEST(StorageCore, OpenRemovesLeftoversAndSweepsADirectoryOnce) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  ASSERT_TRUE(OnDemandStorage::create(path, two_columns(), Durability::Fast).ok());
  // The time is set after the write, since writing would make the file look new again. Two minutes
  // is old enough for the file to count as abandoned.
  auto stale = [&](const std::string& name) {
    write_all((dir / name).string(), "partial");
    sfs::last_write_time(dir / name, sfs::file_time_type::clock::now() - std::chrono::seconds(120));
  };
  stale("t.zarn.tmp");
  stale("t.zarn.deltastore.tmp");
  stale("other.zarn.4242.7.tmp");
  stale("keep.zarn.x.7.tmp");       // not the rewrite shape
  // Has the same name shape as the file that gets removed but was only just written, so age alone
  // saves it.
  write_all((dir / "fresh.zarn.4242.8.tmp").string(), "in progress");
  ASSERT_TRUE(OnDemandStorage::open(path, Durability::Fast).ok());
  EXPECT_FALSE(sfs::exists(path + ".tmp"));
  EXPECT_FALSE(sfs::exists(path + ".deltastore.tmp"));
  EXPECT_FALSE(sfs::exists(dir / "other.zarn.4242.7.tmp"));
  EXPECT_TRUE(sfs::exists(dir / "keep.zarn.x.7.tmp"));
  EXPECT_TRUE(sfs::exists(dir / "fresh.zarn.4242.8.tmp"));

  // Old enough and of the right shape, yet it must survive: the open above has already swept this
  // directory, and the sweep is not repeated.
  stale("later.zarn.4242.9.tmp");
  // Young ones may be another process's writes in progress.
  write_all(path + ".tmp", "being written");
  write_all(path + ".deltastore.tmp", "being written");
  ASSERT_TRUE(OnDemandStorage::open(path, Durability::Fast).ok());
  EXPECT_TRUE(sfs::exists(dir / "later.zarn.4242.9.tmp"));
  EXPECT_TRUE(sfs::exists(path + ".tmp"));
  EXPECT_TRUE(sfs::exists(path + ".deltastore.tmp"));
}

TEST(StorageCore, PendingLogRowsCountAndRaiseTheNextId) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  auto t = OnDemandStorage::create(path, two_columns(), Durability::Fast);
  ASSERT_TRUE(t.ok());
  PendingColumns cols;
  cols.ints["a"] = {1, 2};
  cols.strings["name"] = {"x", "y"};
  // Ids and column values are parallel: id 5 has a = 1 and name "x", id 9 has a = 2 and name "y".
  std::vector<uint64_t> ids = {5, 9};
  ASSERT_TRUE(DeltaFile::append(**t, ids, cols).ok());
  // The handle that was open before the append counts the new rows without being opened again.
  EXPECT_EQ((*t)->total_row_count(), 2u);
  auto back = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(back.ok());
  // The next id follows the highest pending one, 9 + 1 = 10. Counting rows instead would give 3
  // and later run into the ids 5 and 9.
  EXPECT_EQ((*back)->next_id(), 10u);
  EXPECT_EQ((*back)->total_row_count(), 2u);
}

// The second estimate adds up to 92 bytes. For the texts that is 5 bytes of characters and three
// 4-byte offsets, 17; three booleans are packed into one byte; the dictionary has 2 characters
// plus three codes and two offsets of 4 bytes, 22. Ids take 8 bytes per row, and the null bitmaps
// count by their own lengths, 1 + 0 + 2.
TEST(StorageCore, MemoryEstimateCountsEveryInMemoryBuffer) {
  auto t = OnDemandStorage::create("zarndb_memory:estimate", two_columns(), Durability::Fast);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->estimate_memory_bytes(), 4u);  // the empty String column's first offset
  (*t)->write_rows(row_field::kColumns).columns() =
      {ColumnData::Int64{{1, 2, 3}}, ColumnData::String{{0, 2, 5}, {'a', 'b', 'c', 'd', 'e'}},
       ColumnData::Bool{{1}, 3}, ColumnData::StringDict{{1, 0, 1}, {0, 2}, {'x', 'y'}}};
  (*t)->write_rows(row_field::kRowData).ids() = {1, 2, 3};
  (*t)->write_rows(row_field::kNullBitmaps).null_bitmaps() = {{0}, {}, {0, 0}};
  (*t)->write_rows(row_field::kDeleted).deleted() = {0};
  // 24 + (5 + 12) + 1 + (2 + 4 * 5), ids 24, bitmaps 3, deleted 1.
  EXPECT_EQ((*t)->estimate_memory_bytes(), 24u + 17 + 1 + 22 + 24 + 3 + 1);
}

TEST(StorageCore, DeletedRowsSummaryCountsGroupsOnlyWhenSomeRowIsDeleted) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  testing::write_stored_rows(path, 10);
  auto clean = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(clean.ok()) << clean.error().message;
  auto none = (*clean)->deleted_rows_summary();
  ASSERT_TRUE(none.ok()) << none.error().message;
  // No deleted rows is reported as an empty optional, not as a count of zero, so callers must tell
  // the two apart.
  EXPECT_EQ(*none, std::nullopt);

  testing::write_stored_rows(path, 10, 2);
  auto with_deletes = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(with_deletes.ok()) << with_deletes.error().message;
  auto all = (*with_deletes)->deleted_rows_summary();
  ASSERT_TRUE(all.ok());
  // Once something is deleted the summary carries a number, here equal to the 10 rows the file was
  // written with.
  EXPECT_EQ(*all, 10u);

  auto memory = OnDemandStorage::create("zarndb_memory:summary", two_columns(), Durability::Fast);
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(*(*memory)->deleted_rows_summary(), std::nullopt);
}

TEST(StorageCore, AFailedCreateLeavesTheOldFileReadable) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  ASSERT_TRUE(OnDemandStorage::create(path, two_columns(), Durability::Fast).ok());
  const std::string before = read_all(path);
  // A directory under the temporary name makes writing the new file fail before the old one can be
  // replaced.
  sfs::create_directory(path + ".tmp");  // the new file cannot be written
  // The schema passed here is empty, unlike the stored one, so a create that took effect in part
  // would show up in the schema check at the end.
  EXPECT_FALSE(OnDemandStorage::create(path, TableSchema{}, Durability::Fast).ok());
  EXPECT_EQ(read_all(path), before);
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ((*t)->read_schema()->columns, two_columns().columns);
}

TEST(StorageCore, ANewTableStartsItsLogEmpty) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  {
    auto old = OnDemandStorage::create(path, two_columns(), Durability::Safe);
    ASSERT_TRUE(old.ok());
    auto wal = (*old)->wal_writer_snapshot();
    // Puts a real row into the old log and flushes it, so there is something that a new table
    // could wrongly inherit.
    ASSERT_TRUE(wal->encode_change_record(WalInsert{1, 0, WalRow{{"a", FieldValue::integer(1)}}}).ok());
    ASSERT_TRUE(wal->flush().ok());
  }
  write_all(path + ".wal.meta", std::string(8, '\0'));
  auto fresh = OnDemandStorage::create(path, two_columns(), Durability::Safe);
  ASSERT_TRUE(fresh.ok());
  // 24 bytes is the log's header alone: the old row's record is gone, and so is the .wal.meta file
  // next to it.
  EXPECT_EQ(sfs::file_size(path + ".wal"), 24u);
  EXPECT_FALSE(sfs::exists(path + ".wal.meta"));
  // Lets go of the new table first, so the open below works from the files and not beside a live
  // writer.
  fresh->reset();
  auto t = OnDemandStorage::open(path, Durability::Safe);
  ASSERT_TRUE(t.ok());
  // Had the old log's insert been picked up, the count would be 1.
  EXPECT_EQ((*t)->total_row_count(), 0u);
}

TEST(StorageCore, AnUnreadableStoreOfCellUpdatesFailsTheOpen) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  ASSERT_TRUE(OnDemandStorage::create(path, two_columns(), Durability::Fast).ok());
  write_all(path + ".deltastore", "garbage that is no store");
  auto t = OnDemandStorage::open(path, Durability::Fast);
  ASSERT_FALSE(t.ok());
  // The message has to name the damaged store itself; naming only the table file would not be
  // enough to find it.
  EXPECT_NE(t.error().message.find("t.zarn.deltastore"), std::string::npos) << t.error().message;
}

}  // namespace
}  // namespace zarn::storage
