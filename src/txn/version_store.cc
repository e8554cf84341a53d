/*
 * Keeps chains of committed row versions, newest at the front, behind one shared mutex: lookups
 * hold it shared, changes hold it exclusively. Recording a commit closes the front version at the
 * commit timestamp and puts the new one before it, so the intervals of a chain meet without
 * overlapping. Position decides which version is newest, so commits to a row must be recorded in
 * rising timestamp order. The version counter changes under the same exclusive lock as the chains.
 */
#include "txn/version_store.h"

#include <mutex>

namespace zarn::txn {

size_t VersionStore::chain_count() const {
  std::shared_lock lock(mutex_);
  return chains_.size();
}

std::optional<RowValues> VersionStore::latest_version(uint64_t row_id) const {
  std::shared_lock lock(mutex_);
  auto it = chains_.find(row_id);
  if (it == chains_.end() || it->second.empty() || it->second.front().deleted) return std::nullopt;
  return it->second.front().values;
}

bool VersionStore::changed_after(uint64_t row_id, uint64_t ts) const {
  std::shared_lock lock(mutex_);
  auto it = chains_.find(row_id);
  return it != chains_.end() && !it->second.empty() && it->second.front().begin_ts > ts;
}

std::optional<RowValues> VersionStore::version_at(uint64_t row_id, uint64_t ts) const {
  std::shared_lock lock(mutex_);
  auto it = chains_.find(row_id);
  if (it == chains_.end()) return std::nullopt;
  for (const auto& v : it->second) {
    if (v.begin_ts <= ts && ts < v.end_ts) {
      if (v.deleted) return std::nullopt;
      return v.values;
    }
  }
  return std::nullopt;
}

void VersionStore::put_only_version(uint64_t row_id, uint64_t ts, RowValues values) {
  std::unique_lock lock(mutex_);
  auto& chain = chains_[row_id];
  version_count_.fetch_sub(chain.size());
  chain.clear();
  chain.push_back({std::move(values), ts, kOpenEnd, false});
  version_count_.fetch_add(1);
}

void VersionStore::record_committed_write(const BufferedWrite& write, uint64_t commit_ts) {
  if (write.kind == BufferedWrite::Kind::Insert) {
    put_only_version(write.row_id, commit_ts, write.values);
    return;
  }
  if (!latest_version(write.row_id) && !write.old_values.empty()) {
    // The row as it was before its first recorded change, current since the
    // clock's first value.
    put_only_version(write.row_id, 1, write.old_values);
  }
  RowVersion next;
  next.begin_ts = commit_ts;
  if (write.kind == BufferedWrite::Kind::Update) {
    // The new version is the whole row: the old cells under the assigned ones.
    next.values = write.old_values;
    for (const auto& [name, value] : write.values)
      if (name != "_id") next.values[name] = value;
  } else {
    next.deleted = true;
  }
  // Locked this late because latest_version and put_only_version take mutex_ themselves, and a
  // shared_mutex must not be locked twice by one thread.
  std::unique_lock lock(mutex_);
  auto it = chains_.find(write.row_id);
  if (it == chains_.end()) return;
  auto& chain = it->second;
  // A commit at 7 turns [1, open) into [1, 7) and adds [7, open), so a reader at 7 gets the new
  // version.
  if (!chain.empty() && chain.front().end_ts == kOpenEnd) chain.front().end_ts = commit_ts;
  chain.insert(chain.begin(), std::move(next));
  version_count_.fetch_add(1);
}

uint64_t VersionStore::collect(uint64_t watermark) {
  std::unique_lock lock(mutex_);
  uint64_t removed = 0;
  for (auto it = chains_.begin(); it != chains_.end();) {
    auto& chain = it->second;
    // With watermark 9, a front begun at 7 drops its whole chain. A front begun at 12 stays, as
    // does [7, 12), but [1, 7) goes.
    if (chain.empty() || chain.front().begin_ts <= watermark) {
      removed += chain.size();
      it = chains_.erase(it);
      continue;
    }
    std::erase_if(chain, [&](const RowVersion& v) {
      const bool gone = v.end_ts != kOpenEnd && v.end_ts <= watermark;
      removed += gone ? 1 : 0;
      return gone;
    });
    ++it;
  }
  version_count_.fetch_sub(removed);
  return removed;
}

}  // namespace zarn::txn
