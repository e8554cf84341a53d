// The executor's process-wide cache of open tables.
#include <gtest/gtest.h>

#include "query/executor/core/open_storage_cache.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/table/table_writes.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using storage::Durability;
using testing::ScratchDir;
using testing::who_seq_row;

// Exercises the process-wide cache of open table storages: when a handle is shared, opened anew,
// created for a catalogued name, or dropped on overflow. The tests write rows to scratch tables,
// open them through the cache and compare storage pointers to tell a reuse from a reopening. The
// cache and the registry of table owners outlive a test, so two of the tests evict and forget the
// paths they used.
void store(const std::filesystem::path& table, int64_t seq) {
  auto ids = storage::store_rows(table, {who_seq_row(0, seq)}, Durability::Fast);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
}

TEST(OpenStorageCache, HandsOutTheOwnerWhileTheCounterStands) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, 0);
  auto first = get_or_open_table_storage(table);
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto hit = get_or_open_table_storage(table);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->get(), first->get());
  auto engine = storage::open_table_cached(table);
  ASSERT_TRUE(engine.ok());
  // The engine's own opening function returns the same object, so the executor and the engine
  // share one owner per table.
  EXPECT_EQ(engine->get(), first->get());

  // Another process's write moves the counter: an owner with nothing
  // unwritten is opened anew, one that holds unwritten rows is kept.
  storage::bump_table_epoch(table);
  auto reopened = get_or_open_table_storage(table);
  ASSERT_TRUE(reopened.ok());
  // first still holds the old storage, so the new one cannot have been given the same address and
  // the pointers are a sound comparison.
  EXPECT_NE(reopened->get(), first->get());
  // Null does not mean the table is uncached: cached_table_storage answers for a storage with
  // unwritten rows, and the reopened one has none yet.
  EXPECT_EQ(cached_table_storage(table), nullptr);
  // This row is appended but not saved, which is what makes the next counter change keep the
  // storage. Reopening from disk would lose the row.
  ASSERT_TRUE(storage::append_rows(**reopened, std::vector<storage::ValueRow>{who_seq_row(1, 0)}).ok());
  storage::bump_table_epoch(table);
  auto kept = get_or_open_table_storage(table);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->get(), reopened->get());
  EXPECT_EQ(cached_table_storage(table), *reopened);

  evict_table_storage(table);
  EXPECT_EQ(cached_table_storage(table), nullptr);
  storage::forget_table_owner(table);
}

TEST(OpenStorageCache, MissingFilesAreRecreatedOnlyForListedTables) {
  ScratchDir dir;
  const auto ghost = dir / "ghost.zarn";
  auto missing = get_or_open_table_storage(ghost);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("failed to open table '" + ghost.string() + "': "))
      << missing.error().message;

  {
    auto guard = storage::open_table_catalog(dir.path());
    ASSERT_TRUE(guard.ok());
    // Only the catalog learns of "listed"; no file is written for it. Opening it below therefore
    // has to create the file, where "ghost", with neither file nor entry, fails.
    ASSERT_TRUE(storage::catalog_add_table(*guard, "listed").ok());
  }
  auto listed = get_or_open_table_storage(dir / "listed.zarn");
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "listed.zarn"));
}

TEST(OpenStorageCache, OverflowKeepsTheMostRecentlyUsed) {
  ScratchDir dir;
  // Other tests in this process may have left entries behind, so the aliases are counted on top of
  // what is already there.
  const size_t before = open_storage_cache_size();
  ASSERT_LE(before, 63u);
  store(dir / "t.zarn", 0);
  auto opened = storage::open_table_storage((dir / "t.zarn").string(), Durability::Fast);
  ASSERT_TRUE(opened.ok());
  auto shared = *opened;
  // Holding an unsaved row, it is what cached_table_storage answers.
  ASSERT_TRUE(storage::append_rows(*shared, std::vector<storage::ValueRow>{who_seq_row(1, 0)}).ok());
  std::vector<std::filesystem::path> paths;
  // With before = 0 this registers alias0 to alias64, 65 entries. Registering does not evict by
  // itself; the explicit call then brings the cache down to 63, and alias0, the oldest alias, is
  // among those gone.
  for (size_t i = 0; paths.size() + before < 65; ++i) {
    paths.push_back(dir / ("alias" + std::to_string(i) + ".zarn"));
    register_executor_storage(paths.back(), shared);
  }
  EXPECT_EQ(open_storage_cache_size(), 65u);
  evict_storage_cache_overflow();
  EXPECT_EQ(open_storage_cache_size(), 63u);
  EXPECT_EQ(cached_table_storage(paths.front()), nullptr);
  EXPECT_EQ(cached_table_storage(paths.back()), shared);
  // The aliases all lead to one storage but are separate entries, so each path is evicted and
  // forgotten on its own.
  for (const auto& path : paths) {
    evict_table_storage(path);
    storage::forget_table_owner(path);
  }
}

}  // namespace
}  // namespace zarn::query
