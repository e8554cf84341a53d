// Reading a table file: a shared read-only memory map that is re-mapped when
// the file's length changes, a second map of it for point reads, and a
// bounded cache of 4096-byte pages for small reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"

namespace zarn::storage {

// One read-only shared mapping of a whole file; unmapped when the last
// holder lets go, so readers may keep an old mapping after a re-map.
class MappedFile {
 public:
  MappedFile(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, length_}; }

  // Whether the page holding byte `offset` is missing from the page cache,
  // for a reader deciding to ask for its pages ahead (prefetch_pages). Once
  // many answers in a row were no, most calls answer no without asking the
  // system (one in kColdRecheck asks again), so that reads of a warm file
  // pay nothing for it.
  bool looks_cold(uint64_t offset) const;

 private:
  static constexpr uint32_t kWarmStreak = 32;
  static constexpr uint32_t kColdRecheck = 256;

  const uint8_t* data_;
  size_t length_;
  mutable std::atomic<uint32_t> warm_answers_{0};
};

// The table object's mapping slot. Callers hold the slot's lock in write mode
// around ensure_mmap and the use of the bytes it maps. `point_map`, when
// made, maps the same length as `map`.
struct MmapSlot {
  std::shared_ptr<const MappedFile> map;
  uint64_t mapped_length = 0;
  std::shared_ptr<const MappedFile> point_map;
};

// Answers a mapping of the file's current length, re-mapping when the length
// changed. An empty file is looked at again 8 times, 50 microseconds apart,
// then fails with invalid data "Empty file".
Result<std::shared_ptr<const MappedFile>> ensure_mmap(MmapSlot& slot, int fd);

// As ensure_mmap, for readers that touch a few scattered pages (one row by
// id): a second mapping of the same bytes advised as random access, so that
// a first touch of a page the page cache lacks reads that page alone rather
// than the disk's whole read-ahead window around it (megabytes). Scans keep
// the first mapping, whose faults read ahead. The main mapping is made (or
// kept) too, so the slot's length means what it always did.
Result<std::shared_ptr<const MappedFile>> ensure_point_mmap(MmapSlot& slot, int fd);

// Asks the system to start reading the pages that hold the mapped file's
// bytes at `offsets` (unordered, repeats allowed, offsets past the map
// ignored), all at once, for a reader about to touch them one after another:
// on a cold file the reads then wait for the disk once rather than once per
// page. Pages at most kPrefetchGapPages apart are asked for as one range,
// the pages between them included. Only advice: nothing fails.
inline constexpr uint64_t kPrefetchGapPages = 2;
void prefetch_pages(const MappedFile& map, std::span<const uint64_t> offsets);

// Asks the system to start reading the last `length` bytes of a file of
// `file_length` bytes (only advice): a reader of a table file's header, at
// its start, then of its footer, at its end, waits for the disk about once.
void prefetch_file_tail(int fd, uint64_t file_length, uint64_t length);

// How much of a file's end prefetch_file_tail is asked for before its
// footer is read: the footer of a table of several hundred row groups.
inline constexpr uint64_t kFooterPrefetchBytes = uint64_t{64} << 10;

// Asks the system to start reading a table file's first page and its last
// kFooterPrefetchBytes (only advice; nothing but a regular file is asked
// for): a process about to wait for another file before it opens the table
// (its lock file) then waits for both at once.
void prefetch_table_file_ends(const std::filesystem::path& path);

// Asks the system to start reading the first page of the file at `path`
// (only advice; a missing file is passed over, and advice on anything but
// a regular file fails harmlessly): a table's lock file, whose counter its
// first read maps.
void prefetch_file_start(const std::filesystem::path& path);

// Drops the slot's mappings so that the next access maps the file anew.
void invalidate_mmap(MmapSlot& slot);

// The current mapping's bytes; valid while the caller holds the slot's lock.
Result<std::span<const uint8_t>> mapped_bytes(MmapSlot& slot, int fd);

// Copies `length` bytes at `offset` of the file as the mapping's length
// bounds it. Unexpected end of file "Read past EOF: offset={}, len={},
// file_size={}" beyond the mapping (or where the file has since been cut
// short). The bytes come by a positioned read, not through the map: the
// system reads what is asked for (and reads ahead only when reads follow
// on), where a first touch of a cold mapped page would read megabytes
// around it.
Status read_at(MmapSlot& slot, int fd, uint8_t* destination, uint64_t length, uint64_t offset);

// Positioned read of up to dst.size() bytes; fewer only at the end of the
// file. Answers the bytes read or the operating-system error.
Result<size_t> pread_full(int fd, std::span<uint8_t> dst, uint64_t offset);

// Reads and checks header and footer through the mapping slot: magic,
// checksum, legacy files, footer offset, footer parse and layout checks.
Result<FileLayout> read_file_layout(MmapSlot& slot, int fd);

inline constexpr uint64_t kPageSize = 4096;

// Pages a table's page cache keeps by default: 64 MiB of them.
inline constexpr size_t kDefaultPageCacheBytes = size_t{64} << 20;

// Owned copies of file pages keyed by page number (offset / 4096), at most
// `max_bytes` of them (one page at least): a new page beyond that evicts one
// not read since the clock hand last passed it, so reads of a big file do
// not keep the whole file in memory. Every writer of the file empties it.
// It locks itself: lookups share its lock (marking the page as read is an
// atomic store) and only inserts and clear take it exclusively, so reads
// are const.
class PageCache {
 public:
  // Fills a page from the file: answers the bytes delivered (fewer than a page
  // only at the end of the file) or the error. The table object's loader
  // takes its file lock around the positioned read.
  using PageLoader = std::function<Result<size_t>(uint64_t page_offset, std::span<uint8_t> page)>;

  explicit PageCache(size_t max_bytes = kDefaultPageCacheBytes);

  // Fills `dst` from the pages covering [offset, offset + dst.size()),
  // loading and caching missing pages. A failed load is returned and nothing
  // is cached; bytes past the end of the file are an end-of-file error
  // "Read past EOF: offset={}, len={}, file_size={}".
  Status read(uint64_t offset, std::span<uint8_t> dst, const PageLoader& load) const;

  void clear();
  size_t page_count() const;
  size_t max_pages() const { return max_pages_; }

 private:
  struct Page {
    std::array<uint8_t, kPageSize> bytes{};  // zero after the end of the file
    size_t valid = 0;                        // bytes that the file holds
  };
  struct Entry {
    std::shared_ptr<const Page> page;
    mutable std::atomic<bool> read_since_hand{false};
  };
  Result<std::shared_ptr<const Page>> page(uint64_t page_no, const PageLoader& load) const;
  // Drops the page under the clock hand that was not read since the hand
  // last passed it, and answers its slot; called with the lock held
  // exclusively and the cache full.
  size_t evict_one() const;

  size_t max_pages_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<uint64_t, Entry> pages_;
  mutable std::vector<uint64_t> clock_;  // the cached page numbers, in insertion slots
  mutable size_t hand_ = 0;
};

}  // namespace zarn::storage
