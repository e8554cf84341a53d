/*
 * Reads table files through shared memory maps kept in a MmapSlot, through pread, and through a
 * page cache fed by a caller's loader. ensure_mmap underlies the slot functions: it compares the
 * file's current length with the mapped one and maps again when they differ. read_file_layout
 * builds on read_at to load the header and then the footer it points to. The prefetch functions
 * only advise the kernel and drop failures. PageCache locks its own state, but a slot is changed
 * without a lock, so calls sharing one must not overlap.
 */
#include "storage/file/io/file_access.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::storage {

namespace {

// Together at least 400 microseconds of waiting before a file counts as empty.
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

// A shared read-only mapping of the first `length` bytes with the advice
// given (the advice only steers read-ahead: its failure is no error).
Result<std::shared_ptr<const MappedFile>> map_file(int fd, uint64_t length, int advice) {
  // The mapping stays valid after fd is closed. A length of zero makes mmap fail, so callers pass
  // a nonzero one.
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return os_error("mmap", errno);
  if (advice != MADV_NORMAL) (void)::madvise(addr, length, advice);
  return std::make_shared<const MappedFile>(static_cast<const uint8_t*>(addr), length);
}

}  // namespace

// Runs when the last shared pointer goes. A reader holding its own pointer keeps its bytes mapped
// even after the slot has moved to a newer map.
MappedFile::~MappedFile() {
  ::munmap(const_cast<uint8_t*>(data_), length_);
}

Result<std::shared_ptr<const MappedFile>> ensure_mmap(MmapSlot& slot, int fd) {
  ZARN_ASSIGN_OR_RETURN(uint64_t length, file_length(fd));
  // Length is the only test, so a slot turned to another file of equal length must first go
  // through invalidate_mmap.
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
  ZARN_ASSIGN_OR_RETURN(slot.map, map_file(fd, length, MADV_NORMAL));
  slot.mapped_length = length;
  // The point map covers the old length; ensure_point_mmap makes a new one when next asked.
  slot.point_map.reset();
  return slot.map;
}

// A second mapping of the same bytes, so that random-access advice turns off read-ahead here
// without changing it for the main map. ensure_mmap runs first because it drops a point map that
// no longer fits.
Result<std::shared_ptr<const MappedFile>> ensure_point_mmap(MmapSlot& slot, int fd) {
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(slot, fd));
  if (slot.point_map && slot.point_map->bytes().size() == map->bytes().size()) return slot.point_map;
  ZARN_ASSIGN_OR_RETURN(slot.point_map, map_file(fd, map->bytes().size(), MADV_RANDOM));
  return slot.point_map;
}

// Tells whether reading at the offset would probably wait for the disk. After kWarmStreak warm
// answers in a row it stops asking the kernel, except on one call in kColdRecheck, which saves a
// system call per lookup on a cached file. The counter is relaxed: a lost race only shifts when
// the next check happens.
bool MappedFile::looks_cold(uint64_t offset) const {
  if (offset >= length_) return false;
  const uint32_t warm = warm_answers_.load(std::memory_order_relaxed);
  if (warm >= kWarmStreak) {
    const uint32_t seen = warm_answers_.fetch_add(1, std::memory_order_relaxed);
    if (seen % kColdRecheck != 0) return false;
  }
  unsigned char resident = 0;
  // The map starts on a page boundary, so page starts are offsets' multiples.
  void* page = const_cast<uint8_t*>(data_) + offset / kPageSize * kPageSize;
  // Bit 0 tells whether the page is in memory. A failing mincore counts as warm.
  if (::mincore(page, kPageSize, &resident) != 0 || (resident & 1) != 0) {
    // Past the streak, the fetch_add above has already counted this call.
    if (warm < kWarmStreak) warm_answers_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // One cold page ends the streak, so the following calls ask the kernel again.
  warm_answers_.store(0, std::memory_order_relaxed);
  return true;
}

void prefetch_pages(const MappedFile& map, std::span<const uint64_t> offsets) {
  const auto bytes = map.bytes();
  const uintptr_t base = reinterpret_cast<uintptr_t>(bytes.data());  // page-aligned: the map's start
  std::vector<uint64_t> pages;
  pages.reserve(offsets.size());
  for (uint64_t at : offsets)
    if (at < bytes.size()) pages.push_back(at / kPageSize);
  // Sorted because unique drops only adjacent duplicates and the run search below looks only
  // forward.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  for (size_t i = 0; i < pages.size();) {
    // Pages i to j - 1 become one request. With g for kPrefetchGapPages, page 4 followed by page 5
    // + g stays in the run, while 6 + g starts a new one.
    size_t j = i + 1;
    // Each request costs the disk (and a virtual machine's exit) more than a
    // page or two it reads beside those asked for: close gaps are read too.
    while (j < pages.size() && pages[j] <= pages[j - 1] + 1 + kPrefetchGapPages) ++j;
    const uint64_t start = pages[i] * kPageSize;
    // The file's last page may be partial, so the range is cut at the end of the map.
    const uint64_t end = std::min<uint64_t>((pages[j - 1] + 1) * kPageSize, bytes.size());
    (void)::madvise(reinterpret_cast<void*>(base + start), end - start, MADV_WILLNEED);
    i = j;
  }
}

void prefetch_file_tail(int fd, uint64_t file_length, uint64_t length) {
  // A file of 10000 bytes with a length of 4096 starts at 5904; a file shorter than the length is
  // taken from 0, which also keeps the subtraction from wrapping.
  const uint64_t start = file_length > length ? file_length - length : 0;
  (void)::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(file_length - start), POSIX_FADV_WILLNEED);
}

// Uses a descriptor of its own and closes it at once: the pages land in the system's page cache,
// where a later open of the file finds them.
void prefetch_table_file_ends(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hold the open (regular files
  // ignore it).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    (void)::posix_fadvise(fd, 0, static_cast<off_t>(kPageSize), POSIX_FADV_WILLNEED);
    prefetch_file_tail(fd, static_cast<uint64_t>(st.st_size), kFooterPrefetchBytes);
  }
  ::close(fd);
}

void prefetch_file_start(const std::filesystem::path& path) {
  // As above; advice on anything but a regular file fails harmlessly.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, static_cast<off_t>(kPageSize), POSIX_FADV_WILLNEED);
  ::close(fd);
}

void invalidate_mmap(MmapSlot& slot) {
  slot.map.reset();
  slot.mapped_length = 0;
  slot.point_map.reset();
}

// The span is kept alive by the slot alone once this returns, so it ends with the next remapping
// or invalidate_mmap unless the caller holds the map too.
Result<std::span<const uint8_t>> mapped_bytes(MmapSlot& slot, int fd) {
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(slot, fd));
  return map->bytes();
}

// The map supplies only the size for the bounds check; the bytes come from pread. If the file
// shrinks in between, pread returns a short count, where touching the mapping past the new end
// would raise SIGBUS.
Status read_at(MmapSlot& slot, int fd, uint8_t* destination, uint64_t length, uint64_t offset) {
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(slot, fd));
  const uint64_t size = map->bytes().size();
  // Written as a subtraction because offset + length can wrap: 8 plus 2^64 - 1 gives 7 and would
  // pass.
  if (offset > size || length > size - offset) return read_past_eof(offset, length, size);
  if (length == 0) return ok_status();
  ZARN_ASSIGN_OR_RETURN(size_t read, pread_full(fd, {destination, static_cast<size_t>(length)}, offset));
  if (read < length) return read_past_eof(offset, length, offset + read);
  return ok_status();
}

// Repeats partial and interrupted reads, so a count below dst.size() means the file ended there.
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

// At least one page, however small the budget: evict_one needs a nonempty clock.
PageCache::PageCache(size_t max_bytes) : max_pages_(std::max<size_t>(1, max_bytes / kPageSize)) {}

// Looks up under the shared lock, loads with no lock held, then inserts under the exclusive one.
// Slow reads thus do not block hits, at the price that two readers may load the same page. The
// returned pointer keeps a page usable after its eviction.
Result<std::shared_ptr<const PageCache::Page>> PageCache::page(uint64_t page_no,
                                                               const PageLoader& load) const {
  {
    std::shared_lock lock(mutex_);
    auto it = pages_.find(page_no);
    if (it != pages_.end()) {
      // The mark is atomic because many readers may set it under the shared lock.
      it->second.read_since_hand.store(true, std::memory_order_relaxed);
      return it->second.page;
    }
  }
  auto fresh = std::make_shared<Page>();
  // A failed read is returned, never cached: zeros in its place would read
  // back as data.
  ZARN_ASSIGN_OR_RETURN(size_t delivered, load(page_no * kPageSize, fresh->bytes));
  // Less than a full page at the end of the file. The count is cached with the page, so growth of
  // the file is not seen until the page is evicted or clear() drops it.
  fresh->valid = std::min<size_t>(delivered, kPageSize);
  std::shared_ptr<const Page> shared = std::move(fresh);
  std::unique_lock lock(mutex_);
  if (auto it = pages_.find(page_no); it != pages_.end()) {
    // The page already has its place in the clock; adding another would list it twice.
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

// Second-chance eviction, called with the exclusive lock held: a page read since the hand last
// passed loses its mark and stays, and the first unmarked one goes. The returned slot is free for
// the caller to refill.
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
    // A read may cross pages: with P for kPageSize, 30 bytes from offset P - 10 take 10 from the
    // first page and 20 from the next.
    const uint64_t take = std::min(kPageSize - in_page, end - pos);
    ZARN_ASSIGN_OR_RETURN(auto p, page(page_no, load));
    // Pages before this one are already copied, so dst may be partly filled when the error
    // returns.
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
  // The hand indexes clock_, so it has to restart when the clock is emptied.
  hand_ = 0;
}

size_t PageCache::page_count() const {
  std::shared_lock lock(mutex_);
  return pages_.size();
}

Result<FileLayout> read_file_layout(MmapSlot& slot, int fd) {
  std::array<uint8_t, kHeaderSize> head;
  // Only a hint, so a failing fstat is passed over here.
  if (struct stat st; ::fstat(fd, &st) == 0) prefetch_file_tail(fd, static_cast<uint64_t>(st.st_size), kFooterPrefetchBytes);
  ZARN_TRY(read_at(slot, fd, head.data(), head.size(), 0));
  FileLayout layout;
  ZARN_ASSIGN_OR_RETURN(layout.header, FileHeader::from_bytes(head));
  const FileHeader& h = layout.header;
  // Tested before the general bounds, which would also reject 0 but with the message for a corrupt
  // file.
  if (h.footer_offset == 0) {
    return invalid_data("Unsupported legacy file format (V3). Please re-create the table.");
  }
  // A concurrent writer may just have extended the file: look twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_error("fstat", errno);
    layout.file_length = static_cast<uint64_t>(st.st_size);
    if (h.footer_offset <= layout.file_length) break;
  }
  // The upper bound also keeps the footer size below from wrapping; the lower one keeps the footer
  // clear of the header.
  if (h.footer_offset < kHeaderSize || h.footer_offset > layout.file_length) {
    return invalid_data("Corrupt Zarn file: invalid footer offset");
  }
  std::vector<uint8_t> footer_bytes(layout.file_length - h.footer_offset);
  ZARN_TRY(read_at(slot, fd, footer_bytes.data(), footer_bytes.size(), h.footer_offset));
  ZARN_ASSIGN_OR_RETURN(layout.footer, FileFooter::parse(footer_bytes));
  // Checked against the same length that sized the footer, even if the file has grown since.
  ZARN_ASSIGN_OR_RETURN(layout.live_rows,
                        validate_file_layout(layout.header, layout.footer, layout.file_length));
  return layout;
}

}  // namespace zarn::storage
