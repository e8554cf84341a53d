/*
 * Checks that two ways of reading a table's texts for indexing agree on ids and texts. The one
 * test builds a table in stages, low ids, then ids past 32 bits, then a few logged rows, and reads
 * it once by each road. The order matters, since each stage relies on where the one before left
 * the rows and the id counter.
 */
#include "fts/upkeep/backfill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/table/table_flush.h"
#include "support/scratch_dir.h"

namespace zarn::fts {
namespace {

// Rows 0, 7, 14 and so on hold a null body, so n = 3 with "logged" gives null, "logged 1", "logged
// 2".
std::vector<storage::ValueRow> rows_of(uint64_t n, const std::string& word) {
  std::vector<storage::ValueRow> rows;
  for (uint64_t i = 0; i < n; ++i)
    rows.push_back({{"body", i % 7 == 0 ? data::Value::null() : data::Value::string(word + " " + std::to_string(i))}});
  return rows;
}

// Ids past 32 bits come through the mapped read whole, as the general read
// gives them, for rows in the file and in the pending-row log.
TEST(FtsBackfillRead, IdsAbove32BitsStayWhole) {
  testing::ScratchDir dir;
  const auto table = dir / "t.zarn";
  ASSERT_TRUE(storage::store_rows(table, rows_of(2000, "low"), storage::Durability::Fast).ok());
  {
    auto shared = storage::open_table_shared(table, storage::Durability::Fast);
    ASSERT_TRUE(shared.ok());
    (*shared)->file_object().set_next_id((uint64_t{1} << 32) + 5);
  }
  auto high = storage::store_rows(table, rows_of(2000, "high"), storage::Durability::Fast);
  ASSERT_TRUE(high.ok()) << high.error().message;
  ASSERT_GT(high->front(), uint64_t{1} << 32);
  {
    auto shared = storage::open_table_shared(table, storage::Durability::Fast);
    ASSERT_TRUE(shared.ok());
    // Empties the log into the file, so that only the three rows stored next are left pending.
    ASSERT_TRUE(storage::flush_delta_log(**shared).ok());
  }
  ASSERT_TRUE(storage::store_rows(table, rows_of(3, "logged"), storage::Durability::Fast).ok());

  // Starts at the other value, so the check for Mapped passes only if the read sets it.
  TextRoad road = TextRoad::General;
  auto mapped = read_all_table_texts(table, std::nullopt, false, &road);
  auto general = read_all_table_texts(table, std::nullopt, true);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  ASSERT_TRUE(general.ok()) << general.error().message;
  EXPECT_EQ(road, TextRoad::Mapped);
  EXPECT_EQ(mapped->ids, general->ids);
  ASSERT_EQ(mapped->columns.size(), 1u);
  ASSERT_EQ(general->columns.size(), 1u);
  EXPECT_EQ(mapped->columns[0].texts, general->columns[0].texts);
  // 2000 + 2000 + 3: rows with a null body keep their place in the result.
  EXPECT_EQ(mapped->ids.size(), 4003u);
  for (uint64_t id : *high) EXPECT_NE(std::find(mapped->ids.begin(), mapped->ids.end(), id), mapped->ids.end());
}

}  // namespace
}  // namespace zarn::fts
