// Named columns of the live rows stored in a table file, read straight from
// the mapped row groups into an Arrow record batch, and the accessors of the
// rows held in memory that readers pair with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/on_demand_storage.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

class MappedFile;

// The live rows of the file in file order (deletion vectors honoured), the
// first `limit` of them when a limit is given, as a batch of "_id" (when
// asked) and the named columns (every schema column without a list; "_id"
// and names the schema lacks are dropped from a list). Pending cell updates
// are applied; rows held in memory are not included. Not applicable when the
// file has no version-4 footer. Errors: not connected "File not open for
// mmap read"; "RG extends past EOF", "RG IDs truncated", "RG ID section
// truncated", "RG deletion vector truncated"; decoder, conversion and merge
// errors.
FastPath<std::shared_ptr<arrow::RecordBatch>> mmap_read_columns(
    OnDemandStorage& t, const std::optional<std::vector<std::string>>& names, bool include_id,
    std::optional<uint64_t> limit, bool dictionary_strings);

// What a mapped read gathers: the ids of the rows taken and, per output
// column, its values and null flags (1 = NULL) for its first rows: rows
// past the end of a column's flags are not NULL (none are kept for a column
// without NULLs).
struct MmapReadRows {
  // The rows' ids, unless `want_ids` is false (a read that neither hands
  // them on nor lays pending cell updates over its rows by id): then the
  // rows are only counted, which spares writing an id per row.
  bool want_ids = true;
  uint64_t rows = 0;
  std::vector<uint64_t> ids;
  std::vector<GroupColumn> columns;
  std::vector<std::vector<uint8_t>> null_flags;
  // Set by a read of one row group whose columns are handed on as Arrow
  // arrays (and that asks for no dictionary strings): the mapping the
  // bytes lie in. A plain text chunk of an uncompressed group read without
  // passing over deleted rows then comes out in `mapped` (one entry per
  // output column), an array over the mapped bytes, and its column here
  // stays empty.
  std::shared_ptr<const MappedFile> map;
  std::vector<std::shared_ptr<arrow::Array>> mapped;
};

// Appends the first n live rows of one row group (n at most its live rows)
// for the schema positions `columns`, in that order.
Status decode_row_group_rows(Bytes map, uint64_t group_index, const RowGroupMeta& g, const FileFooter& footer,
                             std::span<const size_t> columns, uint64_t n, MmapReadRows& out);

// Whether any of the first n bits of a bitmap (bit i of byte i / 8 for row
// i; rows past its end unset) is set.
bool any_bit_among(Bytes bitmap, uint64_t n);

// One row group with its body restored once, for several reads of its
// columns. Borrows the map and the footer.
struct OpenedRowGroup {
  GroupBody body;
  const FileFooter* footer = nullptr;
  // Uncompressed, encoded and with a chunk index: the columns are found by
  // the index and read in place, deleted rows passed over.
  std::span<const uint32_t> chunk_index;
  bool direct = false;
  // Some bit of the deletion vector is set.
  bool any_deleted = false;
};
Result<OpenedRowGroup> open_row_group(Bytes map, uint64_t group_index, const RowGroupMeta& g,
                                      const FileFooter& footer);

// decode_row_group_rows over an opened group.
Status decode_opened_rows(const OpenedRowGroup& group, std::span<const size_t> columns, uint64_t n,
                          MmapReadRows& out);

// Appends the rows `kept` (ascending positions among the first n live rows
// of the group) for the schema positions `columns`: each chunk gives only
// those rows where its encoding allows, the rest of it left undecoded. The
// same rows, values, NULLs and errors for a chunk holding too few rows as
// decode_opened_rows followed by taking the kept rows.
Status decode_opened_rows_at(const OpenedRowGroup& group, std::span<const size_t> columns, uint64_t n,
                             std::span<const uint32_t> kept, MmapReadRows& out);

// The batch of a mapped read of `rows` rows: "_id" first when asked, then
// each column converted to Arrow; pending cell updates of the table applied
// by id (`ids` may be empty only where none were pending when the rows were
// decoded: then the rows stand as they were read).
// `keep_dictionaries`: columns decoded in their dictionary form come out as
// dictionary arrays. `mapped`: the arrays MmapReadRows::mapped holds, taken
// as they are where present.
Result<std::shared_ptr<arrow::RecordBatch>> assemble_mmap_batch(
    OnDemandStorage& t, const FileFooter& footer, std::span<const size_t> columns, bool include_id, uint64_t rows,
    std::vector<uint64_t> ids, std::vector<ColumnData> values, std::vector<std::vector<uint8_t>> null_flags,
    bool dictionary_strings, bool keep_dictionaries = false,
    std::span<const std::shared_ptr<arrow::Array>> mapped = {});

// The in-memory values at `rows`, in order, when the column holds any rows,
// else one default value per row. Invalid input for a row past the
// column's in-memory rows.
Result<ColumnData> pending_column_rows_or_default(const OnDemandStorage& t, size_t column, StorageTypeCode code,
                                                  std::span<const uint64_t> rows);

}  // namespace zarn::storage
