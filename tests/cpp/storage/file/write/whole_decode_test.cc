/*
 * Checks that a table file is decoded whole into memory, and that log rows can be applied to a
 * table. Most tests write a file from sample row groups, open it, call `read_file_into_memory` and
 * compare ids, deleted bits, columns and counters with the samples. Logged ids and pending deletes
 * have to show up in the result too. A table without live rows and a file that fails to decode
 * must both leave the object without rows and not marked as loaded.
 */
#include "storage/file/write/whole_decode.h"

#include <gtest/gtest.h>

#include <random>

#include "storage/file/read/id_reads.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "support/sample_rows.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using testing::TestGroup;

// Rows are compared as text, so a failed check prints both sides. A missing row gives "none",
// which differs from the empty text of a row without cells.
std::string describe(const std::optional<Row>& row) {
  if (!row) return "none";
  std::string out;
  for (const auto& [name, v] : *row) out += name + "=" + v.debug() + " ";
  return out;
}

// Bits past the end of the bitmap read as 0, so a short bitmap is fine. Bit 9 is bit 1 of byte 1.
bool bit(const std::vector<uint8_t>& bitmap, uint64_t i) {
  return i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1);
}

std::shared_ptr<OnDemandStorage> open_groups(const ScratchDir& dir, const std::vector<TestGroup>& groups) {
  const std::string path = (dir / "t.zarn").string();
  testing::write_bytes(path, testing::build_table_file(testing::sample_schema(), groups));
  auto t = OnDemandStorage::open(path, Durability::Fast);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

// Three groups: explicit ids compressed, implicit ids, and one written
// before the last four columns existed.
std::vector<TestGroup> three_groups() {
  std::vector<uint64_t> spaced;
  // Ids 10, 12, up to 408: the gaps mean that an id cannot be worked out from its row position.
  for (uint64_t i = 0; i < 200; ++i) spaced.push_back(10 + 2 * i);
  TestGroup a = testing::sample_group(0, spaced);
  a.codec = block_codec::kZstd;
  // Deleted entries are positions within the group, not ids: position 9 here is id 28.
  a.deleted = {0, 9};
  std::vector<uint64_t> dense;
  for (uint64_t i = 0; i < 30; ++i) dense.push_back(1000 + i);
  // The first argument counts the rows of the groups before, because the sample values depend on
  // the row's place in the whole file.
  TestGroup b = testing::sample_group(200, dense);
  b.implicit_ids = true;
  b.deleted = {29};
  TestGroup c = testing::sample_group(230, {2000, 2001, 2002});
  c.columns.resize(7);
  c.nulls.resize(7);
  return {a, b, c};
}

TEST(WholeDecode, EveryRowComesIntoMemoryWithItsIdsBitsAndValues) {
  ScratchDir dir;
  auto t = open_groups(dir, three_groups());
  ASSERT_TRUE(t);
  ASSERT_TRUE(read_file_into_memory(*t).ok());
  const auto ids = t->row_ids();
  ASSERT_EQ(ids.size(), 233u);
  EXPECT_EQ(ids[0], 10u);
  EXPECT_EQ(ids[200], 1000u);
  EXPECT_EQ(ids[232], 2002u);
  const auto deleted = t->deleted_snapshot();
  // Positions in the group become positions in the file: row 29 of the second group is 200 + 29 =
  // 229.
  for (uint64_t i = 0; i < 233; ++i) EXPECT_EQ(bit(deleted, i), i == 0 || i == 9 || i == 229) << i;
  EXPECT_EQ(t->read_schema()->columns[8], (std::pair<std::string, StorageTypeCode>{"tag", type_code::kString}));
  EXPECT_EQ(t->next_id(), 2003u);
  // Deleted rows are loaded but not active: 200 + 30 + 3 = 233 rows, less 3.
  EXPECT_EQ(t->active_count(), 230u);
  EXPECT_EQ(t->loaded_rows(), 233u);
  EXPECT_TRUE(t->fully_loaded());
  // The last group lacks some columns, so those must be padded to reach the full length.
  for (const auto& c : *t->read_columns()) EXPECT_EQ(c.len(), 233u);

  // Point lookups now answer from memory with the stored values; rows of the
  // oldest group read Null in the columns it lacks.
  for (uint64_t row : {1, 57, 199}) {
    auto found = point_lookup(*t, ids[row]);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(describe(*found), describe(testing::sample_row(ids[row], row)));
  }
  auto old = point_lookup(*t, 2001);
  ASSERT_TRUE(old.ok() && old->has_value());
  auto expected = testing::sample_row(2001, 231);
  // The 7 columns that the group has end at position 7, as the row has one entry ahead of them;
  // Null starts at 8.
  for (size_t c = 8; c < expected.size(); ++c) expected[c].second = Value();
  EXPECT_EQ(describe(*old), describe(expected));
}

TEST(WholeDecode, IdsFromTheLogAndDeletesFromPendingUpdates) {
  ScratchDir dir;
  auto t = open_groups(dir, three_groups());
  ASSERT_TRUE(t);
  // This id is only in the log and far above 2002, the highest in the groups, so it alone decides
  // the next id.
  const uint64_t logged[] = {5000};
  ASSERT_TRUE(DeltaFile::append(*t, logged, PendingColumns{}).ok());
  // The delete is pending and not in the file's own bitmap; loading has to merge it in.
  t->edit_delta_store()->delete_rows({12});
  ASSERT_TRUE(read_file_into_memory(*t).ok());
  EXPECT_EQ(t->next_id(), 5001u);
  EXPECT_TRUE(bit(t->deleted_snapshot(), 1));  // id 12
}

TEST(WholeDecode, TablesWithoutLiveRowsAreLeftAlone) {
  ScratchDir dir;
  TestGroup g = testing::sample_group(0, {1, 2, 3});
  g.deleted = {0, 1, 2};
  auto t = open_groups(dir, {g});
  ASSERT_TRUE(t);
  // Success does not mean that rows were loaded: with all three rows deleted, the id list stays
  // empty.
  ASSERT_TRUE(read_file_into_memory(*t).ok());
  EXPECT_TRUE(t->read_ids()->empty());
  EXPECT_FALSE(t->fully_loaded());
}

TEST(WholeDecode, DamagedFilesFailAndLeaveTheRowsAsTheyWere) {
  ScratchDir dir;
  const auto clean = testing::build_table_file(testing::sample_schema(), three_groups());
  std::mt19937_64 rng(99);
  int failures = 0;
  for (int round = 0; round < 80; ++round) {
    auto bytes = clean;
    // Only bytes between header and footer are changed, so opening still succeeds and the damage
    // is met while decoding.
    const uint64_t footer_offset = FileHeader::from_bytes(bytes)->footer_offset;
    for (int flips = 0; flips < 3; ++flips) bytes[kHeaderSize + rng() % (footer_offset - kHeaderSize)] ^= 0x5a;
    const std::string path = (dir / ("d" + std::to_string(round) + ".zarn")).string();
    testing::write_bytes(path, bytes);
    auto t = OnDemandStorage::open(path, Durability::Fast);
    ASSERT_TRUE(t.ok()) << t.error().message;
    Status st = read_file_into_memory(**t);
    // A changed byte may go unnoticed, so no single round has to fail. One that does must leave no
    // partly loaded rows.
    if (!st.ok()) {
      ++failures;
      EXPECT_TRUE((*t)->read_ids()->empty());
      EXPECT_FALSE((*t)->fully_loaded());
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(WholeDecode, LogRecordsAddRowsAndColumns) {
  ScratchDir dir;
  TableSchema schema = testing::make_schema({{"n", type_code::kInt64}, {"blob", type_code::kBlob}});
  auto made = OnDemandStorage::create((dir / "t.zarn").string(), schema, Durability::Fast);
  ASSERT_TRUE(made.ok());
  OnDemandStorage& t = **made;
  PendingColumns first;
  first.ints["n"] = {1, 2};
  const uint64_t ids1[] = {1, 2};
  apply_delta_rows(t, ids1, first);
  PendingColumns second;
  second.ints["n"] = {3};
  // "label" is not in the schema, so this record adds it as a third column, behind "n" and "blob".
  second.strings["label"] = {"new"};
  const uint64_t ids2[] = {7};
  apply_delta_rows(t, ids2, second);
  // The next id follows the highest id, 7, although there are only 3 rows.
  EXPECT_EQ(t.next_id(), 8u);
  EXPECT_EQ(t.read_header()->row_count, 3u);
  EXPECT_EQ(t.read_header()->column_count, 3u);
  EXPECT_EQ(t.active_count(), 3u);
  EXPECT_EQ(t.row_ids(), (std::vector<uint64_t>{1, 2, 7}));
  auto columns = t.columns_snapshot();
  EXPECT_EQ(columns[0], ColumnData(ColumnData::Int64{{1, 2, 3}}));
  EXPECT_EQ(columns[2].str_at(2), "new");
  auto nulls = t.null_bitmaps_snapshot();
  // The new column's earlier rows, and the blob column the log never carries, are null.
  EXPECT_TRUE(bit(nulls[2], 0) && bit(nulls[2], 1) && !bit(nulls[2], 2));
  EXPECT_TRUE(bit(nulls[1], 0) && bit(nulls[1], 2));
  EXPECT_FALSE(bit(nulls[0], 2));
}

}  // namespace
}  // namespace zarn::storage
