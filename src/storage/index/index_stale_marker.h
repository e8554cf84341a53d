// The marks a table's indexes carry while a write may leave them behind its
// rows. A write that changes indexed rows sets the table's open-write mark
// ("indexes/<table>.idxopen", one byte, '1' while a write is open) before its
// rows land and clears it once every index change was saved (appended to the
// index logs or written whole); a process that stops in between leaves it
// set. "<table file>.index.stale" says the same of rebuilds and of earlier
// versions' writes, and is written durably. While either mark is set no read
// uses the table's indexes, and the next write rebuilds them from the rows
// before it checks a unique key. Tables of an in-memory database carry the
// mark in a process-wide set instead.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "storage/index/index_manager.h"

namespace zarn::storage {

struct IndexManagerHandle;

std::filesystem::path index_stale_marker_path(const std::filesystem::path& table_path);
// "<index dir>/<table>.idxopen"
std::filesystem::path index_write_mark_path(const std::filesystem::path& index_dir, const std::string& table);

// Writes the mark (durably for a file-backed table).
Status mark_table_indexes_stale(const std::filesystem::path& table_path);

// Removes the mark; a missing one counts as removed.
Status clear_table_indexes_stale(const std::filesystem::path& table_path);

// Whether a mark is set: the table's indexes may lack rows or hold keys the
// rows no longer have. Clearing takes both marks away.
bool table_indexes_stale(const std::filesystem::path& table_path);

// The same for the table of a manager its caller holds (under the manager's
// mutex), through the manager's open mark file: also true while a write of
// this process is open or stopped half-way.
bool indexes_behind(IndexManager& manager);

// Whether the open-write mark on disk is set (what a loader of the manager
// asks: contents read meanwhile may lag the rows).
bool write_mark_set(IndexManager& manager);

// One write batch of a table, as its indexes see it. Begun under the table's
// exclusive lock before the unique-key checks: a table without indexes costs
// one cache lookup and no mark; otherwise indexes left behind by an earlier
// write that stopped half-way (or whose contents are missing) are rebuilt
// from the table's rows, and the mark is written. `finish` removes the mark
// when the upkeep succeeded; left in place otherwise (also when the write
// fails or the object goes away unfinished), so the next write rebuilds.
class IndexedWrite {
 public:
  // `durable`: the write syncs its rows before it answers, so the mark is
  // synced before they land and the index logs before the mark is cleared.
  static Result<IndexedWrite> begin(const std::filesystem::path& table_path, bool durable = false);
  IndexedWrite() = default;
  IndexedWrite(IndexedWrite&& other) noexcept;
  IndexedWrite& operator=(IndexedWrite&& other) noexcept;
  // Unfinished, the table's indexes stay marked behind.
  ~IndexedWrite();

  // Passes `upkeep` back; removes the mark when it is a success.
  Status finish(Status upkeep);

  // Ends a write that changed nothing (refused before its rows landed): the
  // indexes are as the table's rows say, so the mark goes.
  void abandon();

 private:
  void release();
  std::filesystem::path path_;
  bool marked_ = false;
  bool stale_file_ = false;  // "<table file>.index.stale" was there at the begin
  bool durable_ = false;
  std::shared_ptr<IndexManagerHandle> handle_;  // kept current through the write's own counter moves
};

}  // namespace zarn::storage
