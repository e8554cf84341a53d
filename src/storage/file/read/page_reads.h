// Small reads of the table file through the table object's page cache: the
// readers of single rows and of the first rows of a table use them instead
// of mapping the file.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "storage/file/read/cell_reads.h"

namespace zarn::storage {

class OnDemandStorage;

// Fills dst from the bytes at the file offset, loading missing pages from the
// open file. Not connected "file not open" without a file; "Read past EOF:
// ..." for bytes past the end of the file; the read's error.
Status read_via_page_cache(const OnDemandStorage& t, uint64_t offset, std::span<uint8_t> dst);

// A row-group body in the file, read through the page cache.
class PageCacheBody final : public BodySource {
 public:
  PageCacheBody(const OnDemandStorage& t, uint64_t file_offset, uint64_t size)
      : t_(t), file_offset_(file_offset), size_(size) {}
  uint64_t size() const override { return size_; }
  const OnDemandStorage& owner() const { return t_; }

 protected:
  Status read_inside(uint64_t at, std::span<uint8_t> dst) const override {
    return read_via_page_cache(t_, file_offset_ + at, dst);
  }

 private:
  const OnDemandStorage& t_;
  uint64_t file_offset_;
  uint64_t size_;
};

}  // namespace zarn::storage
