// Whether a table's index catalog lists an index, remembered per table with
// the change counter it was seen at.
#pragma once

#include <filesystem>
#include <string_view>

namespace zarn::storage {

// True when the table has an index catalog that lists an index (or that
// cannot be read).
bool table_has_secondary_indexes(const std::filesystem::path& path, std::string_view name);

// The same under the table's exclusive lock, answered without a look at the
// catalog while the table's counter has not moved since this process last
// looked (a catalog change moves the counter).
bool table_has_secondary_indexes_held(const std::filesystem::path& path, std::string_view name);
// After this process's own write under the same hold, which found the table
// with or without indexes: the answer stays known at the counter the write
// left.
void keep_secondary_index_presence(const std::filesystem::path& path, bool indexed);

}  // namespace zarn::storage
