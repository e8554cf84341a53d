// The process-wide transaction manager: live transactions and their clock,
// the commit history that commits are validated against, the row locks of
// committing transactions, the start timestamps of live transactions and the
// committed-version stores. Created on first use, never destroyed.
//
// Lock order: the transaction table, then the commit history, then the row
// locks; a version store's own lock is taken with none of them held.
//
// The table of running transaction ids that recovery asks (through the
// storage-side test) is kept here too: a transaction is in it from BEGIN
// until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "txn/context.h"
#include "txn/version_store.h"

namespace zarn::txn {

// True while the id is in the table.
bool transaction_is_active(uint64_t txn_id);

void insert_active_transaction(uint64_t txn_id);
// True while a transaction of this process holds rows it inserted into the
// table at `table_path` (and so ids reserved there).
bool inserts_pending_into(const std::filesystem::path& table_path);
void remove_active_transaction(uint64_t txn_id);

inline constexpr std::chrono::seconds kIdleTimeout{30};
inline constexpr uint64_t kNoSnapshot = std::numeric_limits<uint64_t>::max();

// Starts a transaction and answers its id. Also aborts every Active
// transaction idle for longer than the limit.
uint64_t begin_txn(bool read_only);

// Runs `op` on the live transaction under the manager's lock, after the
// checks every operation on a transaction goes through: not found
// "Transaction {} not found", invalid input "Transaction is not active", and,
// for one idle longer than the limit, its abort and the interrupted error
// "Transaction {} timed out (idle > 30s)". Stamps its activity.
Status with_active_txn(uint64_t txn_id, const std::function<Status(TxnContext&)>& op);

// ROLLBACK: not found "Transaction {} not found", otherwise the transaction
// ends, whatever its status.
Status abort_txn(uint64_t txn_id);

// The transaction's start timestamp; not found when it is not live.
Result<uint64_t> txn_start_ts(uint64_t txn_id);

// The smallest start timestamp of the live transactions, kNoSnapshot when
// none is live.
uint64_t min_live_start_ts();

// The committed versions of a table (by resolved path), made on first use.
std::shared_ptr<VersionStore> version_store_for_table(const std::string& table);

// What the first half of a commit hands to the caller that applies it.
struct PreparedCommit {
  std::vector<BufferedWrite> writes;
  std::map<std::string, storage::CounterMark> table_marks;
};

// A failed commit: "commit_outcome={} txn_id={}: {}; {}" with the cause's
// kind.
enum class CommitOutcome : uint8_t { NotCommitted, Unknown, Committed };
Error commit_error(uint64_t txn_id, CommitOutcome outcome, const Error& cause);

// The would-block error "Write-write conflict: row {} in table '{}' was also
// written by txn {}".
Error conflict_error(uint64_t row_id, std::string_view table, uint64_t other_txn);

// Lookup, validation against the commit history and row locks, then the
// writes taken out of the context, which stays Validating with its row locks
// until `finalize_commit` or `fail_commit`. Errors are commit errors; a
// conflict has ended the transaction.
Result<PreparedCommit> prepare_commit(uint64_t txn_id);

// The manager's part of a successful commit: commit timestamp, history,
// versions, the end of the transaction and the collection of what no live
// transaction needs. `writes` carry the row ids the tables gave.
Status finalize_commit(uint64_t txn_id, const std::vector<BufferedWrite>& writes);

// Ends a transaction whose commit failed after `prepare_commit`.
void fail_commit(uint64_t txn_id);

// For tests: the sizes that must stay bounded, and the least spacing of
// version collections while transactions are live.
size_t commit_history_size();
uint64_t total_version_count();
void set_version_collection(std::chrono::milliseconds min_interval, uint64_t threshold);

}  // namespace zarn::txn
