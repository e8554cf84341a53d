// The paths a statement names for reading or writing files: the session's
// file access rule, the refusal to overwrite a database's own files, and
// the write of an export to a temporary file that replaces the destination
// only once it is complete.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace zarn::query::files {

// Under a confined session, invalid input "Access to '{}' is outside the
// data directory" unless the path, resolved (links and '..' followed),
// lies inside the root directory. Any path passes otherwise.
Status check_file_access(const std::string& path);

// Invalid input "COPY TO would overwrite the database file '{}'" when the
// destination is a table file of `base_dir`, one of its side files, or a
// catalog or registry file of the database (names beginning ".zarn").
Status refuse_database_file(const std::string& destination, const std::filesystem::path& base_dir,
                            const std::filesystem::path& table_path);

// Runs `write` on a new temporary file beside `destination` (permission bits
// 0o666 before the mask) and renames it over the destination when `write`
// succeeds; on failure the temporary file is removed and the destination is
// left as it was. A destination whose directory does not exist fails with
// kind other, "Cannot create {} file '{}': {}" (`what`, the destination, the
// system's reason).
Status write_replacing(const std::string& destination, std::string_view what,
                       const std::function<Status(const std::string& temp_path)>& write);

}  // namespace zarn::query::files
