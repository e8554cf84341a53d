/*
 * Reads a table file's layout through a fresh map on each attempt, and leaves that map with the
 * caller only when asked to and the read succeeded.
 */
#include "storage/file/read/settled_layout.h"

#include "storage/durability/table_lock.h"
#include "storage/file/io/file_access.h"

namespace zarn::storage {

Result<FileLayout> read_file_layout_settled(const std::string& path, int fd, MmapSlot* kept) {
  return read_when_settled(path, [fd, kept] {
    MmapSlot slot;
    auto layout = read_file_layout(slot, fd);
    if (kept && layout.ok()) {
      *kept = std::move(slot);
    } else {
      invalidate_mmap(slot);
    }
    return layout;
  });
}

}  // namespace zarn::storage
