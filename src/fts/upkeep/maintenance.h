// Keeping full-text indexes in step with their tables: every table that the
// configuration document lists as enabled has the rows stored, replaced and
// deleted through any write road (row API, SQL, commits) applied to its
// index, flushed before the write returns.
//
// Contract: before a write touches an indexed table of a file database the
// marker "<table>.zfts.dirty" is created beside the index, and it is removed
// once the change is in the index and flushed. An index found with the
// marker when its engine opens (a process died between the two), or flagged
// stale after a failed update, is rebuilt from the table before it is used,
// so the index never answers for rows the table does not hold or misses
// rows it does. The row-change listener is installed when this file is
// linked in.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "fts/upkeep/backfill.h"
#include "fts/engine.h"
#include "fts/manager.h"

namespace zarn::fts {

// The manager registered for the directory, made and registered when none is.
std::shared_ptr<FtsManager> get_or_create_fts_manager(const std::filesystem::path& database_dir);

// The table's engine in `manager`, opened on first use; an engine behind its
// table is rebuilt first (from the fields of its enabled entry). With
// `report_backfill_failure`, a failed background back-fill of the table is
// answered (once) instead.
Result<std::shared_ptr<FtsEngine>> open_table_engine(FtsManager& manager, const std::filesystem::path& database_dir,
                                                     std::string_view table, bool report_backfill_failure = true);

// Empties the engine, deletes its files, indexes every row of the table and
// writes a snapshot; the marker goes last. Answers the rows indexed.
Result<uint64_t> rebuild_table_index(FtsEngine& engine, const std::filesystem::path& database_dir,
                                     std::string_view table, const FieldList& fields);

// Tables of more live rows than this are back-filled on a thread.
inline constexpr uint64_t kBackgroundBackfillRows = 100000;

// Fills a new index from its table: as `rebuild_table_index` for a small
// table (or an in-memory database), else the rows are read here and the
// thread registered for the table analyzes, indexes and snapshots them while
// the call returns. Searches meanwhile answer what is indexed; rows written
// meanwhile are indexed as written; the thread's failure is answered by the
// next `open_table_engine` of the table. Answers the rows read.
Result<uint64_t> backfill_table_index(const std::shared_ptr<FtsEngine>& engine, const std::filesystem::path& database_dir,
                                      std::string_view table, const FieldList& fields);

}  // namespace zarn::fts
