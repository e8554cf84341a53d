#include "fts/upkeep/maintenance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "common/files/fs_faults.h"
#include "fts/upkeep/backfill_registry.h"
#include "fts/files/config_document.h"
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
    // A directory where the index log belongs: the write's append fails
    // (under "fast" the append is the index's only file call on the writer's
    // thread, and it syncs nothing).
    std::filesystem::create_directory(dir / "fts_indexes" / "t.zfts.wal");
    auto stored = storage::store_rows(table, {body("red kite")}, storage::Durability::Fast);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    second = *stored;
  }
  EXPECT_EQ(::access((dir / "fts_indexes" / "t.zfts.dirty").c_str(), F_OK), 0);
  EXPECT_EQ(found(dir.path(), "red"), (std::vector<uint64_t>{(*first)[0], second[0]}));
  EXPECT_NE(::access((dir / "fts_indexes" / "t.zfts.dirty").c_str(), F_OK), 0);
}

// A back-fill on its thread that fails is answered once, by the next use of
// the index, which is then rebuilt whole, never left half built.
TEST(FtsMaintenance, FailedBackgroundBackfillIsReportedThenRebuilt) {
  testing::ScratchDir dir;
  const auto table = dir / "t.zarn";
  std::vector<storage::ValueRow> rows;
  for (uint64_t i = 0; i <= kBackgroundBackfillRows; ++i) rows.push_back(body(i % 2 ? "odd row" : "even row"));
  ASSERT_TRUE(storage::store_rows(table, rows, storage::Durability::Fast).ok());
  auto manager = get_or_create_fts_manager(dir.path());
  auto engine = manager->get_engine("t");
  ASSERT_TRUE(engine.ok());
  {
    // The thread's snapshot cannot be renamed into place.
    fs::ScopedFault fault(fs::FaultOp::Rename, 0, fs::FaultKind::Io);
    auto started = backfill_table_index(*engine, dir.path(), "t", std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(*started, kBackgroundBackfillRows + 1);
    wait_for_backfill(dir.path(), "t");
  }
  ASSERT_TRUE(set_fts_index_config(dir.path(), "t", std::nullopt, false, 10000).ok());
  // A write meanwhile rebuilds the index but leaves the report to the next
  // full-text call.
  ASSERT_TRUE(storage::store_rows(table, {body("odd one out")}, storage::Durability::Fast).ok());
  auto reported = open_table_engine(*manager, dir.path(), "t");
  ASSERT_FALSE(reported.ok());
  EXPECT_NE(reported.error().message.find("ZarnFTS"), std::string::npos) << reported.error().message;
  auto rebuilt = open_table_engine(*manager, dir.path(), "t");
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  EXPECT_EQ(fts_index_term_postings((*rebuilt)->index, "odd")->cardinality(), (kBackgroundBackfillRows + 1) / 2 + 1);
  EXPECT_NE(::access((dir / "fts_indexes" / "t.zfts.dirty").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zarn::fts
