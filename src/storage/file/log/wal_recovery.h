// Reading the table's write-ahead log at open: whether it holds anything
// that may not have been applied, and what the open must redo. A size marker
// beside the log ("<log>.meta", one u64) remembers the log's length when its
// effects were last known to be applied, so an unchanged log is not read
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/durability/table_wal.h"

namespace zarn::storage {

using LoggedUpdate = std::pair<uint64_t, std::vector<std::pair<std::string, data::Value>>>;

struct WalReplay {
  // The records the open keeps (in log order): inserts not yet in the table
  // file, deletes of stored rows, and every update and transaction record.
  std::vector<WalRecord> kept;
  // Rows deleted by committed transactions no longer running, log order.
  std::vector<uint64_t> deleted_ids;
  // Updates of committed transactions no longer running, in log order.
  std::vector<LoggedUpdate> updates;
  // Rows inserted by transactions that never committed.
  std::unordered_set<uint64_t> uncommitted_ids;
  // The first row id after every insert kept for replay.
  uint64_t next_id = 1;
};

// Where the unapplied part of a log of `length` bytes starts: the marker's
// value when it is 8 bytes long and lies in 24..length, else 24.
uint64_t wal_replay_start(const std::string& log_path, uint64_t length);

// True when the log holds records past the marker.
Result<bool> wal_needs_replay(const std::string& log_path);

// Reads the whole log and sorts its records. `file_next_id` is the first row
// id not stored in the table file's row groups. Records after a torn or
// damaged tail (a crash while appending) are not read.
Result<WalReplay> replay_wal(const std::string& log_path, uint64_t file_next_id);

// Empties the table's log once it holds more than 1 MiB, keeping its
// header, when a replay against a file whose first unstored id is
// `file_next_id()` (asked only then; none leaves the log as it is) would
// keep none of its records: every row it logs is in the table file. Its
// size marker goes first. The caller has synced the file and holds the
// table's write locks.
Status empty_wal_when_applied(const std::string& table_path,
                              const std::function<Result<std::optional<uint64_t>>()>& file_next_id);

// Records the current length of the table's log in its marker; a missing log
// or one holding only its header writes nothing.
Status wal_write_size_marker(const std::string& table_path);

}  // namespace zarn::storage
