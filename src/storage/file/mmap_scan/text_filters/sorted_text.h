// A text column stored in ascending byte order through the whole table file,
// and the rows of such a column that start with a prefix, found by binary
// search in each row group's plain chunk without testing every text. The
// caller holds the map (MappedTable) for the walk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/mmap_scan/column_walk.h"

namespace zarn::storage {

// Whether every row of the tasks' groups holds a text of the column in a
// plain chunk, none NULL (deleted rows included, with their stored texts),
// each text at least the one before
// it in byte order (a shorter text first where one starts the other), from
// the first group to the last. Errors: those of the group walk.
Result<bool> mapped_text_sorted(Bytes map, const FileFooter& footer, size_t column,
                                std::span<const RowGroupTask> tasks);

// The positions [begin, end) of the rows whose text starts with `prefix`,
// one range per task in task order (empty ranges included), in a column for
// which mapped_text_sorted holds. None when a group's chunk is not plain
// after all. Errors: those of the group walk.
Result<std::optional<std::vector<std::pair<uint64_t, uint64_t>>>> sorted_prefix_rows(
    Bytes map, const FileFooter& footer, size_t column, std::span<const RowGroupTask> tasks, std::string_view prefix);

}  // namespace zarn::storage
