// The snapshot file of a full-text index ("<table>.zfts"): a fixed
// little-endian layout with a sorted term directory of 40-byte entries,
// inline single-document postings, portable 64-bit Roaring bitmaps, the
// documents' token lists and a trailing CRC-32.
//
// Contract: writing folds the delta layer into the base layer, writes
// "<path>.tmp", syncs it, renames it over the snapshot, syncs the directory
// and only then removes the log, so a crash at any point leaves a readable
// index; only after that does it drop the queued log operations the
// snapshot covers. Reading checks every offset and length before use and
// answers corrupt or truncated bytes with an invalid-data error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "fts/engine.h"
#include "fts/index.h"
#include "fts/files/mapped_snapshot.h"

namespace zarn::fts {

inline constexpr char kSnapshotMagic[] = "ZARNFTS1";
inline constexpr uint32_t kSnapshotVersion = 3;
inline constexpr uint32_t kAnalyzerVersion = 2;

// Folds the delta layer into the base layer (under the index write lock);
// fails only when mapped terms do not read.
Status fts_index_consolidate(FtsIndex& index);

// The snapshot bytes of a consolidated index.
Result<std::string> fts_snapshot_encode(const FtsIndex& index);

// Consolidates and durably replaces the engine's snapshot; returns the number
// of terms written. Does nothing for an in-memory engine.
// With `only_own_files`, nothing is written (and `*skipped` is set) when
// another process changed the files since this engine last read or wrote
// them: its in-memory index lacks those changes, which the log holds.
Result<uint64_t> fts_snapshot_write(FtsEngine& engine, bool only_own_files = false, bool* skipped = nullptr);

// Loads snapshot bytes of either readable version into a fresh index (magic
// and version checked first).
Status fts_snapshot_read(std::string_view bytes, FtsIndex& index);

// Loads version-3 snapshot bytes into a fresh index, wholly into memory.
Status fts_snapshot_read_v3(std::string_view bytes, FtsIndex& index);

// Loads a mapped version-3 snapshot into a fresh index: with `lazy_load`
// the terms and postings stay in the map (postings decoded on demand through
// a cache of `cache_size` entries, no checksum pass), else they are read
// into memory after the checksum is verified.
Status fts_snapshot_read_mapped(std::shared_ptr<const SnapshotMapping> mapping, FtsIndex& index, size_t cache_size,
                                bool lazy_load);

// Maps the snapshot file at `path` and loads it as the settings ask (a
// version-2 file wholly into memory).
Status fts_snapshot_load_file(const std::string& path, const FtsEngineConfig& config, FtsIndex& index);

// Opens the engine's snapshot into its fresh index. A file that is not a
// readable snapshot is set aside under "<path>.incompatible", its log is
// removed and the index starts empty; only operating-system failures fail.
Status fts_engine_load(FtsEngine& engine);

}  // namespace zarn::fts
