// Reading a table file's layout through a reader's own handle while writers
// of other processes may be mid-write.
#pragma once

#include <string>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/io/file_access.h"

namespace zarn::storage {

// read_file_layout for a reader of the table at `path` through its own handle
// `fd`, which may meet the file mid-write: a file that looks damaged is read
// again once the writer is done (see read_when_settled). Given `kept`, the
// map the successful read went through is handed to it (its length is the
// file's at that read); otherwise the map goes.
Result<FileLayout> read_file_layout_settled(const std::string& path, int fd, MmapSlot* kept = nullptr);

}  // namespace zarn::storage
