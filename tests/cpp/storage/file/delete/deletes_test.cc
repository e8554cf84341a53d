/*
 * Checks the ways a table can lose rows: bits set in memory, deletion vectors overwritten inside
 * the file, patch records for range deletes, and row groups written again. The tests build a small
 * table, delete from it, then read the file back and compare it with a RowMap that had the same
 * ids erased; raw bytes are compared where a delete must leave the file alone. Opening a table
 * applies a staged patch record, so the order of staging, opening and reading matters in the patch
 * tests. The last two tests drive random operations through Workload, first in one process with a
 * check after each step, then in a child that is killed mid-run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <random>
#include <set>

#include "common/files/fs.h"
#include "storage/table/table_storage.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/write/pending_patches.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/delete/deletion_vectors.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/write/cell_fold.h"
#include "storage/file/write/rewrite.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"
#include "storage/table/table_deletes.h"
#include "storage/engine/table_changes.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::RowMap;
using testing::ScratchDir;
using testing::TestRow;

// Answers null after recording a test failure, so a caller that must stop on a failed open has to
// check the pointer itself.
std::shared_ptr<OnDemandStorage> open_table(const std::string& path, Durability d = Durability::Fast) {
  auto t = OnDemandStorage::open(path, d);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(t.ok()) << t.error().message;
  return t.ok() ? *t : nullptr;
}

std::string file_bytes(const std::string& path) { return *fs::read_file(path); }

// Opens the table afresh, so the footer is the one now in the file rather than one held by a table
// the test opened earlier. The result is a copy and outlives that table.
FileFooter footer_of(const std::string& path) {
  auto t = open_table(path);
  auto footer = load_footer_cached(*t);
  EXPECT_TRUE(footer.ok() && *footer != nullptr);
  return **footer;
}

// A table file with no stored rows and `n` rows held in memory (ids 1..n).
std::shared_ptr<TableStorage> memory_rows(const std::string& path, uint64_t n) {
  auto created = OnDemandStorage::create(path, testing::test_schema(), Durability::Fast);
  EXPECT_TRUE(created.ok());
  OnDemandStorage& t = **created;
  std::vector<uint64_t> ids;
  {
    // The inner braces end this handle's life before write_rows is called again for the ids below.
    auto held = t.write_rows(row_field::kColumns);
    auto& columns = held.columns();
    for (const TestRow& r : testing::make_rows(n, 1)) {
      ids.push_back(r.id);
      columns[0].get_if<ColumnData::Int64>()->values.push_back(r.a);
      // A missing x goes in as 0, so these rows cannot be compared with make_rows on x.
      columns[1].get_if<ColumnData::Float64>()->values.push_back(r.x.value_or(0));
      EXPECT_TRUE(apply_pending_value(columns[2], data::Value::string(r.s)));
    }
  }
  // Filling the columns directly leaves the bookkeeping to be set by hand: ids, live count and
  // next id must agree with the n values pushed. The row at position i has id i + 1, which the bit
  // checks rely on.
  t.write_rows(row_field::kRowData).ids() = ids;
  t.set_active_count(n);
  t.set_next_id(n + 1);
  return std::make_shared<TableStorage>(*created);
}

// Bits count from the lowest of each byte: bit 100 is byte 12, bit 4. An index past the end reads
// as false, so a short bitmap means the remaining rows are live.
bool bit(const std::vector<uint8_t>& bits, uint64_t i) { return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1; }

// The range is half open and its first bit becomes bit 0 of the result. Cutting 3..12 takes nine
// bits, hence two bytes: eight set bits give 0xFF and the ninth gives 0x01. Going on to 20 takes
// 17 bits, so a third byte appears, filled with zeros because the source ends at bit 16.
TEST(SliceBitmap, CutsBitRangesAndReadsMissingBitsAsLive) {
  struct Case {
    std::vector<uint8_t> bits;
    uint64_t start, end;
    std::vector<uint8_t> expected;
  };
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

// A second delete of the same id and a delete of an unknown id both answer false and must not
// lower the live count: of five calls and 120 rows, two succeed and 118 stay.
TEST(SoftDeletes, DeletingInMemoryRowsMarksEachOnceAndGrowsTheBitmap) {
  ScratchDir dir;
  auto s = memory_rows((dir / "t.zarn").string(), 120);
  OnDemandStorage& t = s->file_object();
  EXPECT_TRUE(delete_id(*s, 3));
  EXPECT_FALSE(delete_id(*s, 3));
  EXPECT_FALSE(delete_id(*s, 999));
  EXPECT_TRUE(delete_id(*s, 101));
  EXPECT_EQ(t.active_count(), 118u);
  const auto deleted = t.deleted_snapshot();
  // Id 101 sits at position 100, and 100 / 8 = 12, so the bitmap needs bytes 0 to 12.
  EXPECT_EQ(deleted.size(), 13u);  // just enough for row 100
  EXPECT_TRUE(bit(deleted, 2) && bit(deleted, 100));
  // Growing the bitmap to reach row 100 must leave the rows between the two deleted ones clear.
  for (uint64_t i = 3; i < 100; ++i) EXPECT_FALSE(bit(deleted, i));

  // A row the pending cell updates already deleted stays as it is.
  t.edit_delta_store()->delete_rows({50});
  auto again = delete_table_rows(*s, std::vector<int64_t>{50});
  ASSERT_TRUE(again.ok()) << again.error().message;
  // The count covers rows this call newly deletes. Id 50 is already gone through the delta store,
  // so neither the live count nor bit 49 changes.
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(t.active_count(), 118u);
  EXPECT_FALSE(bit(t.deleted_snapshot(), 49));
}

TEST(SoftDeletes, DeleteIdFindsOnlyPendingRowsAndCountsOneWrite) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  auto s = memory_rows(path, 20);
  // Read before the first delete, so the comparison below shows that one successful delete moves
  // the epoch by exactly one.
  const uint64_t before = table_epoch(path);
  EXPECT_TRUE(delete_id(*s, 20));  // the newest row
  EXPECT_EQ(table_epoch(path), before + 1);
  EXPECT_TRUE(s->is_dirty());
  EXPECT_FALSE(delete_id(*s, 20));
  EXPECT_TRUE(delete_id(*s, 4));
  EXPECT_FALSE(delete_id(*s, 21));
  EXPECT_EQ(s->file_object().active_count(), 18u);

  // Rows stored in row groups are not pending.
  testing::write_table((dir / "stored.zarn").string(), testing::make_rows(10, 2), 10, block_codec::kNone);
  TableStorage stored(open_table((dir / "stored.zarn").string()));
  EXPECT_FALSE(delete_id(stored, 5));
  // The open marks no row it holds as deleted (its bitmap starts empty), and
  // the refused delete marks none either.
  EXPECT_TRUE(stored.file_object().deleted_snapshot().empty());
}

// True when the two files hold the same bytes in the row-group region, the
// deletion vectors apart.
bool same_row_group_bodies(const std::string& before, const std::string& after, const FileFooter& footer) {
  // Marks the bytes of each group's deletion vector, which are allowed to differ; the comparison
  // at the end passes over them.
  std::vector<bool> skip(before.size(), false);
  uint64_t end = kHeaderSize;
  for (const RowGroupMeta& g : footer.row_groups) {
    end = std::max(end, g.offset + g.size);
    if (g.row_count == 0) continue;
    // Offsets from the footer are used to index the older bytes, so the caller must pass a file
    // whose groups have not moved. The vector's place depends on the group's own layout, read here
    // from the group itself.
    const uint64_t at = deletion_vector_offset(g, before[g.offset + 30] == 1);
    for (uint64_t i = at; i < at + bitmap_bytes(g.row_count); ++i) skip[i] = true;
  }
  // Bytes past the last group, where the footer may have moved, are not compared, and neither is
  // the header. A file cut short inside the groups counts as different.
  if (after.size() < end) return false;
  for (uint64_t i = kHeaderSize; i < end; ++i) {
    if (!skip[i] && before[i] != after[i]) return false;
  }
  return true;
}

// Runs with stored and with implicit ids, because the vector's position inside a group differs
// between the two layouts.
TEST(DeletionVectors, DeleteIdsOnDiskChangesOnlyVectorsFooterAndHeader) {
  for (bool implicit_ids : {false, true}) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto rows = testing::make_rows(300, 3);
    testing::write_table(path, rows, 64, block_codec::kNone, implicit_ids);
    const std::string before = file_bytes(path);
    RowMap model = testing::to_map(rows);

    TableStorage s(open_table(path));
    // Set by hand so that the later check proves the in-place delete itself clears the dirty flag.
    s.mark_dirty();
    // Unsorted on purpose, with 5 twice and 9999 absent: six entries name four rows, so the count
    // is 4 and the header goes from 300 to 296. Ids 70 and 71 share a group of 64, while 5 and 300
    // lie in others.
    const std::vector<uint64_t> ids = {71, 5, 70, 300, 9999, 5};
    auto done = delete_ids_on_disk(s, ids);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), 4u);
    EXPECT_FALSE(s.is_dirty());
    for (uint64_t id : ids) model.erase(id);
    EXPECT_EQ(testing::read_table(path), model);

    EXPECT_TRUE(same_row_group_bodies(before, file_bytes(path), footer_of(path)));

    auto reopened = open_table(path);
    EXPECT_EQ(reopened->read_header()->row_count, 296u);
    TableStorage again(reopened);
    // Deleting rows that are already gone must answer zero and write nothing, not even a fresh
    // footer, so the whole file is compared.
    const std::string settled = file_bytes(path);
    auto repeat = delete_ids_on_disk(again, std::vector<uint64_t>{5, 70});
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(repeat.value(), 0u);
    EXPECT_EQ(file_bytes(path), settled);
  }
}

// The table is opened again for each delete, so every round starts from the footer the previous
// one left in the file.
TEST(DeletionVectors, RepeatedInPlaceDeletesKeepTheFileBounded) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_table(path, testing::make_rows(200, 4), 50, block_codec::kNone);
  const uint64_t original = sfs::file_size(path);
  uint64_t largest = 0;
  for (uint64_t id = 1; id <= 12; ++id) {
    TableStorage s(open_table(path));
    // Multiples of 13 from 13 to 156 are distinct and present, so each round takes exactly one row
    // and the header must read 200 - id.
    auto done = delete_ids_on_disk(s, std::vector<uint64_t>{id * 13});
    ASSERT_TRUE(done.ok());
    largest = std::max<uint64_t>(largest, sfs::file_size(path));
    EXPECT_EQ(open_table(path)->read_header()->row_count, 200 - id);
  }
  // The footer moves between two places; it never piles up.
  EXPECT_LT(largest, 2 * original);
}

TEST(DeletionVectors, CompressedFileTakesDeletesByItsGroupsWrittenAgain) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(200, 5);
  testing::write_table(path, rows, 64, block_codec::kLz4);
  const std::string before = file_bytes(path);
  TableStorage s(open_table(path));
  auto na = delete_ids_on_disk(s, std::vector<uint64_t>{3});
  // Not applicable is an answer of its own, not an error: the caller is expected to take another
  // road, and the file must be untouched so that it can.
  EXPECT_FALSE(na.applicable());
  EXPECT_EQ(file_bytes(path), before);

  // The fold's road for such a file: the groups holding the rows written
  // again past the end with their bits set; the first group's bytes stay.
  const FileFooter old_footer = footer_of(path);
  // With 64 rows to a group, id 3 is in group 0 and id 150 in group 2 (129..192). The unknown 9999
  // is left out of the answer, which lists the ids really taken.
  auto done = write_pending_deletes_into_groups(s.file_object(), std::vector<uint64_t>{3, 150, 9999});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value(), (std::vector<uint64_t>{3, 150}));
  RowMap model = testing::to_map(rows);
  model.erase(3);
  model.erase(150);
  EXPECT_EQ(testing::read_table(path), model);
  const FileFooter footer = footer_of(path);
  // Groups keep their number and order when they are written again; only the offsets of the
  // changed ones move.
  ASSERT_EQ(footer.row_groups.size(), old_footer.row_groups.size());
  EXPECT_EQ(footer.row_groups[1].offset, old_footer.row_groups[1].offset);  // ids 65..128: untouched
  EXPECT_NE(footer.row_groups[0].offset, old_footer.row_groups[0].offset);
  EXPECT_EQ(footer.row_groups[0].deleted_count, 1u);
  EXPECT_EQ(open_table(path)->read_header()->row_count, 198u);
  // Deleted again: nothing left to take, the file stays as it is.
  const std::string settled = file_bytes(path);
  auto again = write_pending_deletes_into_groups(s.file_object(), std::vector<uint64_t>{3});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().empty());
  EXPECT_EQ(file_bytes(path), settled);
}

TEST(DeletionVectors, SaveKeepsRowsTheFileAlreadyDeleted) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(100, 6);
  testing::write_table(path, rows, 40, block_codec::kNone);
  {
    TableStorage s(open_table(path));
    ASSERT_TRUE(delete_ids_on_disk(s, std::vector<uint64_t>{1, 2, 60}).ok());
  }
  // After an open the memory bitmap is all clear; it must not revive rows.
  auto t = open_table(path, Durability::Safe);
  std::vector<uint8_t> marked(bitmap_bytes(100), 0);
  // Bit 9 falls in byte 1 as bit 1, which is the value 2. Ids 1, 2 and 60 are left unmarked, so
  // the save has to combine this bitmap with the vectors in the file instead of replacing them.
  marked[9 / 8] |= 1u << (9 % 8);  // the file's row 9 has id 10
  t->write_rows(row_field::kDeleted).deleted() = marked;
  ASSERT_TRUE(save_deletion_vectors(*t).ok());
  // Under Safe durability the save must leave no sync of the table file outstanding when it
  // returns.
  EXPECT_EQ(t->needs_sync() & sync_bit::kTableFile, 0);
  RowMap model = testing::to_map(rows);
  for (uint64_t id : {1, 2, 10, 60}) model.erase(id);
  EXPECT_EQ(testing::read_table(path), model);
  EXPECT_EQ(open_table(path)->read_header()->row_count, 96u);
}

// Both bounds are inclusive, and a row whose x is missing never matches. The staged record must be
// gone by the time the call answers, so a plain read of the file already sees the deletes.
TEST(DeletePatches, RangeDeleteReachesTheFileBeforeAnswering) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(500, 7);
  testing::write_table(path, rows, 100, block_codec::kNone);
  TableStorage s(open_table(path));
  auto done = stage_delete_patch(s, "x", 100, 300);
  ASSERT_TRUE(done.ok());
  RowMap model;
  uint64_t matched = 0;
  for (const TestRow& r : rows) {
    if (r.x && *r.x >= 100 && *r.x <= 300) {
      ++matched;
    } else {
      model[r.id] = r;
    }
  }
  EXPECT_EQ(done.value(), matched);
  EXPECT_FALSE(has_staged_patch(path));
  EXPECT_EQ(testing::read_table(path), model);

  // Deleted counts, zone maps and the live count describe the deleted state.
  EXPECT_EQ(open_table(path)->read_header()->row_count, model.size());
  const FileFooter footer = footer_of(path);
  const size_t x = *footer.schema.column_index("x");
  for (size_t gi = 0; gi < footer.row_groups.size(); ++gi) {
    // Starts inverted so that the first live value replaces both ends. The bounds are worked out
    // again from the model, which means a zone map still covering a deleted extreme value fails
    // the test.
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

// Bounds are doubles while the column holds integers, so the lower one rounds up and the upper one
// down: 2.5..7.5 becomes 3..7. Reversed or NaN bounds match nothing, and -1e300, far below the
// int64 range, must act as no lower limit.
TEST(DeletePatches, IntegerColumnsTakeTheIntegersInsideTheBounds) {
  struct Case {
    double lo, hi;
    std::vector<uint64_t> deleted;
  };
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
    // Making a equal to the id lets the expected ids be read straight from the bounds.
    for (TestRow& r : rows) r.a = static_cast<int64_t>(r.id);
    testing::write_table(path, rows, 10, block_codec::kNone);
    const std::string before = file_bytes(path);
    TableStorage s(open_table(path));
    auto done = stage_delete_patch(s, "a", c.lo, c.hi);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done.value(), c.deleted.size());
    RowMap model = testing::to_map(rows);
    for (uint64_t id : c.deleted) model.erase(id);
    EXPECT_EQ(testing::read_table(path), model);
    // A range that matches no row must not rewrite even the footer.
    if (c.deleted.empty()) EXPECT_EQ(file_bytes(path), before);
    // Ten deletions occur just in the case 1..10, which empties the first group of ten.
    if (c.deleted.size() == 10) {
      const FileFooter footer = footer_of(path);
      EXPECT_EQ(footer.row_groups[0].deleted_count, 10u);
      for (const ZoneMapEntry& z : footer.zone_maps[0]) {
        // A minimum above the maximum is an empty interval, so no value can fall inside the zone
        // of a group with no live rows.
        if (z.column == 0) EXPECT_TRUE(z.min == 1 && z.max == 0);
      }
    }
  }
}

// Three refusals: a compressed file, a string column and a column that does not exist. None may
// leave a record behind, since the next open would try to apply it.
TEST(DeletePatches, LayoutsItCannotReadAreNotApplicable) {
  ScratchDir dir;
  const std::string plain = (dir / "plain.zarn").string();
  const std::string packed = (dir / "packed.zarn").string();
  testing::write_table(plain, testing::make_rows(50, 9), 20, block_codec::kNone);
  testing::write_table(packed, testing::make_rows(50, 9), 20, block_codec::kZstd);
  const std::string before = file_bytes(packed);
  TableStorage packed_table(open_table(packed));
  TableStorage plain_table(open_table(plain));
  EXPECT_FALSE(stage_delete_patch(packed_table, "x", 0, 1000).applicable());
  EXPECT_EQ(file_bytes(packed), before);
  EXPECT_FALSE(stage_delete_patch(plain_table, "s", 0, 1000).applicable());
  EXPECT_FALSE(stage_delete_patch(plain_table, "missing", 0, 1000).applicable());
  EXPECT_FALSE(has_staged_patch(packed) || has_staged_patch(plain));
}

// A record for a file of 40 rows in groups of 20 that deletes id 21.
DeletePatch patch_deleting_id_21(const std::string& path) {
  FileFooter footer = footer_of(path);
  // Group 1 holds ids 21..40. The count in the footer and the bit set in the vector below have to
  // agree, as the record replaces both.
  footer.row_groups[1].deleted_count = 1;
  DeletePatch record;
  // Ties the record to the file as it is now, so it must be taken after the table is written and
  // before anything changes it.
  record.identity = *file_identity(path);
  std::vector<uint8_t> dv(bitmap_bytes(20), 0);
  dv[0] = 1;  // the group's first row
  // Names the group by index and carries the absolute file offset of its vector, so applying it is
  // a plain overwrite. Twenty rows need three bytes.
  record.vectors.push_back({1, deletion_vector_offset(footer.row_groups[1], false), dv});
  record.footer_offset = open_table(path)->footer_offset();
  record.footer = *footer.encode();
  return record;
}

TEST(DeletePatches, ReplayAppliesARecordOnlyToTheFileItWasMadeFor) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  const auto rows = testing::make_rows(40, 10);
  testing::write_table(path, rows, 20, block_codec::kNone);
  const DeletePatch record = patch_deleting_id_21(path);
  // Encoding, decoding and encoding again must give the same bytes, which shows that no field is
  // lost on the way.
  ASSERT_EQ(DeletePatch::decode(record.encode())->encode(), record.encode());

  DeletePatch stale = record;
  stale.identity.length += 1;  // made for another version of the file
  const std::string before = file_bytes(path);
  stage_patch_record(path, stale);
  // A record that does not match is dropped and still answers ok; the caller cannot tell from the
  // status whether anything was applied.
  ASSERT_TRUE(replay_pending_patches(path).ok());
  EXPECT_FALSE(has_staged_patch(path));
  EXPECT_EQ(file_bytes(path), before);

  stage_patch_record(path, record);
  ASSERT_TRUE(open_table(path) != nullptr);  // the open applies it
  EXPECT_FALSE(has_staged_patch(path));
  RowMap model = testing::to_map(rows);
  model.erase(21);
  EXPECT_EQ(testing::read_table(path), model);
  EXPECT_EQ(open_table(path)->read_header()->row_count, 39u);

  stage_patch_record(path, record);
  // Removes the record without applying it, and works on the directory rather than on one table.
  discard_staged_patches_under(dir.path());
  EXPECT_FALSE(has_staged_patch(path));
}

// The replay rewrites bytes that readers in other processes may be reading:
// while one holds the table's shared lock the record stays staged.
TEST(DeletePatches, ReplayWaitsForReadersOfOtherProcesses) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_table(path, testing::make_rows(40, 10), 20, block_codec::kNone);
  const DeletePatch record = patch_deleting_id_21(path);
  // Created before the child is spawned so that both processes share them.
  testing::Signal locked, release;
  const pid_t reader = testing::spawn_child([&] {
    auto lock = lock_table_file(path, false);
    if (!lock.ok()) return 1;
    locked.send();
    release.wait();
    return 0;
  });
  // The lock must be held before the record is staged and replayed; otherwise the replay could win
  // the race and apply it.
  locked.wait();
  stage_patch_record(path, record);
  // Taken as raw bytes, because opening the table would itself attempt the replay.
  const std::string before = file_bytes(path);
  // Finding the lock taken is not an error: the replay answers ok and leaves the record for a
  // later attempt.
  ASSERT_TRUE(replay_pending_patches(path).ok());
  EXPECT_TRUE(has_staged_patch(path));
  EXPECT_EQ(file_bytes(path), before);
  release.send();
  // Once the child has exited its lock is gone, so the next replay is certain to get through.
  ASSERT_EQ(testing::wait_child(reader), 0);
  ASSERT_TRUE(replay_pending_patches(path).ok());
  EXPECT_FALSE(has_staged_patch(path));
  EXPECT_FALSE(testing::read_table(path).contains(21));
}

// One delete of the mixed workload, run the way the SQL DELETE executor
// runs it: the range path first, the in-place path next, and otherwise soft
// deletes committed afterwards. Answers the ids it deletes.
struct Workload {
  // Also drawn from by the tests to decide when to reopen, so one seed fixes the whole sequence of
  // operations and reopens.
  std::mt19937 rng;
  // The rows expected to be live. It shrinks only after an operation has succeeded.
  RowMap model;

  std::vector<uint64_t> pick_ids() {
    std::vector<uint64_t> ids;
    // Reaches three past the highest live id, so with 400 as the highest the draws run over
    // 1..403. Duplicates, ids already deleted and ids never used all turn up; an empty model keeps
    // the divisor at 1.
    const uint64_t top = model.empty() ? 1 : model.rbegin()->first + 3;
    for (int k = 0; k < 4; ++k) ids.push_back(1 + rng() % top);
    return ids;
  }

  // The op about to run and the ids it deletes.
  struct Op {
    // 0 is a range delete, 1 tries the in-place path, 2 goes straight to soft deletes, 3 rewrites
    // the file and 4 deletes through the delta store.
    int kind = 0;
    double lo = 0, hi = 0;
    std::vector<uint64_t> ids;
  };
  Op next() {
    Op op;
    op.kind = static_cast<int>(rng() % 5);
    if (op.kind == 0) {
      op.lo = rng() % 1000;
      op.hi = op.lo + rng() % 120;
      // The ids a range should hit are worked out from the model before it runs, which gives run()
      // a count to check and the kill test a list to announce.
      for (const auto& [id, r] : model) {
        if (r.x && *r.x >= op.lo && *r.x <= op.hi) op.ids.push_back(id);
      }
    } else if (op.kind != 3) {
      op.ids = pick_ids();
    }
    return op;
  }

  // Each storage call has three outcomes: an error ends the run, a success finishes the delete,
  // and not applicable falls through to the next road.
  Status run(std::shared_ptr<TableStorage>& s, const Op& op) {
    OnDemandStorage& t = s->file_object();
    std::vector<uint64_t> ids = op.ids;
    if (op.kind == 0) {
      auto done = stage_delete_patch(*s, "x", op.lo, op.hi);
      if (done.is_error()) return done.error();
      if (done.ok() && done.value() != op.ids.size()) return other_error("range deleted {}", done.value());
      // Clearing ids keeps the later branches from deleting the same rows again. When the range
      // path does not apply, they stay set and the by-id roads take them.
      if (done.ok()) ids.clear();
    }
    if (op.kind == 4) {
      t.edit_delta_store()->delete_rows(ids);
      ZARN_TRY(save_delta_store(t));
    } else if (op.kind == 3) {
      ZARN_TRY(rewrite_streaming(t, false));
    } else if (!ids.empty()) {
      // Kind 2 pretends the in-place path does not apply, so uncompressed files also go through
      // the soft delete and its fold.
      auto done = op.kind == 2 ? FastPath<uint64_t>(not_applicable) : delete_ids_on_disk(*s, ids);
      if (done.is_error()) return done.error();
      if (!done.applicable()) {
        // The executors' road, then a flush's fold of what it left pending
        // (a compressed file's groups written again).
        const std::vector<int64_t> signed_ids(ids.begin(), ids.end());
        ZARN_TRY(delete_table_rows(*s, signed_ids));
        ZARN_TRY(fold_pending_deletes(*s));
      }
    }
    // Uses op.ids, since the local copy may have been cleared. An early return above leaves the
    // model unchanged.
    for (uint64_t id : op.ids) model.erase(id);
    return ok_status();
  }
};

// Compares after every step rather than at the end, so a mismatch is reported with the operation
// that caused it.
TEST(DeleteModel, EveryMixOfDeletesReadsLikeTheModel) {
  for (uint8_t codec : {block_codec::kNone, block_codec::kLz4}) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto rows = testing::make_rows(400, 20);
    testing::write_table(path, rows, 50, codec);
    Workload w{std::mt19937(1234 + codec), testing::to_map(rows)};
    auto s = std::make_shared<TableStorage>(open_table(path));
    for (int step = 0; step < 40; ++step) {
      const auto op = w.next();
      const Status done = w.run(s, op);
      ASSERT_TRUE(done.ok()) << "step " << step << " op " << op.kind << ": " << done.error().message;
      ASSERT_EQ(testing::read_table(path), w.model) << "step " << step << " op " << op.kind;
      // The executor drops the table object after most deletes.
      if (w.rng() % 2 == 0) s = std::make_shared<TableStorage>(open_table(path));
    }
    // Guards against a run that passes merely because nothing was ever deleted.
    EXPECT_LT(w.model.size(), rows.size());
  }
}

// Child to parent: the ids of the delete about to run, then its
// acknowledgement once it has answered.
void send_ids(int fd, uint8_t kind, const std::vector<uint64_t>& ids) {
  const uint32_t n = static_cast<uint32_t>(ids.size());
  std::string msg(1, static_cast<char>(kind));
  msg.append(reinterpret_cast<const char*>(&n), 4);
  msg.append(reinterpret_cast<const char*>(ids.data()), 8 * ids.size());
  (void)!::write(fd, msg.data(), msg.size());
}

// A pipe may hand over fewer bytes than asked for, so it reads until n are in. End of file or an
// error gives false, possibly with part of the buffer filled; n = 0 succeeds without reading.
bool read_exact(int fd, void* p, size_t n) {
  auto* out = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// What the child has acknowledged must survive SIGKILL, and what it never announced must be
// intact. The child therefore opens with Safe durability, and each round starts from a new file,
// with compression on in odd rounds.
TEST(DeleteModel, KilledWritersLoseNoAcknowledgedDeleteAndReviveNoRow) {
  std::mt19937 rng(77);
  for (int round = 0; round < 6; ++round) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    const auto rows = testing::make_rows(300, 30 + round);
    testing::write_table(path, rows, 40, round % 2 ? block_codec::kLz4 : block_codec::kNone);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const uint32_t seed = rng();
    const pid_t child = testing::spawn_child([&] {
      ::close(pipe_fds[0]);
      Workload w{std::mt19937(seed), testing::to_map(rows)};
      auto t = OnDemandStorage::open(path, Durability::Safe);
      if (!t.ok()) return 2;
      auto s = std::make_shared<TableStorage>(*t);
      for (;;) {
        const auto op = w.next();
        // The announcement has to leave before the delete starts. If the kill came in between
        // without it, the parent would take the missing rows for damage.
        send_ids(pipe_fds[1], 1, op.ids);
        if (!w.run(s, op).ok()) return 3;
        send_ids(pipe_fds[1], 2, {});
        if (w.rng() % 2 == 0) {
          auto reopened = OnDemandStorage::open(path, Durability::Safe);
          if (!reopened.ok()) return 4;
          s = std::make_shared<TableStorage>(*reopened);
        }
      }
    });
    ::close(pipe_fds[1]);
    // in_flight is the delete announced but not yet answered. Its rows may be present or gone
    // after the kill, so they are left out of both checks.
    std::set<uint64_t> acknowledged, in_flight;
    // Between two and nine acknowledgements, so the kill comes at a different depth from round to
    // round.
    const int acks_wanted = 2 + static_cast<int>(rng() % 8);
    for (int acks = 0; acks < acks_wanted;) {
      uint8_t kind = 0;
      uint32_t n = 0;
      ASSERT_TRUE(read_exact(pipe_fds[0], &kind, 1) && read_exact(pipe_fds[0], &n, 4)) << "the writer stopped";
      std::vector<uint64_t> ids(n);
      // An acknowledgement carries no ids, so this asks for zero bytes and returns at once.
      ASSERT_TRUE(read_exact(pipe_fds[0], ids.data(), 8 * n));
      if (kind == 1) {
        in_flight = {ids.begin(), ids.end()};
      } else {
        acknowledged.insert(in_flight.begin(), in_flight.end());
        in_flight.clear();
        ++acks;
      }
    }
    // Let the next delete get some way before the kill.
    for (volatile uint32_t spin = rng() % 400000; spin > 0; --spin) {
    }
    ::kill(child, SIGKILL);
    testing::wait_child(child);
    // A message of the delete under way may still wait in the pipe.
    uint8_t kind = 0;
    uint32_t n = 0;
    // The child does not wait for the parent, so it may be further on than the messages read so
    // far. An announcement left unread would make its deleted rows look damaged. The loop ends at
    // end of file, which comes because the parent has closed its own write end and the child is
    // dead.
    while (read_exact(pipe_fds[0], &kind, 1) && read_exact(pipe_fds[0], &n, 4)) {
      std::vector<uint64_t> ids(n);
      if (!read_exact(pipe_fds[0], ids.data(), 8 * n)) break;
      if (kind == 1) in_flight = {ids.begin(), ids.end()};
      if (kind == 2) {
        acknowledged.insert(in_flight.begin(), in_flight.end());
        in_flight.clear();
      }
    }
    ::close(pipe_fds[0]);

    // This open comes first so that a patch record left staged by the kill is applied before the
    // rows are read.
    ASSERT_TRUE(open_table(path, Durability::Safe) != nullptr) << "round " << round;
    const RowMap now = testing::read_table(path);
    for (const TestRow& r : rows) {
      auto it = now.find(r.id);
      if (acknowledged.contains(r.id)) {
        EXPECT_TRUE(it == now.end()) << "round " << round << ": acknowledged delete of " << r.id << " lost";
      } else if (!in_flight.contains(r.id)) {
        // Compares the whole row, so a value torn by a half-finished write is caught as well as a
        // missing row.
        EXPECT_TRUE(it != now.end() && it->second == r) << "round " << round << ": row " << r.id << " damaged";
      }
    }
    EXPECT_EQ(now.size() + acknowledged.size() <= rows.size(), true);
  }
}

}  // namespace
}  // namespace zarn::storage
