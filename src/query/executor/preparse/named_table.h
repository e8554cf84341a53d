// The table a SELECT names in its FROM, for the fast paths that answer
// before parsing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "storage/api/merged_reads.h"

namespace zarn::query {

// The table file a SELECT's FROM naming `name` reads, when it reads one.
std::filesystem::path named_table_path(const std::string& name, const std::filesystem::path& base_dir,
                                       const std::filesystem::path& default_table_path);

// The table `name` (as the FROM clause writes it) opened, the one owner of
// its file, when the general road would read that same table file: the
// name is resolved as a SELECT's FROM is, is
// not a view (views are expanded before anything reads) nor rows a
// statement holds in memory, and the table exists. Null otherwise.
std::shared_ptr<storage::TableStorage> open_named_table(const std::string& name, const std::filesystem::path& base_dir,
                                                        const std::filesystem::path& default_table_path);
// The same for a caller that has the name's path (named_table_path) at hand.
std::shared_ptr<storage::TableStorage> open_named_table_at(const std::filesystem::path& path, const std::string& name,
                                                           const std::filesystem::path& base_dir);

}  // namespace zarn::query
