/*
 * Checks the log of pending rows kept beside a table file: batches go in through
 * append_delta_rows, then come back by loading the whole log, scanning it for a number or a
 * string, or counting its rows. Each test builds its own tables in scratch directories, so tests
 * share no log. The later tests alter the log file directly, by renaming, cutting or completing
 * it, to see how scans and counts cope with a file that changed under them. Order matters there:
 * the rename test must scan before the swap, so that cached answers exist to go stale.
 */
#include "storage/file/log/row_log_append.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <thread>

#include "storage/table/table_storage.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"
#include "support/scratch_dir.h"
#include "support/table_file_builder.h"
#include "storage/table/table_row_log.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;

TableSchema pending_schema() {
  return testing::make_schema({{"i", type_code::kInt64},
                               {"ts", type_code::kTimestamp},
                               {"f", type_code::kFloat64},
                               {"s", type_code::kString},
                               {"b", type_code::kBool},
                               {"bin", type_code::kBinary}});
}

// A fresh table on disk with its storage layer. Members are destroyed in reverse order, so the
// storage and file object go before the directory that holds their files; keep dir first.
struct Table {
  ScratchDir dir;
  std::shared_ptr<OnDemandStorage> t;
  std::unique_ptr<TableStorage> storage;

  Table() {
    auto made = OnDemandStorage::create((dir / "t.zarn").string(), pending_schema(), Durability::Fast);
    EXPECT_TRUE(made.ok()) << made.error().message;
    t = *made;
    storage = std::make_unique<TableStorage>(t);
  }
  // Reads the log back from disk rather than from memory. A missing or unreadable log fails the
  // test and yields empty rows, since ASSERT macros cannot be used in a function that returns a
  // value.
  PendingRows log() const {
    auto rows = load_delta_file(t->path());
    EXPECT_TRUE(rows.ok() && rows->has_value());
    return rows.ok() && rows->has_value() ? **rows : PendingRows{};
  }
};

TEST(PendingRows, RowsBecomeOneRecordWithClassDefaults) {
  Table table;
  // The first row gives "i" a string, leaves out "s" and names "zzz", which the schema lacks; the
  // second mixes related types, such as a date for "ts" and an integer for "f".
  const std::vector<ValueRow> value_rows = {
      {{"i", Value::string("text")}, {"ts", Value::timestamp(77)}, {"f", Value::float32(1.5f)},
       {"b", Value::boolean(true)}, {"bin", Value::binary({1, 2})}, {"zzz", Value::int64(1)}},
      {{"i", Value::int64(-4)}, {"ts", Value::date(19000)}, {"f", Value::int64(3)}, {"s", Value::string("x")}},
  };
  auto ids = append_delta_rows(*table.storage, std::span<const ValueRow>(value_rows));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  // Ids start at 1 and run on across batches and across both row types, so the FieldRow batch
  // below gets 3.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{1, 2}));
  const std::vector<FieldRow> field_rows = {
      {{"i", FieldValue::real(2.5)}, {"f", FieldValue::integer(9)}, {"s", FieldValue::binary("raw")}},
  };
  auto more = append_delta_rows(*table.storage, std::span<const FieldRow>(field_rows));
  ASSERT_TRUE(more.ok()) << more.error().message;
  EXPECT_EQ(*more, (std::vector<uint64_t>{3}));

  PendingRows log = table.log();
  EXPECT_EQ(log.ids, (std::vector<uint64_t>{1, 2, 3}));
  // A value of the wrong class becomes the column's default instead of failing the append: the
  // string in row 1 and the real 2.5 in row 3 both read as 0, with no rounding to 2.
  EXPECT_EQ(log.columns.at("i"), ColumnData(ColumnData::Int64{{0, -4, 0}}));
  EXPECT_EQ(log.columns.at("ts"), ColumnData(ColumnData::Int64{{77, 19000, 0}}));
  // Integers are widened, so 3 and 9 become 3.0 and 9.0, but the float32 1.5 in row 1 is not
  // accepted and reads as 0.0.
  EXPECT_EQ(log.columns.at("f"), ColumnData(ColumnData::Float64{{0.0, 3.0, 9.0}}));
  EXPECT_EQ(log.columns.at("s").str_at(0), "");
  EXPECT_EQ(log.columns.at("s").str_at(1), "x");
  EXPECT_EQ(log.columns.at("s").str_at(2), "");
  // "bin" is in the schema and row 1 gave it a value, yet the log holds no such column; the
  // unknown "zzz" is dropped without an error.
  EXPECT_EQ(log.columns.count("bin"), 0u);
  EXPECT_EQ(log.columns.count("zzz"), 0u);
}

TEST(PendingRows, EmptyBatchesAndTheSaveFlag) {
  Table table;
  // The two overloads differ on an empty batch: the FieldRow one leaves the epoch alone, the
  // ValueRow one raises it by one, and neither creates a log file.
  const uint64_t before = table_epoch(table.t->path());
  ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const FieldRow>()).ok());
  EXPECT_EQ(table_epoch(table.t->path()), before);
  ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>()).ok());
  EXPECT_EQ(table_epoch(table.t->path()), before + 1);
  EXPECT_FALSE(std::filesystem::exists(delta_file_path(table.t->path())));

  struct Case {
    uint64_t rows;
    bool flagged;
  };
  // Small appends leave the storage clean and a large one marks it dirty. All cases share one log,
  // which holds 1, 3 and then 100003 rows, so the flag is cleared before each append to show that
  // append's effect alone.
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{100000, true}}) {
    table.storage->mark_clean();
    std::vector<ValueRow> rows(c.rows, ValueRow{{"i", Value::int64(1)}});
    ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>(rows)).ok());
    EXPECT_EQ(table.storage->is_dirty(), c.flagged) << c.rows;
  }
}

TEST(PendingRows, LogScansFollowAppendsAndDeletes) {
  Table table;
  auto append = [&](std::vector<ValueRow> rows) {
    ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>(rows)).ok());
  };
  append({{{"i", Value::int64(5)}, {"f", Value::float64(NAN)}, {"s", Value::string("a")}},
          {{"i", Value::int64(6)}, {"f", Value::float64(5.0)}, {"s", Value::string("b")}}});
  // Both bounds are inclusive, so lo = hi = 5 finds exactly the rows holding 5.
  auto scan_i = [&](double lo, double hi) {
    auto ids = delta_file_numeric_scan(table.storage->file_object(), "i", lo, hi);
    EXPECT_TRUE(ids.ok()) << ids.error().message;
    return ids.ok() ? *ids : std::vector<uint64_t>{};
  };
  auto scan_s = [&](const char* text) {
    auto ids = delta_file_string_scan(table.storage->file_object(), "s", text);
    EXPECT_TRUE(ids.ok()) << ids.error().message;
    return ids.ok() ? *ids : std::vector<uint64_t>{};
  };
  EXPECT_EQ(scan_i(5, 5), (std::vector<uint64_t>{1}));
  EXPECT_EQ(scan_s("a"), (std::vector<uint64_t>{1}));
  // NaN values and bounds never match.
  auto f = delta_file_numeric_scan(table.storage->file_object(), "f", -INFINITY, INFINITY);
  ASSERT_TRUE(f.ok());
  // Row 1 holds NaN in "f", so even the widest range returns only row 2.
  EXPECT_EQ(*f, (std::vector<uint64_t>{2}));
  EXPECT_TRUE(scan_i(NAN, 10).empty());
  // Scans of a grown log resume from the cached answers.
  append({{{"i", Value::int64(5)}, {"s", Value::string("a")}}});
  EXPECT_EQ(scan_i(5, 5), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(scan_s("a"), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(scan_s("nobody").empty());
  // The numeric scan leaves deleted ids out though the caches keep them;
  // the string scan keeps them.
  table.t->edit_delta_store()->delete_rows({1});
  EXPECT_EQ(scan_i(5, 5), (std::vector<uint64_t>{3}));
  EXPECT_EQ(scan_s("a"), (std::vector<uint64_t>{1, 3}));
}

// A log put in place of another by a rename is another file even when its
// size and time match the old one's: the scans read it anew.
TEST(PendingRows, LogScansTellALogRenamedIntoPlaceFromTheOldOne) {
  Table table;
  Table other;
  auto append = [](Table& t, int64_t i, const char* s) {
    std::vector<ValueRow> rows{{{"i", Value::int64(i)}, {"s", Value::string(s)}}};
    ASSERT_TRUE(append_delta_rows(*t.storage, std::span<const ValueRow>(rows)).ok());
  };
  // One row each, with strings of equal length, so the two logs come out the same size while their
  // contents differ.
  append(table, 5, "a");
  append(other, 6, "b");
  OnDemandStorage& t = table.storage->file_object();
  // These two scans fill the caches for the old log; without them the checks after the rename
  // would prove nothing.
  ASSERT_EQ(*delta_file_string_scan(t, "s", "a"), (std::vector<uint64_t>{1}));
  ASSERT_EQ(*delta_file_numeric_scan(t, "i", 5, 5), (std::vector<uint64_t>{1}));
  const std::string log = delta_file_path(t.path());
  const std::string replacement = delta_file_path(other.t->path());
  struct stat old_log;
  ASSERT_EQ(::stat(log.c_str(), &old_log), 0);
  // The old times must be read before the rename replaces the file. They are copied to the
  // nanosecond, so the modification time cannot give the swap away.
  const struct timespec times[2] = {old_log.st_atim, old_log.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(replacement.c_str(), log.c_str()), 0);
  struct stat new_log;
  ASSERT_EQ(::stat(log.c_str(), &new_log), 0);
  ASSERT_EQ(new_log.st_size, old_log.st_size);
  EXPECT_TRUE(delta_file_string_scan(t, "s", "a")->empty());
  // The other table numbered its own row from 1, so the id is the same as before and only the
  // matching text tells the logs apart.
  EXPECT_EQ(*delta_file_string_scan(t, "s", "b"), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(delta_file_numeric_scan(t, "i", 5, 5)->empty());
}

TEST(PendingRows, CutLogsFailTheScans) {
  struct Case {
    uint64_t cut_from_end;
    const char* numeric;
    const char* string;
  };
  // Cutting 3 bytes lands inside the second record and leaves the first whole; cutting 0 is the
  // control that must succeed.
  for (const Case& c : {Case{3, "delta numeric scan truncated", "delta string scan truncated"},
                        Case{0, nullptr, nullptr}}) {
    Table table;
    std::vector<ValueRow> rows = {{{"i", Value::int64(1)}, {"s", Value::string("abc")}}};
    ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>(rows)).ok());
    ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>(rows)).ok());
    const std::string log = delta_file_path(table.t->path());
    std::filesystem::resize_file(log, std::filesystem::file_size(log) - c.cut_from_end);
    auto numeric = delta_file_numeric_scan(table.storage->file_object(), "i", 0, 10);
    // "zz" is not a column of the table. The scan still reports the cut record, and on a whole log
    // it succeeds.
    auto text = delta_file_string_scan(*table.t, "zz", "abc");
    if (!c.numeric) {
      EXPECT_TRUE(numeric.ok() && text.ok());
      continue;
    }
    ASSERT_FALSE(numeric.ok());
    EXPECT_EQ(numeric.error().message, c.numeric);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, c.string);
  }
  // Fewer than 8 bytes at a record start.
  Table table;
  std::vector<ValueRow> rows = {{{"i", Value::int64(1)}}};
  ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>(rows)).ok());
  const std::string log = delta_file_path(table.t->path());
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out.write("\x01\x02\x03", 3);
  }
  auto text = delta_file_string_scan(*table.t, "s", "x");
  ASSERT_FALSE(text.ok());
  // A tail too short to hold the record's leading count gets its own message, unlike the cut
  // further into a record above.
  EXPECT_EQ(text.error().message, "delta string scan truncated record count");
}

// A log whose last record an append is still writing: the first records are
// on disk, the last one only up to `cut` bytes; `finish` writes the rest.
struct TornLog {
  Table table;
  std::string log;
  std::string rest;

  // `cut` is measured from the start of the third record and must be smaller than that record. The
  // three rows are identical, so one scan should match every complete record.
  TornLog(uint64_t cut) {
    auto append = [&](int64_t i) {
      std::vector<ValueRow> rows{{{"i", Value::int64(i)}, {"s", Value::string("x")}}};
      ASSERT_TRUE(append_delta_rows(*table.storage, std::span<const ValueRow>(rows)).ok());
    };
    append(5);
    append(5);
    log = delta_file_path(table.t->path());
    const uint64_t whole = std::filesystem::file_size(log);
    append(5);
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(whole + cut));
    // The tail has to be saved before the resize below discards it.
    rest.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::resize_file(log, whole + cut);
    // Drops what the appends or earlier reads may have cached for this path, so the next scan
    // starts from the cut file.
    forget_delta_scans(log);
  }
  // Call it once, since a second call would append the tail again. It takes no lock itself; a test
  // that needs the writer's lock must hold it.
  void finish() const {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  }
};

// A count taken while the last record was half-written covers the complete
// records, and a count of the grown log goes on from the last of them.
TEST(PendingRows, CountsOfALogMidAppendCoverWholeRecordsOnly) {
  // The cuts fall inside the record's first 8 bytes, just after them, and further in.
  for (uint64_t cut : {uint64_t{3}, uint64_t{8}, uint64_t{20}}) {
    TornLog torn(cut);
    // Unlike a scan, the count does not fail on the partial record; it leaves it out and gives 2.
    EXPECT_EQ(delta_file_row_count(torn.table.t->path()), 2u) << cut;
    torn.finish();
    EXPECT_EQ(delta_file_row_count(torn.table.t->path()), 3u) << cut;
  }
}

// A scan that meets the log mid-append waits for the writer (who holds the
// table's lock) and answers from the whole record; the caches it fills
// serve the later scans right.
TEST(PendingRows, ScansOfALogMidAppendWaitForTheRecord) {
  struct Case {
    uint64_t cut;
    bool numeric;
  };
  for (const Case& c : {Case{3, true}, Case{20, true}, Case{3, false}, Case{20, false}}) {
    TornLog torn(c.cut);
    OnDemandStorage& t = torn.table.storage->file_object();
    auto scan = [&] {
      return c.numeric ? delta_file_numeric_scan(t, "i", 5, 5) : delta_file_string_scan(t, "s", "x");
    };
    // The lock must be held before the reader starts, or the reader could find the cut record with
    // no writer to wait for.
    auto held = lock_table_file(t.path(), /*exclusive=*/true);
    ASSERT_TRUE(held.ok());
    // Written by the reader thread and read here only after the join, so it needs no lock of its
    // own.
    Result<std::vector<uint64_t>> first = std::vector<uint64_t>();
    std::thread reader([&] { first = scan(); });
    // The reader meets the cut record and waits for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The record is completed before the lock is released in the next block, so a reader that gets
    // the lock finds it whole.
    torn.finish();
    { auto released = std::move(*held); }
    // Joining before the release would deadlock, with the reader waiting for a lock this thread
    // still holds.
    reader.join();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, (std::vector<uint64_t>{1, 2, 3})) << c.cut;
    std::vector<ValueRow> rows{{{"i", Value::int64(5)}, {"s", Value::string("x")}}};
    ASSERT_TRUE(append_delta_rows(*torn.table.storage, std::span<const ValueRow>(rows)).ok());
    // Going on from the cached answers must add only id 4; a wrong resume point would repeat or
    // lose an id.
    EXPECT_EQ(*scan(), (std::vector<uint64_t>{1, 2, 3, 4})) << c.cut;
  }
}

}  // namespace
}  // namespace zarn::storage
