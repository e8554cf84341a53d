#include "fts/upkeep/background_flush.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "fts/files/mapped_snapshot.h"
#include "fts/query.h"
#include "fts/files/storage.h"
#include "fts/files/wal.h"
#include "fts_test_support.h"

namespace zarn::fts {
namespace {

namespace stdfs = std::filesystem;

struct BackgroundFlush : FtsFilesTest {
  std::shared_ptr<FtsEngine> engine = std::make_shared<FtsEngine>();
  void SetUp() override { attach(*engine); }

  // The documents an engine opened from the files finds for `term`.
  std::vector<uint64_t> on_disk(std::string_view term, bool lazy = false) {
    FtsEngine reopened;
    attach(reopened);
    reopened.config.lazy_load = lazy;
    EXPECT_TRUE(fts_engine_load(reopened).ok());
    EXPECT_TRUE(fts_wal_replay(reopened).ok());
    Result<DocSet> found = fts_index_term_postings(reopened.index, term);
    EXPECT_TRUE(found.ok());
    return ids_of(*found);
  }
};

// A write appends to the log without waiting for a consolidation; the
// consolidation drains what its snapshot covers, and what was queued while it
// ran reaches the new log.
TEST_F(BackgroundFlush, ConsolidationDrainsWhatItCoveredAndKeepsTheRest) {
  index_texts(*engine, {1, 2}, {"apple", "apple pear"});
  ASSERT_TRUE(fts_engine_flush(*engine).ok());  // the first snapshot
  index_texts(*engine, {3}, {"apple plum"});
  Result<Persisted> persisted = fts_engine_persist_changes(engine, false);
  ASSERT_TRUE(persisted.ok());
  EXPECT_EQ(*persisted, Persisted::InFiles);
  EXPECT_TRUE(stdfs::exists(engine->wal_path));
  EXPECT_TRUE(engine->index.pending_ops.empty());

  ASSERT_TRUE(fts_engine_flush_in_background(engine).ok());
  index_texts(*engine, {4}, {"apple fig"});
  fts_engine_remove_documents(*engine, {2});
  Result<Persisted> during = fts_engine_persist_changes(engine, false);
  ASSERT_TRUE(during.ok());
  ASSERT_TRUE(fts_engine_join_flush_thread(*engine).ok());
  if (*during == Persisted::Queued) EXPECT_TRUE(engine->index.pending_ops.empty());  // the thread wrote them
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  EXPECT_TRUE(engine->index.pending_ops.empty());
  for (bool lazy : {false, true}) {
    EXPECT_EQ(on_disk("apple", lazy), (std::vector<uint64_t>{1, 3, 4})) << lazy;
    EXPECT_EQ(on_disk("pear", lazy), (std::vector<uint64_t>{})) << lazy;
  }
}

// A consolidation that fails marks the index behind, and its failure is
// answered once, by the next call that meets the engine.
TEST_F(BackgroundFlush, FailureIsReportedOnceAndMarksTheIndexStale) {
  index_texts(*engine, {1}, {"seed"});
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  index_texts(*engine, {2}, {"later"});
  const std::string before = *fs::read_file(engine->snapshot_path);
  {
    fs::ScopedFault fault(fs::FaultOp::Rename, 0, fs::FaultKind::Io);
    ASSERT_TRUE(fts_engine_flush_in_background(engine).ok());
    while (engine->flushing.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(engine->stale.load());
  EXPECT_EQ(*fs::read_file(engine->snapshot_path), before);
  Result<Persisted> next = fts_engine_persist_changes(engine, false);
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().message.find("background flush"), std::string::npos) << next.error().message;
  // Answered once; the queued change is still owed and the next flush
  // writes it.
  EXPECT_EQ(engine->index.pending_ops.size(), 1u);
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  EXPECT_EQ(on_disk("later"), (std::vector<uint64_t>{2}));
}

// The flush waits for a consolidation still running and answers its failure
// instead of doing its own work.
TEST_F(BackgroundFlush, FlushJoinsTheThreadFirst) {
  index_texts(*engine, {1}, {"seed"});
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  index_texts(*engine, {2}, {"more"});
  {
    fs::ScopedFault fault(fs::FaultOp::Sync, 0, fs::FaultKind::Io);
    ASSERT_TRUE(fts_engine_flush_in_background(engine).ok());
    Status flushed = fts_engine_flush(*engine);
    EXPECT_FALSE(flushed.ok());
  }
  EXPECT_TRUE(fts_engine_flush(*engine).ok());
  EXPECT_EQ(on_disk("more"), (std::vector<uint64_t>{2}));
}

// A log found at open counts toward the next consolidation, so a log that
// grows across many short-lived processes is still consolidated.
TEST_F(BackgroundFlush, ReplayedLogCountsTowardConsolidation) {
  index_texts(*engine, {1}, {"seed"});
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  for (uint64_t id = 2; id < 7; ++id) {
    index_texts(*engine, {id}, {"more"});
    ASSERT_TRUE(fts_engine_persist_changes(engine, false).ok());
  }
  FtsEngine reopened;
  attach(reopened);
  ASSERT_TRUE(fts_engine_load(reopened).ok());
  ASSERT_TRUE(fts_wal_replay(reopened).ok());
  EXPECT_EQ(reopened.logged_records, 5u);
  EXPECT_EQ(reopened.logged_bytes, stdfs::file_size(engine->wal_path));
}

// Two engines over the same files stand for two processes: a consolidation
// never drops the records another writer appended since this engine read
// the files (its index lacks them); it waits until they are read in.
TEST_F(BackgroundFlush, ConsolidationKeepsAnotherWritersRecords) {
  index_texts(*engine, {1}, {"alpha"});
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  auto other = std::make_shared<FtsEngine>();
  attach(*other);
  ASSERT_TRUE(fts_engine_load(*other).ok());
  other->stamp = other->current_stamp();
  index_texts(*other, {2}, {"alpha beta"});
  ASSERT_TRUE(fts_engine_persist_changes(other, true).ok());

  index_texts(*engine, {3}, {"alpha gamma"});
  ASSERT_TRUE(fts_engine_flush_in_background(engine).ok());
  ASSERT_TRUE(fts_engine_join_flush_thread(*engine).ok());
  EXPECT_TRUE(stdfs::exists(engine->wal_path));
  EXPECT_EQ(on_disk("beta"), (std::vector<uint64_t>{2}));
  ASSERT_TRUE(fts_engine_flush(*engine).ok());
  EXPECT_EQ(on_disk("alpha"), (std::vector<uint64_t>{1, 2, 3}));
}

// The snapshot used in place answers every query as the index in memory,
// through a cache far smaller than the vocabulary.
TEST_F(BackgroundFlush, MappedSnapshotAnswersAsTheIndexInMemory) {
  std::mt19937 rng(7);
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  for (uint64_t id = 1; id <= 800; ++id) {
    std::string t;
    for (int w = 0, n = 1 + int(rng() % 6); w < n; ++w) t += "t" + std::to_string(rng() % 90) + " ";
    ids.push_back(id * 4294967311ull);  // ids above 32 bits
    texts.push_back(t);
  }
  index_texts(*engine, ids, texts);
  ASSERT_TRUE(fts_snapshot_write(*engine).ok());
  FtsEngine lazy;
  attach(lazy);
  lazy.config.lazy_load = true;
  lazy.config.cache_size = 3;
  ASSERT_TRUE(fts_engine_load(lazy).ok());
  ASSERT_TRUE(lazy.index.snapshot != nullptr);
  EXPECT_TRUE(lazy.index.base_terms.empty());
  for (int q = 0; q < 300; ++q) {
    std::string query = "t" + std::to_string(rng() % 95);
    if (q % 3 == 0) query += " t" + std::to_string(rng() % 95);
    Result<DocSet> want = fts_index_term_postings(engine->index, query.substr(0, query.find(' ')));
    Result<DocSet> got = fts_index_term_postings(lazy.index, query.substr(0, query.find(' ')));
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(ids_of(*want), ids_of(*got)) << query;
    auto a = fts_search_ranked(*engine, query, 10);
    auto b = fts_search_ranked(lazy, query, 10);
    ASSERT_TRUE(a.ok() && b.ok()) << query;
    EXPECT_EQ(*a, *b) << query;
  }
  EXPECT_EQ(fts_index_stats(engine->index).term_count, fts_index_stats(lazy.index).term_count);
}

// Damaged bytes of a snapshot used in place are an invalid-data error where
// they are met (at open or at the posting's first use), never a crash.
TEST_F(BackgroundFlush, DamagedMappedSnapshotIsInvalidData) {
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  for (uint64_t id = 1; id <= 60; ++id) {
    ids.push_back(id);
    texts.push_back("common w" + std::to_string(id % 9));
  }
  index_texts(*engine, ids, texts);
  ASSERT_TRUE(fts_snapshot_write(*engine).ok());
  const std::string good = *fs::read_file(engine->snapshot_path);
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    if (round % 2) {
      bad.resize(rng() % good.size());
    } else {
      bad[72 + rng() % (good.size() - 72)] ^= static_cast<char>(1 + rng() % 255);
    }
    FtsIndex index;
    Status read = fts_snapshot_read_mapped(SnapshotMapping::of_bytes(bad), index, 4, true);
    if (!read.ok()) {
      EXPECT_EQ(read.error().kind, ErrorKind::InvalidData) << round;
      continue;
    }
    for (const char* term : {"common", "w1", "w5", "w8", "absent"}) {
      Result<DocSet> found = fts_index_term_postings(index, term);
      if (!found.ok()) EXPECT_EQ(found.error().kind, ErrorKind::InvalidData) << round;
    }
  }
}

// A term longer than the readers accept never reaches the file.
TEST_F(BackgroundFlush, OverlongTermIsDroppedAtWriteTime) {
  index_texts(*engine, {1}, {"short"});
  {
    std::unique_lock lock(engine->index_lock);
    TermEntry entry;
    entry.number = take_term_number(engine->index);
    entry.posting.insert(1);
    engine->index.base_terms.emplace(std::string(kMaxTermBytes + 1, 'x'), entry);
  }
  ASSERT_TRUE(fts_snapshot_write(*engine).ok());
  for (bool lazy : {false, true}) {
    EXPECT_EQ(on_disk("short", lazy), (std::vector<uint64_t>{1})) << lazy;
    EXPECT_FALSE(stdfs::exists(engine->snapshot_path + ".incompatible"));
  }
}

}  // namespace
}  // namespace zarn::fts
