// Table rows as index row values: the cell of an Arrow array as a Value, and
// the walk over a batch that hands each row's id and values to a visitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/index/index_manager.h"
#include "storage/file/write/typed_insert.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

class TableStorage;

// The cell as a Value of the matching kind (text and bytes copied,
// dictionary-encoded cells resolved through their dictionary, timestamps and
// dates as their stored integers); Null for a null slot and for kinds that
// are never indexed (lists, vectors).
data::Value arrow_value_at(const arrow::Array& array, int64_t row);

// Calls `visit` for every row of the batch with its "_id" (a signed id taken
// by its bit pattern) and the values of those `columns` the batch has. A
// batch without a 64-bit integer "_id" column is invalid data; rows whose id
// is null are passed over.
Status visit_batch_rows(const arrow::RecordBatch& batch, const std::vector<std::string>& columns,
                        const IndexRowVisitor& visit);

// The table's object in this process (a table held only in memory, or the
// current owner of a table file), or none. The engine, which keeps them,
// registers its lookup when it is created; until then there is none.
using ProcessTableLookup = std::shared_ptr<TableStorage> (*)(const std::filesystem::path& path);
void set_process_table_lookup(ProcessTableLookup lookup);

// Reads the live rows of the table at `table_path` (pending rows, deletes and
// cell updates merged) for rebuilding its indexes: the table's object in
// this process, else the file opened afresh; a table that does not exist has
// no rows.
TableRowReader table_row_reader(const std::filesystem::path& table_path);

// The rows of a column-wise batch as the values of the columns that the
// table's indexes name (rows in batch order); empty when the table has no
// index, so that a write to such a table converts nothing.
Result<std::vector<RowValues>> indexed_rows_of_batch(const std::filesystem::path& table_path,
                                                     const TypedColumnBatch& batch);

}  // namespace zarn::storage
