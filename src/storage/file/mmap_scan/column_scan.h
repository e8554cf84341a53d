// Every stored row of a few columns, deleted rows included, with the
// deleted-row bitmap and one null bitmap per column: the input of readers
// that filter, aggregate or materialize rows themselves.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Value i and bit i belong to the i-th scanned row (its row position when no
// group is skipped). Bitmaps are least significant bit first; a set deletion
// bit means deleted, a set null bit NULL. Dictionary strings come back as
// plain strings. A vector column that no scanned group holds comes back
// without rows, its dimension being unknown.
struct MmapScan {
  std::vector<ColumnData> columns;               // one per requested position
  std::vector<uint8_t> deleted;
  std::vector<std::vector<uint8_t>> null_bitmaps;  // one per requested position
};

// Decodes the schema positions `columns` of every row of the footer's row
// groups. Errors: not connected "File not open for mmap scan"; invalid data
// "RG extends past EOF", "RG deletion vector truncated" (and the other
// damaged-group messages); decompression and decoder errors.
Result<MmapScan> mmap_scan_columns(OnDemandStorage& t, std::span<const size_t> columns, const FileFooter& footer);

// As mmap_scan_columns, passing over the row groups whose directory indices
// are in `skip`: they contribute no rows.
Result<MmapScan> mmap_scan_columns_skipping(OnDemandStorage& t, std::span<const size_t> columns,
                                            const FileFooter& footer, const std::unordered_set<uint64_t>& skip);

// The dimension of the vector column at schema position `position` as the
// first row group holding one of its vectors stores it; 0 when no group does
// or the file has no footer. Errors: those of mmap_scan_columns.
Result<uint32_t> stored_vector_dimension(OnDemandStorage& t, size_t position);

}  // namespace zarn::storage
