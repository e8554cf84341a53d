#include "storage/file/read/settled_layout.h"

#include "storage/durability/table_lock.h"
#include "storage/file/io/file_access.h"

namespace zarn::storage {

Result<FileLayout> read_file_layout_settled(const std::string& path, int fd) {
  MmapSlot dropped;
  return read_file_layout_settled(path, fd, dropped);
}

Result<FileLayout> read_file_layout_settled(const std::string& path, int fd, MmapSlot& kept) {
  return read_when_settled(path, [fd, &kept] {
    MmapSlot slot;
    auto layout = read_file_layout(slot, fd);
    if (layout.ok()) kept = std::move(slot);
    return layout;
  });
}

}  // namespace zarn::storage
