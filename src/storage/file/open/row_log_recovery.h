// Repairs of the pending-row log at open, whatever durability the opener
// asked for (readers of every level see the same rows): cutting a record a
// crash left half-written, and bringing writes from the write-ahead log that
// reached neither the table file nor the pending-row log into the log and
// the pending cell updates.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/log/wal_recovery.h"

namespace zarn::storage {

// Cuts the table's pending-row log back to its last complete record and
// rewrites the companion. A missing log, an index that cannot be built or a
// log that cannot be opened for writing are left alone.
Status repair_delta_tail(const std::string& table_path);

// Whether the log ends in an incomplete record: one a crash left, or one a
// writer is appending right now.
bool delta_tail_is_torn(const std::string& table_path);

// Replays the kept write-ahead-log records (t.wal_pending) and the replay's
// results: trailing pending-row records of uncommitted rows are cut, logged
// inserts missing from the file and the log are appended, updates and
// deletes go to the pending cell updates, which are then saved.
Status replay_logged_writes(OnDemandStorage& t, uint64_t file_next_id, const WalReplay& replay);

}  // namespace zarn::storage
