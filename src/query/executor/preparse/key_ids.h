// The row ids a ready single-column index holds under one key: the lookup
// the keyed reads made before parsing share (a SELECT by an indexed integer
// key, the Python methods' key lookups).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/value.h"

namespace zarn::query {

// The ids an index whose only column is `column` holds under
// `value` (a text or a 64-bit integer); none when no such index can answer
// now: no index leads the column, its contents are missing (an upkeep
// failed, or nothing was ever saved), or a write may have left the indexes
// behind the table (index_stale_marker.h).
std::optional<std::vector<uint64_t>> indexed_key_ids(const std::filesystem::path& table_path,
                                                     const std::string& column, const data::Value& value);

}  // namespace zarn::query
