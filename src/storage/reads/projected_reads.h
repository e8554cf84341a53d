// Projected reads of rows found by position: a scan names the rows, this
// read fetches the chosen columns. String columns whose group codes are
// cached for exactly the table's current state come back as Arrow
// dictionary arrays built from the cached codes, without touching the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/table/group_code_cache.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"

namespace arrow {
class Array;
}

namespace zarn::storage {

// The rows at the positions, in the order given (a position twice gives its
// row twice). Positions count the rows stored in the table file's row
// groups, deleted ones included (for a file without row groups, the rows
// held in memory); the next positions are the live rows outside them in
// merged-read order. Rows that are
// deleted are left out; pending cell updates show. Columns: "_id" (Int64)
// first, then the named columns in the order named (names are normalised:
// quotes and qualifiers dropped, matched ignoring ASCII case; a name the
// table lacks is left out, one named twice comes once), or every column when
// no list is given. No positions: the table's full schema and no rows.
Result<BatchPtr> read_projected_to_arrow(TableStorage& storage, std::span<const uint64_t> positions,
                                         const ColumnNames& names);

// Every live row is a row of the table file's row groups and nothing pending
// changes one: no rows in memory or in the pending-row log, no pending
// deletes or cell updates, no row deleted in memory that the file's
// deletion vectors do not mark. Rows deleted from the file may remain in
// its row groups, marked there: the mapped scans and folds pass over them,
// and row positions count them (see read_projected_to_arrow).
bool table_rows_in_file(TableStorage& storage);

// Every live row is a row of the table file's row groups, though pending
// deletes and cell updates may change them: no rows in memory or in the
// pending-row log, no row deleted in memory that the file's deletion
// vectors do not mark. A read of stored positions lays the pending changes
// over the rows it reads (read_stored_positions).
bool table_rows_only_in_file(TableStorage& storage);

// table_rows_only_in_file, no pending delete, and no pending cell update of
// any of `columns`: the mapped file gives those columns of every live row as
// the general road's read does, whatever other columns' cells wait.
bool columns_settled_in_file(TableStorage& storage, std::span<const std::string> columns);

// table_rows_in_file and no stored row deleted: row positions are then the
// rows of a merged read, one for one.
bool table_is_settled(TableStorage& storage);

// The row positions (as read_projected_to_arrow takes them) of the live
// rows [offset, offset + count) in table order, of a table for which
// table_rows_in_file holds: counted over the row groups' live rows, the
// deletion vectors read only in the groups the window meets. Fewer at the
// end of the table. None when the file cannot be read so; the caller then
// takes the merged read.
std::optional<std::vector<uint64_t>> live_row_positions(TableStorage& storage, uint64_t offset, uint64_t count);

// The cached group codes of a string column when they describe the table as
// it is now: stored with the table's current change counter, file time and
// file identity, no NULL, at most 4096 distinct values, codes in range and
// one code per stored row, with nothing pending and no stored row deleted
// (so that code p is the row at position p). None otherwise.
std::optional<GroupCodesEntry> current_group_codes(TableStorage& storage, const std::string& column);

// As current_group_codes for a table whose file may keep deleted rows in its
// row groups (table_rows_in_file): one code per stored row, a deleted row's
// code any code of the record, so that code p is the stored row at position
// p as read_projected_to_arrow counts positions. The caller passes over the
// deleted ones (deleted_row_bits). None otherwise.
std::optional<GroupCodesEntry> stored_group_codes(TableStorage& storage, const std::string& column);

// The cached codes at the positions (each below the code count) as a
// dictionary array of signed 32-bit keys and UTF-8 values.
Result<std::shared_ptr<arrow::Array>> group_codes_dictionary(const GroupCodes& codes,
                                                             std::span<const uint64_t> positions);

// The requested names as schema columns, in request order without repeats
// (see read_projected_to_arrow); every column without a list.
std::vector<std::string> resolve_columns(const TableStorage& storage, const ColumnNames& names);

}  // namespace zarn::storage
