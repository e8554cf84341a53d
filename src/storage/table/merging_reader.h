// The general read of one table: its live rows as one Arrow record batch,
// with everything not yet folded into the table file merged in: rows held in
// memory, rows waiting in the pending-row log, rows the row groups' deletion
// vectors delete, and the pending soft deletes and cell updates. Offset and
// limit always count live rows, whatever road serves the read. A read that a
// concurrent save overlapped is read again (RowMoves), so it sees each row
// once even while the save moves rows from memory to the log or the file; it
// waits while such a move is under way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

using ColumnNames = std::optional<std::vector<std::string>>;

// What the caller knows of the row groups' deletions: the rows they store,
// deleted ones included.
struct StoredDeletions {
  uint64_t stored_rows = 0;
};

// The Arrow type a column of a read with no rows takes from its type.
std::shared_ptr<arrow::DataType> empty_read_type(DataType t);

// The rows [offset, offset + limit) of the table's live rows, in table order
// (stored rows in file order, then rows of the pending-row log and rows held
// in memory). Columns: "_id" (non-nullable Int64) first when the list is
// absent or names it, then the listed columns in list order (a name given
// twice comes once; names the table lacks are left out), or every column.
// When no column remains the batch has no rows. Errors of the readers are
// returned; Arrow failures are invalid data with the Arrow text.
Result<std::shared_ptr<arrow::RecordBatch>> read_rows_to_arrow(TableStorage& storage, const ColumnNames& columns,
                                                               uint64_t offset, std::optional<uint64_t> limit);

// The rows of the pending-row log alone, as the merged read gives them after
// the stored rows, without decoding a row group: "_id" and the columns as
// read_rows_to_arrow names them, a column the file stores in the type its
// stored rows read as (the log's values made to agree with it), any other as
// the merged read types it from the log. The pending soft deletes and cell
// updates are not applied. None for an in-memory table or an empty or
// absent log. Errors: the log's and the file footer's reading errors; a log
// value that cannot take its column's type is invalid data.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_log_rows_to_arrow(TableStorage& storage,
                                                                                  const ColumnNames& columns);

// True when the first n rows can be read straight from the table file: no
// pending-row log, and neither the cached row count nor the file object's
// count (with the log's rows, less the pending soft deletes) exceeds n.
bool can_read_direct(const TableStorage& storage, uint64_t n);

}  // namespace zarn::storage
