/*
 * Tests row deletion along its three routes: bits set in memory for pending rows, deletion vectors
 * rewritten in place in the table file, and range deletes that pass through a staged patch record.
 * The file tests work on a table in a scratch directory, read it back and compare the rows with a
 * map from which the same ids were erased. Many also reopen the file to see that the live count in
 * its header followed. Compressed row groups cannot be changed in place: both file routes report
 * that they are not applicable and leave the bytes alone, and the caller marks rows in memory and
 * commits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/fs.h"
#include "storage/backend.h"
#include "storage/epoch.h"
#include "storage/on_demand/delete_patches.h"
#include "storage/on_demand/deletion_vectors.h"
#include "storage/on_demand/mmap_scan/mapped_view.h"
#include "storage/on_demand/soft_deletes.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::RowMap;
using testing::ScratchDir;
using testing::TestRow;

// Uses EXPECT because a fatal ASSERT can only stand in a function that returns void. After a
// failed open the caller gets a null pointer.
std::shared_ptr<OnDemandStorage> open_table(const std::string& path, Durability d = Durability::Fast) {
  auto t = OnDemandStorage::open(path, d);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

std::string file_bytes(const std::string& path) { return *fs::read_file(path); }

// Opens a handle of its own and returns a copy, so the footer outlives that handle and a test may
// edit it freely.
V4Footer footer_of(const std::string& path) {
  auto t = open_table(path);
  auto footer = load_v4_footer_cached(*t);
  EXPECT_TRUE(footer.ok() && footer->has_value());
  return **footer;
}

// A table file with no stored rows and `n` rows held in memory (ids 1..n).
std::shared_ptr<TableStorage> memory_rows(const std::string& path, uint64_t n) {
  auto created = OnDemandStorage::create(path, testing::test_schema(), Durability::Fast);
  EXPECT_TRUE(created.ok());
  OnDemandStorage& t = **created;
  std::vector<uint64_t> ids;
  auto columns = t.columns.write();
  for (const TestRow& r : testing::make_rows(n, 1)) {
    ids.push_back(r.id);
    (*columns)[0].get_if<ColumnData::Int64>()->values.push_back(r.a);
    (*columns)[1].get_if<ColumnData::Float64>()->values.push_back(r.x.value_or(0));
    EXPECT_TRUE(apply_pending_value((*columns)[2], data::Value::string(r.s)));
  }
  // The columns were filled directly, so the ids, the live count and the next id must be set to
  // match. The row with id k is at position k - 1, which is the bit that stands for it in the
  // deleted bitmap.
  t.ids.set(ids);
  t.active_count = n;
  t.next_id = n + 1;
  return std::make_shared<TableStorage>(*created);
}

// Bits count from the lowest in each byte: row 100 is byte 12, bit 4. A row past the end of the
// bitmap reads as not deleted.
bool bit(const std::vector<uint8_t>& bits, uint64_t i) { return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1; }

TEST(SliceBitmap, CutsBitRangesAndReadsMissingBitsAsLive) {
  struct Case {
    std::vector<uint8_t> bits;
    uint64_t start, end;
    std::vector<uint8_t> expected;
  };
  // Bit `start` becomes bit 0 of the result, and `end` is exclusive. In the first case bits 0 to
  // 11 are set, so the nine bits 3 to 11 give FF 01. Ending at 20 asks for 17 bits, hence three
  // bytes, with zeros where the input has none. An empty range gives an empty result.
  const std::vector<Case> cases = {
      {{0xFF, 0x0F}, 3, 12, {0xFF, 0x01}},
      {{0xFF, 0x0F}, 3, 20, {0xFF, 0x01, 0x00}},
      {{0xFF, 0xFF}, 8, 12, {0x0F}},
      {{0xFF}, 8, 24, {0x00, 0x00}},
      {{}, 0, 9, {0x00, 0x00}},
      {{0xAA}, 5, 5, {}},
      {{0x0F, 0xF0}, 4, 12, {0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slice_bitmap(c.bits, c.start, c.end), c.expected) << c.start << ".." << c.end;
  }
}

TEST(SoftDeletes, DeleteByIdMarksARowOnceAndGrowsTheBitmap) {
  ScratchDir dir;
  auto s = memory_rows((dir / "t.zarn").string(), 120);
  OnDemandStorage& t = *s->on_demand;
  EXPECT_TRUE(delete_by_id(t, 3));
  EXPECT_FALSE(delete_by_id(t, 3));
  EXPECT_FALSE(delete_by_id(t, 999));
  EXPECT_TRUE(delete_by_id(t, 101));
  EXPECT_EQ(t.active_count, 118u);
  const auto deleted = t.deleted.snapshot();
  // Row 100 is in byte 100 / 8 = 12, so 13 bytes are enough, where covering all 120 rows would
  // take 15.
  EXPECT_EQ(deleted.size(), 13u);  // just enough for row 100
  EXPECT_TRUE(bit(deleted, 2) && bit(deleted, 100));
  for (uint64_t i = 3; i < 100; ++i) EXPECT_FALSE(bit(deleted, i));

  // This deletion is recorded outside the bitmap, so delete_by_id must look there too or it would
  // count the row a second time.
  t.delta_store.write()->delete_rows({50});
  EXPECT_FALSE(delete_by_id(t, 50));  // already deleted by the pending cell updates
  EXPECT_EQ(t.active_count, 118u);
}

TEST(SoftDeletes, DeleteIdFindsOnlyPendingRowsAndCountsOneWrite) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto s = memory_rows(path, 20);
  // Only the difference from this reading matters, whatever the epoch was before.
  const uint64_t before = table_epoch(path);
  EXPECT_TRUE(delete_id(*s, 20));  // the newest row
  EXPECT_EQ(table_epoch(path), before + 1);
  EXPECT_TRUE(*s->needs_save.read());
  EXPECT_FALSE(delete_id(*s, 20));
  EXPECT_TRUE(delete_id(*s, 4));
  EXPECT_FALSE(delete_id(*s, 21));
  EXPECT_EQ(s->on_demand->active_count, 18u);

  // Rows stored in row groups are not pending.
  testing::write_table((dir / "stored.zarn").string(), testing::make_rows(10, 2), 10, block_codec::kNone);
  TableStorage stored(open_table((dir / "stored.zarn").string()));
  EXPECT_FALSE(delete_id(stored, 5));
  // Two zero bytes cover the ten stored rows: the failed delete left no bit behind.
  EXPECT_TRUE(stored.on_demand->deleted.snapshot() == std::vector<uint8_t>(2, 0));
}

TEST(SoftDeletes, DeleteIdsClearsCachesWheneverABitChanged) {
  struct Case {
    std::vector<uint64_t> ids;
    uint64_t newly_deleted;
    bool marks_for_save;
  };
  // The result follows from whether something was deleted, not from whether all ids were found.
  // The empty list is the exception: it deletes nothing yet still marks the table for saving and
  // clears the cache.
  const std::vector<Case> cases = {
      {{2, 5, 9}, 3, true},
      {{2, 404}, 1, true},  // a missing id does not hide the one that was deleted
      {{404}, 0, false},
      {{}, 0, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    auto s = memory_rows((dir / "t.zarn").string(), 10);
    // Plants an entry so that clearing can be seen; only its presence is tested, so a null value
    // will do.
    s->string_value_cache.write()->emplace("s", nullptr);
    delete_ids(*s, c.ids);
    EXPECT_EQ(s->on_demand->active_count, 10 - c.newly_deleted);
    EXPECT_EQ(*s->needs_save.read(), c.marks_for_save);
    EXPECT_EQ(s->string_value_cache.read()->empty(), c.marks_for_save);
  }
}

// True when the two files hold the same bytes in the row-group region, the
// deletion vectors apart.
bool same_row_group_bodies(const std::string& before, const std::string& after, const V4Footer& footer) {
  std::vector<bool> skip(before.size(), false);
  // Starting at kHeaderSize leaves the header out of the comparison. `end` grows to the end of the
  // furthest row group, so a footer behind the groups is left out as well.
  uint64_t end = kHeaderSize;
  for (const RowGroupMeta& g : footer.row_groups) {
    end = std::max(end, g.offset + g.size);
    if (g.row_count == 0) continue;
    // The flag byte is taken from the old contents, which were written before the delete under
    // test.
    const uint64_t at = deletion_vector_offset(g, before[g.offset + 30] == 1);
    for (uint64_t i = at; i < at + bitmap_bytes(g.row_count); ++i) skip[i] = true;
  }
  // The file may grow, since the footer can move, but it must still hold the whole row-group
  // region.
  if (after.size() < end) return false;
  for (uint64_t i = kHeaderSize; i < end; ++i) {
    if (!skip[i] && before[i] != after[i]) return false;
  }
  return true;
}

TEST(DeletionVectors, DeleteIdsOnDiskChangesOnlyVectorsFooterAndHeader) {
  for (bool implicit_ids : {false, true}) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto rows = testing::make_rows(300, 3);
    testing::write_table(path, rows, 64, block_codec::kNone, implicit_ids);
    const std::string before = file_bytes(path);
    RowMap model = testing::to_map(rows);

    TableStorage s(open_table(path));
    // Set beforehand so that the check below shows the call itself clearing it.
    s.needs_save.set(true);
    // Unsorted, with 5 given twice and 9999 unknown, so four rows go and 300 - 4 = 296 remain.
    // With 64 rows to a group they fall in the first, second and last groups.
    const std::vector<uint64_t> ids = {71, 5, 70, 300, 9999, 5};
    auto done = delete_ids_on_disk(s, ids);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), 4u);
    EXPECT_FALSE(*s.needs_save.read());
    for (uint64_t id : ids) model.erase(id);
    EXPECT_EQ(testing::read_table(path), model);

    EXPECT_TRUE(same_row_group_bodies(before, file_bytes(path), footer_of(path)));

    auto reopened = open_table(path);
    EXPECT_EQ(reopened->header.read()->row_count, 296u);
    TableStorage again(reopened);
    const std::string settled = file_bytes(path);
    // Deleting the same rows again counts zero and must leave the file byte for byte as it was.
    auto repeat = delete_ids_on_disk(again, std::vector<uint64_t>{5, 70});
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(repeat.value(), 0u);
    EXPECT_EQ(file_bytes(path), settled);
  }
}

TEST(DeletionVectors, RepeatedInPlaceDeletesKeepTheFileBounded) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_table(path, testing::make_rows(200, 4), 50, block_codec::kNone);
  const uint64_t original = sfs::file_size(path);
  uint64_t largest = 0;
  for (uint64_t id = 1; id <= 12; ++id) {
    // A new handle on each turn makes the delete start from what the file holds, not from state
    // kept in memory. The ids are 13, 26 and so on up to 156, all within the 200 rows.
    TableStorage s(open_table(path));
    auto done = delete_ids_on_disk(s, std::vector<uint64_t>{id * 13});
    ASSERT_TRUE(done.ok());
    largest = std::max<uint64_t>(largest, sfs::file_size(path));
    EXPECT_EQ(open_table(path)->header.read()->row_count, 200 - id);
  }
  // The footer moves between two places; it never piles up.
  EXPECT_LT(largest, 2 * original);
}

TEST(DeletionVectors, CompressedFileIsNotApplicableAndCommitRewritesWithoutDeletedRows) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(200, 5);
  testing::write_table(path, rows, 64, block_codec::kLz4);
  const std::string before = file_bytes(path);
  TableStorage s(open_table(path));
  auto na = delete_ids_on_disk(s, std::vector<uint64_t>{3});
  // Not applicable is an answer, not an error: it tells the caller to take another route, and the
  // file must be untouched for that.
  EXPECT_FALSE(na.applicable());
  EXPECT_EQ(file_bytes(path), before);

  // The executor's fallback: mark in memory (once the ids are loaded), then
  // commit. The memory bitmap is the file's, row for row.
  OnDemandStorage& t = *s.on_demand;
  std::vector<uint64_t> ids;
  for (const TestRow& r : rows) ids.push_back(r.id);
  t.ids.set(ids);
  // One clear bit for each of the 200 rows, lined up with the ids set above, so commit_deletes can
  // match positions in memory with rows in the file.
  t.deleted.set(std::vector<uint8_t>(bitmap_bytes(ids.size()), 0));
  delete_ids(s, std::vector<uint64_t>{3, 150});
  ASSERT_TRUE(commit_deletes(s).ok());
  EXPECT_FALSE(*s.needs_save.read());
  RowMap model = testing::to_map(rows);
  model.erase(3);
  model.erase(150);
  EXPECT_EQ(testing::read_table(path), model);
  EXPECT_EQ(t.active_count, 198u);
}

TEST(DeletionVectors, SaveKeepsRowsTheFileAlreadyDeleted) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(100, 6);
  testing::write_table(path, rows, 40, block_codec::kNone);
  {
    // The inner scope closes this handle before the file is opened again.
    TableStorage s(open_table(path));
    ASSERT_TRUE(delete_ids_on_disk(s, std::vector<uint64_t>{1, 2, 60}).ok());
  }
  // After an open the memory bitmap is all clear; it must not revive rows.
  auto t = open_table(path, Durability::Safe);
  std::vector<uint8_t> marked(bitmap_bytes(100), 0);
  // 9 / 8 is byte 1 and 9 % 8 is bit 1, so the byte becomes 2.
  marked[9 / 8] |= 1u << (9 % 8);  // the file's row 9 has id 10
  t->deleted.set(marked);
  // The save has to add the marked bits to the vectors in the file. Replacing them would bring
  // back ids 1, 2 and 60; together with id 10 that leaves 96 rows.
  ASSERT_TRUE(save_deletion_vectors(*t).ok());
  // The table was opened as Safe, so the save must not return with a sync of the table file still
  // owed.
  EXPECT_EQ(t->needs_sync & sync_bit::kTableFile, 0);
  RowMap model = testing::to_map(rows);
  for (uint64_t id : {1, 2, 10, 60}) model.erase(id);
  EXPECT_EQ(testing::read_table(path), model);
  EXPECT_EQ(open_table(path)->header.read()->row_count, 96u);
}

TEST(DeletePatches, RangeDeleteReachesTheFileBeforeAnswering) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(500, 7);
  testing::write_table(path, rows, 100, block_codec::kNone);
  TableStorage s(open_table(path));
  auto done = stage_delete_patch(*s.on_demand, "x", 100, 300);
  ASSERT_TRUE(done.ok());
  RowMap model;
  uint64_t matched = 0;
  for (const TestRow& r : rows) {
    // The model states the rule under test: both bounds are included, and a row without an x never
    // matches.
    if (r.x && *r.x >= 100 && *r.x <= 300) {
      ++matched;
    } else {
      model[r.id] = r;
    }
  }
  EXPECT_EQ(done.value(), matched);
  // No record may be left once the call returns, which shows that the change is already in the
  // table file itself.
  EXPECT_FALSE(has_staged_patch(path));
  EXPECT_EQ(testing::read_table(path), model);

  // Deleted counts, zone maps and the live count describe the deleted state.
  EXPECT_EQ(open_table(path)->header.read()->row_count, model.size());
  const V4Footer footer = footer_of(path);
  const size_t x = *footer.schema.column_index("x");
  for (size_t gi = 0; gi < footer.row_groups.size(); ++gi) {
    // The limits are recomputed from the surviving rows in each group's id range. They are
    // compared exactly, so a zone map still as wide as before the delete fails, even though it
    // would cover the rows.
    double lo = 1e300, hi = -1e300;
    for (const auto& [id, r] : model) {
      if (id >= footer.row_groups[gi].first_id && id <= footer.row_groups[gi].last_id && r.x) {
        lo = std::min(lo, *r.x);
        hi = std::max(hi, *r.x);
      }
    }
    for (const ZoneMapEntry& z : footer.zone_maps[gi]) {
      if (z.column != x) continue;
      EXPECT_EQ(z.min_float(), lo);
      EXPECT_EQ(z.max_float(), hi);
    }
  }
}

TEST(DeletePatches, IntegerColumnsTakeTheIntegersInsideTheBounds) {
  struct Case {
    double lo, hi;
    std::vector<uint64_t> deleted;
  };
  // Column a holds the row id. The bounds 2.5 and 7.5 round inwards to 3 and 7. Reversed bounds
  // and a NaN select nothing. -1e300 lies far outside 64-bit integers, where a plain cast would be
  // undefined, so it must act as "from the smallest value".
  const std::vector<Case> cases = {
      {2.5, 7.5, {3, 4, 5, 6, 7}},
      {7, 3, {}},
      {std::nan(""), 5, {}},
      {1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // a whole row group
      {-1e300, 1.5, {1}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    auto rows = testing::make_rows(30, 8);
    for (TestRow& r : rows) r.a = static_cast<int64_t>(r.id);
    testing::write_table(path, rows, 10, block_codec::kNone);
    const std::string before = file_bytes(path);
    TableStorage s(open_table(path));
    auto done = stage_delete_patch(*s.on_demand, "a", c.lo, c.hi);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), c.deleted.size());
    RowMap model = testing::to_map(rows);
    for (uint64_t id : c.deleted) model.erase(id);
    EXPECT_EQ(testing::read_table(path), model);
    // A delete that matches nothing must not write at all.
    if (c.deleted.empty()) EXPECT_EQ(file_bytes(path), before);
    if (c.deleted.size() == 10) {
      const V4Footer footer = footer_of(path);
      EXPECT_EQ(footer.row_groups[0].deleted_count, 10u);
      for (const ZoneMapEntry& z : footer.zone_maps[0]) {
        // A group with no live rows gets a minimum of 1 and a maximum of 0, a range that no value
        // can fall into.
        if (z.column == 0) EXPECT_TRUE(z.min == 1 && z.max == 0);
      }
    }
  }
}

TEST(DeletePatches, LayoutsItCannotReadAreNotApplicable) {
  ScratchDir dir;
  const std::string plain = (dir / "plain.zarn").string();
  const std::string packed = (dir / "packed.zarn").string();
  testing::write_table(plain, testing::make_rows(50, 9), 20, block_codec::kNone);
  testing::write_table(packed, testing::make_rows(50, 9), 20, block_codec::kZstd);
  const std::string before = file_bytes(packed);
  // A compressed file, a string column and an unknown column get the same answer, and no record
  // may stay behind for a later replay to find.
  EXPECT_FALSE(stage_delete_patch(*open_table(packed), "x", 0, 1000).applicable());
  EXPECT_EQ(file_bytes(packed), before);
  EXPECT_FALSE(stage_delete_patch(*open_table(plain), "s", 0, 1000).applicable());
  EXPECT_FALSE(stage_delete_patch(*open_table(plain), "missing", 0, 1000).applicable());
  EXPECT_FALSE(has_staged_patch(packed) || has_staged_patch(plain));
}

TEST(DeletePatches, ReplayAppliesARecordOnlyToTheFileItWasMadeFor) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(40, 10);
  testing::write_table(path, rows, 20, block_codec::kNone);
  auto t = open_table(path);
  // The record is built by hand: it carries the footer as it should be after the delete, with one
  // deleted row in the second group, and the offset where that footer belongs.
  V4Footer footer = footer_of(path);
  footer.row_groups[1].deleted_count = 1;
  DeletePatch record;
  record.identity = *file_identity(path);
  std::vector<uint8_t> dv(bitmap_bytes(20), 0);
  dv[0] = 1;  // the group's first row, id 21
  record.vectors.push_back({1, deletion_vector_offset(footer.row_groups[1], false), dv});
  record.footer_offset = t->footer_offset;
  record.footer = *footer.encode();
  // Encoding, decoding and encoding again must give the same bytes, so no field is lost on the
  // way.
  ASSERT_EQ(DeletePatch::decode(record.encode())->encode(), record.encode());

  DeletePatch stale = record;
  // A length that does not match means the offsets may point at other data. Replay must then drop
  // the record, report success and write nothing.
  stale.identity.length += 1;  // made for another version of the file
  const std::string before = file_bytes(path);
  stage_patch_record(path, stale);
  ASSERT_TRUE(replay_pending_patches(path).ok());
  EXPECT_FALSE(has_staged_patch(path));
  EXPECT_EQ(file_bytes(path), before);

  stage_patch_record(path, record);
  ASSERT_TRUE(replay_pending_patches(path).ok());
  EXPECT_FALSE(has_staged_patch(path));
  RowMap model = testing::to_map(rows);
  model.erase(21);
  EXPECT_EQ(testing::read_table(path), model);
  // The record was given no live count of its own, yet after replay the header must say 40 - 1 =
  // 39.
  EXPECT_EQ(open_table(path)->header.read()->row_count, 39u);

  // Discarding removes the staged record for a table below the directory without a call to replay.
  stage_patch_record(path, record);
  discard_staged_patches_under(dir.path());
  EXPECT_FALSE(has_staged_patch(path));
}

}  // namespace
}  // namespace zarn::storage
