// Temporary files that whole-file rewrites leave behind when a process dies
// before the final rename: "<stem>.zarn.<process id>.<counter>.tmp".
#pragma once

#include <filesystem>
#include <string>

namespace zarn::storage {

// Deletes every such file in the table's directory whose last change lies
// more than 59 whole seconds back. Reports nothing; entries that cannot be
// read are passed over.
void remove_stale_temp_files(const std::string& table_path);

// Deletes the file if its last change lies more than 59 whole seconds back:
// a younger one may be another process's write in progress.
void remove_if_stale(const std::filesystem::path& file);

// True for names of the rewrite temporary-file shape.
bool is_rewrite_temp_name(std::string_view name);

}  // namespace zarn::storage
