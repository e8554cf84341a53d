// Mapping a whole small file (a catalog, a registry) into memory: open, stat,
// check the length, map it shared.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace zarn::fs {

struct FileMapping {
  uint8_t* data = nullptr;
  size_t length = 0;
  struct stat status {};
  int fd = -1;  // -1 unless the caller asked to keep the descriptor
};

// Opens `path` (read-write when `writable`), and maps all of it shared when it
// holds at least `min_length` bytes. Without `keep_fd` the descriptor is
// closed (the mapping keeps the file); with it the caller owns `fd`. The
// caller unmaps. Errors: "open <path>" and "stat <path>" from the system;
// invalid data "<what> <path> is truncated"; a failed map is an other-kind
// error carrying the system's reason; nothing stays open after an error.
Result<FileMapping> map_whole_file(const std::filesystem::path& path, bool writable, uint64_t min_length,
                                   std::string_view what, bool keep_fd);

}  // namespace zarn::fs
