// One table's share of a committed transaction made all or nothing, across a
// crash and for every reader. Every check runs first. Then the inserted rows
// are stored under fresh ids, hidden behind delete marks recorded in the
// table's store of pending deletes and cell updates; the last step takes the
// marks back and records the updated cells and the deleted rows in that
// store, written whole by one rename. A process killed before that rename
// leaves only hidden rows (never read, dropped by the next rewrite of the
// file); after it, the whole change. A transaction over several tables is
// all or nothing table by table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"
#include "txn/context.h"

namespace zarn::query {

// Where the apply stopped, for the caller's commit outcome.
struct CommitProgress {
  bool committed = false;  // the last step was reached
};

// Not applicable, with nothing changed, when the table is in memory or has
// no file yet, has columns derived from others, or its inserted rows cannot
// be stored without rewriting the file (a table without stored rows whose
// rows the row log cannot carry): the caller applies through the statement
// executors. Inserts get the table's ids, written back into the writes. The
// caller holds the table's write lock.
FastPath<int64_t> apply_commit_atomically(const std::filesystem::path& path,
                                          std::span<txn::BufferedWrite* const> writes, CommitProgress& progress);

}  // namespace zarn::query
