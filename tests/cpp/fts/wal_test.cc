/*
 * Follows changes through the log: a flush writes a snapshot when there is none and normally
 * appends the queued operations otherwise, and a restart loads the snapshot and replays the log
 * over it. The tests damage the log, fail an append or queue an oversized record, then reopen the
 * files in a new engine and search it. Where a tail is cut back, the log's length after the last
 * good flush is the measure of what must remain.
 */
#include "fts/files/wal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "fts/query.h"
#include "fts_test_support.h"
#include "fts/files/storage.h"

namespace zarn::fts {
namespace {

namespace stdfs = std::filesystem;

struct WalDir : FtsFilesTest {
  // A fresh engine opened from the files, as a restart would.
  std::unique_ptr<FtsEngine> reopen() {
    auto engine = std::make_unique<FtsEngine>();
    attach(*engine);
    // Load comes first because the log holds changes made since the snapshot. These are EXPECT
    // checks because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(fts_engine_load(*engine).ok());
    EXPECT_TRUE(fts_wal_replay(*engine).ok());
    return engine;
  }
};

std::vector<ScoredDocument> ranked(FtsEngine& engine, std::string_view q) { return *fts_search_ranked(engine, q, 100); }

TEST_F(WalDir, FlushAppendsAfterSnapshotAndReplays) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1, 2}, {"apple banana", "apple cherry"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());  // no snapshot yet: a snapshot
  EXPECT_FALSE(stdfs::exists(engine.wal_path));
  // Document 1 is replaced here and 2 is removed below, so banana must find nothing after the
  // replay.
  index_texts(engine, {3, 1}, {"apple date", "cherry"});
  fts_engine_remove_documents(engine, {2});
  ASSERT_TRUE(fts_engine_flush(engine).ok());  // a log append
  EXPECT_TRUE(engine.index.pending_ops.empty());
  EXPECT_TRUE(stdfs::exists(engine.wal_path));
  auto back = reopen();
  for (const char* q : {"apple", "cherry", "banana", "date"}) EXPECT_EQ(ranked(*back, q), ranked(engine, q)) << q;
}

TEST_F(WalDir, TornOrCorruptTailIsCutBack) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1}, {"seed"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  index_texts(engine, {2}, {"kept"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  const uint64_t good = stdfs::file_size(engine.wal_path);
  index_texts(engine, {3}, {"lost"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  const std::string full = *fs::read_file(engine.wal_path);
  // The cuts leave 3 or 9 bytes of the last append, or all but its final byte. Replay shortens the
  // file to good, so each round starts again from the full bytes.
  for (uint64_t cut : {good + 3, good + 9, uint64_t(full.size()) - 1}) {
    ASSERT_TRUE(fs::write_file_atomic(engine.wal_path, full.substr(0, cut), false).ok());
    auto back = reopen();
    EXPECT_EQ(ranked(*back, "kept").size(), 1u);
    EXPECT_TRUE(ranked(*back, "lost").empty());
    EXPECT_EQ(stdfs::file_size(engine.wal_path), good) << cut;
  }
  std::string flipped = full;
  // The file keeps its length here, so the changed bit has to be noticed from the bytes
  // themselves.
  flipped[good + 10] ^= 1;
  ASSERT_TRUE(fs::write_file_atomic(engine.wal_path, flipped, false).ok());
  EXPECT_TRUE(ranked(*reopen(), "lost").empty());
  EXPECT_EQ(stdfs::file_size(engine.wal_path), good);
}

TEST_F(WalDir, FailedAppendIsCutBackAndRetried) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1}, {"seed"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  index_texts(engine, {2}, {"first"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  const uint64_t good = stdfs::file_size(engine.wal_path);
  index_texts(engine, {3}, {"second"});
  {
    fs::ScopedFault fault(fs::FaultOp::Sync, 0, fs::FaultKind::Io);
    EXPECT_FALSE(fts_engine_flush(engine).ok());
  }
  // When sync fails, bytes of the record may already be in the file. Left there, they would sit in
  // front of the retried append.
  EXPECT_EQ(stdfs::file_size(engine.wal_path), good);
  EXPECT_EQ(engine.index.pending_ops.size(), 1u);  // kept for the next flush
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  EXPECT_EQ(ranked(*reopen(), "second").size(), 1u);
}

TEST_F(WalDir, OversizedRecordGoesToASnapshotInstead) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1}, {"seed"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  index_texts(engine, {2}, {"small"});
  {
    // A document whose record exceeds the log's limit.
    std::unique_lock lock(engine.index_lock);
    // At four bytes each, kMaxWalPayload / 4 numbers reach the limit before the id and the term
    // are counted. The operation goes straight into the queue, under index_lock, without any text
    // being indexed.
    engine.index.pending_ops.emplace_back(WalUpsert{5, {"big"}, std::vector<uint32_t>(kMaxWalPayload / 4, 1)});
  }
  index_texts(engine, {3}, {"after"});
  ASSERT_TRUE(fts_engine_flush(engine).ok());
  // The snapshot covers the changes queued before and after the large one, so no log may be left
  // to replay.
  EXPECT_FALSE(stdfs::exists(engine.wal_path));
  EXPECT_TRUE(engine.index.pending_ops.empty());
  auto back = reopen();
  EXPECT_EQ(ranked(*back, "small").size(), 1u);
  EXPECT_EQ(ranked(*back, "after").size(), 1u);
}

}  // namespace
}  // namespace zarn::fts
