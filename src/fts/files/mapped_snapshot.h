// A snapshot file used in place: the term directory, the term bytes and the
// posting bitmaps stay in a read-only memory map, a term is found by binary
// search over the sorted 40-byte directory entries, and decoded postings are
// kept in a least-recently-used cache of a fixed number of entries.
//
// Contract: `open` validates every directory entry (bounds, codec, UTF-8,
// strict order) before anything is served; a posting is decoded only when
// asked, and bytes that do not decode answer an invalid-data error, never a
// read outside the map. The object is immutable apart from its cache, which
// has its own lock, so any number of threads may use it at once.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "fts/posting.h"

namespace zarn::fts {

// The bytes of a read-only map of a whole file; unmapped with the last owner.
class SnapshotMapping {
 public:
  static Result<std::shared_ptr<const SnapshotMapping>> open(const std::string& path);
  // Bytes already in memory, read the same way.
  static std::shared_ptr<const SnapshotMapping> of_bytes(std::string bytes);
  ~SnapshotMapping();
  SnapshotMapping(const SnapshotMapping&) = delete;
  SnapshotMapping& operator=(const SnapshotMapping&) = delete;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), length_}; }

 private:
  SnapshotMapping(const uint8_t* data, size_t length, bool mapped) : data_(data), length_(length), mapped_(mapped) {}
  const uint8_t* data_;
  size_t length_;
  bool mapped_;
  std::string owned_;
};

struct SnapshotTermEntry {
  uint64_t term_offset = 0;
  uint32_t term_length = 0;
  uint32_t number = 0;
  uint64_t posting = 0;  // codec 0: offset of the bitmap; codec 1: the one id
  uint64_t posting_length = 0;
  uint32_t codec = 0;
};

// The CRC-32 (IEEE) of the bytes, as the snapshot files carry it.
uint32_t crc32_of(std::string_view bytes);

// The portable 64-bit Roaring bytes of a document set, which must use all of
// `bytes`; `what` names the set in the error.
Result<DocSet> decode_doc_set(std::string_view bytes, std::string_view what);

// The same for a set at the start of `bytes`, which may go on past it;
// `used_bytes` receives the length of its encoding.
Result<DocSet> decode_doc_set_prefix(std::string_view bytes, std::string_view what, size_t& used_bytes);

class MappedSnapshot {
 public:
  static Result<std::shared_ptr<const MappedSnapshot>> open(std::shared_ptr<const SnapshotMapping> mapping,
                                                            uint64_t term_count, size_t cache_capacity);

  uint64_t term_count() const { return term_count_; }
  Result<SnapshotTermEntry> entry(uint64_t i) const;
  // The entry's term bytes (bounds were checked by `entry`).
  std::string_view term(const SnapshotTermEntry& e) const;
  // The entry of `term`, or none.
  Result<std::optional<SnapshotTermEntry>> find(std::string_view term) const;
  // The posting of entry `e`, through the cache.
  Result<Posting> posting(const SnapshotTermEntry& e) const;
  // Every term with its posting, decoded into memory.
  Result<std::unordered_map<std::string, TermEntry>> materialize() const;
  // The largest term number, or none for an empty directory.
  std::optional<uint32_t> largest_term_number() const { return largest_; }

 private:
  MappedSnapshot(std::shared_ptr<const SnapshotMapping> mapping, uint64_t term_count, size_t cache_capacity)
      : mapping_(std::move(mapping)), term_count_(term_count), capacity_(cache_capacity) {}
  Result<Posting> decode(const SnapshotTermEntry& e) const;

  std::shared_ptr<const SnapshotMapping> mapping_;
  uint64_t term_count_;
  size_t capacity_;
  std::optional<uint32_t> largest_;
  // Most recently used first; the map points into the list.
  mutable std::mutex cache_mutex_;
  mutable std::list<std::pair<uint64_t, Posting>> lru_;
  mutable std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Posting>>::iterator> cached_;
};

}  // namespace zarn::fts
