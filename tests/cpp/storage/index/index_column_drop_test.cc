// Dropping a column drops the secondary indexes that name it, composite ones
// included, so that a later column of the same name is neither answered from
// nor refused by the old keys; other indexes and refused drops keep theirs.
// Renaming a column drops them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "storage/engine/storage_engine.h"
#include "storage/engine/column_rename.h"
#include "storage/engine/engine_writes.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/durability/table_lock.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using testing::who_seq_row;

struct Made {
  const char* name;
  std::vector<std::string> columns;
  IndexKind kind;
  bool unique;
};

// Dropping "seq" must take seq_u and pair, as both name it, while who_t names only "who" and must
// survive.
const Made kIndexes[] = {
    {"seq_u", {"seq"}, IndexKind::Hash, true},
    {"who_t", {"who"}, IndexKind::BTree, false},
    {"pair", {"who", "seq"}, IndexKind::BTree, false},
};

// The table has no rows yet, so the indexes start empty and the later store_rows calls fill them.
// A failing ASSERT leaves only this helper, not the test that called it.
void create_indexes(const std::filesystem::path& dir) {
  auto handle = get_or_load_index_manager(dir, "t");
  ASSERT_TRUE(handle.ok()) << handle.error().message;
  // The manager is shared through the cache, so its mutex is held across both the creation and the
  // save.
  std::lock_guard lock((*handle)->mutex);
  IndexManager& m = (*handle)->manager;
  for (const Made& i : kIndexes) ASSERT_TRUE(create_index(m, i.name, i.columns, i.kind, i.unique, DataType::Int64).ok());
  ASSERT_TRUE(save_index_catalog(m).ok());
}

// The index names of the catalog on disk and of the cached manager, sorted.
std::vector<std::string> catalog_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // Reads a second manager straight from disk. Comparing it with the cached one catches a drop
  // that updates only one of the two.
  auto stored = load_index_catalog("t", dir);
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  if (stored.ok())
    for (const auto& [name, def] : stored->defs) out.push_back(name);
  std::sort(out.begin(), out.end());
  auto handle = get_or_load_index_manager(dir, "t");
  EXPECT_TRUE(handle.ok());
  if (handle.ok()) {
    // Tests lock this mutex themselves only after their last call here, because holding it while
    // calling would lock it twice.
    std::lock_guard lock((*handle)->mutex);
    std::vector<std::string> cached;
    for (const auto& [name, def] : (*handle)->manager.defs) cached.push_back(name);
    std::sort(cached.begin(), cached.end());
    // A mismatch is reported here, while the return value carries the names found on disk.
    EXPECT_EQ(cached, out);
  }
  return out;
}

TEST(IndexColumnDrop, DropsTheIndexesNamingTheColumnAndKeepsTheOthers) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  create_indexes(dir.path());
  // The rows get ids 1, 2 and 3, which the range lookup at the end relies on.
  ASSERT_TRUE(store_rows(table, {who_seq_row(0, 10), who_seq_row(1, 11), who_seq_row(1, 12)}, Durability::Fast).ok());

  // A refused drop changes no index.
  Status missing = testing::drop_column_as_alter(table, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Column 'nope' not found");
  EXPECT_EQ(catalog_names(dir.path()), (std::vector<std::string>{"pair", "seq_u", "who_t"}));

  ASSERT_TRUE(testing::drop_column_as_alter(table, "seq").ok());
  EXPECT_EQ(catalog_names(dir.path()), (std::vector<std::string>{"who_t"}));
  {
    auto stored = load_index_catalog("t", dir.path());
    ASSERT_TRUE(stored.ok());
    for (const Made& i : kIndexes) {
      // Checks the files as well as the catalog: the two dropped indexes must leave none behind.
      // The name is turned into a std::string because comparing two char pointers would compare
      // addresses.
      EXPECT_EQ(std::filesystem::exists(index_file_path(*stored, i.name, i.kind)), std::string(i.name) == "who_t")
          << i.name;
    }
  }

  // A new column of the old name: its values are not old keys of the
  // dropped unique index.
  auto again = store_rows(table, {who_seq_row(2, 10), who_seq_row(2, 11)}, Durability::Fast);
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto handle = get_or_load_index_manager(dir.path(), "t");
  ASSERT_TRUE(handle.ok());
  std::lock_guard lock((*handle)->mutex);
  auto who = index_range_lookup((*handle)->manager, "who", IndexPredicate::between(Value::int64(1), Value::int64(2)));
  ASSERT_TRUE(who.ok()) << who.error().message;
  RowIds ids = who.value();
  std::sort(ids.begin(), ids.end());
  // Rows 2 and 3 have who 1, and the new rows 4 and 5 have who 2; row 1 has who 0 and falls
  // outside. The surviving index was thus kept up to date through the drop and the later store.
  EXPECT_EQ(ids, (RowIds{2, 3, 4, 5}));
  // Not applicable means that no index can answer for the column, which differs from an answer
  // with no rows.
  EXPECT_FALSE(index_range_lookup((*handle)->manager, "seq", IndexPredicate::eq(Value::int64(10))).applicable());
}

TEST(IndexColumnDrop, RenamingAColumnDropsTheIndexesNamingItsOldName) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  create_indexes(dir.path());
  ASSERT_TRUE(store_rows(table, {who_seq_row(0, 10), who_seq_row(1, 11)}, Durability::Fast).ok());
  // The table's exclusive lock is taken before the table is opened and is held until the test
  // ends, covering each rename.
  auto file_lock = lock_table_file(table, /*exclusive=*/true);
  ASSERT_TRUE(file_lock.ok()) << file_lock.error().message;
  auto opened = open_table_for_write(table, Durability::Fast);
  ASSERT_TRUE(opened.ok()) << opened.error().message;

  // A refused rename changes no index.
  EXPECT_FALSE(rename_table_column(**opened, "nope", "n").ok());
  EXPECT_FALSE(rename_table_column(**opened, "seq", "who").ok());
  EXPECT_EQ(catalog_names(dir.path()), (std::vector<std::string>{"pair", "seq_u", "who_t"}));

  Status renamed = rename_table_column(**opened, "seq", "n");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  // The indexes on "seq" are dropped and not carried over to "n", so only who_t remains.
  EXPECT_EQ(catalog_names(dir.path()), (std::vector<std::string>{"who_t"}));
  auto handle = get_or_load_index_manager(dir.path(), "t");
  ASSERT_TRUE(handle.ok());
  std::lock_guard lock((*handle)->mutex);
  // Neither the old name nor the new one may find an index.
  for (const char* column : {"seq", "n"}) {
    EXPECT_FALSE(index_range_lookup((*handle)->manager, column, IndexPredicate::eq(Value::int64(10))).applicable())
        << column;
  }
}

}  // namespace
}  // namespace zarn::storage
