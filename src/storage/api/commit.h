// A transaction commit's storage steps for one table, in their crash-safe
// order. Preparing takes the table's locks, brings its object to the state a
// commit needs (rows earlier writes left in memory saved; an object holding
// every row in memory replaced by one reading the file), and hands it to the
// caller's checks; the caller then takes the new rows' ids and writes them
// hidden behind delete marks, which also computes the table's store of
// pending deletes and cell updates as the commit leaves it. Publishing swaps
// that store in (by one rename, or the one a multi-table commit record moved
// into place), clears the table's caches and tells the listeners of row
// changes. A process killed between the two leaves only hidden rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/commit_record.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/on_demand_storage.h"
#include "storage/engine/table_changes.h"
#include "storage/table/table_writes.h"

namespace zarn::storage {

class TableStorage;

// What a commit over several tables holds while it applies its writes: each
// table's write hold, taken in path order (the order every commit takes
// them in); then, once counted as one commit, the counter's steps of the
// commit told apart from other writes and one counter step per table for
// the whole commit. Going away, the counters move first, then the steps'
// marking ends, then the holds go.
class CommitHolds {
 public:
  // Every table's hold; the first failure's error (holds taken by then go).
  static Result<CommitHolds> take(std::span<const std::filesystem::path> paths);
  void count_as_one_commit();

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<TableWriteHold> holds_;
  std::vector<CommitIncrementsScope> steps_;
  std::vector<EpochDeferralGuard> scopes_;
};

// Ids for `count` rows a transaction buffers, taken from the table's own
// counter under its write hold (no commit is then half applied, so the
// counter is current) and reserved for the rest of the process; the
// table's next id moves past them. Answers the first.
Result<uint64_t> reserve_transaction_ids(const std::filesystem::path& path, Durability durability, uint64_t count);
// Forgets the reservations of a table that was dropped, so that a new table
// at its path numbers its rows from the start; the caller has made sure no
// live transaction holds ids of the path.
void forget_transaction_ids(const std::filesystem::path& path);

// Rows a commit inserts under consecutive ids from `first_id`.
struct HiddenRun {
  uint64_t first_id = 0;
  std::span<const ValueRow> rows;
};

// The table as a commit's checks see it, between the locks being taken and
// the share being written.
class CommitDraft {
 public:
  CommitDraft(const std::filesystem::path& path, TableStorage& table, bool memory)
      : path_(path), table_(table), memory_(memory) {}

  // The object the checks read and the rows are written to.
  TableStorage& table() { return table_; }
  // The table's next `count` ids, taken for good; answers the first.
  uint64_t take_ids(size_t count);
  // Writes the share: the counter moves and the listeners hear of the
  // change first (an object another process opened earlier must not outlive
  // a crash in the middle), then the inserted rows are stored behind delete
  // marks saved before them. Answers the store as the commit leaves it: the
  // inserted rows shown, the cells updated, the deleted rows marked.
  Result<DeltaStore> write_hidden(std::span<const HiddenRun> runs, const std::vector<uint64_t>& inserted_ids,
                                  std::span<const CellUpdate> cells, const std::vector<uint64_t>& deleted_ids);

 private:
  const std::filesystem::path& path_;
  TableStorage& table_;
  bool memory_;
};

// Checks the rows against the table's quantized vector columns and gives
// each its derived cells, as every store does.
Status derive_vector_cells(const std::filesystem::path& path, std::vector<ValueRow>& rows);

// Runs `prepare` on the table's draft under its write locks (change_table's).
Status prepare_commit(const std::filesystem::path& path, Durability durability,
                      const std::function<Status(CommitDraft&)>& prepare);

// The rows a published commit changed, for the listeners of row changes.
struct CommittedRows {
  std::span<const uint64_t> inserted_ids;
  std::span<const ValueRow> inserted;
  std::span<const uint64_t> updated_ids;
  std::span<const uint64_t> deleted_ids;
};

// Shows a prepared share under the table's write locks: `store` saved over
// the table's by one rename, or with `multi` (past its commit point) the
// store the record moved into place loaded (`store` is then left alone).
// Then `indexes` brings the table's indexes along and the listeners hear of
// `rows`.
Status publish_commit(const std::filesystem::path& path, Durability durability, DeltaStore& store,
                      MultiTableCommit* multi, const CommittedRows& rows,
                      const std::function<void(TableStorage&)>& indexes);

}  // namespace zarn::storage
