// Replacing every row of a table at once, the table keeping its whole
// schema. A file table's new file is written complete beside it (by the
// caller's writer, into an empty table of the schema) and renamed over it,
// after every row and change held beside the old file was folded into it
// and synced: a failure or a crash leaves either the old rows or the new.
// The side files that could bring old rows back (write-ahead log, pending
// rows, pending cell updates) go afterwards and the table's indexes are
// emptied, to be rebuilt from the new rows. An in-memory table is swapped
// whole in the registry. The caller holds the table's write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/log/row_log_append.h"

namespace zarn::storage {

class TableStorage;

// The rows to store in `empty`, a table of `schema` without rows. An error
// leaves the table as it was.
using RowsWriter = std::function<Result<std::vector<ValueRow>>(TableStorage& empty, const TableSchema& schema)>;

// What a replacement leaves to its caller: `forget_open` runs wherever the
// caller's record of the table's open object must go (before the old rows
// are folded, and once the new rows took their place); `derived` names
// files kept beside the table from its rows by layers above, removed with
// the old rows.
struct ReplaceCaller {
  std::function<void()> forget_open;
  std::span<const std::filesystem::path> derived;
};

// Answers the number of rows stored. Not found "Table does not exist" when
// neither the in-memory registry nor the database's catalog knows the
// table; a listed table without a file gets it first, from its registered
// schema.
Result<uint64_t> replace_all_rows(const std::filesystem::path& path, const RowsWriter& writer,
                                  const ReplaceCaller& caller);

}  // namespace zarn::storage
