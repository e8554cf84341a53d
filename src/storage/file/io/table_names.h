// The checks every table, database and column name passes before the engine
// keeps it: table and database names become file paths under a database
// root; column names become schema entries beside the reserved "_id".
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
// Longest table name: what one slot of the table catalog holds.
inline constexpr size_t kMaxCatalogTableNameBytes = 128;

// Accepts a name that stays one path component directly under the root: not
// empty, not "." or "..", no "/" and no NUL byte, valid UTF-8, at most
// kMaxTableNameBytes bytes (kMaxCatalogTableNameBytes for a "table"), and
// not a name of the engine's own files and folders (anything starting with
// ".zarn", or, for a database folder, ending in a table file's suffix).
// Anything else is an invalid-input error naming `what` ("table",
// "database") and the reason, so that a name can never create, open or
// delete a file outside the root or one the engine keeps for itself.
Status check_path_name(std::string_view name, std::string_view what = "table");

// Accepts a column name a user may give: not empty, no NUL byte, valid UTF-8
// and not "_id", which always names the row id. Invalid input otherwise.
Status check_column_name(std::string_view name);

// The file of table `name` in the database directory `root`:
// root / "<name>.zarn", once the name has passed check_path_name.
Result<std::filesystem::path> table_file_in(const std::filesystem::path& root, std::string_view name);

}  // namespace zarn::storage
