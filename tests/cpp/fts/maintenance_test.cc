#include "fts/maintenance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "common/fs_faults.h"
#include "fts/config_document.h"
#include "fts/query.h"
#include "storage/engine/engine_writes.h"
#include "support/scratch_dir.h"

namespace zarn::fts {
namespace {

storage::ValueRow body(const std::string& text) { return {{"body", data::Value::string(text)}}; }

std::vector<uint64_t> found(const std::filesystem::path& dir, std::string_view query) {
  auto engine = open_table_engine(*get_or_create_fts_manager(dir), dir, "t");
  EXPECT_TRUE(engine.ok());
  std::vector<uint64_t> ids;
  auto ranked = fts_search_ranked(**engine, query, 100);
  EXPECT_TRUE(ranked.ok());
  for (const auto& [id, score] : *ranked) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A change that cannot reach the index leaves it marked behind, and it is
// rebuilt from the table before its next use; the store itself stands.
TEST(FtsMaintenance, FailedIndexUpdateIsRebuiltNotLost) {
  testing::ScratchDir dir;
  const auto table = dir / "t.zarn";
  auto first = storage::store_rows(table, {body("red fox"), body("blue jay")}, storage::Durability::Fast);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(set_fts_index_config(dir.path(), "t", std::nullopt, false, 10000).ok());
  EXPECT_EQ(found(dir.path(), "red"), (std::vector<uint64_t>{(*first)[0]}));  // back-filled on first use
  std::vector<uint64_t> second;
  {
    // The next sync is the index's flush: the table write itself syncs nothing.
    fs::ScopedFault fault(fs::FaultOp::Sync, 0, fs::FaultKind::Io);
    auto stored = storage::store_rows(table, {body("red kite")}, storage::Durability::Fast);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    second = *stored;
    EXPECT_EQ(fs::faults_fired() > 0, true);
  }
  EXPECT_EQ(::access((dir / "fts_indexes" / "t.zfts.dirty").c_str(), F_OK), 0);
  EXPECT_EQ(found(dir.path(), "red"), (std::vector<uint64_t>{(*first)[0], second[0]}));
  EXPECT_NE(::access((dir / "fts_indexes" / "t.zfts.dirty").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zarn::fts
