// Durable file helpers: whole-file writes go to a temporary name, are synced,
// renamed into place, and the directory is synced so the rename survives a
// crash.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn::fs {

// fsync of an open descriptor (the Linux form of a full sync).
Status sync_fd(int fd, std::string_view path_for_errors);
// fdatasync: the bytes and the length, not the times. For overwrites of a
// file whose length stays, where it spares a journal commit.
Status datasync_fd(int fd, std::string_view path_for_errors);

// Syncs the directory that holds `path` (after a rename or create in it).
Status sync_parent_dir(const std::string& path);

// Writes `data` to `path` through "<path>.tmp": write, optional fsync, rename,
// optional directory sync. The old file stays intact when any step fails.
Status write_file_atomic(const std::string& path, std::string_view data, bool sync = true);

// Reads a whole file.
Result<std::string> read_file(const std::string& path);

bool exists(const std::string& path);

}  // namespace zarn::fs
