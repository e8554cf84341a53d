// A committed transaction's writes made all or nothing, across a crash and
// for every reader, in two steps per table. Preparing a table's share runs
// every check first, then stores the inserted rows under fresh ids, hidden
// behind delete marks recorded in the table's store of pending deletes and
// cell updates, and computes that store as the commit leaves it: the marks
// taken back, the updated cells and the deleted rows recorded. Publishing
// writes that store by one rename, which shows the whole share at once. A
// process killed before it leaves only hidden rows (never read, dropped by
// the next rewrite of the file).
//
// A commit over several tables prepares every share before publishing any,
// so that a refusal or a failure leaves every table as it was, and publishes
// them through one commit record (storage/durability/commit_record.h), so
// that a crash leaves all of them changed or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"
#include "query/executor/dml/index_upkeep.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/durability/commit_record.h"
#include "storage/file/log/row_log_append.h"
#include "txn/context.h"

namespace zarn::query {

// One table's share of a commit, checked, its inserted rows stored hidden.
struct PreparedShare {
  std::filesystem::path path;
  storage::DeltaStore store;  // the table's store as the commit leaves it
  std::vector<uint64_t> inserted_ids;
  std::vector<storage::ValueRow> inserted;
  std::vector<uint64_t> updated_ids;  // sorted
  std::vector<uint64_t> deleted_ids;
  IndexUpkeep updated_keys;
  IndexUpkeep deleted_keys;
  int64_t count = 0;  // the writes of the share
};

// Not applicable, with nothing changed, when the file has an old layout
// that takes no appended row group, when the table's object holds every row
// in memory or rows not yet written, or when an update names a column that
// quantized vector columns derive from (or one of those): the caller applies
// through the statement executors. A table created in SQL without a file
// yet gets it here. Inserts get the table's ids, written back into the
// writes, and their derived vector cells. The caller holds the table's write
// lock until the share is published.
FastPath<PreparedShare> prepare_share(const std::filesystem::path& path, std::span<txn::BufferedWrite* const> writes);

// Shows the share: its store saved by one rename, or, with `multi` (past its
// commit point), moved into place by it. Then the indexes, caches and
// listeners of row changes follow.
Status publish_share(PreparedShare& share, storage::MultiTableCommit* multi);

// Where a one-table change stopped, for the caller's outcome.
struct CommitProgress {
  bool committed = false;  // the share was shown
};

// One table's change prepared and published: the count of its writes, or
// not applicable as prepare_share.
FastPath<int64_t> apply_commit_atomically(const std::filesystem::path& path,
                                          std::span<txn::BufferedWrite* const> writes, CommitProgress& progress);

}  // namespace zarn::query
