// Reads of one row by its `_id`: the whole row from memory or from the row
// groups whose id range covers it, the row or named cells through the
// page cache, the named columns of one row, whether an id is live or exists
// at all, and the ids of stored row positions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/header.h"
#include "storage/file/format/column_data.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

class OnDemandStorage;

// One row: ("_id", Int64) first, then (column name, value) pairs.
using Row = std::vector<std::pair<std::string, data::Value>>;

// The whole row with the id, from the in-memory rows or else from the latest
// row group that holds it live among those whose id range covers the id;
// none when no such group does.
// Pending cell updates are not applied. A table without a file footer
// answers none. Errors: not connected "File not open for point lookup",
// invalid data "RG extends past EOF", decompression, chunk and blob errors.
Result<std::optional<Row>> point_lookup(OnDemandStorage& t, uint64_t id);

// The live stored row with the id, every column kind included (vectors as
// their float32 values), read one cell per column from the mapped file. The
// groups whose id range covers the id are tried, latest first, until one
// holds it live; a compressed group is decoded once and kept in the table's decoded
// cache. Rows held in memory and pending cell updates are not looked at;
// none without a footer. Errors: as point_lookup.
Result<std::optional<Row>> read_stored_row(OnDemandStorage& t, uint64_t id);

// The file step of point_lookup over the mapped file's bytes.
Result<std::optional<Row>> lookup_in_row_groups(Bytes file, const FileFooter& footer, uint64_t id,
                                                const std::string& table_path);

// Row p of an in-memory column as a value: integer kinds as Int64, text as
// String, Blob cells (storage code 19) as their payload, vectors as a
// FixedList of their float32 values.
// Positions past the data give Null.
Result<data::Value> memory_cell_value(const ColumnData& column, StorageTypeCode code, uint64_t p,
                                      const std::string& table_path);

// Whether the id is a live row of the table (not deleted in the pending cell
// updates nor in the deleted-row bitmap) and its position in the id list.
struct IdPosition {
  bool live = false;
  uint64_t row = 0;  // meaningful when live
};
IdPosition contains_id(OnDemandStorage& t, uint64_t id);

// Whether the id is a live row, or else a row of the pending-row log. An id
// that the pending cell updates mark deleted never exists.
bool id_exists(OnDemandStorage& t, uint64_t id);

// The row through the page cache, from the latest covering group that holds
// it live: not applicable (none) when a group tried is compressed,
// unencoded or without a chunk index, or a cell has no one-cell reader. Loads the footer when none is cached.
Result<std::optional<Row>> read_row_by_id(OnDemandStorage& t, uint64_t id);

// As read_row_by_id for the named columns, in request order ("_id" first when
// named; names the schema lacks are dropped). Uses only a cached footer.
Result<std::optional<Row>> read_row_projected(OnDemandStorage& t, uint64_t id, std::span<const std::string> names);

// The named columns (every column without a list) of one row as one-row
// columns, with "_id" when no list is given or the list names it. With rows
// held in memory the id is looked up there only. None when no live row has
// the id (rows deleted in the file or the pending cell updates are absent);
// a table file without a footer gives the "_id" entry alone.
using OneRowColumns = std::unordered_map<std::string, ColumnData>;
Result<std::optional<OneRowColumns>> read_rows_by_ids(OnDemandStorage& t, uint64_t id,
                                                     const std::optional<std::vector<std::string>>& names);

// The `_id` of each stored row position (counted over the row groups in
// order, deleted rows included). Errors: not connected "File not open for ID
// read"; invalid input for a position past the stored rows; invalid data "RG
// extends past EOF" and "RG ID section truncated"; decompression errors.
Result<std::vector<uint64_t>> read_row_group_ids(OnDemandStorage& t, std::span<const uint64_t> positions);

// A batch with no rows: "_id" (Int64, not nullable), then one nullable field
// per projected column by its storage code.
Result<std::shared_ptr<arrow::RecordBatch>> rows_to_record_batch(
    std::span<const std::pair<std::string, StorageTypeCode>> projection);

}  // namespace zarn::storage
