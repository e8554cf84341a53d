// Reading a table's columns as Arrow data: the conversion of in-memory
// ColumnData to Arrow arrays, the whole-column reads into record batches, the
// positional range reads into ColumnData with their null flags, and a few
// cell helpers that other readers share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/format/header.h"
#include "storage/file/mmap_scan/arrow_convert.h"
#include "storage/file/format/column_data.h"

namespace arrow {
class Array;
class Field;
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

class OnDemandStorage;

// What the conversion of one batch's columns reads. The caller holds the read
// locks of the fields these views come from for as long as the context lives.
struct ArrowConversion {
  const TableSchema* schema = nullptr;
  // In-memory column per schema position; may be shorter than the schema.
  std::span<const ColumnData> columns;
  // Per position one bit per in-memory row, bit set = null; entries may be
  // missing, empty or shorter than the rows.
  std::span<const std::vector<uint8_t>> null_bitmaps;
  // Ascending in-memory row positions to convert, or none for every row.
  const std::vector<uint64_t>* selection = nullptr;
  // The selection's length, or the number of ids when every row is selected.
  uint64_t row_count = 0;
  // String columns may come out dictionary-encoded.
  bool dictionary_strings = false;
  // The table file whose blob directory holds Blob payloads.
  std::string table_path;
};

// Converts the column at a schema position (below the schema's column count)
// into its field (named as the schema column, nullable) and array.
// Errors are those of reading blobs and decoding quantized vectors, and an
// invalid-data error when a dictionary array cannot be built.
Result<ArrowColumn> column_data_to_arrow(const ArrowConversion& ctx, size_t position);

// True when the row's value at the column position, written left of `op`,
// compares true with the constant ("<", ">", "<=", ">=", or "=" within the
// float64 machine epsilon). Only Int64 and Float64 columns compare; null
// bits are not consulted.
bool numeric_cell_matches(std::span<const ColumnData> columns, size_t position, uint64_t row,
                          std::string_view op, double constant);

// A String column with no rows (the one offset 0, no bytes).
ColumnData empty_string_column();

// A String value of the bytes when they are valid UTF-8, else the empty string.
data::Value cell_bytes_to_string_value(std::span<const uint8_t> bytes);

// The bytes of a dictionary chunk's entry `code`, or none for code 0, a code
// past the offsets, or an entry whose offsets are out of order or leave the data.
std::optional<std::string_view> string_dict_entry(const StringDict& chunk, uint64_t code);

// (length in bytes, modification time in nanoseconds since the Unix epoch,
// 0 for a time before it).
std::pair<uint64_t, uint64_t> file_size_and_mtime(const struct stat& metadata);

// ---- whole-column reads -------------------------------------------------

// The named columns of every live row as one batch (all schema columns when
// no list is given; "_id" and names the schema lacks are passed over; a name
// given twice comes twice). With include_id the Int64 "_id" column comes
// first. Stored rows come through the memory-mapped reader, rows held in
// memory through the conversion above, or both, concatenated.
Result<std::shared_ptr<arrow::RecordBatch>> read_columns_to_batch(
    OnDemandStorage& t, const std::optional<std::vector<std::string>>& columns, bool include_id,
    bool dictionary_strings);

// The live rows held in memory as a batch, with pending cell updates overlaid.
Result<std::shared_ptr<arrow::RecordBatch>> in_memory_rows_to_batch(
    OnDemandStorage& t, const std::optional<std::vector<std::string>>& columns, bool include_id);

// The same for only the live rows held in memory whose ids are in `ids`, in
// buffer order.
Result<std::shared_ptr<arrow::RecordBatch>> in_memory_rows_with_ids(
    OnDemandStorage& t, const std::optional<std::vector<std::string>>& columns, bool include_id,
    const std::unordered_set<uint64_t>& ids);

// True when the table has a file footer and some in-memory column holds a row.
bool has_in_memory_rows(const OnDemandStorage& t);

// ---- positional reads ---------------------------------------------------

// Columns of the rows at positions [start, start + limit): the rows stored in
// row groups first (deleted rows counted when some group has them), then the
// rows of the pending-row log. Null cells hold placeholders (false, 0, 0.0,
// empty text or bytes); read_null_flags tells them apart. Without a list,
// every schema column and then the log's own columns.
Result<std::unordered_map<std::string, ColumnData>> read_columns_range(
    OnDemandStorage& t, const std::optional<std::vector<std::string>>& columns, uint64_t start,
    std::optional<uint64_t> limit);

// One byte per row of [start, start + count): 1 when the column's cell is
// null. Whatever cannot be read counts as not null, except rows of a row
// group whose body ends before the column. Never fails.
std::vector<uint8_t> read_null_flags(OnDemandStorage& t, std::string_view column, uint64_t start, uint64_t count);

}  // namespace zarn::storage
