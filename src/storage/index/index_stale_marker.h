// The mark a table's indexes carry while a write may leave them behind its
// rows. A write that changes indexed rows writes "<table file>.index.stale"
// (durably) before the rows land and removes it once every index file was
// saved; a process that stops in between leaves it behind. While the mark
// exists no read uses the table's indexes, and the next write of the table
// rebuilds them from the rows before it checks a unique key. Tables of an
// in-memory database carry the mark in a process-wide set instead.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace zarn::storage {

std::filesystem::path index_stale_marker_path(const std::filesystem::path& table_path);

// Writes the mark (durably for a file-backed table).
Status mark_table_indexes_stale(const std::filesystem::path& table_path);

// Removes the mark; a missing one counts as removed.
Status clear_table_indexes_stale(const std::filesystem::path& table_path);

// Whether the mark exists: the table's indexes may lack rows or hold keys
// the rows no longer have.
bool table_indexes_stale(const std::filesystem::path& table_path);

// One write batch of a table, as its indexes see it. Begun under the table's
// exclusive lock before the unique-key checks: a table without indexes costs
// one cache lookup and no mark; otherwise indexes left behind by an earlier
// write that stopped half-way (or whose contents are missing) are rebuilt
// from the table's rows, and the mark is written. `finish` removes the mark
// when the upkeep succeeded; left in place otherwise (also when the write
// fails or the object goes away unfinished), so the next write rebuilds.
class IndexedWrite {
 public:
  static Result<IndexedWrite> begin(const std::filesystem::path& table_path);

  // Passes `upkeep` back; removes the mark when it is a success.
  Status finish(Status upkeep);

  // Ends a write that changed nothing (refused before its rows landed): the
  // indexes are as the table's rows say, so the mark goes.
  void abandon();

 private:
  std::filesystem::path path_;
  bool marked_ = false;
};

}  // namespace zarn::storage
