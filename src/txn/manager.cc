/*
 * Runs transactions from begin to commit or abort with optimistic validation: rows are not locked
 * while writes are buffered, only when a commit is prepared. One counter supplies both start and
 * commit timestamps, so a commit newer than a transaction's start on a row it wrote is a conflict.
 * A commit has two halves: prepare_commit validates, locks the rows and hands out the writes, then
 * the caller ends it with finalize_commit or fail_commit. Every ending goes through
 * end_transaction, which clears the context, row locks, snapshot and active id together.
 */
#include "txn/manager.h"

#include "common/registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/format.h"
#include "storage/durability/active_transactions.h"
#include "storage/durability/path_registry.h"

namespace zarn::txn {

namespace {

// Has its own lock, so asking whether an id is active does not need the manager's transaction
// lock.
struct TransactionTable {
  std::shared_mutex mutex;
  std::unordered_set<uint64_t> active;
};

// Recovery asks through the storage-side test, registered before the first
// transaction can be tracked.
TransactionTable& table() {
  static auto* t = [] {
    storage::set_active_transaction_test(&transaction_is_active);
    return new TransactionTable();
  }();
  return *t;
}

// The newest commit of a row: validation only asks whether one came after a
// transaction's start.
struct LastCommit {
  uint64_t commit_ts = 0;
  uint64_t txn_id = 0;
};

struct Manager {
  std::atomic<uint64_t> next_txn_id{1};
  std::atomic<uint64_t> clock{1};
  std::atomic<uint64_t> next_snapshot_id{1};

  std::mutex transactions_mutex;
  // The mutex guards the contexts as well as the map, so a reference to a context must not be used
  // after its release.
  std::unordered_map<uint64_t, TxnContext> transactions;

  std::shared_mutex history_mutex;
  std::map<RowKey, LastCommit> history;

  std::shared_mutex row_locks_mutex;
  // Maps each locked row to the transaction preparing or applying its commit.
  std::map<RowKey, uint64_t> row_locks;

  std::shared_mutex stores_mutex;
  std::unordered_map<std::string, std::shared_ptr<VersionStore>> stores;

  // Start timestamps by snapshot id. Starts draw their timestamp under this
  // lock, so a watermark read under it is below every later start.
  std::mutex snapshots_mutex;
  std::map<uint64_t, uint64_t> snapshots;

  std::mutex gc_mutex;
  std::chrono::milliseconds gc_min_interval{60000};
  uint64_t gc_threshold = 1000;
  // Empty means that no spacing applies yet, so the next collection is due at once.
  std::optional<TxnInstant> last_gc;
  std::atomic<bool> gc_running{false};
};

Manager& manager() {
  static Lazy<Manager> m;
  return *m;
}

void unregister_snapshot(uint64_t snapshot_id) {
  auto& m = manager();
  std::lock_guard lock(m.snapshots_mutex);
  m.snapshots.erase(snapshot_id);
}

void release_row_locks(const TxnContext& txn) {
  auto& m = manager();
  std::unique_lock lock(m.row_locks_mutex);
  for (const auto& key : txn.write_set) {
    auto it = m.row_locks.find(key);
    // The owner is checked because a transaction that lost validation still has the contested row
    // in its write set, while the lock belongs to the winner.
    if (it != m.row_locks.end() && it->second == txn.txn_id) m.row_locks.erase(it);
  }
}

// Ends a transaction that is in the table; the caller holds the table's lock.
void end_transaction(std::unordered_map<uint64_t, TxnContext>::iterator it, TxnStatus status) {
  it->second.status = status;
  // Needs the write set, so it runs before the context is erased; the id and snapshot are copied
  // out for the same reason. The iterator is invalid once this function returns.
  release_row_locks(it->second);
  const uint64_t id = it->first;
  const uint64_t snapshot = it->second.snapshot_id;
  manager().transactions.erase(it);
  unregister_snapshot(snapshot);
  remove_active_transaction(id);
}

// Strictly greater: a transaction idle for exactly the limit is still alive.
bool idle_too_long(const TxnContext& txn, TxnInstant now) { return now - txn.last_activity > kIdleTimeout; }

Error timed_out(uint64_t txn_id) {
  return Error::make(ErrorKind::Interrupted, "Transaction {} timed out (idle > {}s)", txn_id, kIdleTimeout.count());
}

// The timestamp below which nothing is needed by a live transaction or by one
// that starts later.
uint64_t watermark(bool& none_live) {
  auto& m = manager();
  std::lock_guard lock(m.snapshots_mutex);
  none_live = m.snapshots.empty();
  // Starting from the clock covers the case with no live snapshot. With the clock at 12 and live
  // starts 5 and 9 the answer is 5; with none live it is 12.
  uint64_t w = m.clock.load();
  for (const auto& [id, start] : m.snapshots) w = std::min(w, start);
  return w;
}

// Forgets commits and versions no transaction can meet any more: everything
// when none is live, otherwise the history before the oldest start and, at
// most once per interval, the versions of large stores.
void collect_garbage() {
  auto& m = manager();
  bool none_live = false;
  const uint64_t w = watermark(none_live);
  {
    std::unique_lock lock(m.history_mutex);
    // Validation looks for commits newer than a start, and no live or later start is below w, so
    // these entries can no longer cause a conflict. With w at 5, commit 4 goes and commit 7 stays.
    std::erase_if(m.history, [&](const auto& entry) { return entry.second.commit_ts < w; });
  }
  // With none live, the interval is skipped and the threshold stays 0, so every store is
  // collected.
  bool spaced = none_live;
  uint64_t threshold = 0;
  if (!none_live) {
    std::lock_guard lock(m.gc_mutex);
    const TxnInstant now = txn_now();
    spaced = !m.last_gc || now - *m.last_gc >= m.gc_min_interval;
    threshold = m.gc_threshold;
  }
  if (!spaced) return;
  bool expected = false;
  // Lets one thread collect at a time; the others return instead of waiting, and leave the work to
  // a later commit.
  if (!m.gc_running.compare_exchange_strong(expected, true)) return;
  std::vector<std::shared_ptr<VersionStore>> stores;
  {
    std::shared_lock lock(m.stores_mutex);
    // Holding shared pointers lets collect run after the map's lock is released, so table lookups
    // are not held up by it.
    for (const auto& [name, store] : m.stores)
      if (store->version_count() >= threshold) stores.push_back(store);
  }
  for (auto& store : stores) store->collect(w);
  if (!none_live) {
    std::lock_guard lock(m.gc_mutex);
    m.last_gc = txn_now();
  }
  m.gc_running.store(false);
}

}  // namespace

bool transaction_is_active(uint64_t txn_id) {
  auto& t = table();
  std::shared_lock lock(t.mutex);
  return t.active.contains(txn_id);
}

void insert_active_transaction(uint64_t txn_id) {
  auto& t = table();
  std::unique_lock lock(t.mutex);
  t.active.insert(txn_id);
}

void remove_active_transaction(uint64_t txn_id) {
  auto& t = table();
  std::unique_lock lock(t.mutex);
  t.active.erase(txn_id);
}

uint64_t begin_txn(bool read_only) {
  auto& m = manager();
  TxnContext txn;
  // fetch_add returns the old value, so the first id is 1.
  txn.txn_id = m.next_txn_id.fetch_add(1);
  txn.read_only = read_only;
  txn.snapshot_id = m.next_snapshot_id.fetch_add(1);
  {
    // Read-only snapshots draw their timestamp like writers: one that only
    // read the clock would share it with the next commit and see it.
    std::lock_guard lock(m.snapshots_mutex);
    // Advancing the clock makes the start unique: at clock 7 this transaction starts at 7 and the
    // next commit gets at least 8. Registering it under the same lock keeps watermark from missing
    // a start already drawn.
    txn.start_ts = m.clock.fetch_add(1);
    m.snapshots.emplace(txn.snapshot_id, txn.start_ts);
  }
  const TxnInstant now = txn_now();
  txn.last_activity = now;
  const uint64_t id = txn.txn_id;
  insert_active_transaction(id);
  std::lock_guard lock(m.transactions_mutex);
  m.transactions.emplace(id, std::move(txn));
  for (auto it = m.transactions.begin(); it != m.transactions.end();) {
    auto next = std::next(it);
    // Validating transactions are passed over however long they take, because their caller is
    // still applying the writes.
    if (it->second.status == TxnStatus::Active && idle_too_long(it->second, now))
      end_transaction(it, TxnStatus::Aborted);
    // The successor was taken before the possible erase; unordered_map keeps iterators to other
    // elements valid.
    it = next;
  }
  return id;
}

Status with_active_txn(uint64_t txn_id, const std::function<Status(TxnContext&)>& op) {
  auto& m = manager();
  std::lock_guard lock(m.transactions_mutex);
  auto it = m.transactions.find(txn_id);
  if (it == m.transactions.end()) return not_found("Transaction {} not found", txn_id);
  if (it->second.status != TxnStatus::Active) return invalid_input("Transaction is not active");
  const TxnInstant now = txn_now();
  if (idle_too_long(it->second, now)) {
    end_transaction(it, TxnStatus::Aborted);
    return timed_out(txn_id);
  }
  it->second.last_activity = now;
  // `op` runs with transactions_mutex held, and that mutex is not recursive, so it must not call
  // begin_txn, abort_txn or anything else that locks it.
  return op(it->second);
}

Status abort_txn(uint64_t txn_id) {
  auto& m = manager();
  std::lock_guard lock(m.transactions_mutex);
  auto it = m.transactions.find(txn_id);
  if (it == m.transactions.end()) return not_found("Transaction {} not found", txn_id);
  end_transaction(it, TxnStatus::Aborted);
  return ok_status();
}

Result<uint64_t> txn_start_ts(uint64_t txn_id) {
  auto& m = manager();
  std::lock_guard lock(m.transactions_mutex);
  auto it = m.transactions.find(txn_id);
  if (it == m.transactions.end()) return not_found("Transaction {} not found", txn_id);
  return it->second.start_ts;
}

uint64_t min_live_start_ts() {
  auto& m = manager();
  std::lock_guard lock(m.snapshots_mutex);
  uint64_t w = kNoSnapshot;
  for (const auto& [id, start] : m.snapshots) w = std::min(w, start);
  return w;
}

bool inserts_pending_into(const std::filesystem::path& table_path) {
  const std::string key = storage::path_key(table_path);
  auto& m = manager();
  std::lock_guard lock(m.transactions_mutex);
  for (const auto& [id, txn] : m.transactions)
    for (const auto& [table, count] : txn.insert_counts)
      if (count > 0 && storage::path_key(table) == key) return true;
  return false;
}

std::shared_ptr<VersionStore> version_store_for_table(const std::string& table) {
  auto& m = manager();
  {
    std::shared_lock lock(m.stores_mutex);
    if (auto it = m.stores.find(table); it != m.stores.end()) return it->second;
  }
  std::unique_lock lock(m.stores_mutex);
  auto& slot = m.stores[table];
  // Checked again because another thread may have made the store between the shared and the
  // exclusive lock.
  if (!slot) slot = std::make_shared<VersionStore>();
  return slot;
}

Error commit_error(uint64_t txn_id, CommitOutcome outcome, const Error& cause) {
  std::string_view name = "not_committed";
  std::string_view hint = "retry requires a new transaction and resolving the cause";
  if (outcome == CommitOutcome::Unknown) {
    name = "unknown";
    hint = "do not replay DML; reopen and reconcile the transaction outcome";
  } else if (outcome == CommitOutcome::Committed) {
    name = "committed";
    hint = "do not replay DML; logical commit completed, maintenance failed";
  }
  // The outcome comes first and the advice last, as in "commit_outcome=not_committed txn_id=7:
  // Transaction 7 timed out (idle > 30s); retry requires a new transaction and resolving the
  // cause".
  return Error::make(cause.kind, "commit_outcome={} txn_id={}: {}; {}", name, txn_id, cause.message, hint);
}

Error conflict_error(uint64_t row_id, std::string_view table, uint64_t other_txn) {
  return Error::make(ErrorKind::WouldBlock, "Write-write conflict: row {} in table '{}' was also written by txn {}",
                     row_id, table, other_txn);
}

Result<PreparedCommit> prepare_commit(uint64_t txn_id) {
  auto& m = manager();
  std::lock_guard lock(m.transactions_mutex);
  auto it = m.transactions.find(txn_id);
  if (it == m.transactions.end())
    return commit_error(txn_id, CommitOutcome::Unknown, not_found("Transaction {} not found", txn_id));
  TxnContext& txn = it->second;
  if (txn.status != TxnStatus::Active)
    return commit_error(txn_id, CommitOutcome::Unknown,
                        invalid_input("Transaction {} is not active (status: {})", txn_id, txn_status_name(txn.status)));
  if (idle_too_long(txn, txn_now())) {
    end_transaction(it, TxnStatus::Aborted);
    return commit_error(txn_id, CommitOutcome::NotCommitted, timed_out(txn_id));
  }
  // From here with_active_txn refuses the transaction, so no write can be added after validation.
  txn.status = TxnStatus::Validating;
  if (!txn.writes.empty()) {
    std::optional<Error> conflict;
    // The write set holds only resolved paths; this finds the name as the user wrote it for the
    // message, or falls back to the path.
    auto name_of = [&](const RowKey& key) {
      for (const auto& w : txn.writes)
        if (w.table == key.first) return w.table_name;
      return key.first;
    };
    {
      std::shared_lock history(m.history_mutex);
      for (const auto& key : txn.write_set) {
        auto found = m.history.find(key);
        // For a start at 5, another transaction's commit at 7 conflicts and one at 3 does not.
        if (found != m.history.end() && found->second.commit_ts > txn.start_ts && found->second.txn_id != txn_id) {
          conflict = conflict_error(key.second, name_of(key), found->second.txn_id);
          break;
        }
      }
    }
    if (!conflict) {
      // All rows are checked before the first is locked, under one exclusive lock, so a commit
      // takes all its row locks or none.
      std::unique_lock locks(m.row_locks_mutex);
      for (const auto& key : txn.write_set) {
        auto found = m.row_locks.find(key);
        if (found != m.row_locks.end() && found->second != txn_id) {
          conflict = conflict_error(key.second, name_of(key), found->second);
          break;
        }
      }
      if (!conflict)
        for (const auto& key : txn.write_set) m.row_locks[key] = txn_id;
    }
    if (conflict) {
      end_transaction(it, TxnStatus::Aborted);
      return commit_error(txn_id, CommitOutcome::NotCommitted, *conflict);
    }
  }
  PreparedCommit out;
  // Only the writes leave the context. The write set stays so that the row locks can be released
  // at the end, and the insert counts stay so that inserts_pending_into still sees the rows while
  // they are applied.
  out.writes = std::exchange(txn.writes, {});
  out.table_marks = txn.table_marks;
  return out;
}

Status finalize_commit(uint64_t txn_id, const std::vector<BufferedWrite>& writes) {
  auto& m = manager();
  uint64_t commit_ts = 0;
  {
    std::lock_guard lock(m.transactions_mutex);
    auto it = m.transactions.find(txn_id);
    if (it == m.transactions.end()) return not_found("Transaction {} not found", txn_id);
    // Only a prepared transaction may finish, so a second call or one without prepare_commit is
    // refused.
    if (it->second.status != TxnStatus::Validating)
      return invalid_input("Transaction {} is not prepared (status: {})", txn_id, txn_status_name(it->second.status));
    commit_ts = m.clock.fetch_add(1);
    {
      std::unique_lock history(m.history_mutex);
      // Overwriting keeps the newest commit, since timestamps are drawn under transactions_mutex.
      // The same lock covers the release of the row locks below, so a competing prepare_commit
      // finds either the lock or this entry.
      for (const auto& w : writes) m.history[{w.table, w.row_id}] = {commit_ts, txn_id};
    }
    end_transaction(it, TxnStatus::Committed);
  }
  for (const auto& w : writes) version_store_for_table(w.table)->record_committed_write(w, commit_ts);
  // Runs after the transaction has ended, so its own start no longer holds the watermark down.
  collect_garbage();
  return ok_status();
}

void fail_commit(uint64_t txn_id) {
  auto& m = manager();
  std::lock_guard lock(m.transactions_mutex);
  auto it = m.transactions.find(txn_id);
  // Does nothing when the transaction is already gone.
  if (it != m.transactions.end()) end_transaction(it, TxnStatus::Aborted);
}

size_t commit_history_size() {
  auto& m = manager();
  std::shared_lock lock(m.history_mutex);
  return m.history.size();
}

uint64_t total_version_count() {
  auto& m = manager();
  std::shared_lock lock(m.stores_mutex);
  uint64_t n = 0;
  for (const auto& [name, store] : m.stores) n += store->version_count();
  return n;
}

void set_version_collection(std::chrono::milliseconds min_interval, uint64_t threshold) {
  auto& m = manager();
  std::lock_guard lock(m.gc_mutex);
  m.gc_min_interval = min_interval;
  m.gc_threshold = threshold;
  // Forgetting the last run makes the new settings take effect at the next commit instead of after
  // the old interval.
  m.last_gc.reset();
}

}  // namespace zarn::txn
