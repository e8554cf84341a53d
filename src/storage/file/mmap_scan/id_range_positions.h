// The stored rows whose `_id` lies in a closed range, found from the row
// groups' ids: a group the directory's id span puts outside the range is
// skipped, one inside it is taken whole, and the rest are read by their
// stored ids (implicit ids by arithmetic), so that a range read holds only
// its own rows even where the groups' spans overlap.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Ascending row positions (counted over the row groups in directory order,
// deleted rows included, as the mapped scans count them) of the stored rows
// with lo <= `_id` <= hi; rows marked deleted in the file may be among them.
// An empty range (lo > hi) gives none. Not applicable without a version-4
// footer or an open file. Errors: "RG extends past EOF", the body's
// truncation and decompression errors.
FastPath<std::vector<uint64_t>> stored_positions_in_id_range(OnDemandStorage& t, uint64_t lo, uint64_t hi);

}  // namespace zarn::storage
