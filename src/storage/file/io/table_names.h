// The one check every table and database name passes before it becomes part
// of a file path under a database root.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace zarn::storage {

// Longest name accepted: names are cut to this many bytes by the layers that
// normalise them, and it leaves room for the longest side-file suffix within
// one path component.
inline constexpr size_t kMaxTableNameBytes = 200;

// Accepts a name that stays one path component directly under the root: not
// empty, not "." or "..", no "/" and no NUL byte, valid UTF-8, at most
// kMaxTableNameBytes bytes. Anything else is an invalid-input error naming
// `what` ("table", "database") and the reason, so that a name can never
// create, open or delete a file outside the root.
Status check_path_name(std::string_view name, std::string_view what = "table");

// The file of table `name` in the database directory `root`:
// root / "<name>.zarn", once the name has passed check_path_name.
Result<std::filesystem::path> table_file_in(const std::filesystem::path& root, std::string_view name);

}  // namespace zarn::storage
