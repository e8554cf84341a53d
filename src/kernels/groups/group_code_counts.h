// Live rows per code of a key column's group codes over its table file, and
// each code's first live row: the whole of a GROUP BY whose aggregates are
// COUNT(*) alone, and, mapped through the codes' values, that of any key
// derived from the column's values (a code's rows join those of the group
// its value yields). Counts do not depend on row order, so runs of
// consecutive row groups are counted side by side, each into a small array
// of its own, and added at the end; a run then looks for the first row of
// each code it met from its start, stopping once it has found them all.
// Row groups without deleted rows are never read: their codes are all.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

struct GroupCodeCounts {
  std::vector<uint64_t> rows;            // per code: its live rows
  std::vector<uint64_t> first_position;  // per code: its first live row; UINT64_MAX for none
};

// Not applicable: no version-4 file, codes that do not cover the file's
// stored rows, no code or more than 65,536. Invalid data: a block past the
// map's end or a damaged body of a row group with deleted rows.
//
// `codes` must index `code_count` values (a record's codes do). The rows are
// cut into slices of about `slice_rows` rows (0: the kernel's choice; tests
// pick small slices to cut row groups apart).
FastPath<GroupCodeCounts> count_group_codes(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                            uint64_t slice_rows = 0);

// The most codes count_wide_group_codes counts.
inline constexpr uint32_t kMaxWideCountCodes = uint32_t{1} << 20;

// As count_group_codes over a record's wide codes (`wide_codes`), of up to
// kMaxWideCountCodes codes.
FastPath<GroupCodeCounts> count_wide_group_codes(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                                 uint64_t slice_rows = 0);

// Per stored row (the positions codes index, deleted rows included), a bit
// set where the file's deletion vectors mark it deleted, row r at bit r % 64
// of word r / 64; empty when no row is. Made once per footer and shared.
// Not applicable without a version-4 file; the errors of the row-group
// reads.
FastPath<std::shared_ptr<const std::vector<uint64_t>>> deleted_row_bits(OnDemandStorage& t);
inline bool deleted_bit(const std::vector<uint64_t>& bits, uint64_t row) {
  return !bits.empty() && ((bits[row / 64] >> (row % 64)) & 1) != 0;
}

}  // namespace zarn::storage
