#include "storage/file/read/page_reads.h"

#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

Status read_via_page_cache(const OnDemandStorage& t, uint64_t offset, std::span<uint8_t> dst) {
  // The file's lock ranks before the cache's: taken first, held through.
  auto file = t.read_file();
  auto load = [&file](uint64_t page_offset, std::span<uint8_t> page) -> Result<size_t> {
    if (!file->has_value()) return not_connected("file not open");
    return pread_full((*file)->fd(), page, page_offset);
  };
  return t.read_page_cache()->read(offset, dst, load);
}

}  // namespace zarn::storage
