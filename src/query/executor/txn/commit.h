// COMMIT of a transaction: validation by the transaction manager, then the
// buffered writes carried into the tables while every touched table is held
// for writing, in path order, so that no other writer of this process or
// another one changes them in between. Every table's share is prepared
// before any is shown and all are shown together, across a crash too
// (atomic_commit.h).
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "txn/context.h"

namespace zarn::query {

// Answers RowsAffected with the count of applied writes, or a commit error
// ("commit_outcome={} txn_id={}: {}; {}"): not_committed for a conflict with
// a transaction of this process, for a table that another process wrote
// since the transaction first met it, and for a write any table refuses
// before anything is shown; unknown when a failure came after the commit
// point.
// The writes carry their tables' resolved paths, so no directory is needed.
Result<ExecutionResult> commit_txn(uint64_t txn_id);

}  // namespace zarn::query
