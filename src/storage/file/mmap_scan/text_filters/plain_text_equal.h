// The rows of a plain text chunk equal to one text, found where they lie:
// the chunk's data area is searched for the text's bytes and each place
// found is mapped through the offsets to the row that starts there, so rows
// that cannot match are passed over at memory speed instead of compared one
// by one. The empty text is matched row by row on the lengths.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/file/mmap_scan/column_walk.h"

namespace zarn::storage {

// Appends the positions of the group's live, non-NULL rows equal to
// `value`, ascending, while `out` holds fewer than `cap`. False, with
// nothing appended, when the chunk is not a plain chunk whose layout holds
// up (the caller then decodes it, so that damage is reported).
bool scan_plain_equal(std::string_view value, const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out);

}  // namespace zarn::storage
