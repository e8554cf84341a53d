// The record that makes an in-place delete whole across a crash: a kill at
// every step of the write, records of the earlier layout, retired records.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/format/header.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_storage.h"
#include "support/child_process.h"
#include "support/le_bytes.h"
#include "support/scratch_dir.h"
#include "support/table_rows.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::RowMap;
using testing::ScratchDir;

constexpr uint64_t kRows = 200;

std::string bytes_of(const std::string& path) { return *fs::read_file(path); }

void put_bytes(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(fs::write_file_atomic(path, bytes, false).ok());
}

bool delete_ids(const std::string& path, std::vector<uint64_t> ids) {
  auto t = OnDemandStorage::open(path, Durability::Safe);
  if (!t.ok()) return false;
  TableStorage s(*t);
  auto done = delete_ids_on_disk(s, ids);
  return done.ok() && !done.is_error();
}

// The rows after opening the table again (which finishes an interrupted
// delete).
RowMap rows_after_open(const std::string& path) {
  auto t = OnDemandStorage::open(path, Durability::Safe);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return testing::read_table(path);
}

TEST(DeletionRedo, AKillAtAnyStepOfADeleteLeavesItWholeOrAbsent) {
  const auto rows = testing::make_rows(kRows, 5);
  const RowMap all = testing::to_map(rows);
  RowMap without = all;
  for (uint64_t id : {7, 77, 150}) without.erase(id);
  int killed = 0, finished_by_open = 0;
  // Without a record file (the first delete) and with a retired record of
  // an earlier delete (the record written over it).
  for (bool earlier : {false, true}) {
    for (fs::FaultOp op : {fs::FaultOp::Write, fs::FaultOp::Sync, fs::FaultOp::Truncate}) {
      bool finished = false;
      for (uint64_t step = 0; !finished && step < 32; ++step) {
        ScratchDir dir;
        const std::string path = (dir / "t.zarn").string();
        testing::write_table(path, rows, 50, block_codec::kNone);
        RowMap before = all, after = without;
        if (earlier) {
          ASSERT_TRUE(delete_ids(path, {3}));
          ASSERT_TRUE(sfs::exists(deletion_redo_path(path)));
          ASSERT_FALSE(has_interrupted_deletion(path));
          before.erase(3);
          after.erase(3);
        }
        const pid_t child = testing::spawn_child([&] {
          auto t = OnDemandStorage::open(path, Durability::Safe);
          if (!t.ok()) return 2;
          TableStorage s(*t);
          fs::arm_fault(op, step, fs::FaultKind::Kill);
          auto done = delete_ids_on_disk(s, std::vector<uint64_t>{7, 77, 150});
          return done.ok() && !done.is_error() && done.value() == 3 ? 0 : 3;
        });
        const int code = testing::wait_child(child);
        ASSERT_NE(code, 2);
        ASSERT_NE(code, 3);
        finished = code == 0;
        const RowMap now = rows_after_open(path);
        EXPECT_TRUE(now == before || now == after) << "earlier " << earlier << " op " << int(op) << " step " << step;
        if (finished) EXPECT_EQ(now, after);
        killed += !finished;
        finished_by_open += !finished && now == after;
        EXPECT_FALSE(has_interrupted_deletion(path));
        // The table takes further deletes after the recovery.
        ASSERT_TRUE(delete_ids(path, {100}));
        auto less = now;
        less.erase(100);
        EXPECT_EQ(testing::read_table(path), less);
      }
      EXPECT_TRUE(finished) << "earlier " << earlier << " op " << int(op);
    }
  }
  // Kills before the record and after it both happened.
  EXPECT_GT(killed, finished_by_open);
  EXPECT_GT(finished_by_open, 0);
}

// A record in the layout written before records kept their file's length:
// "ZRNR", both headers, the length, the writes, a CRC, nothing after.
std::string old_layout_record(const std::string& before, const std::string& after) {
  testing::LeBytes r;
  r.raw("ZRNR").raw(before.substr(0, kHeaderSize)).raw(after.substr(0, kHeaderSize));
  r.u64(after.size()).u64(1).u64(kHeaderSize).u64(after.size() - kHeaderSize).raw(after.substr(kHeaderSize));
  r.u32(crc32_of(r.b));
  return std::string(r.b.begin(), r.b.end());
}

TEST(DeletionRedo, RecordsOfTheEarlierLayoutAreFinishedAtOpen) {
  struct Case {
    const char* name;
    bool file_after;  // the table file already holds the delete
    bool damaged;     // the record fails its CRC
    bool expect_deleted;
  };
  for (const Case& c : {Case{"before the write", false, false, true}, Case{"after the write", true, false, true},
                        Case{"cut short", false, true, false}}) {
    ScratchDir dir;
    const std::string path = (dir / "t.zarn").string();
    testing::write_table(path, testing::make_rows(kRows, 6), 50, block_codec::kNone);
    const std::string before = bytes_of(path);
    const RowMap all = testing::read_table(path);
    ASSERT_TRUE(delete_ids(path, {9, 120}));
    const std::string after = bytes_of(path);
    const RowMap deleted = testing::read_table(path);
    ASSERT_NE(before, after);

    std::string record = old_layout_record(before, after);
    if (c.damaged) record.resize(record.size() - 40);
    sfs::remove(deletion_redo_path(path));
    put_bytes(deletion_redo_path(path), record);
    put_bytes(path, c.file_after ? after : before);
    ASSERT_TRUE(has_interrupted_deletion(path)) << c.name;

    EXPECT_EQ(rows_after_open(path), c.expect_deleted ? deleted : all) << c.name;
    if (c.expect_deleted) EXPECT_EQ(bytes_of(path), after) << c.name;
    EXPECT_FALSE(sfs::exists(deletion_redo_path(path))) << c.name;
  }
}

TEST(DeletionRedo, ARetiredRecordIsNeverAppliedAndTheFileKeepsItsLength) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_table(path, testing::make_rows(kRows, 8), 50, block_codec::kNone);
  const std::string before = bytes_of(path);
  const RowMap all = testing::read_table(path);
  ASSERT_TRUE(delete_ids(path, {11}));
  const std::string redo = deletion_redo_path(path);
  const uint64_t length = sfs::file_size(redo);
  EXPECT_GT(length, 0u);
  for (uint64_t id : {12, 13, 14}) {
    ASSERT_TRUE(delete_ids(path, {id}));
    EXPECT_EQ(sfs::file_size(redo), length);
    EXPECT_FALSE(has_interrupted_deletion(path));
  }
  // The last record names the header before its delete; put back, that
  // file must stay as it is, since the record was retired.
  const std::string record = bytes_of(redo);
  ASSERT_EQ(record.substr(0, 4), "ZRN0");
  put_bytes(path, before);
  EXPECT_EQ(rows_after_open(path), all);
  // A record file of zeros (grown by a write that never reached the disk)
  // holds no record either.
  put_bytes(redo, std::string(length, '\0'));
  EXPECT_FALSE(has_interrupted_deletion(path));
  EXPECT_EQ(rows_after_open(path), all);
}

}  // namespace
}  // namespace zarn::storage
