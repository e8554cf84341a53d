// Folding the pending-row log and the pending cell updates into the table
// file, for callers that need every row in the file: column changes,
// constraint checks, reloads.
#pragma once

#include "common/result.h"

namespace zarn::storage {

class OnDemandStorage;

// Writes the rows of the pending-row log and the pending cell updates into
// the table file and removes the log. Nothing happens without a log and
// without pending cell updates. A file not loaded whole is rewritten
// streaming (rows the object marks deleted stay deleted); otherwise the file
// is decoded into memory, the log's records are added and the rows are
// persisted. Log rows whose ids the table already holds (left by a crash
// after an earlier fold) are not added again. On error the log stays, so the
// merge can run again. The caller holds the table's exclusive lock.
Status merge_delta_file(OnDemandStorage& t);

// Moves the rows of the pending-row log into row groups appended to the
// table file and removes the log, leaving pending cell updates where they
// are (they name rows by id, wherever the rows live). Rows held in memory
// are appended first, so that the log's rows are all memory holds while they
// are written. A table held whole in memory, or a file without a footer,
// goes through merge_delta_file. A crash after the append and before the
// log's removal leaves rows in both, which the next open drops from the log.
// On error the log stays, and the object may hold the log's rows in memory:
// the caller drops it. The caller holds the table's exclusive lock.
Status fold_log_into_row_groups(OnDemandStorage& t);

}  // namespace zarn::storage
