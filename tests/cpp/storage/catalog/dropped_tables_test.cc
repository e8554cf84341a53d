// Deleting the files of dropped tables: the sweep only while the file at the
// path is still the dropped one, never a live table; a purge before a create
// everything at the path; neither the lock file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "storage/durability/change_counter.h"
#include "storage/catalog/dropped_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A table file with every side file and a mapped change counter.
void make_table(const std::filesystem::path& table, const std::string& content) {
  write(table, content);
  for (const char* suffix : {".wal", ".stats", ".delta", ".delta.meta", ".deltastore", ".index.stale"}) {
    write(table.string() + suffix, "x");
  }
  bump_table_epoch(table);
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(PendingRemovals, SweepDeletesOnlyTheDroppedFilesAndKeepsTheLockFile) {
  ScratchDir dir;
  const auto dropped = dir / "dropped.zarn", recreated = dir / "recreated.zarn";
  make_table(dropped, "old");
  make_table(recreated, "old");
  const uint64_t counter = table_epoch(dropped);
  schedule_table_removal(dropped, file_identity(dropped.string()));
  schedule_table_removal(recreated, file_identity(recreated.string()));
  write(recreated, "a new table at the same path");  // written by another process after the drop

  EXPECT_EQ(sweep_pending_removals(16), 1u);
  EXPECT_FALSE(table_removal_pending(dropped));
  EXPECT_TRUE(table_removal_pending(recreated));
  const std::set<std::string> left = names_in(dir.path());
  EXPECT_TRUE(left.contains("dropped.zarn.lock"));
  EXPECT_FALSE(left.contains("dropped.zarn") || left.contains("dropped.zarn.wal") ||
               left.contains("dropped.zarn.delta.meta"));
  EXPECT_TRUE(left.contains("recreated.zarn") && left.contains("recreated.zarn.wal"));
  // The counter carries on in the kept lock file.
  EXPECT_EQ(table_epoch(dropped), counter);

  // A purge comes only before a create at a path the catalog does not
  // list: whatever is there is a leftover, so it goes with the stale entry.
  purge_pending_removal(recreated);
  EXPECT_FALSE(table_removal_pending(recreated));
  EXPECT_FALSE(std::filesystem::exists(recreated));
  EXPECT_FALSE(std::filesystem::exists(recreated.string() + ".delta"));
}

TEST(PendingRemovals, PurgeRemovesEveryFileOfThePathButTheLock) {
  ScratchDir dir;
  const auto leftover = dir / "leftover.zarn", dropped = dir / "dropped.zarn";
  make_table(leftover, "rows");
  make_table(dropped, "rows");
  // Files no drop was recorded for (a killed process's, say) go as well.
  purge_pending_removal(leftover);
  for (const char* suffix : {"", ".wal", ".stats", ".delta", ".delta.meta", ".deltastore", ".index.stale"}) {
    EXPECT_FALSE(std::filesystem::exists(leftover.string() + suffix)) << suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(table_lock_file_path(leftover)));

  schedule_table_removal(dropped, file_identity(dropped.string()));
  purge_pending_removal(dropped);
  EXPECT_FALSE(table_removal_pending(dropped));
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_FALSE(std::filesystem::exists(dropped.string() + ".deltastore"));
  EXPECT_TRUE(std::filesystem::exists(table_lock_file_path(dropped)));

  // Without a recorded identity the files go only once the table file is gone.
  make_table(dropped, "rows");
  schedule_table_removal(dropped, std::nullopt);
  EXPECT_EQ(sweep_pending_removals(16), 0u);
  std::filesystem::remove(dropped);
  EXPECT_EQ(sweep_pending_removals(16), 1u);
  EXPECT_FALSE(std::filesystem::exists(dropped.string() + ".wal"));
}

}  // namespace
}  // namespace zarn::storage
