#include "storage/file/io/file_access.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::storage {

namespace {

constexpr int kEmptyFileRetries = 8;
constexpr auto kEmptyFileWait = std::chrono::microseconds(50);

Error read_past_eof(uint64_t offset, uint64_t length, uint64_t file_size) {
  return unexpected_eof("Read past EOF: offset={}, len={}, file_size={}", offset, length,
                        file_size);
}

Result<uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("fstat", errno);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

MappedFile::~MappedFile() {
  ::munmap(const_cast<uint8_t*>(data_), length_);
}

Result<std::shared_ptr<const MappedFile>> ensure_mmap(MmapSlot& slot, int fd) {
  ZARN_ASSIGN_OR_RETURN(uint64_t length, file_length(fd));
  if (slot.map && slot.mapped_length == length) return slot.map;
  // A writer may be between truncating and writing the file.
  for (int i = 0; length == 0 && i < kEmptyFileRetries; ++i) {
    std::this_thread::sleep_for(kEmptyFileWait);
    ZARN_ASSIGN_OR_RETURN(length, file_length(fd));
  }
  if (length == 0) return invalid_data("Empty file");
  if (length > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    return invalid_input("memory map length overflows isize");
  }
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return os_error("mmap", errno);
  slot.map = std::make_shared<const MappedFile>(static_cast<const uint8_t*>(addr), length);
  slot.mapped_length = length;
  return slot.map;
}

void invalidate_mmap(MmapSlot& slot) {
  slot.map.reset();
  slot.mapped_length = 0;
}

Result<std::span<const uint8_t>> mapped_bytes(MmapSlot& slot, int fd) {
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(slot, fd));
  return map->bytes();
}

Status read_at(MmapSlot& slot, int fd, uint8_t* destination, uint64_t length, uint64_t offset) {
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(slot, fd));
  const auto bytes = map->bytes();
  if (offset > bytes.size() || length > bytes.size() - offset) {
    return read_past_eof(offset, length, bytes.size());
  }
  if (length) std::memcpy(destination, bytes.data() + offset, length);
  return ok_status();
}

Result<size_t> pread_full(int fd, std::span<uint8_t> dst, uint64_t offset) {
  size_t done = 0;
  while (done < dst.size()) {
    ssize_t n = ::pread(fd, dst.data() + done, dst.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("pread", errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

PageCache::PageCache(size_t max_bytes) : max_pages_(std::max<size_t>(1, max_bytes / kPageSize)) {}

Result<std::shared_ptr<const PageCache::Page>> PageCache::page(uint64_t page_no,
                                                               const PageLoader& load) const {
  {
    std::shared_lock lock(mutex_);
    auto it = pages_.find(page_no);
    if (it != pages_.end()) {
      it->second.read_since_hand.store(true, std::memory_order_relaxed);
      return it->second.page;
    }
  }
  auto fresh = std::make_shared<Page>();
  // A failed read is returned, never cached: zeros in its place would read
  // back as data.
  ZARN_ASSIGN_OR_RETURN(size_t delivered, load(page_no * kPageSize, fresh->bytes));
  fresh->valid = std::min<size_t>(delivered, kPageSize);
  std::shared_ptr<const Page> shared = std::move(fresh);
  std::unique_lock lock(mutex_);
  if (auto it = pages_.find(page_no); it != pages_.end()) {
    it->second.page = shared;  // another reader loaded it meanwhile
    return shared;
  }
  if (clock_.size() < max_pages_) {
    clock_.push_back(page_no);
  } else {
    clock_[evict_one()] = page_no;
  }
  pages_.try_emplace(page_no).first->second.page = shared;
  return shared;
}

size_t PageCache::evict_one() const {
  // Each pass clears the marks it meets, so a second round always finds one.
  for (;;) {
    const size_t slot = hand_;
    hand_ = (hand_ + 1) % clock_.size();
    auto it = pages_.find(clock_[slot]);
    if (it != pages_.end() && it->second.read_since_hand.exchange(false, std::memory_order_relaxed)) continue;
    if (it != pages_.end()) pages_.erase(it);
    return slot;
  }
}

Status PageCache::read(uint64_t offset, std::span<uint8_t> dst, const PageLoader& load) const {
  uint64_t end;
  if (__builtin_add_overflow(offset, uint64_t{dst.size()}, &end)) {
    return read_past_eof(offset, dst.size(), std::numeric_limits<uint64_t>::max());
  }
  uint64_t pos = offset;
  while (pos < end) {
    const uint64_t page_no = pos / kPageSize;
    const uint64_t in_page = pos % kPageSize;
    const uint64_t take = std::min(kPageSize - in_page, end - pos);
    ZARN_ASSIGN_OR_RETURN(auto p, page(page_no, load));
    if (in_page + take > p->valid) {
      return read_past_eof(offset, dst.size(), page_no * kPageSize + p->valid);
    }
    std::memcpy(dst.data() + (pos - offset), p->bytes.data() + in_page, take);
    pos += take;
  }
  return ok_status();
}

void PageCache::clear() {
  std::unique_lock lock(mutex_);
  pages_.clear();
  clock_.clear();
  hand_ = 0;
}

size_t PageCache::page_count() const {
  std::shared_lock lock(mutex_);
  return pages_.size();
}

}  // namespace zarn::storage
