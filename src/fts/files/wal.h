// The log of a full-text index ("<table>.zfts.wal"): records of a u32
// payload length, the payload's CRC-32 and one serialized change, appended
// between two snapshots and replayed when the engine opens.
//
// Contract: an append writes every queued change and syncs before the queue
// is emptied. A change whose record would exceed kMaxWalPayload is refused
// (the caller writes a snapshot instead), and a failed append cuts the file
// back to where it began, so a bad record never hides the records after it.
// Replay applies records up to the first torn or corrupt one and cuts the
// file there.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "fts/engine.h"
#include "fts/index.h"

namespace zarn::fts {

inline constexpr uint64_t kMaxWalPayload = 67108864;
// A backlog of this many changes is written as a snapshot instead.
inline constexpr size_t kWalFlushThreshold = 100000;

std::string encode_wal_op(const WalOp& op);

// Appends the index's queued changes; returns how many were written. The
// caller holds the engine's `write_mutex`. Without `sync` the records reach
// the file (a killed process keeps them) but not yet stable storage.
Result<uint64_t> fts_wal_append(FtsEngine& engine, bool sync = true);
// Replays the engine's log onto its freshly loaded index. With
// `cut_torn_tail` a bad tail is cut off; without, it is left for the
// process that may still be appending it.
Status fts_wal_replay(FtsEngine& engine, bool cut_torn_tail = true);
// Persists what is queued: a log append while a snapshot exists and the
// backlog is small and every record fits, a whole snapshot otherwise. A
// background consolidation is waited for first, and its failure answered
// instead.
Status fts_engine_flush(FtsEngine& engine);

}  // namespace zarn::fts
