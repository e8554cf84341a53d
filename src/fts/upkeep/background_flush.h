// Persisting a full-text index off the writer's thread: a write appends its
// changes to the index log (synced only when its table's durability asks),
// and once the log has grown a background thread consolidates it into a new
// snapshot.
//
// Contract: at most one background consolidation runs per engine. It drains
// only the queued changes its snapshot covers and then appends (and syncs)
// whatever was queued meanwhile. Its failure marks the engine stale (the
// index is rebuilt from its table before its next use) and is kept until the
// next flush or change of the engine, which answers it. Every foreground
// flush, compaction, rebuild and removal waits for the thread first.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "fts/engine.h"

namespace zarn::fts {

// A log of this many records or bytes since the last snapshot is
// consolidated in the background.
inline constexpr uint64_t kConsolidateRecords = 100000;
inline constexpr uint64_t kConsolidateBytes = 64ull << 20;

// Where a write's changes are after `fts_engine_persist_changes`.
enum class Persisted : uint8_t {
  InFiles,  // in the log or a snapshot: a killed process keeps them
  Queued    // a consolidation holds the files: its thread writes them next
};

// Persists the engine's queued changes for a write. With `sync` the caller
// waits for the log (or snapshot) to reach stable storage; without it the
// caller never waits for a running consolidation.
Result<Persisted> fts_engine_persist_changes(const std::shared_ptr<FtsEngine>& engine, bool sync);

// Starts a consolidation unless one is running; a finished one's failure is
// answered instead.
Status fts_engine_flush_in_background(const std::shared_ptr<FtsEngine>& engine);

// Waits for the background consolidation, if any, and answers the failure
// it left (once).
Status fts_engine_join_flush_thread(FtsEngine& engine);

}  // namespace zarn::fts
