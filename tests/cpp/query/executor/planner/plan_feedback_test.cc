// The plan feedback record, its file, and what is never trusted: damaged,
// foreign or stale files and statistics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/executor/planner/table_stats.h"
#include "query/sql_parser/parser.h"
#include "storage/durability/change_counter.h"
#include "storage/table/table_state.h"
#include "support/scratch_dir.h"

namespace zarn::query::planner {
namespace {

sql::SelectStatement select_of(const std::string& text) {
  auto stmt = sql::parse_statement(text);
  EXPECT_TRUE(stmt.ok()) << text;
  return std::move(*stmt->as<sql::SelectStatement>());
}

// Just the actual row count varies. The kind and the Index route are fixed, so a record made from
// this adds to index_samples and leaves scan_samples at 0.
FeedbackSample sample(uint64_t actual) {
  return FeedbackSample{QueryKind::OltpIndexLookup{"a", IndexLookupType::Range}, 10.0, actual, 20.0, 100.0,
                        RouteClass::Index};
}

TEST(PlanFeedbackFile, RoundTripsAndRefusesDamage) {
  // The three kinds carry different payloads, namely a string with a lookup type, a signed integer
  // and nothing, so the round trip covers entries of different shape.
  FeedbackEntries entries;
  entries[1] = PlanFeedback{.kind = QueryKind::OltpIndexLookup{"city", IndexLookupType::CompositeRange},
                            .mean_estimated_rows = 2.5,
                            .row_samples = 3};
  entries[2] = PlanFeedback{.kind = QueryKind::OltpPrimaryKey{-42}, .index_samples = 1};
  entries[3] = PlanFeedback{.kind = QueryKind::OlapFilteredScan{}, .scan_mean_time_us = 7};
  const std::string bytes = encode_plan_feedback("linux/x86_64/4", entries);
  auto back = decode_plan_feedback(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->version, 3u);
  EXPECT_EQ(back->fingerprint, "linux/x86_64/4");
  EXPECT_EQ(back->entries, entries);

  std::vector<std::string> damaged;
  // The cuts fall before the first byte, inside the four-byte version, inside the fingerprint
  // (bytes 12 to 25) and one byte short of the end.
  for (size_t cut : {size_t(0), size_t(3), size_t(20), bytes.size() - 1}) damaged.push_back(bytes.substr(0, cut));
  damaged.push_back(bytes + "x");  // trailing bytes
  std::string bad_tag = bytes;
  // The offset adds up the version (4), the fingerprint length (8), the 14 characters of the
  // fingerprint, the entry count (8) and the first key (8), which gives 42. A fingerprint of
  // another length would shift it.
  bad_tag[4 + 8 + 14 + 8 + 8] = 7;  // first entry's kind
  damaged.push_back(bad_tag);
  std::string nan_mean = bytes;
  // Bit pattern of a quiet NaN in an IEEE double, written below with the low byte first. Such a
  // mean would spoil every average later built on it, so decoding has to refuse it.
  const uint64_t nan_bits = 0x7ff8000000000000ULL;
  // The last entry's last mean (parallel time) is 16 bytes before the end.
  for (int i = 0; i < 8; ++i) nan_mean[nan_mean.size() - 16 + i] = char((nan_bits >> (8 * i)) & 0xff);
  damaged.push_back(nan_mean);
  std::string huge_count = bytes;
  // Byte 33 is the highest byte of the little-endian entry count, so the count rises above 9 *
  // 10^18, far more entries than the remaining bytes can hold.
  huge_count[4 + 8 + 14 + 7] = char(0x7f);
  damaged.push_back(huge_count);
  for (const auto& d : damaged) {
    auto r = decode_plan_feedback(d);
    ASSERT_FALSE(r.ok()) << d.size();
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  }
}

// The key comes from the content of the statement and the table path, not from object identity:
// two separate parses of one text agree. Literals and LIMIT count, so feedback for a = 1 is not
// reused for a = 2.
TEST(PlanFeedbackKey, ChangesWithTheStatementAndTableOnly) {
  const auto a1 = select_of("SELECT * FROM t WHERE a = 1");
  EXPECT_EQ(plan_feedback_key("/d/t.zarn", a1), plan_feedback_key("/d/t.zarn", select_of("SELECT * FROM t WHERE a = 1")));
  EXPECT_NE(plan_feedback_key("/d/t.zarn", a1), plan_feedback_key("/d/t.zarn", select_of("SELECT * FROM t WHERE a = 2")));
  EXPECT_NE(plan_feedback_key("/d/t.zarn", a1), plan_feedback_key("/d/u.zarn", a1));
  EXPECT_NE(plan_feedback_key("/d/t.zarn", a1),
            plan_feedback_key("/d/t.zarn", select_of("SELECT * FROM t WHERE a = 1 LIMIT 3")));
}

TEST(PlanFeedback, RecordsRunningMeansAndWritesTheFile) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  const auto select = select_of("SELECT * FROM t WHERE a > 1");
  ASSERT_TRUE(record_plan_feedback(table, select, sample(30)).ok());
  ASSERT_TRUE(record_plan_feedback(table, select, sample(10)).ok());
  auto e = find_plan_feedback(table, select);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->row_samples, 2u);
  EXPECT_DOUBLE_EQ(e->mean_actual_rows, 20.0);
  EXPECT_EQ(e->index_samples, 2u);
  EXPECT_EQ(e->scan_samples, 0u);
  // A route's first run (one-off opening costs) leaves its time mean once a
  // second run is measured.
  auto timed = [](double us) {
    FeedbackSample s = sample(10);
    s.elapsed_us = us;
    return s;
  };
  const auto other = select_of("SELECT * FROM t WHERE a > 2");
  ASSERT_TRUE(record_plan_feedback(table, other, timed(150000)).ok());
  EXPECT_DOUBLE_EQ(find_plan_feedback(table, other)->index_mean_time_us, 150000);
  ASSERT_TRUE(record_plan_feedback(table, other, timed(100)).ok());
  // The second run replaces the mean: 100, not the 75050 that averaging with 150000 would give.
  EXPECT_DOUBLE_EQ(find_plan_feedback(table, other)->index_mean_time_us, 100);
  ASSERT_TRUE(record_plan_feedback(table, other, timed(300)).ok());
  // The third run is averaged with the second alone, (100 + 300) / 2 = 200, while index_samples
  // still counts all three runs.
  EXPECT_DOUBLE_EQ(find_plan_feedback(table, other)->index_mean_time_us, 200);
  EXPECT_EQ(find_plan_feedback(table, other)->index_samples, 3u);
  auto bytes = fs::read_file(plan_feedback_path(table).string());
  ASSERT_TRUE(bytes.ok());
  auto file = decode_plan_feedback(*bytes);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->fingerprint, machine_fingerprint());
  EXPECT_EQ(file->entries.at(plan_feedback_key(table, select)), *e);

  // Read back by a process that has not seen it (the cache forgotten).
  const std::string kept = *bytes;
  // Discarding removes the file and the copy kept in memory. Once the saved bytes are put back,
  // the next find can get the entry from the file alone.
  discard_plan_feedback(table);
  EXPECT_FALSE(std::filesystem::exists(plan_feedback_path(table)));
  ASSERT_TRUE(fs::write_file_atomic(plan_feedback_path(table).string(), kept).ok());
  EXPECT_EQ(find_plan_feedback(table, select), e);
  discard_plan_feedback(table);
}

TEST(PlanFeedback, DamagedOrForeignFilesAreIgnoredAndReplaced) {
  testing::ScratchDir dir;
  const auto select = select_of("SELECT * FROM t WHERE a > 1");
  const auto other = select_of("SELECT * FROM t WHERE a > 2");
  struct Case {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> bytes;
  };
  // The length 11 is passed explicitly because a constructor given just the pointer would stop at
  // the first zero byte. After the version 7 bytes remain, too few for the eight-byte fingerprint
  // length.
  const Case cases[] = {
      {"garbage", [](const auto&) { return std::string("\x03\x00\x00\x00garbage", 11); }},
      {"other machine",
       [&](const auto& t) {
         // The file holds a well-formed entry for this very statement, so a find that succeeded
         // would show that the foreign fingerprint had been accepted.
         FeedbackEntries e{{plan_feedback_key(t, other), PlanFeedback{.row_samples = 1}}};
         return encode_plan_feedback(machine_fingerprint() + "0", e);
       }},
      {"other version",
       [&](const auto& t) {
         FeedbackEntries e{{plan_feedback_key(t, other), PlanFeedback{.row_samples = 1}}};
         std::string b = encode_plan_feedback(machine_fingerprint(), e);
         // Turns the low byte of the version from 3 to 2 and leaves the rest as encoded.
         b[0] = 2;
         return b;
       }},
  };
  for (const auto& c : cases) {
    const auto table = dir.path() / (std::string(c.name) + ".zarn");
    ASSERT_TRUE(fs::write_file_atomic(plan_feedback_path(table).string(), c.bytes(table)).ok());
    EXPECT_FALSE(find_plan_feedback(table, other)) << c.name;
    // The next record overwrites the file with only its own entry.
    ASSERT_TRUE(record_plan_feedback(table, select, sample(1)).ok());
    auto file = decode_plan_feedback(*fs::read_file(plan_feedback_path(table).string()));
    ASSERT_TRUE(file.ok()) << c.name;
    EXPECT_EQ(file->entries.size(), 1u) << c.name;
    EXPECT_TRUE(file->entries.contains(plan_feedback_key(table, select))) << c.name;
    discard_plan_feedback(table);
  }
}

TEST(PlanFeedback, AFailedWriteIsReportedAndTheOldFileStays) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  const auto select = select_of("SELECT * FROM t WHERE a > 1");
  // A directory where the file would be renamed makes the write fail.
  std::filesystem::create_directories(plan_feedback_path(table));
  Status st = record_plan_feedback(table, select, sample(1));
  EXPECT_FALSE(st.ok());
  std::filesystem::remove_all(plan_feedback_path(table));
  ASSERT_TRUE(record_plan_feedback(table, select, sample(1)).ok());
  const std::string before = *fs::read_file(plan_feedback_path(table).string());
  {
    // The fault lasts for this block, so the read after it runs normally. Sample 5 differs from
    // the 1 already recorded, so a write that slipped through would change the bytes.
    fs::ScopedFault fault(fs::FaultOp::Rename, 0, fs::FaultKind::Io);
    EXPECT_FALSE(record_plan_feedback(table, select, sample(5)).ok());
  }
  EXPECT_EQ(*fs::read_file(plan_feedback_path(table).string()), before);
  discard_plan_feedback(table);
}

TEST(PlanFeedback, TheEntryWithFewestSamplesMakesRoom) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  // The literal -1 lies outside the loop's 0 to 255, so none of those statements shares this key
  // and the entry keeps its two samples.
  const auto busy = select_of("SELECT * FROM t WHERE a > -1");
  ASSERT_TRUE(record_plan_feedback(table, busy, sample(1)).ok());
  ASSERT_TRUE(record_plan_feedback(table, busy, sample(1)).ok());
  // Together with busy this makes 257 statements for a file of 256 entries, so one has to go. It
  // must be one with a single sample, yet not the newest, which is looked up at the end.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(record_plan_feedback(table, select_of("SELECT * FROM t WHERE a > " + std::to_string(i)), sample(1)).ok());
  auto file = decode_plan_feedback(*fs::read_file(plan_feedback_path(table).string()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->entries.size(), 256u);
  EXPECT_TRUE(find_plan_feedback(table, busy));
  EXPECT_TRUE(find_plan_feedback(table, select_of("SELECT * FROM t WHERE a > 255")));
  discard_plan_feedback(table);
}

TEST(PlanFeedback, DiscardKeepsTheStatisticsFileButForgetsItsCache) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  TableStats s;
  s.row_count = 5;
  s.collected_at = 1;  // older than any file of the table
  // Stored under the table's current epoch, so the load below is answered from memory: no
  // statistics file exists yet.
  cache_table_stats(table, s, storage::table_epoch(table));
  EXPECT_TRUE(load_table_stats(table));  // no table files: nothing is newer
  ASSERT_TRUE(fs::write_file_atomic(table_stats_path(table).string(), encode_table_stats(s)).ok());
  ASSERT_TRUE(record_plan_feedback(table, select_of("SELECT * FROM t WHERE a > 1"), sample(1)).ok());
  discard_plan_feedback(table);
  EXPECT_FALSE(std::filesystem::exists(plan_feedback_path(table)));
  EXPECT_TRUE(std::filesystem::exists(table_stats_path(table)));
}

TEST(TableStatsCache, ACachedRecordIsNotTrustedOnceTheTableChanged) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  std::ofstream(table) << "x";
  TableStats s;
  s.row_count = 5;
  // Milliseconds, set one minute ahead of now, so that the table file just written counts as older
  // than the statistics.
  s.collected_at = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) + 60000;
  cache_table_stats(table, s, storage::table_epoch(table));
  ASSERT_TRUE(load_table_stats(table));
  // A pending-row log written after the collection, the counter unmoved.
  std::ofstream(table.string() + ".delta") << "rows";
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  // utimensat takes seconds, hence the division. The log is dated 10 seconds after collected_at;
  // with its real time it would be about a minute older than the statistics and would not make
  // them stale.
  times[0].tv_sec = time_t(s.collected_at / 1000 + 10);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, (table.string() + ".delta").c_str(), times, 0), 0);
  EXPECT_FALSE(load_table_stats(table));

  // A change of this process drops the kept record; the file is then read
  // and checked.
  std::filesystem::remove(table.string() + ".delta");
  storage::table_state(table.string())->moved();
  EXPECT_FALSE(load_table_stats(table));  // no file
}

}  // namespace
}  // namespace zarn::query::planner

namespace zarn::query::planner {
namespace {

TEST(TableStatsCache, TheFileIsReadOncePerStateOfTheTable) {
  testing::ScratchDir dir;
  const auto table = dir.path() / "t.zarn";
  std::ofstream(table) << "x";
  EXPECT_FALSE(load_table_stats(table));
  TableStats s;
  s.row_count = 9;
  s.collected_at = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) + 60000;
  // Writing the file directly does not move the epoch, so the absence noted by the first load
  // still holds for the next one.
  ASSERT_TRUE(fs::write_file_atomic(table_stats_path(table).string(), encode_table_stats(s)).ok());
  // The table has not changed since its absence was noted.
  EXPECT_FALSE(load_table_stats(table));
  // The bump makes the noted absence outdated, so the following load goes to the file and finds
  // the 9 rows.
  storage::bump_table_epoch(table);
  auto loaded = load_table_stats(table);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->row_count, 9u);
  storage::table_state(table.string())->moved();
}

}  // namespace
}  // namespace zarn::query::planner
