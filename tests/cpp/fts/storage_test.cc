/*
 * Takes an index through encoding, writing and loading again, and checks that damaged files are
 * set aside and that a failed write keeps the old ones. Apart from the plain encoding check, the
 * tests attach an engine to the fixture's paths, index small texts, write a snapshot and compare
 * what is on disk or what a second engine on the same paths answers. The order counts: attach
 * comes before indexing or loading, and a first snapshot must exist before changes start to queue
 * in pending_ops.
 */
#include "fts/files/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "fts/query.h"
#include "fts_test_support.h"

namespace zarn::fts {
namespace {

namespace stdfs = std::filesystem;

struct SnapshotDir : FtsFilesTest {};

TEST_F(SnapshotDir, EmptyIndexIsOneHundredBytes) {
  FtsIndex index;
  Result<std::string> bytes = fts_snapshot_encode(index);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 100u);
  FtsIndex back;
  // Reading into a second index shows that the empty state itself survives, with term numbers
  // still starting at 1.
  ASSERT_TRUE(fts_snapshot_read_v3(*bytes, back).ok());
  EXPECT_EQ(back.next_term_no, 1u);
  EXPECT_TRUE(back.base_terms.empty());
}

TEST_F(SnapshotDir, WriteReopenAnswersTheSame) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1, 2, 3}, {"apple banana", "apple apple cherry", "solo"});
  ASSERT_TRUE(fts_snapshot_write(engine).ok());
  // With a snapshot on disk, later changes are queued for the log.
  index_texts(engine, {2, 4}, {"cherry date", "apple date"});
  fts_engine_remove_documents(engine, {1});
  EXPECT_EQ(engine.index.pending_ops.size(), 3u);
  // A leftover log must go when the new snapshot lands, or the next start would replay old
  // operations over newer data.
  std::ofstream(engine.wal_path) << "stale";
  Result<uint64_t> written = fts_snapshot_write(engine);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(engine.index.pending_ops.empty());  // the snapshot covers them
  EXPECT_FALSE(stdfs::exists(engine.wal_path));
  EXPECT_FALSE(stdfs::exists(engine.snapshot_path + ".tmp"));

  FtsEngine reopened;
  attach(reopened);
  ASSERT_TRUE(fts_engine_load(reopened).ok());
  EXPECT_FALSE(reopened.index.started_empty);
  EXPECT_EQ(*written, reopened.index.base_terms.size());
  EXPECT_EQ(reopened.index.base_terms.count("banana"), 0u);  // its only document was deleted
  for (const char* q : {"apple", "date", "cherry", "\"cherry date\"", "solo", "banana"}) {
    EXPECT_EQ(*fts_search_ranked(reopened, q, 10), *fts_search_ranked(engine, q, 10)) << q;
  }
  EXPECT_EQ(fts_index_document_set(reopened.index), fts_index_document_set(engine.index));
  // After the changes solo stands in document 3 alone while date stands in 2 and 4, so both
  // posting forms are read back from the file.
  EXPECT_EQ(reopened.index.base_terms.at("solo").posting.kind(), Posting::Kind::Single);
  EXPECT_EQ(reopened.index.base_terms.at("date").posting.kind(), Posting::Kind::Many);
  // New terms continue after the largest stored number.
  index_texts(reopened, {9}, {"zebra"});
  EXPECT_EQ(*fts_index_term_number(reopened.index, "zebra"), engine.index.next_term_no);
}

TEST_F(SnapshotDir, DamagedFilesAreSetAsideNeverRead) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1, 2}, {"apple banana", "apple cherry"});
  ASSERT_TRUE(fts_snapshot_write(engine).ok());
  const std::string good = *fs::read_file(engine.snapshot_path);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  // One flipped bit leaves the length as it was, so the size alone cannot give this file away.
  flipped[flipped.size() / 2] ^= 0x40;
  std::string version7 = good;
  version7[8] = 7;
  const std::vector<Case> cases = {
      {"ten bytes", good.substr(0, 10)},
      {"flipped byte", flipped},
      {"version 7", version7},
      {"one byte more", good + "x"},
      {"cut short", good.substr(0, good.size() - 9)},
      {"foreign", std::string(200, 'z')},
  };
  for (const Case& c : cases) {
    // The load in the round before moved the file aside, so each case writes its own bytes to the
    // snapshot path again.
    ASSERT_TRUE(fs::write_file_atomic(engine.snapshot_path, c.bytes, false).ok());
    std::ofstream(engine.wal_path) << "log";
    FtsEngine opened;
    attach(opened);
    // Loading still succeeds: damage costs the stored data, not the start. The log goes too,
    // because it continues the snapshot that was refused.
    ASSERT_TRUE(fts_engine_load(opened).ok()) << c.name;
    EXPECT_TRUE(opened.index.started_empty) << c.name;
    EXPECT_TRUE(fts_index_document_set(opened.index).isEmpty()) << c.name;
    EXPECT_TRUE(stdfs::exists(engine.snapshot_path + ".incompatible")) << c.name;
    EXPECT_FALSE(stdfs::exists(engine.snapshot_path)) << c.name;
    EXPECT_FALSE(stdfs::exists(engine.wal_path)) << c.name;
  }
  // Every truncation of a valid file is refused without a crash.
  for (size_t n = 0; n < good.size(); n += 3) {
    // Prefix lengths run 0, 3, 6 and so on, with a new index each time so that nothing half read
    // carries over.
    FtsIndex index;
    EXPECT_FALSE(fts_snapshot_read_v3(std::string_view(good).substr(0, n), index).ok()) << n;
  }
}

}  // namespace
}  // namespace zarn::fts

namespace zarn::fts {
namespace {

TEST_F(SnapshotDir, FailedWriteKeepsQueueAndOldFiles) {
  FtsEngine engine;
  attach(engine);
  index_texts(engine, {1}, {"seed"});
  ASSERT_TRUE(fts_snapshot_write(engine).ok());
  const std::string old_bytes = *fs::read_file(engine.snapshot_path);
  index_texts(engine, {2}, {"queued"});
  {
    // The fault ends with this block, which lets the later write succeed.
    fs::ScopedFault fault(fs::FaultOp::Rename, 0, fs::FaultKind::Io);
    EXPECT_FALSE(fts_snapshot_write(engine).ok());
  }
  // The old snapshot lacks document 2, so the queue has to keep that change until some file holds
  // it.
  EXPECT_EQ(*fs::read_file(engine.snapshot_path), old_bytes);
  EXPECT_EQ(engine.index.pending_ops.size(), 1u);  // still owed to the log
  ASSERT_TRUE(fts_snapshot_write(engine).ok());
  EXPECT_TRUE(engine.index.pending_ops.empty());
}

}  // namespace
}  // namespace zarn::fts
