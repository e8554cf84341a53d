// Committed row versions of one table, kept in memory so that a transaction
// reads rows as they were when it began although commits change the tables
// in place. Each version is current from its begin timestamp up to (not
// including) its end timestamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "txn/context.h"

namespace zarn::txn {

inline constexpr uint64_t kOpenEnd = std::numeric_limits<uint64_t>::max() - 1;

struct RowVersion {
  RowValues values;
  uint64_t begin_ts = 0;
  uint64_t end_ts = kOpenEnd;
  bool deleted = false;
};

class VersionStore {
 public:
  size_t chain_count() const;
  uint64_t version_count() const { return version_count_.load(); }

  // The newest version's values; none without a chain or when it is a deletion.
  std::optional<RowValues> latest_version(uint64_t row_id) const;
  // Whether a commit after `ts` changed the row: its newest version began
  // after it. Only then do the table's cells differ from what a transaction
  // starting at `ts` must see; otherwise the table is newer than any version
  // (writes outside transactions leave no version).
  bool changed_after(uint64_t row_id, uint64_t ts) const;
  // The values of the version current at `ts`; none when there is none or it
  // is a deletion.
  std::optional<RowValues> version_at(uint64_t row_id, uint64_t ts) const;
  // The row's chain becomes exactly this one open version.
  void put_only_version(uint64_t row_id, uint64_t ts, RowValues values);
  void record_committed_write(const BufferedWrite& write, uint64_t commit_ts);

  // Drops what no transaction starting at or after `watermark` can need:
  // closed versions ending at or before it, and whole chains whose newest
  // version began at or before it (every such reader sees that version in the
  // table itself). Answers the number of versions removed.
  uint64_t collect(uint64_t watermark);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::vector<RowVersion>> chains_;  // newest first
  std::atomic<uint64_t> version_count_{0};
};

}  // namespace zarn::txn
