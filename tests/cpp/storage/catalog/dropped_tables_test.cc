// Deleting the files of a dropped table: every file of the path but the
// lock file, and no other table's.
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

TEST(DroppedTables, RemovalDeletesEveryFileOfThePathButTheLock) {
  ScratchDir dir;
  const auto dropped = dir / "dropped.zarn", kept = dir / "kept.zarn";
  make_table(dropped, "rows");
  make_table(kept, "rows");
  std::filesystem::create_directories(dropped.string() + ".blobs");
  write(dropped.string() + ".blobs/1", "payload");
  const uint64_t counter = table_epoch(dropped);

  remove_table_files(dropped);
  const std::set<std::string> left = names_in(dir.path());
  for (const char* suffix : {"", ".wal", ".stats", ".delta", ".delta.meta", ".deltastore", ".index.stale", ".blobs"}) {
    EXPECT_FALSE(left.contains(std::string("dropped.zarn") + suffix)) << suffix;
  }
  EXPECT_TRUE(left.contains("dropped.zarn.lock"));
  // The counter carries on in the kept lock file.
  EXPECT_EQ(table_epoch(dropped), counter);
  // Another table's files are not touched.
  EXPECT_TRUE(left.contains("kept.zarn") && left.contains("kept.zarn.wal") && left.contains("kept.zarn.delta"));

  // Removing again finds nothing and fails nothing.
  remove_table_files(dropped);
  EXPECT_EQ(names_in(dir.path()), left);
}

}  // namespace
}  // namespace zarn::storage
