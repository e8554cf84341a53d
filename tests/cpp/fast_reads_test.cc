// The fast read roads against the general road: over random tables (every
// column kind, NULLs, several row groups, pending rows in memory and in the
// pending-row log, soft deletes, cell updates) each road must return exactly
// what the merging reader plus a naive filter returns.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/late_materialization.h"
#include "storage/merging_reader.h"
#include "storage/on_demand/pending_log.h"
#include "support/random_table.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::batch_rows;
using testing::CellRow;
using testing::expect_same_rows;
using testing::RandomTable;
using testing::RandomTableBuilder;
using testing::row_id;

constexpr uint32_t kSeeds = 60;

std::vector<CellRow> all_rows(TableStorage& s) {
  auto all = read_rows_to_arrow(s, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(all.ok()) << all.error().message;
  return all.ok() ? batch_rows(**all) : std::vector<CellRow>{};
}

std::vector<CellRow> sorted_by_id(std::vector<CellRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const CellRow& a, const CellRow& b) { return row_id(a) < row_id(b); });
  return rows;
}

TEST(FastReadsDifferential, TakeRowsByIdsMatchesMergedRead) {
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::ScratchDir dir;
    RandomTableBuilder builder(seed);
    RandomTable t = builder.build(dir.path(), seed % 3 == 0);
    ASSERT_TRUE(t.storage);
    const std::vector<CellRow> reference = all_rows(*t.storage);

    // Live ids, ids of deleted rows, ids never handed out; repeats.
    const uint64_t next = t.storage->on_demand->next_id.load();
    std::vector<uint64_t> ids;
    for (int k = builder.pick(12); k >= 0; --k) ids.push_back(1 + builder.pick(static_cast<int>(next) + 3));
    if (!reference.empty()) ids.push_back(row_id(reference[builder.pick(static_cast<int>(reference.size()))]));
    // The newest ids are those of pending rows, when there are any.
    ids.push_back(next - 1);
    if (builder.pick(2) == 0) ids.push_back(ids.front());

    std::vector<CellRow> want;
    for (uint64_t id : ids)
      for (const CellRow& r : reference)
        if (row_id(r) == id) want.push_back(r);

    auto got = take_rows_by_ids(*t.storage, ids);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Rows found only in the pending-row log follow the file's rows.
    if (has_delta_file(t.path)) {
      expect_same_rows(sorted_by_id(batch_rows(**got)), sorted_by_id(want), "take_rows_by_ids");
    } else {
      expect_same_rows(batch_rows(**got), want, "take_rows_by_ids");
    }
    for (const auto& field : (*got)->schema()->fields())
      if (field->name() != "_id") EXPECT_TRUE(field->nullable()) << field->name();
  }
}

TEST(FastReads, TakeRowsByIdsEmptyRequest) {
  testing::ScratchDir dir;
  RandomTable t = RandomTableBuilder(1).build(dir.path(), true);
  auto got = take_rows_by_ids(*t.storage, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->num_columns(), 0);
  EXPECT_EQ((*got)->num_rows(), 0);
}

}  // namespace
}  // namespace zarn::storage
