#include "fts/upkeep/background_flush.h"

#include <mutex>
#include <shared_mutex>

#include "fts/files/storage.h"
#include "fts/files/wal.h"

namespace zarn::fts {

namespace {

// Takes a finished thread out of the slot and answers what it left; a
// running one is left alone unless `wait`.
Status settle_thread(FtsEngine& engine, bool wait) {
  std::unique_lock lock(engine.flush_mutex);
  if (engine.flush_thread.joinable()) {
    if (!wait && engine.flushing.load()) return ok_status();
    std::thread running = std::move(engine.flush_thread);
    lock.unlock();
    running.join();
    lock.lock();
  }
  if (!engine.flush_failure) return ok_status();
  Error failure = std::move(*engine.flush_failure);
  engine.flush_failure.reset();
  return failure;
}

void consolidate(const std::shared_ptr<FtsEngine>& shared) {
  FtsEngine& engine = *shared;
  Status status = ok_status();
  // Another process's records in the log are not in this index: the log
  // stays until this engine has read them (its next use does).
  bool skipped = false;
  Result<uint64_t> written = fts_snapshot_write(engine, true, &skipped);
  if (!written.ok()) {
    status = written.error();
  } else if (!skipped) {
    // Changes queued while the snapshot was written (writers that did not
    // wait for it) go to the new log now.
    std::lock_guard writer(engine.write_mutex);
    Result<uint64_t> appended = fts_wal_append(engine, true);
    if (!appended.ok()) status = appended.error();
  }
  if (!status.ok()) {
    engine.stale.store(true);
    std::lock_guard lock(engine.flush_mutex);
    engine.flush_failure = fts_flush_error(status.error().message);
  }
  engine.flushing.store(false);
}

}  // namespace

Status fts_engine_join_flush_thread(FtsEngine& engine) { return settle_thread(engine, true); }

Status fts_engine_flush_in_background(const std::shared_ptr<FtsEngine>& engine) {
  if (engine->snapshot_path.empty()) return ok_status();
  ZARN_TRY(settle_thread(*engine, false));
  std::lock_guard lock(engine->flush_mutex);
  if (engine->flush_thread.joinable()) return ok_status();  // one is running
  engine->flushing.store(true);
  try {
    engine->flush_thread = std::thread([engine] { consolidate(engine); });
  } catch (const std::system_error& e) {
    engine->flushing.store(false);
    return fts_flush_error(std::string("cannot start the flush thread: ") + e.what());
  }
  return ok_status();
}

Result<Persisted> fts_engine_persist_changes(const std::shared_ptr<FtsEngine>& shared, bool sync) {
  FtsEngine& engine = *shared;
  if (engine.snapshot_path.empty()) return Persisted::InFiles;
  ZARN_TRY(settle_thread(engine, false));
  if (!engine.snapshot_exists()) {
    // The first snapshot of an index: written here, since without it the
    // log has nothing to stand on.
    ZARN_TRY(fts_engine_flush(engine));
    return Persisted::InFiles;
  }
  bool consolidate_now = false;
  {
    std::unique_lock writer(engine.write_mutex, std::defer_lock);
    if (sync) {
      writer.lock();
    } else if (!writer.try_lock()) {
      return Persisted::Queued;
    }
    Result<uint64_t> appended = fts_wal_append(engine, sync);
    if (!appended.ok()) {
      if (appended.error().kind != ErrorKind::InvalidData) return appended.error();
      // A record too large for the log: a snapshot holds it instead.
      writer.unlock();
      ZARN_TRY(fts_snapshot_write(engine));
      return Persisted::InFiles;
    }
    consolidate_now = engine.logged_records >= kConsolidateRecords || engine.logged_bytes >= kConsolidateBytes;
  }
  if (consolidate_now) ZARN_TRY(fts_engine_flush_in_background(shared));
  return Persisted::InFiles;
}

}  // namespace zarn::fts
