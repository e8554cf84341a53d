// Tables that were dropped but whose files are not deleted yet. The catalog
// asks here so that seeding it from the directory listing never brings such
// a table back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarn::storage {

// Which table file was dropped: a table re-created at the same path differs.
struct FileIdentity {
  uint64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file's identity, or none when its metadata cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& table_file);

// Records (or replaces) the path's pending removal.
void schedule_table_removal(const std::filesystem::path& table_path, std::optional<FileIdentity> identity);

// True while the path's removal is pending.
bool table_removal_pending(const std::filesystem::path& table_path);

}  // namespace zarn::storage
