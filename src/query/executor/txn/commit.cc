#include "query/executor/txn/commit.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "query/executor/dml/dml_table.h"
#include "query/executor/txn/atomic_commit.h"
#include "storage/api/change_marks.h"
#include "storage/api/commit.h"
#include "txn/manager.h"

namespace zarn::query {

namespace {

namespace fs = std::filesystem;
using txn::BufferedWrite;

// The table's change since the transaction met it came from another process
// or from a write of this process outside any transaction.
Error outside_write_conflict(const BufferedWrite& w, uint64_t txn_id, const storage::CounterMark& mark) {
  if (storage::moved_by_other_processes(w.table, mark))
    return Error::make(ErrorKind::WouldBlock,
                       "Write-write conflict: table '{}' was changed by another process since txn {} began",
                       w.table_name, txn_id);
  return Error::make(ErrorKind::WouldBlock,
                     "Write-write conflict: table '{}' was changed by a write outside any transaction since txn {} "
                     "began",
                     w.table_name, txn_id);
}

// Later updates and deletes of a row the transaction inserted are folded
// into its insert (the row takes its stored id only when the commit stores
// it), so the commit stores the row as the transaction last left it, or not
// at all.
void fold_into_own_inserts(std::vector<BufferedWrite>& writes) {
  std::map<std::pair<std::string, uint64_t>, size_t> inserted;
  std::vector<bool> gone(writes.size(), false);
  for (size_t i = 0; i < writes.size(); ++i) {
    BufferedWrite& w = writes[i];
    if (w.kind == BufferedWrite::Kind::Insert) {
      inserted[{w.table, w.row_id}] = i;
      continue;
    }
    auto at = inserted.find({w.table, w.row_id});
    if (at == inserted.end()) continue;
    gone[i] = true;
    if (w.kind == BufferedWrite::Kind::Delete) {
      gone[at->second] = true;
      inserted.erase(at);
    } else {
      for (auto& [column, value] : w.values) writes[at->second].values.insert_or_assign(column, std::move(value));
    }
  }
  std::vector<BufferedWrite> kept;
  kept.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(writes[i]));
  writes = std::move(kept);
}

}  // namespace

Result<ExecutionResult> commit_txn(uint64_t txn_id) {
  ZARN_ASSIGN_OR_RETURN(txn::PreparedCommit prepared, txn::prepare_commit(txn_id));
  fold_into_own_inserts(prepared.writes);
  if (prepared.writes.empty()) {
    ZARN_TRY(txn::finalize_commit(txn_id, {}));
    return ExecutionResult::rows_affected(0);
  }
  auto fail = [&](txn::CommitOutcome outcome, const Error& cause) {
    txn::fail_commit(txn_id);
    return txn::commit_error(txn_id, outcome, cause);
  };
  std::vector<fs::path> paths;
  for (const auto& w : prepared.writes) paths.emplace_back(w.table);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  // Held in path order, the order every commit takes them in, until the
  // writes are applied and the manager has recorded the commit.
  auto holds = storage::CommitHolds::take(paths);
  if (!holds.ok()) return fail(txn::CommitOutcome::NotCommitted, holds.error());
  // The commit history knows only this process's commits: a table written
  // since this transaction met it by another process, or by a write of this
  // process outside any transaction, could lose that write.
  for (const auto& path : paths) {
    auto mark = prepared.table_marks.find(path.string());
    const storage::CounterMark since = mark == prepared.table_marks.end() ? storage::CounterMark{} : mark->second;
    if (mark == prepared.table_marks.end() || storage::written_outside_commits(path, since)) {
      auto w = std::find_if(prepared.writes.begin(), prepared.writes.end(),
                            [&](const BufferedWrite& x) { return x.table == path.string(); });
      return fail(txn::CommitOutcome::NotCommitted, outside_write_conflict(*w, txn_id, since));
    }
  }
  // The counter's steps of this commit are told apart from other writes, so
  // that later commits of this process leave them to the commit history;
  // one counter step per table for the whole commit.
  holds->count_as_one_commit();

  // Every table's share is prepared before any is shown.
  std::vector<PreparedShare> shares;
  for (const auto& path : paths) {
    std::vector<BufferedWrite*> mine;
    for (auto& w : prepared.writes)
      if (w.table == path.string()) mine.push_back(&w);
    auto share = prepare_share(path, mine);
    if (!share.ok()) return fail(txn::CommitOutcome::NotCommitted, share.error());
    if (*share) shares.push_back(std::move(**share));
  }
  bool past_point = false;
  if (auto st = show_prepared_shares(shares, past_point); !st.ok())
    return fail(past_point ? txn::CommitOutcome::Unknown : txn::CommitOutcome::NotCommitted, st.error());
  int64_t applied = 0;
  for (const auto& share : shares) applied += share.count;
  if (auto st = txn::finalize_commit(txn_id, prepared.writes); !st.ok())
    return fail(txn::CommitOutcome::Unknown, st.error());
  return ExecutionResult::rows_affected(applied);
}

}  // namespace zarn::query
