#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <zlib.h>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "storage/file/log/row_log.h"
#include "storage/file/open/row_log_recovery.h"
#include "storage/file/log/wal_recovery.h"
#include "support/child_process.h"
#include "support/le_bytes.h"
#include "support/scratch_dir.h"
#include "support/table_files.h"
#include "support/table_rows.h"
#include "storage/durability/table_lock.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/table/table_storage.h"
#include "txn/manager.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::LeBytes;
using testing::ScratchDir;

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the records to the log (created when missing) and answers the
// offset at which each of them begins.
std::vector<uint64_t> write_wal(const std::string& log, const std::vector<WalRecord>& records) {
  {
    auto wal = create_wal_file(log, 1);
    EXPECT_TRUE(wal.ok()) << wal.error().message;
    for (const WalRecord& r : records) EXPECT_TRUE((*wal)->encode_change_record(r).ok());
    EXPECT_TRUE((*wal)->flush().ok());
  }
  auto contents = read_wal_header(log);
  EXPECT_TRUE(contents.ok());
  std::vector<uint64_t> offsets;
  for (const auto& [offset, r] : decode_wal_contents(*contents).records) offsets.push_back(offset);
  return offsets;
}

// A row the pending-row log carries as it is (the float column given).
WalRow row_of(int64_t a, std::string name) {
  return WalRow{{"a", FieldValue::integer(a)},
                {"name", FieldValue::string(std::move(name))},
                {"x", FieldValue::real(static_cast<double>(a) + 0.5)}};
}

WalUpdate update_of(uint64_t row, uint64_t txn, int64_t a) {
  return WalUpdate{row, txn, {{"a", data::Value::int64(a)}}};
}

std::vector<uint64_t> updated_rows(const WalReplay& r) {
  std::vector<uint64_t> out;
  for (const auto& [id, values] : r.updates) out.push_back(id);
  return out;
}

TEST(WalRecovery, ReplayIsNeededOnlyForALogPastItsMarker) {
  ScratchDir dir;
  const std::string log = (dir / "t.zarn.wal").string();
  write_wal(log, {});
  EXPECT_FALSE(*wal_needs_replay(log));  // the header alone
  write_wal(log, {WalMarker{7}});
  const uint64_t length = sfs::file_size(log);
  EXPECT_TRUE(*wal_needs_replay(log));  // no marker

  struct Case {
    std::vector<uint8_t> marker;
    bool needs_replay;
  };
  const Case cases[] = {
      {LeBytes().u64(length).b, false},
      {LeBytes().u64(length + 1).b, true},
      {LeBytes().u64(23).b, true},
      {std::vector<uint8_t>(7, 0), true},
      {LeBytes().u64(length).u8(0).b, true},
  };
  for (const Case& c : cases) {
    write_bytes(log + ".meta", c.marker);
    EXPECT_EQ(*wal_needs_replay(log), c.needs_replay) << c.marker.size();
  }
  EXPECT_FALSE(wal_needs_replay((dir / "missing.wal").string()).ok());
}

// One log with the cases the replay tells apart; the table file holds the
// rows below id 7.
std::vector<WalRecord> mixed_log(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4) {
  return {
      WalInsert{3, 0, row_of(3, "stored")},                        // 0: already in the file
      WalBatchInsert{5, {row_of(5, "a"), row_of(6, "b"), row_of(7, "c")}},  // 1: reaches past the file
      WalBegin{t1},                                                // 2
      WalInsert{8, t1, row_of(8, "never committed")},              // 3
      WalDelete{2, 0},                                             // 4: stored row, outside a transaction
      WalBegin{t2},                                                // 5
      WalDelete{4, t2},                                            // 6
      WalUpdate(update_of(1, t2, 10)),                             // 7
      WalBegin{t3},                                                // 8
      WalUpdate(update_of(2, t3, 20)),                             // 9
      WalCommit{t3},                                               // 10
      WalCommit{t2},                                               // 11
      WalUpdate(update_of(6, 0, 60)),                              // 12: no transaction
      WalUpdate(update_of(5, t4, 50)),                             // 13: no begin
      WalCommit{t4},                                               // 14
      WalDelete{9, 0},                                             // 15: not a stored row
  };
}

TEST(WalRecovery, ReplaySortsTheLog) {
  ScratchDir dir;
  const std::string log = (dir / "t.zarn.wal").string();
  write_wal(log, mixed_log(101, 102, 103, 104));
  auto r = replay_wal(log, 7);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->uncommitted_ids, (std::unordered_set<uint64_t>{8}));
  EXPECT_EQ(r->deleted_ids, (std::vector<uint64_t>{4}));
  EXPECT_EQ(updated_rows(*r), (std::vector<uint64_t>{1, 2}));  // log order, not commit order
  EXPECT_EQ(r->next_id, 8u);
  std::vector<WalRecord> all = mixed_log(101, 102, 103, 104);
  std::vector<WalRecord> kept;
  for (size_t i : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) kept.push_back(all[i]);
  EXPECT_EQ(r->kept, kept);
}

TEST(WalRecovery, ATransactionStillRunningKeepsItsUpdatesAndDeletesOut) {
  ScratchDir dir;
  const std::string log = (dir / "t.zarn.wal").string();
  write_wal(log, mixed_log(201, 202, 203, 204));
  txn::insert_active_transaction(202);
  txn::insert_active_transaction(201);
  auto r = replay_wal(log, 7);
  txn::remove_active_transaction(202);
  txn::remove_active_transaction(201);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->uncommitted_ids.empty());
  EXPECT_TRUE(r->deleted_ids.empty());
  EXPECT_EQ(updated_rows(*r), (std::vector<uint64_t>{2}));
  EXPECT_EQ(r->kept.size(), 13u);
}

TEST(WalRecovery, UpdatesBeforeTheMarkerAreNotReplayed) {
  ScratchDir dir;
  const std::string log = (dir / "t.zarn.wal").string();
  std::vector<uint64_t> at = write_wal(log, mixed_log(301, 302, 303, 304));
  struct Case {
    uint64_t marker;
    std::vector<uint64_t> rows;
  };
  const Case cases[] = {
      {at[8], {2}},         // after the update of row 1
      {at[8] + 1, {1, 2}},  // inside a record: the whole log counts
      {at[15], {}},
  };
  for (const Case& c : cases) {
    write_bytes(log + ".meta", LeBytes().u64(c.marker).b);
    auto r = replay_wal(log, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(updated_rows(*r), c.rows) << c.marker;
    // With every row past the file, every committed insert is kept.
    EXPECT_EQ(r->next_id, 8u);
  }
  auto none = replay_wal(log, 100);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->next_id, 100u);
}

TEST(WalRecovery, ATornLastRecordEndsTheLog) {
  ScratchDir dir;
  const std::string log = (dir / "t.zarn.wal").string();
  write_wal(log, {WalInsert{1, 0, row_of(1, "x")}, WalInsert{2, 0, row_of(2, "y")}});
  sfs::resize_file(log, sfs::file_size(log) - 3);
  auto r = replay_wal(log, 1);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->kept.size(), 1u);
  write_bytes(log, LeBytes().raw("not a log at all, not at all").b);
  EXPECT_FALSE(replay_wal(log, 1).ok());
}

// Rows of a batch the table file already holds are not decoded: a batch
// there whose rows no longer parse (its checksum intact) leaves the replay of
// the records after it as it was.
TEST(WalRecovery, BatchesTheTableFileHoldsAreNotDecoded) {
  ScratchDir dir;
  const std::string log = (dir / "t.zarn.wal").string();
  write_wal(log, {WalBatchInsert{1, {row_of(1, "a"), row_of(2, "b")}}});
  std::string bad;
  ASSERT_TRUE(encode_wal_record(WalBatchInsert{3, {row_of(3, "c"), row_of(4, "d")}}, 0, false, bad).ok());
  bad.resize(bad.size() - 5);  // the last row cut short...
  const uint32_t payload = static_cast<uint32_t>(bad.size() - 13);
  bad.replace(9, 4, reinterpret_cast<const char*>(&payload), 4);  // ...within a frame that says so
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bad.data()), bad.size()));
  bad.append(reinterpret_cast<const char*>(&crc), 4);
  std::ofstream(log, std::ios::binary | std::ios::app).write(bad.data(), static_cast<std::streamsize>(bad.size()));
  const WalRecord past{WalBatchInsert{5, {row_of(5, "e")}}};
  std::string good;
  ASSERT_TRUE(encode_wal_record(past, 0, true, good).ok());
  std::ofstream(log, std::ios::binary | std::ios::app).write(good.data(), static_cast<std::streamsize>(good.size()));

  auto r = replay_wal(log, 5);  // the file holds rows 1 to 4
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->kept, std::vector<WalRecord>{past});
  EXPECT_EQ(r->next_id, 6u);
  // Where the damaged batch's rows are not in the file, the replay ends there.
  auto early = replay_wal(log, 3);
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(early->kept.empty());
  EXPECT_EQ(early->next_id, 3u);
}

TableSchema replay_schema() {
  TableSchema s;
  s.add_column("a", type_code::kInt64);
  s.add_column("name", type_code::kString);
  s.add_column("x", type_code::kFloat64);
  s.add_column("blob", type_code::kBinary);
  return s;
}

struct Table {
  ScratchDir dir;
  std::string path = (dir / "t.zarn").string();
  Table() { EXPECT_TRUE(OnDemandStorage::create(path, replay_schema(), Durability::Fast).ok()); }

  std::shared_ptr<OnDemandStorage> open() {
    auto t = OnDemandStorage::open(path, Durability::Safe);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t.ok() ? *t : nullptr;
  }
  std::vector<uint64_t> logged_ids() {
    auto rows = load_delta_file(path);
    EXPECT_TRUE(rows.ok());
    return rows.ok() && rows->has_value() ? (*rows)->ids : std::vector<uint64_t>{};
  }
  void log_rows(std::vector<uint64_t> ids) {
    auto t = OnDemandStorage::open(path, Durability::Fast);
    ASSERT_TRUE(t.ok());
    PendingColumns c;
    c.ints["a"] = std::vector<int64_t>(ids.begin(), ids.end());
    ASSERT_TRUE(DeltaFile::append(**t, ids, c).ok());
  }
};

TEST(PendingRecovery, LoggedInsertsReachThePendingLogOnce) {
  Table table;
  // The blob column may be left out: a record without it reads NULL there.
  write_wal(wal_path(table.path), {WalBatchInsert{1, {row_of(1, "one"), row_of(2, "two")}},
                                   WalInsert{3, 0, row_of(3, "three")}});
  auto t = table.open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->next_id(), 4u);
  auto rows = load_delta_file(table.path);
  ASSERT_TRUE(rows.ok() && rows->has_value());
  EXPECT_EQ((*rows)->ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ((*rows)->columns.at("a"), ColumnData(ColumnData::Int64{{1, 2, 3}}));
  EXPECT_EQ((*rows)->columns.at("x"), ColumnData(ColumnData::Float64{{1.5, 2.5, 3.5}}));
  EXPECT_FALSE((*rows)->columns.contains("blob"));
  EXPECT_EQ(*delta_meta_max_id(delta_file_path(table.path)), 3u);
  EXPECT_EQ(sfs::file_size(wal_path(table.path) + ".meta"), 8u);
  t.reset();

  // The marker says the log was applied: nothing is replayed twice, and the
  // writer reopened the log unchanged.
  EXPECT_FALSE(*wal_needs_replay(wal_path(table.path)));
  ASSERT_TRUE(table.open());
  EXPECT_EQ(table.logged_ids(), (std::vector<uint64_t>{1, 2, 3}));
}

// A whole rewrite starts the log anew, and a writer killed after logging its
// next rows but before storing them leaves a log that may have grown to the
// very length the old log's marker gives. The rows are still replayed: left
// out, the next id handed out would be theirs, and the log's later replays
// would bring the rest of them back beside the row that took it.
TEST(PendingRecovery, ALogStartedAnewIsReplayedWhateverLengthTheOldMarkerGave) {
  Table table;
  const std::string log = wal_path(table.path);
  write_wal(log, {WalBatchInsert{1, {row_of(1, "a"), row_of(2, "b")}}});
  ASSERT_TRUE(table.open());  // replays the log and marks its length
  const uint64_t applied = sfs::file_size(log);
  {
    auto fresh = recreate_wal_file(log, 3);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    ASSERT_TRUE((*fresh)->encode_change_record(WalBatchInsert{3, {row_of(3, "c"), row_of(4, "d")}}).ok());
    ASSERT_TRUE((*fresh)->sync().ok());
  }
  ASSERT_EQ(sfs::file_size(log), applied);
  EXPECT_TRUE(*wal_needs_replay(log));
  auto t = table.open();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->next_id(), 5u);
  EXPECT_EQ(table.logged_ids(), (std::vector<uint64_t>{1, 2, 3, 4}));
}

// The pending-row log holds no NULLs and converts nothing: logged rows with
// a NULL or missing value, a value the insert converted, bytes or a new
// column are stored the way a save stores them, in the table file, with
// every value as the insert stored it.
TEST(PendingRecovery, ReplayedRowsKeepTheirNullsAndConvertedValues) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  ASSERT_TRUE(OnDemandStorage::create(path, testing::test_schema(), Durability::Fast).ok());
  auto row = [](int64_t a, std::optional<FieldValue> x, std::string s) {
    WalRow r{{"a", FieldValue::integer(a)}, {"s", FieldValue::string(std::move(s))}};
    if (x) r["x"] = *x;
    return r;
  };
  write_wal(wal_path(path), {WalBatchInsert{1, {row(1, FieldValue::real(1.5), "one"), row(2, std::nullopt, "two"),
                                                row(3, FieldValue::integer(5), "three")}},
                             WalInsert{5, 0, row(5, FieldValue::null(), "five")},
                             WalInsert{4, 0, row(4, FieldValue::real(4.25), "four")}});
  const testing::RowMap expected{{1, {1, 1, 1.5, "one"}},
                                 {2, {2, 2, std::nullopt, "two"}},
                                 {3, {3, 3, 5.0, "three"}},
                                 {4, {4, 4, 4.25, "four"}},
                                 {5, {5, 5, std::nullopt, "five"}}};
  for (int open = 0; open < 2; ++open) {
    auto t = OnDemandStorage::open(path, Durability::Safe);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ((*t)->next_id(), 6u);
    t->reset();
    EXPECT_EQ(testing::read_table(path), expected) << "open " << open;
    EXPECT_FALSE(*wal_needs_replay(wal_path(path)));
  }
  EXPECT_TRUE(load_delta_file(path)->has_value() == false || (*load_delta_file(path))->ids.empty());
}

// A process killed at any write of that replay leaves the rows for the next
// open to store, once.
TEST(PendingRecovery, AKillDuringTheReplayOfRowsWithNullsLosesAndRepeatsNothing) {
  for (Durability durability : {Durability::Fast, Durability::Safe}) {
    bool finished = false;
    for (uint64_t step = 0; !finished && step < 64; ++step) {
      ScratchDir dir;
      const std::string path = (dir / "t.zarn").string();
      ASSERT_TRUE(OnDemandStorage::create(path, testing::test_schema(), Durability::Fast).ok());
      write_wal(wal_path(path), {WalBatchInsert{1, {WalRow{{"a", FieldValue::integer(7)}},
                                                    WalRow{{"a", FieldValue::integer(8)},
                                                           {"x", FieldValue::real(0.5)},
                                                           {"s", FieldValue::string("b")}}}}});
      const pid_t child = testing::spawn_child([&] {
        fs::arm_fault(fs::FaultOp::Write, step, fs::FaultKind::Kill);
        auto t = OnDemandStorage::open(path, durability);
        fs::disarm_faults();
        return t.ok() ? 0 : 3;
      });
      const int code = testing::wait_child(child);
      ASSERT_NE(code, 3) << "step " << step;
      finished = code == 0;
      auto t = OnDemandStorage::open(path, Durability::Safe);
      ASSERT_TRUE(t.ok()) << t.error().message;
      t->reset();
      const testing::RowMap expected{{1, {1, 7, std::nullopt, ""}}, {2, {2, 8, 0.5, "b"}}};
      EXPECT_EQ(testing::read_table(path), expected) << "step " << step;
    }
    EXPECT_TRUE(finished);
  }
}

TEST(PendingRecovery, RowsAlreadyLoggedAreNotAppendedAgain) {
  Table table;
  table.log_rows({1, 2});
  table.log_rows({5});
  sfs::remove(meta_path(delta_file_path(table.path)));
  // Ids 1 and 2 are in the log, 3 is not; 5 is the log's largest id.
  write_wal(wal_path(table.path),
            {WalBatchInsert{1, {row_of(1, "a"), row_of(2, "b"), row_of(3, "c")}}, WalInsert{6, 0, row_of(6, "d")}});
  ASSERT_TRUE(table.open());
  EXPECT_EQ(table.logged_ids(), (std::vector<uint64_t>{1, 2, 5, 3, 6}));
  EXPECT_EQ(*delta_meta_max_id(delta_file_path(table.path)), 6u);
}

TEST(PendingRecovery, TrailingRecordsOfAnUncommittedTransactionAreCut) {
  Table table;
  table.log_rows({1, 2});  // row 2 belongs to the transaction, row 1 does not
  table.log_rows({3});
  table.log_rows({4});
  write_wal(wal_path(table.path), {WalInsert{1, 0, row_of(1, "a")}, WalBegin{401}, WalInsert{2, 401, row_of(2, "b")},
                                   WalInsert{3, 401, row_of(3, "c")}, WalInsert{4, 401, row_of(4, "d")}});
  ASSERT_TRUE(table.open());
  EXPECT_EQ(table.logged_ids(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(*delta_meta_max_id(delta_file_path(table.path)), 2u);
}

TEST(PendingRecovery, ATornPendingRowRecordIsCutAtASafeOpen) {
  Table table;
  table.log_rows({1, 2});
  table.log_rows({3, 4});
  const std::string log = delta_file_path(table.path);
  const uint64_t whole = sfs::file_size(log);
  table.log_rows({5, 6});
  sfs::resize_file(log, sfs::file_size(log) - 5);
  ASSERT_TRUE(table.open());
  EXPECT_EQ(sfs::file_size(log), whole);
  EXPECT_EQ(*delta_meta_max_id(log), 4u);
  auto meta = fs::read_file(meta_path(log));
  EXPECT_EQ(meta->size(), 8u);
}

// What looks torn to a reader may be a record a writer is appending right
// now: only an open under the table's exclusive lock cuts it. An open on a
// thread that meets the lock held elsewhere leaves the log alone; the
// holder's own open repairs without waiting for a second lock.
TEST(PendingRecovery, OnlyTheLockHolderCutsATornRecord) {
  Table table;
  table.log_rows({1, 2});
  const std::string log = delta_file_path(table.path);
  const uint64_t whole = sfs::file_size(log);
  table.log_rows({3, 4});
  sfs::resize_file(log, sfs::file_size(log) - 5);
  const uint64_t torn = sfs::file_size(log);

  auto held = lock_table_file(table.path, /*exclusive=*/true);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(thread_holds_table_lock(table.path));
  std::thread reader([&] {
    EXPECT_FALSE(thread_holds_table_lock(table.path));
    EXPECT_TRUE(table.open());
  });
  reader.join();
  EXPECT_EQ(sfs::file_size(log), torn);

  ASSERT_TRUE(table.open());
  EXPECT_EQ(sfs::file_size(log), whole);
  { auto dropped = std::move(*held); }
  EXPECT_FALSE(thread_holds_table_lock(table.path));
}

TEST(PendingRecovery, CommittedUpdatesGoToTheStoreOfCellUpdates) {
  Table table;
  write_wal(wal_path(table.path),
            {WalBegin{501}, WalUpdate(update_of(7, 501, 70)), WalCommit{501}, WalBegin{502}, WalUpdate(update_of(8, 502, 80))});
  auto t = table.open();
  ASSERT_TRUE(t);
  auto stored = DeltaStore::load(table.path);
  ASSERT_TRUE(stored.ok());
  ASSERT_NE(stored->pending_value(7, "a"), nullptr);
  EXPECT_EQ(*stored->pending_value(7, "a"), data::Value::int64(70));
  EXPECT_EQ(stored->pending_value(8, "a"), nullptr);
}

TEST(PendingRecovery, CommittedDeletesOfStoredRowsAreReplayed) {
  ScratchDir dir;
  const std::string path = (dir / "t.zarn").string();
  testing::write_stored_rows(path, 5);
  write_wal(wal_path(path), {WalBegin{601}, WalDelete{3, 601}, WalDelete{40, 601}, WalCommit{601}, WalBegin{602},
                             WalDelete{4, 602}});
  auto t = OnDemandStorage::open(path, Durability::Safe);
  ASSERT_TRUE(t.ok()) << t.error().message;
  auto stored = DeltaStore::load(path);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->deleted().contains(3));
  EXPECT_FALSE(stored->deleted().contains(4));
  EXPECT_EQ(stored->deleted().size(), 1u);
}

// Readers of every level must see the same rows: the log a killed writer
// left is replayed by the first open that gets the lock, whatever level it
// asked for and whether it opens by path or over a file it opened.
TEST(PendingRecovery, EveryOpenReplaysTheLogWhateverItsDurability) {
  for (Durability durability : {Durability::Fast, Durability::Safe, Durability::Max}) {
    for (bool by_path : {true, false}) {
      Table table;
      table.log_rows({1});
      write_wal(wal_path(table.path), {WalBatchInsert{2, {row_of(2, "b"), row_of(3, "c")}}});
      Result<std::shared_ptr<OnDemandStorage>> t = by_path ? OnDemandStorage::open(table.path, durability) : [&] {
        auto file = OpenFile::open_read_only(table.path);
        EXPECT_TRUE(file.ok());
        return OnDemandStorage::open_from_file(table.path, durability, std::move(*file));
      }();
      ASSERT_TRUE(t.ok()) << t.error().message;
      EXPECT_EQ(table.logged_ids(), (std::vector<uint64_t>{1, 2, 3}));
      EXPECT_EQ((*t)->next_id(), 4u);
      EXPECT_EQ(delta_file_row_count(table.path), 3u);
      EXPECT_FALSE(*wal_needs_replay(wal_path(table.path)));
      // Only a writer of the logged levels keeps the log open for appending.
      EXPECT_EQ(bool(*(*t)->read_wal_writer()), by_path && durability != Durability::Fast);
    }
  }
}

// A commit hides its rows behind delete marks, then stores them: killed in
// between, it leaves marks of ids no row holds, which every count would
// subtract. The next open under the lock drops them (keeping its next id
// past them); marks of stored rows stay, and an open that meets the lock
// held elsewhere (a commit may be between its marks and its rows) changes
// nothing.
TEST(PendingRecovery, DeleteMarksOfRowsNeverStoredGoAtOpen) {
  Table table;
  table.log_rows({1, 2, 3});
  {
    DeltaStore store(table.path);
    store.delete_rows({2, 7, 8});
    ASSERT_TRUE(store.save(false).ok());
  }
  auto marks = [&] { return DeltaStore::load(table.path)->deleted().ids(); };

  auto held = lock_table_file(table.path, /*exclusive=*/true);
  ASSERT_TRUE(held.ok());
  std::thread reader([&] {
    auto t = OnDemandStorage::open(table.path, Durability::Fast);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->read_delta_store()->deleted().size(), 3u);
  });
  reader.join();
  EXPECT_EQ(marks(), (std::vector<uint64_t>{2, 7, 8}));
  { auto dropped = std::move(*held); }

  auto table_storage = open_table_storage(table.path, Durability::Fast);
  ASSERT_TRUE(table_storage.ok()) << table_storage.error().message;
  EXPECT_EQ((*table_storage)->active_row_count(), 2u);
  EXPECT_EQ((*table_storage)->file_object().next_id(), 9u);
  EXPECT_EQ(marks(), (std::vector<uint64_t>{2}));
}

// A child appends records and acknowledges each through a pipe; the parent
// kills it at a random acknowledgement while it keeps writing. Whatever the
// moment, the table reopens with a whole-record prefix of the rows the child
// tried to write that holds every acknowledged row.
TEST(PendingRecovery, AKilledWriterLeavesAPrefixOfItsAcknowledgedRows) {
  std::mt19937 rng(20261213);
  for (Durability durability : {Durability::Fast, Durability::Safe, Durability::Max}) {
    for (int round = 0; round < 3; ++round) {
      Table table;
      int acks[2];
      ASSERT_EQ(::pipe(acks), 0);
      const uint32_t seed = rng();
      pid_t child = testing::spawn_child([&] {
        ::close(acks[0]);
        auto t = OnDemandStorage::open(table.path, durability);
        if (!t.ok()) return 1;
        std::mt19937 sizes(seed);
        uint64_t next = 1;
        for (;;) {
          // Records up to a few 64 KiB buffers long, so that a kill can
          // land inside one.
          const uint64_t rows = 1 + sizes() % 6000;
          std::vector<uint64_t> ids(rows);
          PendingColumns c;
          auto& a = c.ints["a"];
          auto& names = c.strings["name"];
          for (uint64_t i = 0; i < rows; ++i) {
            ids[i] = next + i;
            a.push_back(static_cast<int64_t>(next + i));
            names.push_back("row " + std::to_string(next + i));
          }
          if (!DeltaFile::append(**t, ids, c).ok()) return 2;
          next += rows;
          const uint64_t acked = next - 1;
          if (::write(acks[1], &acked, 8) != 8) return 3;
        }
      });
      ::close(acks[1]);
      const int kill_after = 1 + static_cast<int>(rng() % 12);
      uint64_t acked = 0;
      for (int i = 0; i < kill_after; ++i) ASSERT_EQ(::read(acks[0], &acked, 8), 8);
      ::kill(child, SIGKILL);
      ASSERT_EQ(testing::wait_child(child), -1);
      uint64_t later = 0;
      while (::read(acks[0], &later, 8) == 8) acked = later;
      ::close(acks[0]);

      auto t = OnDemandStorage::open(table.path, durability);
      ASSERT_TRUE(t.ok()) << t.error().message;
      auto rows = load_delta_file(table.path);
      ASSERT_TRUE(rows.ok() && rows->has_value());
      const auto& ids = (*rows)->ids;
      ASSERT_GE(ids.size(), acked);
      for (uint64_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1);
      const auto& a = (*rows)->columns.at("a").get_if<ColumnData::Int64>()->values;
      ASSERT_EQ(a.size(), ids.size());
      EXPECT_EQ(a.back(), static_cast<int64_t>(ids.size()));
      EXPECT_GE((*t)->next_id(), ids.size() + 1);

      // Rows appended after the crash are readable, whatever the tail held.
      std::vector<uint64_t> more = {ids.size() + 1};
      PendingColumns c;
      c.ints["a"] = {static_cast<int64_t>(ids.size() + 1)};
      c.strings["name"] = {"after"};
      ASSERT_TRUE(DeltaFile::append(**t, more, c).ok());
      EXPECT_EQ(table.logged_ids().size(), ids.size() + 1);
    }
  }
}

}  // namespace
}  // namespace zarn::storage
