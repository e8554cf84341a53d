// Finding a table's index catalog beside the table file or up to seven
// directories above it.
#include <gtest/gtest.h>

#include <fstream>

#include "query/executor/routes/index_read.h"
#include "support/scratch_dir.h"

namespace zarn::query::routes {
namespace {

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SecondaryIndexCatalog, FoundBesideAboveOrUnderTheBaseDirectory) {
  testing::ScratchDir dir;
  const std::filesystem::path table = dir / "a" / "b" / "t.zarn";
  std::filesystem::create_directories(table.parent_path());
  EXPECT_FALSE(has_secondary_index_catalog(std::nullopt, table));
  touch(dir / "indexes" / "t.idxcat");  // two levels above the table's directory
  EXPECT_TRUE(has_secondary_index_catalog(std::nullopt, table));
  EXPECT_FALSE(has_secondary_index_catalog(std::nullopt, dir / "a" / "b" / "u.zarn"));
  touch(dir / "base" / "indexes" / "u.idxcat");
  EXPECT_TRUE(has_secondary_index_catalog(dir / "base", dir / "a" / "b" / "u.zarn"));
  EXPECT_FALSE(has_secondary_index_catalog(std::nullopt, std::filesystem::path("/")));
}

}  // namespace
}  // namespace zarn::query::routes
