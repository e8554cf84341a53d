// Decoding a whole table file into the table object's in-memory rows, so
// that writers can change rows in memory and persist the table whole; and
// appending the rows of one pending-row log record to the same state.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/log/row_log.h"

namespace zarn::storage {

class OnDemandStorage;

// Every row of the file (deleted rows kept, with their bits set in
// `deleted`) becomes an in-memory row; the schema becomes the footer's with
// dictionary strings turned into plain strings; `next_id` is raised past the
// file's and the pending-row log's ids; pending cell updates are applied. A
// table whose header counts no rows is left alone. On error the rows,
// bitmaps and counters are left as they were. Errors: invalid data "V4 file
// has no footer", "RG extends past EOF", "RG ID section truncated" and the
// other damaged-group errors; not connected "File not open for V4 read" and
// "File not open"; read, decompression and decoding errors.
Status read_file_into_memory(OnDemandStorage& t);

// Appends the rows of one log record (`binaries` is the record's byte-string
// group, which the pending-row log never carries). Columns the schema lacks
// are added; their earlier rows are null.
void apply_delta_rows(OnDemandStorage& t, std::span<const uint64_t> ids, const PendingColumns& columns,
                      const std::map<std::string, std::vector<std::string>>& binaries = {});

// Reads of rows held in memory find an id by binary search, so memory keeps
// its rows in ascending `_id` order. Rows decoded from groups whose id ranges
// overlap, or log rows older than a group appended after them, break that
// order: this puts the rows (cells, null bits, deleted bits) back in order,
// keeping rows of equal ids in their order. Nothing happens when they are.
void order_memory_rows_by_id(OnDemandStorage& t);

// Pads a column with default rows up to `rows` and sets their null bits.
// Vector columns of unknown dimension cannot grow and stay short.
void pad_with_nulls(ColumnData& column, std::vector<uint8_t>& nulls, uint64_t rows);

}  // namespace zarn::storage
