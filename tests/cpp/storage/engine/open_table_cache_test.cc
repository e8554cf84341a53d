// The storage object's cache of open tables and the refresh of an object it
// kept across another writer's changes.
#include <gtest/gtest.h>

#include <set>

#include "storage/engine/engine_writes.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/durability/table_lock.h"
#include "storage/table/table_writes.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::read_who_seq;
using testing::ScratchDir;
using testing::who_seq_row;

void store(const std::filesystem::path& table, std::vector<ValueRow> rows) {
  auto ids = store_rows(table, std::move(rows), Durability::Fast);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
}

std::shared_ptr<TableStorage> open(const std::filesystem::path& table) {
  auto opened = open_table_storage(table.string(), Durability::Fast);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  return opened.ok() ? *opened : nullptr;
}

TEST(OpenTableCache, HandsOutTheOwnerKeptAcrossOtherWritesOnlyWhileItHoldsUnwrittenRows) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0)});
  OpenTableCache cache;
  const std::string key = storage_cache_key(table.string(), "t");
  EXPECT_EQ(cache.get(key), nullptr);

  // What the cache hands out is the table's one object, whichever entry
  // point opened it first.
  auto owner = cache.insert(key, open(table));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(cache.get(key), owner);
  auto cached = open_table_cached(table);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->get(), owner.get());
  EXPECT_EQ(cache.insert(key, open(table)), owner);

  bump_table_epoch(table);  // another process wrote
  EXPECT_EQ(cache.get(key), nullptr);
  auto holding = open(table);
  EXPECT_EQ(cache.insert(key, holding), holding);
  ASSERT_TRUE(append_rows(*holding, std::vector<ValueRow>{who_seq_row(2, 0)}).ok());
  bump_table_epoch(table);
  EXPECT_EQ(cache.get(key), holding);
  EXPECT_EQ(cache.insert(key, open(table)), holding);  // its unsaved row is not dropped
  forget_table_owner(table);
}

TEST(OpenTableCache, KeptObjectRefreshesBeforeItWrites) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0), who_seq_row(0, 1)});

  // An object holds an unsaved row while another writer adds two rows; its
  // row's id is one the other writer hands out too.
  auto kept = open(table);
  auto appended = append_rows(*kept, std::vector<ValueRow>{who_seq_row(1, 0)});
  ASSERT_TRUE(appended.ok()) << appended.error().message;
  store(table, {who_seq_row(2, 0), who_seq_row(2, 1)});

  {
    auto lock = lock_table_file(table, true);
    ASSERT_TRUE(lock.ok());
    const Status refreshed = refresh_kept_table(*kept);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
    const Status saved = kept->save();
    ASSERT_TRUE(saved.ok()) << saved.error().message;
  }
  const auto stored = read_who_seq(table);
  EXPECT_EQ(std::set<uint64_t>(stored.ids.begin(), stored.ids.end()).size(), 5u) << stored.ids.size();
  const std::set<std::pair<int64_t, int64_t>> expected{{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}};
  const std::set<std::pair<int64_t, int64_t>> got(stored.cells.begin(), stored.cells.end());
  EXPECT_EQ(got, expected);

  // An object holding the whole old file in memory would write it back over
  // the other writer's rows: refused.
  auto loaded = open_or_create_table_storage(table.string(), Durability::Fast);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(append_rows(**loaded, std::vector<ValueRow>{who_seq_row(3, 0)}).ok());
  store(table, {who_seq_row(4, 0)});
  const Status refused = refresh_kept_table(**loaded);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(refused.error().message.find("was changed by another writer"), std::string::npos);
}

}  // namespace
}  // namespace zarn::storage
