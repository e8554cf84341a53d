// The paths a statement names for reading or writing files: the session's
// file access rule, the refusal of anything but regular files, the refusal
// to overwrite any database's own files, and the write of an export to a
// temporary file that replaces the destination only once it is complete.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace zarn::query::files {

// The file a path a statement names is opened as: under a confined session
// a relative path is taken from the root directory (a server's working
// directory means nothing to its clients); otherwise the path as given, so
// that a Python program's relative paths keep their working directory.
std::string session_file_path(const std::string& path);

// Under a confined session, invalid input "Access to '{}' is outside the
// data directory" unless the path, resolved (links and '..' followed),
// lies inside the root directory. Any path passes otherwise.
Status check_file_access(const std::string& path);

// What a path names when it is there but is no regular file, links
// followed: "directory", "device", "FIFO", "socket" or "special file"; empty
// for a regular file and for nothing at all.
std::string_view special_file_kind(const std::filesystem::path& path);

// Invalid input "Cannot read {kind} file '{}': it is a {}, not a regular
// file" for a path special_file_kind names, before anything opens it (a
// FIFO would block the reader forever).
Status require_regular_input(const std::string& path, std::string_view kind);

// The file a destination names once every symbolic link along it, the last
// component included, is followed: a link to a file not there yet names
// that file. Relative paths are taken as `session_file_path` takes them.
std::filesystem::path resolve_destination(const std::string& destination);

// Invalid input "COPY TO would overwrite the database file '{}'" when the
// destination, resolved, is an entry the engine keeps under the root (the
// session's root directory, else `base_dir`) for any of its databases:
// a table file or one of its side files ("<table>.zarn" and every
// "<table>.zarn.<suffix>"), a name beginning ".zarn" (catalogs, schema
// registry, views, temporary tables), "fts_config.json" and its lock, or any
// file under an "indexes" or "fts_indexes" folder; also the table file
// `table_path` and its side files wherever they lie.
Status refuse_database_file(const std::string& destination, const std::filesystem::path& base_dir,
                            const std::filesystem::path& table_path);

// Runs `write` on a new temporary file beside the resolved destination
// (permission bits 0o666 before the mask) and renames it over that file
// when `write` succeeds, so that a link to it keeps linking to the new
// content; on failure the temporary file is removed and the destination is
// left as it was. Invalid input "Cannot write {} file '': the path is
// empty", and "Cannot write {} file '{}': it is a {}, not a regular file"
// when the destination, as given or resolved, is there but no regular
// file (a directory, a device, a FIFO, a socket), before anything is
// written. A destination
// whose directory does not exist fails with kind other, "Cannot create {}
// file '{}': {}" (`what`, the destination, the system's reason).
Status write_replacing(const std::string& destination, std::string_view what,
                       const std::function<Status(const std::string& temp_path)>& write);

}  // namespace zarn::query::files
