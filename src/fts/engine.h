// The full-text engine of one table: its settings, its index behind a
// reader-writer lock, the paths of its files and its search counter; and the
// batch operations that analyze and apply documents.
//
// Contract: searches take `index_lock` shared and changes take it exclusive
// for a whole batch, so a search sees none or all of a batch. Changes are
// queued for the log only while the snapshot file exists; without one the
// next flush writes a whole snapshot anyway. An empty snapshot path means an
// in-memory database: nothing is ever written.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "fts/index.h"
#include "fts/records.h"

namespace zarn::fts {

// What the engine last saw of its files: another process that changed them
// since is told by a different stamp.
struct FileStamp {
  uint64_t snapshot_inode = 0;
  uint64_t snapshot_size = 0;
  int64_t snapshot_mtime_ns = 0;
  uint64_t wal_size = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FtsEngine {
  mutable std::shared_mutex config_lock;
  FtsEngineConfig config;
  mutable std::shared_mutex index_lock;
  FtsIndex index;
  std::string snapshot_path;  // "<table>.zfts" in the full-text directory, or empty
  std::string wal_path;       // snapshot path + ".wal", or empty
  std::atomic<uint64_t> search_count{0};
  // Off: every search scores from the token lists, the road the stored term
  // frequencies must agree with (tests compare the two).
  std::atomic<bool> frequency_scoring{true};
  // The searches answered from the stored frequencies.
  std::atomic<uint64_t> frequency_scored{0};
  // One snapshot write at a time: writers share the temporary file.
  std::mutex write_mutex;
  // Set when a change of the table could not reach the index: it is rebuilt
  // from the table before its next use.
  std::atomic<bool> stale{false};
  // One rebuild at a time.
  std::mutex rebuild_mutex;
  // The files as this engine loaded or last wrote them (guarded by
  // `write_mutex`).
  FileStamp stamp;
  // Records appended to the log since the last snapshot (guarded by
  // `write_mutex`): enough of them and the log is consolidated.
  uint64_t logged_records = 0;
  uint64_t logged_bytes = 0;

  // The background consolidation: at most one thread, whose failure is kept
  // until the next flush or change takes it (guarded by `flush_mutex`).
  std::mutex flush_mutex;
  std::thread flush_thread;
  std::optional<Error> flush_failure;
  std::atomic<bool> flushing{false};

  // While a back-fill's rows wait on its thread: the ids that writes changed
  // since the rows were read, which the back-fill then leaves as the writes
  // made them (guarded by `index_lock`).
  std::optional<DocSet> changed_during_backfill;
  std::atomic<bool> backfilling{false};

  FtsEngine() = default;
  FtsEngine(const FtsEngine&) = delete;
  FtsEngine& operator=(const FtsEngine&) = delete;
  // Waits for a background consolidation still running.
  ~FtsEngine();

  FtsEngineConfig config_copy() const;
  bool snapshot_exists() const;
  FileStamp current_stamp() const;
};

// The index's files held exclusively. Every process sharing an index takes
// it around a log append and around a snapshot's write, rename and log
// removal, so no append lands in a log that a snapshot write then removes.
// Taken after the engine's `write_mutex`, never before it. An in-memory
// engine takes nothing.
class IndexFilesLock {
 public:
  static Result<IndexFilesLock> take(const FtsEngine& engine);
  IndexFilesLock() = default;
  IndexFilesLock(IndexFilesLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  IndexFilesLock& operator=(IndexFilesLock&&) = delete;
  ~IndexFilesLock();

 private:
  int fd_ = -1;
};

struct TextColumn {
  std::string name;
  std::vector<std::string_view> texts;  // one per document, in id order
};

// Analyzes one document of a batch: its columns in order, 0 between two
// texts that each gave tokens.
AnalyzedDocument analyze_document_columns(size_t i, const std::vector<TextColumn>& columns,
                                          const FtsEngineConfig& config);

Status fts_engine_index_columns(FtsEngine& engine, const std::vector<uint64_t>& ids,
                                const std::vector<TextColumn>& columns);
// Indexes a back-fill's rows, except those that writes changed since they
// were read; ends the engine's watch of such writes.
Status fts_engine_index_backfill(FtsEngine& engine, const std::vector<uint64_t>& ids,
                                 const std::vector<TextColumn>& columns);
// Applies analyzed documents. An id given twice is indexed once, with its
// last version.
void fts_engine_apply_documents(FtsEngine& engine, std::vector<std::pair<uint64_t, AnalyzedDocument>> documents,
                                bool backfill = false);
void fts_engine_remove_documents(FtsEngine& engine, const std::vector<uint64_t>& ids);

}  // namespace zarn::fts
