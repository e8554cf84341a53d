/*
 * Checks how a table's storage object is created and opened: what lands on disk, which fields are
 * set, and how the durability level changes both. File-backed cases open the path a second time
 * while the first object is still alive, so the second one must get its state from the file. The
 * in-memory case checks the opposite, that nothing is written.
 */
#include "storage/on_demand/storage_core.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::ScratchDir;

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
  V4Footer footer;
  footer.schema = TableSchema{};
  // An empty table still has one row group, with no rows, placed right after the header.
  footer.row_groups.push_back(RowGroupMeta{kHeaderSize, kRowGroupHeaderSize, 0, 0, 0, 0});
  auto footer_bytes = footer.encode();
  ASSERT_TRUE(footer_bytes.ok());
  // The footer part is computed by encoding the expected footer, so the check follows its
  // encoding.
  EXPECT_EQ(sfs::file_size(path), 288 + footer_bytes->size() + 16);
  EXPECT_TRUE((*created)->fully_loaded);
  EXPECT_EQ((*created)->needs_sync & sync_bit::kTableFile, sync_bit::kTableFile);

  auto opened = OnDemandStorage::open_or_create(path, Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // The object that made the file holds everything there is, whereas one that opened it has not
  // loaded the rows.
  EXPECT_FALSE((*opened)->fully_loaded);
  EXPECT_EQ((*opened)->schema.read()->columns.size(), 0u);
  EXPECT_EQ((*opened)->next_id, 1u);
  EXPECT_EQ((*opened)->auto_flush_rows, kAutoFlushRowsAfterOpen);
  EXPECT_FALSE(sfs::exists(path + ".wal"));
}

TEST(StorageCore, CreateKeepsTheSchemaAndOpensTheFileReadOnly) {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  auto t = OnDemandStorage::create(path, two_columns(), Durability::Safe);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_TRUE(sfs::exists(path + ".wal"));
  // Under Safe nothing is left waiting for a sync after creation, unlike the Fast table above,
  // which still owes one for its table file.
  EXPECT_EQ((*t)->needs_sync.load(), 0);
  EXPECT_EQ((*t)->columns.read()->size(), 2u);
  EXPECT_TRUE((*t)->file.read()->has_value());
  auto back = OnDemandStorage::open(path, Durability::Safe);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ((*back)->schema.read()->columns, two_columns().columns);
}

TEST(StorageCore, InMemoryTableWritesNothingEvenUnderMax) {
  ScratchDir dir;
  // The table name is a relative path, so a file made from it by mistake would land in this
  // directory and fail the emptiness check at the end.
  testing::WorkingDirectory cwd(dir.path());
  auto t = OnDemandStorage::create("zarndb_memory:t", two_columns(), Durability::Max);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_TRUE((*t)->is_memory);
  EXPECT_FALSE((*t)->fully_loaded);
  EXPECT_EQ((*t)->footer_offset, 0u);
  EXPECT_EQ((*t)->header.read()->footer_offset, 0u);
  EXPECT_FALSE((*t)->file.read()->has_value());
  // Even Max, which would call for a log on disk, must not give an in-memory table a log writer.
  EXPECT_FALSE((*t)->wal_writer.read()->operator bool());
  EXPECT_TRUE(sfs::is_empty(dir.path()));
}

}  // namespace
}  // namespace zarn::storage
