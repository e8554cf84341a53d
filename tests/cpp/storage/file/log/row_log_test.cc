/*
 * Exercises the log of pending rows that sits beside a table file, along with the small companion
 * file holding the highest id in it. Most tests create a table in a scratch directory, append
 * records through DeltaFile, then look at the result from both sides: the raw bytes on disk and
 * what the loading and counting functions return. Torn tails, damaged companions and swapped logs
 * are made by writing to the files directly, past the storage object. Where a test appends several
 * times, the order matters, because later expectations build on the log left by earlier steps.
 */
#include "storage/file/log/row_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/files/fs.h"
#include "support/child_process.h"
#include "support/le_bytes.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

namespace sfs = std::filesystem;
using testing::LeBytes;
using testing::ScratchDir;

// Makes t.zarn in the given directory with a single integer column "a". The log does not hold
// appends to that schema: other tests append columns the table never declared.
std::shared_ptr<OnDemandStorage> make_table(const ScratchDir& dir, Durability durability = Durability::Fast) {
  TableSchema schema;
  schema.add_column("a", type_code::kInt64);
  auto t = OnDemandStorage::create((dir / "t.zarn").string(), schema, durability);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return *t;
}

PendingColumns ints_named_a(std::vector<int64_t> values) {
  PendingColumns c;
  c.ints["a"] = std::move(values);
  return c;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  auto s = fs::read_file(path);
  EXPECT_TRUE(s.ok());
  return std::vector<uint8_t>(s->begin(), s->end());
}

// Writes behind the storage object's back, which is how the tests fake a record cut short. The
// stream is a temporary, so it is flushed and closed before the function returns and the next read
// sees the bytes.
void append_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
}

// Gives the ids in log order. A missing log yields an empty list without failing the test, while a
// load error yields an empty list and a failure.
std::vector<uint64_t> loaded_ids(const std::string& table_path) {
  auto rows = load_delta_file(table_path);
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  return rows.ok() && rows->has_value() ? (*rows)->ids : std::vector<uint64_t>{};
}

TEST(PendingLog, PathsExtendTheExtension) {
  EXPECT_EQ(delta_file_path("d/t.zarn"), "d/t.zarn.delta");
  // With no extension the name still gets the separating dot, then an empty extension, then
  // ".delta", hence two dots in a row.
  EXPECT_EQ(delta_file_path("d/t"), "d/t..delta");
  EXPECT_EQ(meta_path("d/t.zarn.delta"), "d/t.zarn.delta.meta");
  EXPECT_EQ(meta_path("d/t.zarn.wal"), "d/t.zarn.wal.meta");
}

// Only the last component's extension counts, as a path sees it: a dot in a
// directory, a leading dot, "." and ".." give none; a trailing dot is one.
TEST(PendingLog, OnlyTheLastComponentsExtensionCounts) {
  // The suffix goes on as dot, extension, ".delta". For "d/.." the extension is empty, so ".."
  // plus "." plus ".delta" gives four dots before "delta". "d.x/t" and "d/t." both end in
  // "t..delta", since a missing and an empty extension come out alike.
  const std::pair<const char*, const char*> cases[] = {
      {"d.x/t", "d.x/t..delta"},   {"d/.hidden", "d/.hidden..delta"}, {"d/.h.zarn", "d/.h.zarn.delta"},
      {"d/t.", "d/t..delta"},       {"d/..", "d/....delta"},             {"d/.", "d/...delta"},
      {"d/", "d/..delta"},          {"t.zarn", "t.zarn.delta"},          {"/r/d.x/t.y.zarn", "/r/d.x/t.y.zarn.delta"},
  };
  for (const auto& [table, log] : cases) EXPECT_EQ(delta_file_path(table), log) << table;
}

TEST(PendingLog, OneRecordHasTheFixedLayoutAndItsCompanion) {
  ScratchDir dir;
  auto t = make_table(dir);
  // Appending no ids succeeds but must not create a log, so has_delta_file still answers false.
  ASSERT_TRUE(DeltaFile::append(*t, {}, PendingColumns{}).ok());
  EXPECT_FALSE(has_delta_file(t->path()));

  std::vector<uint64_t> ids = {1, 2, 3};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({1, 2, 3})).ok());
  const std::string log = delta_file_path(t->path());
  LeBytes want;
  // The order is row count, ids, then four column groups, each led by a 32-bit column count. Only
  // the integer group is filled here; the other three are bare zero counts. In bytes: 8 + 24 + 4 +
  // 3 for the name + 24 + 12 = 75.
  want.u64(3).u64(1).u64(2).u64(3).u32(1).text("a").u64(1).u64(2).u64(3).u32(0).u32(0).u32(0);
  EXPECT_EQ(want.b.size(), 75u);
  EXPECT_EQ(file_bytes(log), want.b);
  EXPECT_EQ(file_bytes(meta_path(log)), LeBytes().u64(3).b);
  // Under Fast durability the append leaves its sync bit set, so the rows are still owed a sync.
  EXPECT_EQ(t->needs_sync() & sync_bit::kPendingRows, sync_bit::kPendingRows);
}

TEST(PendingLog, EveryGroupRoundTripsAndAFirstKindWins) {
  ScratchDir dir;
  auto t = make_table(dir);
  PendingColumns first;
  first.ints["n"] = {7, -8};
  first.floats["x"] = {1.5, -2.25};
  first.strings["s"] = {"", "h\xc3\xa9"};
  first.bools["b"] = {1, 0};
  std::vector<uint64_t> ids = {10, 11};
  ASSERT_TRUE(DeltaFile::append(*t, ids, first).ok());
  // This record changes the kind of "n" and brings in "x2", so it tests both a clash of kinds and
  // a column that starts late.
  PendingColumns second;
  second.strings["n"] = {"not a number"};  // "n" was an integer column first
  second.ints["x2"] = {5};
  std::vector<uint64_t> ids2 = {12};
  ASSERT_TRUE(DeltaFile::append(*t, ids2, second).ok());

  auto rows = load_delta_file(t->path());
  ASSERT_TRUE(rows.ok() && rows->has_value());
  const PendingRows& r = **rows;
  EXPECT_EQ(r.ids, (std::vector<uint64_t>{10, 11, 12}));
  // Every column keeps one value per id; rows of records without the column
  // (or with values of another kind) hold a default and are flagged absent.
  EXPECT_EQ(r.columns.at("n"), ColumnData(ColumnData::Int64{{7, -8, 0}}));
  EXPECT_EQ(r.columns.at("x"), ColumnData(ColumnData::Float64{{1.5, -2.25, 0}}));
  // The first text is empty and the second takes three bytes, so the offsets run 0, 0, 3. The
  // absent third row repeats 3, which makes it an empty text.
  EXPECT_EQ(r.columns.at("s"), ColumnData(ColumnData::String{{0, 0, 3, 3}, {'h', 0xc3, 0xa9}}));
  // Bools are packed one bit per row from the lowest bit: true, false and the default false give
  // the byte 1, with the length 3 kept apart.
  EXPECT_EQ(r.columns.at("b"), ColumnData(ColumnData::Bool{{1}, 3}));
  EXPECT_EQ(r.columns.at("x2"), ColumnData(ColumnData::Int64{{0, 0, 5}}));
  const std::vector<uint8_t> last = {0, 0, 1};
  // "n" counts as absent in row 3 even though the second record had a value for it, because that
  // value was of another kind.
  for (const char* name : {"n", "x", "s", "b"}) EXPECT_EQ(r.absent.at(name), last) << name;
  // The two rows loaded before "x2" first appeared are filled in afterwards and flagged absent.
  EXPECT_EQ(r.absent.at("x2"), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(delta_file_row_count(t->path()), 3u);
  EXPECT_EQ(*delta_file_max_id(delta_file_path(t->path())), 12u);
}

TEST(PendingLog, ATornLastRecordIsInvisibleToReaders) {
  ScratchDir dir;
  auto t = make_table(dir);
  std::vector<uint64_t> ids = {1, 2};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({1, 2})).ok());
  const std::string log = delta_file_path(t->path());
  const uint64_t whole = sfs::file_size(log);
  // A second record cut after its ids.
  append_bytes(log, LeBytes().u64(2).u64(3).u64(4).u32(1).b);

  auto index = delta_file_record_index(log);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->records.size(), 1u);
  // valid_end is where the last whole record stops, so it equals the file size from before the
  // torn bytes were added.
  EXPECT_EQ(index->valid_end, whole);
  EXPECT_EQ(delta_file_row_count(t->path()), 2u);
  EXPECT_EQ(loaded_ids(t->path()), (std::vector<uint64_t>{1, 2}));
}

TEST(PendingLog, CompanionOfWrongLengthIsRebuiltFromTheLog) {
  ScratchDir dir;
  auto t = make_table(dir);
  // The highest id is in the middle, so taking the last id, 6, instead of the maximum would be
  // caught.
  std::vector<uint64_t> ids = {4, 9, 6};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({0, 0, 0})).ok());
  const std::string log = delta_file_path(t->path());
  // A valid companion is exactly 8 bytes. Length 9 matters because its first 8 bytes would read as
  // a number, yet it must be rejected too.
  for (size_t length : {0, 7, 9}) {
    std::ofstream(meta_path(log), std::ios::binary | std::ios::trunc).write("\x01\x02\x03\x04\x05\x06\x07\x08\x09",
                                                                            static_cast<std::streamsize>(length));
    auto max_id = delta_meta_max_id(log);
    ASSERT_TRUE(max_id.ok());
    EXPECT_EQ(*max_id, 9u) << length;
    // Asking for the maximum also repairs the companion on disk, not just the answer.
    EXPECT_EQ(file_bytes(meta_path(log)), LeBytes().u64(9).b) << length;
  }
}

TEST(PendingLog, RowCountFollowsAppendsOfOtherWriters) {
  ScratchDir dir;
  auto t = make_table(dir);
  std::vector<uint64_t> ids = {1, 2};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({1, 2})).ok());
  EXPECT_EQ(delta_file_row_count(t->path()), 2u);
  // Asking again with the log unchanged must not count the same records twice.
  EXPECT_EQ(delta_file_row_count(t->path()), 2u);
  // Another object over the same table appends one more record.
  auto other = OnDemandStorage::open(t->path(), Durability::Fast);
  ASSERT_TRUE(other.ok());
  std::vector<uint64_t> more = {3, 4, 5};
  ASSERT_TRUE(DeltaFile::append(**other, more, ints_named_a({3, 4, 5})).ok());
  EXPECT_EQ(delta_file_row_count(t->path()), 5u);
  // The log's highest id was 2 when this object was opened, so its next id is 3. Appending ids 3
  // to 5 straight through DeltaFile does not move that counter.
  EXPECT_EQ((*other)->next_id(), 3u);
  // Another writer retires the log and writes a new, longer one: the count
  // starts over on the new file, not where the old one ended.
  ScratchDir elsewhere;
  auto replacement = make_table(elsewhere);
  // Two records of 3 and 4 rows make 7. Carrying on from the old log's count of 5 would give a
  // different total.
  std::vector<uint64_t> three = {10, 11, 12}, four = {13, 14, 15, 16};
  ASSERT_TRUE(DeltaFile::append(*replacement, three, ints_named_a({10, 11, 12})).ok());
  ASSERT_TRUE(DeltaFile::append(*replacement, four, ints_named_a({13, 14, 15, 16})).ok());
  sfs::rename(delta_file_path(replacement->path()), delta_file_path(t->path()));
  EXPECT_EQ(delta_file_row_count(t->path()), 7u);
  EXPECT_EQ(loaded_ids(t->path()), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));
  sfs::remove(delta_file_path(t->path()));
  EXPECT_EQ(delta_file_row_count(t->path()), 0u);
  auto none = load_delta_file(t->path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(PendingLog, AppendBehindATornRecordCutsItFirst) {
  ScratchDir dir;
  auto t = make_table(dir);
  std::vector<uint64_t> ids = {1};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({1})).ok());
  // A crash under "fast" left half a record; nothing cuts it at open.
  append_bytes(delta_file_path(t->path()), LeBytes().u64(5).u64(2).b);
  auto reopened = OnDemandStorage::open(t->path(), Durability::Fast);
  ASSERT_TRUE(reopened.ok());
  // Without the cut, this record's bytes would be read as the missing ids of the torn one, which
  // claims five ids and holds one.
  std::vector<uint64_t> later = {2};
  ASSERT_TRUE(DeltaFile::append(**reopened, later, ints_named_a({2})).ok());
  EXPECT_EQ(loaded_ids(t->path()), (std::vector<uint64_t>{1, 2}));
}

std::optional<struct stat> stat_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Compares inode, size and modification time, so a log replaced by another file of equal size is
// still told apart. Two empty values match and mean there is no log.
void expect_same_stamp(const std::optional<struct stat>& got, const std::optional<struct stat>& want,
                       const char* what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!want) return;
  EXPECT_EQ(got->st_ino, want->st_ino) << what;
  EXPECT_EQ(got->st_size, want->st_size) << what;
  EXPECT_EQ(got->st_mtim.tv_sec, want->st_mtim.tv_sec) << what;
  EXPECT_EQ(got->st_mtim.tv_nsec, want->st_mtim.tv_nsec) << what;
}

// The log an append reports, before and after its record, is the one a
// look at the path shows, whether or not the object already wrote through
// a descriptor of its own.
TEST(PendingLog, AppendReportsTheLogAtThePath) {
  ScratchDir dir;
  auto t = make_table(dir);
  const std::string log = delta_file_path(t->path());
  auto other = OnDemandStorage::open(t->path(), Durability::Fast);
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* what;
    OnDemandStorage* writer;
    uint64_t id;
  };
  // The cases run in this order on one table: the first creates the log, the second reuses the
  // writer that made it, and the third uses an object opened before the log existed.
  const Case cases[] = {
      {"no log yet", t.get(), 1},
      {"descriptor held", t.get(), 2},
      {"log of another writer, no descriptor", other->get(), 3},
  };
  for (const Case& c : cases) {
    const std::optional<struct stat> before = stat_at(log);
    AppendedLogStats stats;
    std::vector<uint64_t> ids = {c.id};
    ASSERT_TRUE(DeltaFile::append(*c.writer, ids, ints_named_a({int64_t(c.id)}), &stats).ok()) << c.what;
    expect_same_stamp(stats.before, before, c.what);
    expect_same_stamp(stats.after, stat_at(log), c.what);
  }
  EXPECT_EQ(loaded_ids(t->path()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(PendingLog, AFailedWriteLeavesNoTornRecord) {
  ScratchDir dir;
  auto t = make_table(dir);
  std::vector<uint64_t> ids = {1};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({1})).ok());
  const std::string log = delta_file_path(t->path());
  const uint64_t before = sfs::file_size(log);
  // The file-size limit makes the write of a large record fail part way;
  // a child process keeps the limit away from the test runner.
  pid_t child = testing::spawn_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit low = old;
    // The ids alone need 160000 bytes, so the write stops within 1000 bytes of the old end.
    // Ignoring SIGXFSZ turns that into a write error instead of ending the child. Only the soft
    // limit is lowered, so it can be raised again below.
    low.rlim_cur = before + 1000;
    if (::setrlimit(RLIMIT_FSIZE, &low) != 0) return 10;
    std::vector<uint64_t> big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = 2 + i;
    if (DeltaFile::append(*t, big, ints_named_a(std::vector<int64_t>(big.size(), 7))).ok()) return 11;
    // The failed append must itself bring the log back to its old size, before any later append.
    if (sfs::file_size(log) != before) return 12;
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return 13;
    // The same object must stay usable after the failure, once the limit is restored.
    std::vector<uint64_t> next = {30000};
    if (!DeltaFile::append(*t, next, ints_named_a({5})).ok()) return 14;
    return 0;
  });
  // Each step in the child returns its own code, so a mismatch here tells which one failed.
  ASSERT_EQ(testing::wait_child(child), 0);
  EXPECT_EQ(loaded_ids(t->path()), (std::vector<uint64_t>{1, 30000}));
}

TEST(PendingLog, MaxDurabilitySyncsEveryAppend) {
  ScratchDir dir;
  auto t = make_table(dir, Durability::Max);
  // The bit is set by hand first, so finding it clear afterwards shows that the append cleared it.
  t->set_needs_sync(sync_bit::kPendingRows);
  std::vector<uint64_t> ids = {1};
  ASSERT_TRUE(DeltaFile::append(*t, ids, ints_named_a({1})).ok());
  EXPECT_EQ(t->needs_sync() & sync_bit::kPendingRows, 0);
}

}  // namespace
}  // namespace zarn::storage
